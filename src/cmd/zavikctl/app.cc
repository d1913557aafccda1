#include "cmd/zavikctl/app.h"

#include <fmt/format.h>

#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {

std::unexpected<Stop> fail(std::string message) {
  return std::unexpected(Stop{1, std::move(message)});
}

std::unexpected<Stop> usage(std::string_view form) {
  return fail("usage: zavikctl " + std::string(form));
}

Outcome<config::Config> loadConfig() {
  // The commands reach the configuration from many helpers that are not
  // handed the Streams; the setting is read here, in the program itself.
  auto cfg = config::Load(config::Path(sys::Settings::FromProcessEnvironment()));
  if (!cfg) return fail("cannot load config: " + cfg.error().message());
  return *std::move(cfg);
}

Outcome<std::string> daemonURL(std::string_view path) {
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  return "http://" + cfg->ListenAddress + std::string(path);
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

Outcome<void> printAnswer(std::FILE* out, const Result<std::string>& answer) {
  if (!answer) return fail(answer.error().message());
  Print(out, prettyJSON(*answer));
  return {};
}

Outcome<void> showGET(std::FILE* out, std::string_view path) {
  auto url = daemonURL(path);
  if (!url) return std::unexpected(url.error());
  return printAnswer(out, get(*url));
}

Outcome<void> send(std::FILE* out, const std::string& method, std::string_view path,
                   const Json* body, seconds timeout) {
  auto url = daemonURL(path);
  if (!url) return std::unexpected(url.error());
  return printAnswer(out, requestJSONWithTimeout(method, *url, body, timeout));
}

Outcome<void> parseOptions(FlagSet& flags, const Args& args) {
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return {};
    case FlagSet::Outcome::kHelp:
      return std::unexpected(Stop{0, ""});
    case FlagSet::Outcome::kError:
      break;
  }
  return std::unexpected(Stop{2, ""});
}

}  // namespace zavik::ctl
