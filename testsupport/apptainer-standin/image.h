// The stand-in's image files: a header naming the source and the programs
// the image carries, then the bytes of the first of them found on the
// host (so images have a realistic size and hashing does real work).
//
//   ZAVIK-APPTAINER-STANDIN-IMAGE v1 source=SOURCE
//   ZAVIK-APPTAINER-STANDIN-IMAGE executables=NAME[,NAME...]
//   <bytes>
//
// An image whose second line is not the executables line (one made before
// images named their programs) carries fastp.
#pragma once

#include <string>
#include <vector>

namespace standin {

// The programs an image of source carries: the names in override (a
// comma-separated list) when it is not empty, else the repository name of
// source (the last path element, without its tag or digest). Returns an
// empty list and sets *error when no valid name results.
std::vector<std::string> ExecutablesFor(const std::string& source, const std::string& override,
                                        std::string* error);

// The header lines, each ending in a newline.
std::string ImageHeader(const std::string& source, const std::vector<std::string>& executables);

// Reads the header of the image at path into *executables. Returns false
// and sets *error when the file cannot be read or was not made by the
// stand-in.
bool ReadImageHeader(const std::string& path, std::vector<std::string>* executables,
                     std::string* error);

// Whether an image carrying executables has command: one of them, or a
// shell or a program of the busybox every biocontainers image has.
bool ImageHolds(const std::vector<std::string>& executables, const std::string& command);

}  // namespace standin
