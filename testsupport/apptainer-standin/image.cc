#include "image.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace standin {
namespace {

constexpr char kMagic[] = "ZAVIK-APPTAINER-STANDIN-IMAGE";
const std::string kFirst = std::string(kMagic) + " v1 source=";
// Changing this prefix would not make existing images unreadable: their second line would no
// longer match, and they would pass for images carrying fastp.
const std::string kExecutables = std::string(kMagic) + " executables=";

// What every image has besides its own programs.
const char* const kImagePrograms[] = {
    "sh",   "bash", "/bin/sh", "/bin/bash", "cat",  "ls",   "cp",   "mv",   "rm",   "mkdir",
    "echo", "test", "true",    "false",     "head", "tail", "wc",   "gzip", "zcat", "sort",
};

// A program name the stand-in can look up on PATH.
bool validName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // A comma or newline would break the executables line, and a slash would let a name leave the
    // PATH directory it is appended to. Being unsigned, bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == ',') return false;
  }
  return true;
}

std::vector<std::string> splitCommas(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

std::string repositoryName(const std::string& source) {
  // Needs a "://" in source, which pull checks beforehand.
  std::string rest = source.substr(source.find("://") + 3);
  rest = rest.substr(0, rest.find('@'));
  size_t slash = rest.rfind('/');
  if (slash != std::string::npos) rest = rest.substr(slash + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::vector<std::string> ExecutablesFor(const std::string& source, const std::string& override,
                                        std::string* error) {
  if (override.empty()) {
    std::string name = repositoryName(source);
    if (validName(name)) return {name};
    *error = "cannot tell the image's program from " + source +
             " (set ZAVIK_STANDIN_EXECUTABLES)";
    return {};
  }
  std::vector<std::string> names = splitCommas(override);
  for (const auto& name : names) {
    if (!validName(name)) {
      *error = "ZAVIK_STANDIN_EXECUTABLES holds an invalid program name \"" + name + "\"";
      return {};
    }
  }
  if (names.empty()) *error = "ZAVIK_STANDIN_EXECUTABLES names no program";
  return names;
}

std::string ImageHeader(const std::string& source, const std::vector<std::string>& executables) {
  std::string header = kFirst + source + "\n" + kExecutables;
  for (size_t i = 0; i < executables.size(); ++i) {
    header += (i ? "," : "") + executables[i];
  }
  return header + "\n";
}

bool ReadImageHeader(const std::string& path, std::vector<std::string>* executables,
                     std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "could not open image " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string first, second;
  // rfind from position 0 matches only at the start, so this is a prefix test.
  if (!std::getline(in, first) || first.rfind(kFirst, 0) != 0) {
    *error = "could not open image " + path +
             ": image format not recognized (not made by the apptainer stand-in)";
    return false;
  }
  if (std::getline(in, second) && second.rfind(kExecutables, 0) == 0) {
    *executables = splitCommas(second.substr(kExecutables.size()));
  } else {
    *executables = {"fastp"};
  }
  return true;
}

bool ImageHolds(const std::vector<std::string>& executables, const std::string& command) {
  for (const auto& name : executables) {
    // Names compare exactly: /bin/sh matches the built-in list, /usr/bin/sh does not.
    if (command == name) return true;
  }
  for (const char* name : kImagePrograms) {
    if (command == name) return true;
  }
  return false;
}

}  // namespace standin
