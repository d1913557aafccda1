#include "cmd/zavikctl/app.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::string line = "error: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

config::Config mustConfig() {
  auto cfg = config::Load(config::Path());
  if (!cfg) fatal("cannot load config: " + cfg.error().message());
  return *std::move(cfg);
}

std::string daemonURL(std::string_view path) {
  return "http://" + mustConfig().ListenAddress + std::string(path);
}

std::string Segment(std::string_view value) {
  auto unreserved = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  };
  bool dots_only = value == "." || value == "..";
  std::string out;
  for (char c : value) {
    if (unreserved(c) && !(dots_only && c == '.')) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void printAnswer(const Result<std::string>& answer) {
  if (!answer) fatal(answer.error().message());
  Print(prettyJSON(*answer));
}

void prettyGET(const std::string& url) { printAnswer(get(url)); }

void parseOptions(FlagSet& flags, const Args& args) {
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return;
    case FlagSet::Outcome::kHelp:
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::exit(2);
  }
}

void usage(std::string_view form) { fatal("usage: zavikctl " + std::string(form)); }

}  // namespace zavik::ctl
