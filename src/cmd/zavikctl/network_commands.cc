// register (interactive pairing), registration and remote.
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/output.h"
#include "remote/store.h"
#include "state/registration.h"

namespace zavik::ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRegistrationDeadline = std::chrono::minutes(10);
constexpr int64_t kDefaultPollSeconds = 3;

void flushPrint(std::string_view text) {
  Print(text);
  std::fflush(stdout);
}

// True when a poll answer is a JSON object whose "status" is "authorized".
bool isAuthorized(const std::string& body) {
  auto doc = parseBody(body);
  if (!doc || !doc->is_object()) return false;
  auto status = doc->find("status");
  return status != doc->end() && status->is_string() && *status == "authorized";
}

}  // namespace

int runRegister(const Args&) {
  auto started =
      requestJSONWithTimeout("POST", daemonURL("/v1/registration/start"), nullptr, kRequestTimeout);
  if (!started) fatal("cannot start registration: " + started.error().message());
  state::Registration reg;
  if (auto r = decodeBody(*started, reg); !r) {
    fatal("invalid registration response: " + r.error().message());
  }
  int64_t interval_seconds = reg.PollInterval > 0 ? reg.PollInterval : kDefaultPollSeconds;
  flushPrint(fmt::format(
      "zAvik Server Registration\n\nDevice ID:    {}\nPairing code: {}\nOpen:         {}\n\n"
      "Authorize the server in ZAVIK NETWORK. Waiting for authorization (Ctrl+C to stop)...\n",
      reg.DeviceID, reg.PairingCode, reg.VerificationURI));

  const auto interval = std::chrono::seconds(interval_seconds);
  const auto deadline = Clock::now() + kRegistrationDeadline;
  auto next_tick = Clock::now() + interval;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_until(next_tick);
    // Ticks missed while a poll was slow are dropped, one is kept.
    next_tick += interval;
    while (next_tick + interval <= Clock::now()) next_tick += interval;

    auto polled = requestJSONWithTimeout("POST", daemonURL("/v1/registration/poll"), nullptr,
                                         kRequestTimeout);
    if (!polled) {
      std::string line = "backend pending/unavailable: " + polled.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    if (isAuthorized(*polled)) {
      Print("\n\u2713 Server authorized\n");
      Print(prettyJSON(*polled));
      return 0;
    }
    flushPrint(".");
  }
  fatal("registration timed out; run zavikctl register again");
}

int runRegistration(const Args& args) {
  if (args.empty()) {
    prettyGET(daemonURL("/v1/registration"));
  } else if (args.size() == 1 && args[0] == "reset") {
    printAnswer(
        requestJSONWithTimeout("DELETE", daemonURL("/v1/registration"), nullptr, kRequestTimeout));
  } else {
    usage("registration [reset]");
  }
  return 0;
}

int runRemote(const Args& args) {
  if (args.size() != 1 || args[0] != "jobs") usage("remote jobs");
  auto mappings = decodeAnswer<std::vector<remote::Mapping>>(get(daemonURL("/v1/remote/jobs")),
                                                         "invalid remote jobs response: ");
  std::string out =
      fmt::format("{} {} {} {} {} {}\n", Pad("REMOTE JOB", 28), Pad("LOCAL JOB", 44),
                  Pad("STATUS", 11), Pad("ACCEPTED", 9), Pad("REPORTED", 9), "UPDATED (UTC)");
  for (const auto& m : mappings) {
    out += fmt::format("{} {} {} {} {} {}\n", Pad(Cut(m.RemoteJobID, 28), 28),
                       Pad(Cut(m.LocalJobID, 44), 44), Pad(OrDashIfBlank(m.LastLocalStatus), 11),
                       Pad(BoolText(m.Accepted), 9), Pad(BoolText(m.TerminalReported), 9),
                       TableTime(m.UpdatedAt));
  }
  Print(out);
  return 0;
}

}  // namespace zavik::ctl
