// The network routes: pairing with the backend, and the remote jobs taken
// from it.
#include <functional>
#include <stop_token>

#include "agent/pairing.h"
#include "api/routes.h"
#include "http/respond.h"
#include "identity/credentials.h"
#include "identity/device.h"
#include "resources/resources.h"
#include "state/registration.h"

namespace zavik::api {

namespace {

// A token that stops with the daemon or when the client goes away, so a
// backend that never answers holds neither a stop nor a handler thread.
class CallStop {
 public:
  // Either token stops the shared source, and there is no time limit of its own. If one has
  // already stopped, its callback runs during construction and token() is stopped from the start.
  CallStop(std::stop_token daemon, std::stop_token disconnected)
      : on_daemon_(std::move(daemon), [this] { source_.request_stop(); }),
        on_disconnect_(std::move(disconnected), [this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;  // first: the callbacks may stop it at once
  // Destroyed before source_, being declared after it. A stop_callback's destructor unregisters it
  // and waits for a callback running on another thread, so none can touch a destroyed source.
  std::stop_callback<std::function<void()>> on_daemon_;
  std::stop_callback<std::function<void()>> on_disconnect_;
};

// A failure of Ensure is not reported: the caller gets an empty string, and getRegistration then
// answers with an empty "device_id".
std::string deviceID(const Server& s) {
  auto device = identity::Ensure(s.Config.DataDir, *s.Env.clock);
  return device ? device->DeviceID : std::string();
}

// The answer to a pairing step that stopped.
void writePairingError(const Server& s, http::Response& res, const agent::PairingError& e) {
  using Fault = agent::PairingError::Fault;
  // The status shows whose side failed: 409 and 500 concern this node, 502 and 503 the backend.
  // There is no default case, so a new Fault needs its own case or res is left unwritten.
  switch (e.Kind) {
    case Fault::kStorageNotReady:
      return http::WriteError(res, 409, e.Cause.message());
    case Fault::kNoRegistration:
      return http::WriteError(res, 400, e.Cause.message());
    case Fault::kLocal:
      return http::WriteError(res, 500, e.Cause.message());
    case Fault::kNotDeployed:
      return http::WriteJSON(res, 503,
                       Json{{"detail", e.Cause.message()},
                            {"error", "ZAVIK NETWORK registration API is not deployed at " +
                                          s.Config.APIBaseURL + "/v1/servers/register/start"}});
    case Fault::kBackend:
      return http::WriteError(res, 502, e.Cause.message());
    case Fault::kPolicyRejected:
      return http::WriteError(res, 400, "backend resource policy rejected: " + e.Cause.message());
  }
}

}  // namespace

// Credentials are tried first and win over a stored registration. If they cannot be loaded, for
// whatever reason, the answer comes from the registration instead.
void getRegistration(const Server& s, http::Request&, http::Response& res) {
  std::string device = deviceID(s);
  if (auto creds = identity::LoadCredentials(s.Config.DataDir)) {
    // Keys in ascending order.
    return http::WriteJSON(res, 200,
                     Json{{"device_id", device},
                          {"mode", creds->Mode},
                          {"organization_id", creds->OrganizationID},
                          {"server_id", creds->ServerID},
                          {"status", "authorized"}});
  }
  auto reg = state::LoadRegistration(s.Config.DataDir);
  if (!reg) {
    // Having no registration is a normal state, so it is a 200 with "unregistered"; only a
    // registration that fails to load otherwise is a 500.
    if (reg.error().IsNotFound()) {
      return http::WriteJSON(res, 200, Json{{"device_id", device}, {"status", "unregistered"}});
    }
    return http::WriteError(res, 500, reg.error().message());
  }
  http::WriteJSON(res, 200, state::ToJson(*reg));
}

void startRegistration(const Server& s, http::Request& req, http::Response& res) {
  // Has to outlive the StartPairing call, because destroying it would cut the token off from both
  // the daemon's stop and the client's disconnect.
  CallStop stop(s.Stop, req.disconnected);
  auto reg = agent::StartPairing(s.Config, s.Version, s.storageStatus(), s.Env, stop.token());
  if (!reg) return writePairingError(s, res, reg.error());
  http::WriteJSON(res, 200, state::ToJson(*reg));
}

void pollRegistration(const Server& s, http::Request& req, http::Response& res) {
  CallStop stop(s.Stop, req.disconnected);
  // The hardware is read when the policy is checked, not when the poll begins. Capturing s by
  // reference is enough, as PollPairing is given the check only for this call.
  auto check = [&s](const resources::Policy& p) {
    return s.validatePolicy(p, s.currentHardware());
  };
  auto poll = agent::PollPairing(s.Config, s.Env, check, stop.token());
  if (!poll) return writePairingError(s, res, poll.error());
  using Stage = agent::PairingPoll::Stage;
  // Refers into poll, which lives until the handler returns.
  const backend::RegisterStatusResponse& answer = poll->Answer;
  // Only kAuthorized leaves the switch and reaches the answer below. An expired pairing is a 410
  // with its registration, while a waiting one is a 200 that passes on the backend's own status
  // word.
  switch (poll->State) {
    case Stage::kExpired:
      return http::WriteJSON(res, 410, state::ToJson(poll->Registration));
    case Stage::kWaiting:
      return http::WriteJSON(
          res, 200,
          Json{{"registration", state::ToJson(poll->Registration)}, {"status", answer.Status}});
    case Stage::kAuthorized:
      break;
  }
  // "resource_policy" is null when the backend sent no policy, so clients find the key in either
  // case.
  http::WriteJSON(
      res, 200,
      Json{{"mode", answer.Mode},
           {"organization_id", answer.OrganizationID},
           {"resource_policy",
            answer.ResourcePolicy ? resources::ToJson(*answer.ResourcePolicy) : Json(nullptr)},
           {"server_id", answer.ServerID},
           {"status", "authorized"}});
}

void deleteRegistration(const Server& s, http::Request&, http::Response& res) {
  // Success is reported only after Unpair has succeeded; a failure gives a 500 and never claims
  // that credentials were cleared.
  if (auto cleared = agent::Unpair(s.Config.DataDir); !cleared) {
    return http::WriteError(res, 500, cleared.error().message());
  }
  http::WriteJSON(res, 200, Json{{"credentials_cleared", true}, {"status", "unregistered"}});
}

void listRemoteJobs(const Server& s, http::Request&, http::Response& res) {
  // A 503 keeps missing state distinct from an empty list of jobs.
  if (s.Remote == nullptr) return http::WriteError(res, 503, "remote job state is unavailable");
  http::WriteJSON(res, 200, EncodeValue(s.Remote->List()));
}

}  // namespace zavik::api
