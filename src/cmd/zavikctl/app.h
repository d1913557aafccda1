// What every command of the utility shares: ending with an error, finding
// the daemon, printing answers and parsing options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "cmd/zavikctl/output.h"
#include "config/config.h"

namespace zavik::ctl {

using Args = std::vector<std::string>;

// Writes "error: " and the message to standard error and exits with 1.
[[noreturn]] void fatal(std::string_view message);

// The configuration named by ZAVIK_CONFIG (or the default path), loaded
// afresh; on failure ends the program with "cannot load config: " and the
// loader's error.
config::Config mustConfig();

// "http://" + the configured listen address + path. Loads the
// configuration each time.
std::string daemonURL(std::string_view path);

// One path segment as typed by the administrator, percent-escaped so that
// it stays one segment: "/", "?", "#", "%", blanks and the like are escaped,
// and "." or ".." cannot walk to another route.
std::string Segment(std::string_view value);

// GET url and print the answer as pretty JSON; an error ends the program
// with its text.
void prettyGET(const std::string& url);

// Prints the answer as pretty JSON, or ends the program with the error's
// text.
void printAnswer(const Result<std::string>& answer);

// The answer decoded as T. A request error ends the program with its
// text; a decoding error with prefix followed by the decoder's text.
template <class T>
T decodeAnswer(const Result<std::string>& answer, std::string_view prefix) {
  if (!answer) fatal(answer.error().message());
  T out{};
  if (auto r = decodeBody(*answer, out); !r) fatal(std::string(prefix) + r.error().message());
  return out;
}

// Parses options; -h/--help ends the program with 0 after the option list,
// an option error with 2 (message and option list on standard error).
void parseOptions(FlagSet& flags, const Args& args);

// A usage message of one form, through fatal.
[[noreturn]] void usage(std::string_view form);

}  // namespace zavik::ctl
