# Runs at install time, when the prefix is known (cpack installs under
# /usr whatever the build was configured with): writes the systemd unit with
# the installed paths of the daemon and its documentation.
set(ZAVIK_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
set(ZAVIK_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/zavik-server")
set(unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
message(STATUS "Installing: ${unit_dir}/zavik-server.service")
configure_file("${ZAVIK_PACKAGING_DIR}/zavik-server.service.in" "${unit_dir}/zavik-server.service" @ONLY)
