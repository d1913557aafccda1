#include "agent/pairing.h"

#include "backend/client.h"
#include "base/log.h"
#include "base/time.h"
#include "hardware/hardware.h"
#include "identity/credentials.h"
#include "identity/device.h"
#include "runtime/runtime.h"
#include "tools/manifest.h"

namespace zavik::agent {

namespace {

// The result carries no value type, so the same helper serves functions returning void, a
// Registration or a PairingPoll.
std::unexpected<PairingError> stop(PairingError::Fault kind, Error cause) {
  return std::unexpected(PairingError{.Kind = kind, .Cause = std::move(cause)});
}

// Saves the credentials the backend authorized, then adopts its policy.
PairingResult<void> takeAuthorization(const std::string& dataDir,
                                      const backend::RegisterStatusResponse& answer,
                                      const resources::PolicyCheck& check) {
  using Fault = PairingError::Fault;
  if (answer.ServerID.empty() || answer.AccessToken.empty()) {
    return stop(Fault::kBackend,
                Error("backend authorized registration without server_id/access_token"));
  }
  identity::Credentials creds{.ServerID = answer.ServerID,
                              .AccessToken = answer.AccessToken,
                              .Mode = answer.Mode,
                              .OrganizationID = answer.OrganizationID,
                              .AllowedDomains = answer.AllowedDomains};
  if (auto saved = identity::SaveCredentials(dataDir, creds); !saved) {
    return stop(Fault::kLocal, saved.error());
  }
  Logf("pairing: authorized as server {} (mode {}, organization {})", answer.ServerID,
       answer.Mode.empty() ? "not set" : answer.Mode,
       answer.OrganizationID.empty() ? "not set" : answer.OrganizationID);
  if (!answer.ResourcePolicy) {
    Logf("pairing: the backend sent no resource policy; the stored one stays");
    return {};
  }
  if (auto adopted = resources::Adopt(dataDir, *answer.ResourcePolicy, check); !adopted) {
    if (adopted.error().Rejected) {
      Logf("warning: pairing: refused the backend's resource policy: {}; the stored one stays",
           adopted.error().Cause.message());
    } else {
      Logf("warning: pairing: cannot store the backend's resource policy: {}",
           adopted.error().Cause.message());
    }
    return stop(adopted.error().Rejected ? Fault::kPolicyRejected : Fault::kLocal,
                adopted.error().Cause);
  }
  Logf("pairing: adopted the backend's resource policy: {}",
       resources::Describe(*answer.ResourcePolicy));
  return {};
}

}  // namespace

PairingResult<state::Registration> StartPairing(const config::Config& config,
                                                const std::string& version,
                                                const storage::Status& storage,
                                                const sys::Env& env, std::stop_token cancel) {
  using Fault = PairingError::Fault;
  if (!storage.Ready) {
    return stop(Fault::kStorageNotReady,
                Error("cannot register while selected storage is not ready: " + storage.Reason));
  }
  auto device = identity::Ensure(config.DataDir, *env.clock);
  if (!device) return stop(Fault::kLocal, device.error());
  resources::Policy policy = resources::Load(config.DataDir).value_or(resources::Policy{});
  auto manifest = tools::Load(config.ToolsManifest);
  if (!manifest) return stop(Fault::kLocal, manifest.error());

  backend::RegisterStartRequest req;
  req.DeviceID = device->DeviceID;
  req.AgentVersion = version;
  req.Hardware = hardware::DetectAt(storage.Path, env);
  req.ResourcePolicy = policy;
  req.Tools = manifest->Tools;
  req.Runtimes = runtime::Detect(env);
  auto client = backend::Client::New(config.APIBaseURL);
  client.SetStop(std::move(cancel));
  auto answer = client.RegisterStart(req);
  if (!answer) {
    return stop(answer.error().HttpStatus() == 404 ? Fault::kNotDeployed : Fault::kBackend,
                answer.error());
  }
  state::Registration reg{.DeviceID = device->DeviceID,
                          .PairingCode = answer->PairingCode,
                          .VerificationURI = answer->VerificationURI.empty()
                                                 ? config.RegisterURL
                                                 : answer->VerificationURI,
                          .ExpiresAt = AddSeconds(env.clock->Now(), answer->ExpiresIn),
                          .PollInterval = answer->PollInterval,
                          .Status = "pending"};
  if (auto saved = state::SaveRegistration(config.DataDir, reg); !saved) {
    return stop(Fault::kLocal, saved.error());
  }
  // The pairing code is a credential while it lasts: never logged.
  Logf("pairing: started for device {}; confirmation due by {}", reg.DeviceID,
       FormatRFC3339(reg.ExpiresAt));
  return reg;
}

PairingResult<PairingPoll> PollPairing(const config::Config& config, const sys::Env& env,
                                       const resources::PolicyCheck& check,
                                       std::stop_token cancel) {
  using Fault = PairingError::Fault;
  using Stage = PairingPoll::Stage;
  auto reg = state::LoadRegistration(config.DataDir);
  if (!reg) return stop(Fault::kNoRegistration, Error("no pending registration"));
  if (env.clock->Now() > reg->ExpiresAt) {
    if (reg->Status != "expired") {
      Logf("pairing: the pairing of device {} expired unconfirmed", reg->DeviceID);
    }
    reg->Status = "expired";
    (void)state::SaveRegistration(config.DataDir, *reg);
    return PairingPoll{.State = Stage::kExpired, .Registration = *reg, .Answer = {}};
  }
  auto client = backend::Client::New(config.APIBaseURL);
  client.SetStop(std::move(cancel));
  auto answer = client.RegisterStatus(reg->DeviceID, reg->PairingCode);
  if (!answer) return stop(Fault::kBackend, answer.error());
  if (answer->Status != "authorized") {
    return PairingPoll{.State = Stage::kWaiting, .Registration = *reg, .Answer = *answer};
  }
  if (auto taken = takeAuthorization(config.DataDir, *answer, check); !taken) {
    return std::unexpected(taken.error());
  }
  reg->Status = "authorized";
  (void)state::SaveRegistration(config.DataDir, *reg);
  return PairingPoll{.State = Stage::kAuthorized, .Registration = *reg, .Answer = *answer};
}

Result<void> Unpair(const std::string& dataDir) {
  if (auto cleared = identity::ClearCredentials(dataDir); !cleared) {
    return Unexpected(cleared.error());
  }
  (void)state::ClearRegistration(dataDir);
  Logf("pairing: credentials cleared; the node is unregistered");
  return {};
}

}  // namespace zavik::agent
