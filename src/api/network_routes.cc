// The network routes: pairing with the backend, and the remote jobs taken
// from it.
#include "http/respond.h"
#include "api/routes.h"
#include "backend/client.h"
#include "identity/credentials.h"
#include "identity/device.h"
#include "resources/resources.h"
#include "runtime/runtime.h"
#include "state/registration.h"
#include "tools/manifest.h"

namespace zavik::api {

namespace {

std::string deviceID(const Server& s) {
  auto device = identity::Ensure(s.Config.DataDir, *s.Env.clock);
  return device ? device->DeviceID : std::string();
}

}  // namespace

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
    if (reg.error().IsNotFound()) {
      return http::WriteJSON(res, 200, Json{{"device_id", device}, {"status", "unregistered"}});
    }
    return http::WriteError(res, 500, reg.error().message());
  }
  http::WriteJSON(res, 200, state::ToJson(*reg));
}

void startRegistration(const Server& s, http::Request&, http::Response& res) {
  storage::Status storage = s.storageStatus();
  if (!storage.Ready) {
    return http::WriteError(res, 409,
                      "cannot register while selected storage is not ready: " + storage.Reason);
  }
  auto device = identity::Ensure(s.Config.DataDir, *s.Env.clock);
  if (!device) return http::WriteError(res, 500, device.error().message());
  resources::Policy policy = resources::Load(s.Config.DataDir).value_or(resources::Policy{});
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return http::WriteError(res, 500, manifest.error().message());

  backend::RegisterStartRequest req;
  req.DeviceID = device->DeviceID;
  req.AgentVersion = s.Version;
  req.Hardware = hardware::DetectAt(storage.Path, s.Env);
  req.ResourcePolicy = policy;
  req.Tools = manifest->Tools;
  req.Runtimes = runtime::Detect(s.Env);
  auto answer = backend::Client::New(s.Config.APIBaseURL).RegisterStart(req);
  if (!answer) {
    if (answer.error().HttpStatus() == 404) {
      return http::WriteJSON(res, 503,
                       Json{{"detail", answer.error().message()},
                            {"error", "ZAVIK NETWORK registration API is not deployed at " +
                                          s.Config.APIBaseURL + "/v1/servers/register/start"}});
    }
    return http::WriteError(res, 502, answer.error().message());
  }
  state::Registration reg{.DeviceID = device->DeviceID,
                          .PairingCode = answer->PairingCode,
                          .VerificationURI = answer->VerificationURI.empty()
                                                 ? s.Config.RegisterURL
                                                 : answer->VerificationURI,
                          .ExpiresAt = AddSeconds(s.Env.clock->Now(), answer->ExpiresIn),
                          .PollInterval = answer->PollInterval,
                          .Status = "pending"};
  if (auto saved = state::SaveRegistration(s.Config.DataDir, reg); !saved) {
    return http::WriteError(res, 500, saved.error().message());
  }
  http::WriteJSON(res, 200, state::ToJson(reg));
}

void pollRegistration(const Server& s, http::Request&, http::Response& res) {
  auto reg = state::LoadRegistration(s.Config.DataDir);
  if (!reg) return http::WriteError(res, 400, "no pending registration");
  if (s.Env.clock->Now() > reg->ExpiresAt) {
    reg->Status = "expired";
    (void)state::SaveRegistration(s.Config.DataDir, *reg);
    return http::WriteJSON(res, 410, state::ToJson(*reg));
  }
  auto answer =
      backend::Client::New(s.Config.APIBaseURL).RegisterStatus(reg->DeviceID, reg->PairingCode);
  if (!answer) return http::WriteError(res, 502, answer.error().message());
  if (answer->Status != "authorized") {
    return http::WriteJSON(res, 200,
                     Json{{"registration", state::ToJson(*reg)}, {"status", answer->Status}});
  }
  if (answer->ServerID.empty() || answer->AccessToken.empty()) {
    return http::WriteError(res, 502, "backend authorized registration without server_id/access_token");
  }
  identity::Credentials creds{.ServerID = answer->ServerID,
                              .AccessToken = answer->AccessToken,
                              .Mode = answer->Mode,
                              .OrganizationID = answer->OrganizationID,
                              .AllowedDomains = answer->AllowedDomains};
  if (auto saved = identity::SaveCredentials(s.Config.DataDir, creds); !saved) {
    return http::WriteError(res, 500, saved.error().message());
  }
  if (answer->ResourcePolicy) {
    if (auto valid = s.validatePolicy(*answer->ResourcePolicy, s.currentHardware()); !valid) {
      return http::WriteError(res, 400, "backend resource policy rejected: " + valid.error().message());
    }
    if (auto saved = resources::Save(s.Config.DataDir, *answer->ResourcePolicy); !saved) {
      return http::WriteError(res, 500, saved.error().message());
    }
  }
  reg->Status = "authorized";
  (void)state::SaveRegistration(s.Config.DataDir, *reg);
  http::WriteJSON(res, 200,
            Json{{"mode", answer->Mode},
                 {"organization_id", answer->OrganizationID},
                 {"resource_policy", answer->ResourcePolicy ? resources::ToJson(*answer->ResourcePolicy)
                                                            : Json(nullptr)},
                 {"server_id", answer->ServerID},
                 {"status", "authorized"}});
}

void deleteRegistration(const Server& s, http::Request&, http::Response& res) {
  if (auto cleared = identity::ClearCredentials(s.Config.DataDir); !cleared) {
    return http::WriteError(res, 500, cleared.error().message());
  }
  (void)state::ClearRegistration(s.Config.DataDir);
  http::WriteJSON(res, 200, Json{{"credentials_cleared", true}, {"status", "unregistered"}});
}

void listRemoteJobs(const Server& s, http::Request&, http::Response& res) {
  if (s.Remote == nullptr) return http::WriteError(res, 503, "remote job state is unavailable");
  http::WriteJSON(res, 200, EncodeValue(s.Remote->List()));
}

}  // namespace zavik::api
