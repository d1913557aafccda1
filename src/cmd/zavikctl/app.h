// What every command of the utility shares: how a command stops, finding
// the daemon, printing answers and parsing options.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/output.h"
#include "config/config.h"
#include "sys/env.h"

namespace zavik::ctl {

using Args = std::vector<std::string>;

// Where a command writes: its answers to out, progress and retry notes to
// err; and the operating system its local detections run on. With json a
// command that prints a table or a report prints the daemon's answer (or
// the local record, in the daemon's form) as pretty JSON instead.
struct Streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  sys::Env env{};
  bool json = false;
};

// Why a command stopped before its end. main writes "error: " and Message
// to standard error when Message is not empty, and exits with Status.
struct Stop {
  int Status = 1;
  std::string Message;
};

// A command's value, or why it stopped; a command's own value is its exit
// status.
template <class T>
using Outcome = std::expected<T, Stop>;
using Status = Outcome<int>;

// A stop with status 1 and the message.
std::unexpected<Stop> fail(std::string message);

// A stop with "usage: zavikctl " and the form.
std::unexpected<Stop> usage(std::string_view form);

// The configuration named by ZAVIK_CONFIG (or the default path), loaded
// afresh; on failure "cannot load config: " and the loader's error.
Outcome<config::Config> loadConfig();

// "http://" (or "https://" over TCP when the daemon serves TLS, verified
// against tls_ca_file when set) + the configured listen address + path.
// Loads the
// configuration each time and chooses how the calls that follow reach the
// daemon (UseDaemonAccess): its api_socket when a connection there works;
// else api_token_file's token over TCP when the file is readable; else
// plain TCP. Fails "permission denied on PATH: add your account to the
// group GROUP, or run as root" when the way in is closed to this account.
Outcome<std::string> daemonURL(std::string_view path);

// One path segment as typed by the administrator, percent-escaped so that
// it stays one segment: "/", "?", "#", "%", blanks and the like are escaped,
// and "." or ".." cannot walk to another route.
std::string Segment(std::string_view value);

// Prints the answer on out as pretty JSON, or stops with the error's text.
Outcome<void> printAnswer(std::FILE* out, const Result<std::string>& answer);

// GET path from the daemon and print the answer on out as pretty JSON.
Outcome<void> showGET(std::FILE* out, std::string_view path);

// Sends method with body (may be null) to path on the daemon within
// timeout, and prints the answer on out as pretty JSON.
Outcome<void> send(std::FILE* out, const std::string& method, std::string_view path,
                   const Json* body, seconds timeout);

// The answer decoded as T. A request error stops with its text; a decoding
// error with prefix followed by the decoder's text.
template <class T>
Outcome<T> decodeAnswer(const Result<std::string>& answer, std::string_view prefix) {
  if (!answer) return fail(answer.error().message());
  T out{};
  if (auto r = decodeBody(*answer, out); !r) return fail(std::string(prefix) + r.error().message());
  return out;
}

// GET path from the daemon, decoded as by decodeAnswer.
template <class T>
Outcome<T> fetchAs(std::string_view path, std::string_view prefix) {
  auto url = daemonURL(path);
  if (!url) return std::unexpected(url.error());
  return decodeAnswer<T>(get(*url), prefix);
}

// Parses options; -h/--help stops with 0 after the option list, an option
// error with 2 (message and option list on standard error).
Outcome<void> parseOptions(FlagSet& flags, const Args& args);

}  // namespace zavik::ctl
