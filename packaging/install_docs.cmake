# Runs at install time: installs the Debian changelog and the manual pages
# compressed with gzip -9n (no name, no time stamp), so that the same
# sources always give the same files. The changelog's first entry must be
# for the programs' version.
set(doc_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/doc/zavik-server")
set(man_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/man")

file(STRINGS "${ZAVIK_PACKAGING_DIR}/debian/changelog" top LIMIT_COUNT 1)
if(NOT top MATCHES "^zavik-server \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first line is not an entry: ${top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL ZAVIK_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog: the first entry is for ${CMAKE_MATCH_1}, "
                      "the programs are ${ZAVIK_VERSION}: add an entry for ${ZAVIK_VERSION}")
endif()

# Writes source, compressed, to dir/name.gz, readable by everyone.
function(install_gzipped source dir name)
  file(MAKE_DIRECTORY "${dir}")
  message(STATUS "Installing: ${dir}/${name}.gz")
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${dir}/${name}.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${status}")
  endif()
  file(CHMOD "${dir}/${name}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

install_gzipped("${ZAVIK_PACKAGING_DIR}/debian/changelog" "${doc_dir}" changelog)
foreach(page zavik-server.8 zavikctl.8 zavik-backend-dev.1)
  string(REGEX MATCH "[0-9]$" section "${page}")
  install_gzipped("${ZAVIK_PACKAGING_DIR}/man/${page}" "${man_dir}/man${section}" "${page}")
endforeach()
