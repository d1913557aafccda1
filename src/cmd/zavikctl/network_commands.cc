// register (interactive pairing), registration and remote.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/output.h"
#include "remote/store.h"
#include "state/registration.h"
#include "sys/loop.h"

namespace zavik::ctl {

namespace {

// Pairs the node with the backend through the daemon, and shows or resets that registration and
// the list of remote jobs. runRegister asks the daemon to start a pairing, prints the code for the
// user and then polls until the daemon reports authorization, a final refusal or the end of the
// wait. The polling callback and its caller share one result and one stop source: the callback
// sets the result first and then requests the stop. The other commands make a single request each.
constexpr auto kRegistrationDeadline = std::chrono::minutes(10);
// Stands in for a PollInterval of zero or less, so the loop is not given an empty period.
constexpr int64_t kDefaultPollSeconds = 3;

// The pairing code and the progress dots have to appear while the command is still waiting; Print
// alone may leave them in the buffer.
void flushPrint(std::FILE* out, std::string_view text) {
  Print(out, text);
  std::fflush(out);
}

// True when a poll answer is a JSON object whose "status" is "authorized".
bool isAuthorized(const std::string& body) {
  // A body that does not parse counts as not yet authorized, so the caller goes on polling instead
  // of failing.
  auto doc = parseBody(body);
  if (!doc || !doc->is_object()) return false;
  auto status = doc->find("status");
  return status != doc->end() && status->is_string() && *status == "authorized";
}

// The node's reason when a poll was answered 400 "backend resource policy
// rejected: <reason>": the node paired and kept its own policy, so no later
// poll can change the outcome.
std::optional<std::string> refusedPolicy(const Error& e) {
  // Only this wording tells a refused policy from other 400 answers. It has to match the daemon's
  // text exactly, or the refusal is treated as temporary and polled until the deadline.
  constexpr std::string_view kRejected = "backend resource policy rejected: ";
  if (e.HttpStatus() != 400) return std::nullopt;
  // The message is "HTTP 400: " and the daemon's error as text (httpError).
  std::string_view reason = e.message();
  // In "HTTP 400: backend resource policy rejected: too many cores" the first ": " is at 8, so 10
  // characters go, and cutting kRejected leaves "too many cores".
  size_t text = reason.find(": ");
  if (text == std::string_view::npos) return std::nullopt;
  reason.remove_prefix(text + 2);
  if (!reason.starts_with(kRejected)) return std::nullopt;
  return std::string(reason.substr(kRejected.size()));
}

}  // namespace

Status runRegister(const Args&, const Streams& io) {
  auto start_url = daemonURL("/v1/registration/start");
  if (!start_url) return std::unexpected(start_url.error());
  auto started = requestJSONWithTimeout("POST", *start_url, nullptr, kRequestTimeout);
  if (!started) return fail("cannot start registration: " + started.error().message());
  state::Registration reg;
  if (auto r = decodeBody(*started, reg); !r) {
    return fail("invalid registration response: " + r.error().message());
  }
  // An interval longer than the whole wait means one poll at its end.
  int64_t interval_seconds = reg.PollInterval > 0 ? reg.PollInterval : kDefaultPollSeconds;
  // Both values are in seconds, so the cap is 600: a PollInterval of 3600 becomes 600, while 5
  // stays 5.
  interval_seconds = std::min<int64_t>(
      interval_seconds,
      std::chrono::duration_cast<std::chrono::seconds>(kRegistrationDeadline).count());
  flushPrint(io.out, fmt::format(
      "zAvik Server Registration\n\nDevice ID:    {}\nPairing code: {}\nOpen:         {}\n\n"
      "Authorize the server in ZAVIK NETWORK. Waiting for authorization (Ctrl+C to stop)...\n",
      Printable(reg.DeviceID), Printable(reg.PairingCode), Printable(reg.VerificationURI)));

  // Polls a period after the end of the one before, on the clock of io.env.
  sys::Clock& clock = *io.env.clock;
  // Taken after the start request has been answered, so the time that request needed does not
  // shorten the wait.
  const auto deadline = clock.SteadyNow() + kRegistrationDeadline;
  // The timeout is the starting value; every other ending overwrites it, so the deadline check
  // only has to stop the loop.
  Status result = fail("registration timed out; run zavikctl register again");
  std::stop_source done;
  sys::Loop polls(clock, std::chrono::seconds(interval_seconds), [&](std::stop_token) {
    auto poll_url = daemonURL("/v1/registration/poll");
    if (!poll_url) {
      result = std::unexpected(poll_url.error());
      done.request_stop();
      return;
    }
    auto polled = requestJSONWithTimeout("POST", *poll_url, nullptr, kRequestTimeout);
    // A failed poll ends the wait only when the policy was refused. Other errors are reported and
    // polling goes on, so a short outage of the backend does not lose the pairing.
    if (!polled) {
      if (auto reason = refusedPolicy(polled.error())) {
        result = fail("paired, but the node refused the backend's resource policy: " +
                      Printable(*reason) +
                      "; the node keeps its own policy (zavikctl resources show)");
        done.request_stop();
        return;
      }
      std::string line =
          "backend pending/unavailable: " + Printable(polled.error().message()) + "\n";
      std::fwrite(line.data(), 1, line.size(), io.err);
    } else if (isAuthorized(*polled)) {
      // The leading newline ends the row of dots left by earlier polls.
      Print(io.out, "\n\u2713 Server authorized\n");
      Print(io.out, prettyJSON(*polled));
      result = 0;
      done.request_stop();
      return;
    } else {
      flushPrint(io.out, ".");
    }
    // Checked after the poll, not before it, so even an interval as long as the whole wait gets
    // its one poll.
    if (clock.SteadyNow() >= deadline) done.request_stop();
  });
  polls.Run(done.get_token(), sys::Loop::First::kAfterPeriod);
  return result;
}

// "reset" must be the only argument: "reset" followed by another word gives the usage error and
// deletes nothing.
Status runRegistration(const Args& args, const Streams& io) {
  Outcome<void> done;
  if (args.empty()) {
    done = showGET(io.out, "/v1/registration");
  } else if (args.size() == 1 && args[0] == "reset") {
    done = send(io.out, "DELETE", "/v1/registration", nullptr, kRequestTimeout);
  } else {
    return usage("registration [reset]");
  }
  if (!done) return std::unexpected(done.error());
  return 0;
}

Status runRemote(const Args& args, const Streams& io) {
  if (args.size() != 1 || args[0] != "jobs") return usage("remote jobs");
  if (io.json) {
    if (auto r = showGET(io.out, "/v1/remote/jobs"); !r) return std::unexpected(r.error());
    return 0;
  }
  auto mappings = fetchAs<std::vector<remote::Mapping>>("/v1/remote/jobs",
                                                        "invalid remote jobs response: ");
  if (!mappings) return std::unexpected(mappings.error());
  std::string out =
      fmt::format("{} {} {} {} {} {}\n", Pad("REMOTE JOB", 28), Pad("LOCAL JOB", 44),
                  Pad("STATUS", 11), Pad("ACCEPTED", 9), Pad("REPORTED", 9), "UPDATED (UTC)");
  for (const auto& m : *mappings) {
    // Cut counts bytes and Pad counts characters: a 30-byte ASCII ID becomes 27 bytes plus "…",
    // which is 28 characters and fills the column exactly.
    out += fmt::format("{} {} {} {} {} {}\n", Pad(Cut(m.RemoteJobID, 28), 28),
                       Pad(Cut(m.LocalJobID, 44), 44), Pad(OrDashIfBlank(m.LastLocalStatus), 11),
                       Pad(BoolText(m.Accepted), 9), Pad(BoolText(m.TerminalReported), 9),
                       TableTime(m.UpdatedAt));
  }
  Print(io.out, out);
  return 0;
}

}  // namespace zavik::ctl
