// Routes that show the node, set its storage and resource policy and drain
// it.
#include <optional>

#include "http/respond.h"
#include "api/routes.h"
#include "base/log.h"
#include "base/strings.h"
#include "containers/catalog.h"
#include "identity/credentials.h"
#include "identity/device.h"
#include "resources/resources.h"
#include "runtime/runtime.h"
#include "storage/mounts.h"
#include "storage/roles.h"
#include "tools/detect.h"
#include "tools/manifest.h"

namespace zavik::api {

namespace {

// Reads {"path": ...} from the body; only the path is used.
Result<std::string> readPath(http::Request& req) {
  // Decoding fills a whole selection, but only its path is returned. A device or filesystem UUID
  // sent by the client therefore never reaches the code that stores the choice.
  storage::Selection selection;
  if (auto r = http::ReadJSONInto(req, selection); !r) return Unexpected(r.error());
  return selection.Path;
}

// A relative path would be taken below the daemon's own working directory
// (under systemd, "/"), which no administrator means.
Result<void> checkAbsolute(const std::string& path) {
  // The blank test comes first because front() on an empty string is undefined. A blank path
  // passes here and is left to storage::Normalize or storage::SaveRole. The first character is
  // tested untrimmed, so " /srv/data" is refused as relative.
  if (TrimSpace(path).empty() || path.front() == '/') return {};
  return Fail("storage path {} is relative: give an absolute path", Quote(path));
}

// A stored selection for the log: "/srv/data (device /dev/sdb1, filesystem
// UUID 1234-abcd, ext4)", naming what is unknown.
std::string describe(const storage::Selection& s) {
  // The filesystem type brings its own leading comma, so a missing one leaves no stray separator:
  // with only the path known the text is "/srv/data (device unknown, no filesystem UUID)".
  return fmt::format("{} (device {}, {}{})", s.Path, s.Device.empty() ? "unknown" : s.Device,
                     s.FSUUID.empty() ? "no filesystem UUID" : "filesystem UUID " + s.FSUUID,
                     s.FSType.empty() ? "" : ", " + s.FSType);
}

// The body of POST /v1/node/drain.
struct DrainRequest {
  // Optional, so that a body without the key can be told from an explicit false; postNodeDrain
  // refuses the first and resumes the node on the second.
  std::optional<bool> Draining;
};

constexpr RecordFields kDrainRequestFields{
    "DrainRequest",
    Field{"draining", &DrainRequest::Draining},
};

Result<void> FromJson(const Json& j, DrainRequest& r) { return kDrainRequestFields.Decode(j, r); }

}  // namespace

// Answers 200 even when the main storage is not ready; currentHardware then reports both storage
// figures as 0.
void getHardware(const Server& s, http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, EncodeValue(s.currentHardware()));
}

// There is no error branch: a selection that cannot be loaded becomes a status carrying the
// reason, so the client has to read the body rather than the HTTP code.
void getStorage(const Server& s, http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, EncodeValue(s.storageStatus()));
}

void getStorageDevices(const Server& s, http::Request&, http::Response& res) {
  auto devices = storage::Devices(s.Env);
  if (!devices) return http::WriteError(res, 500, devices.error().message());
  http::WriteJSON(res, 200, EncodeValue(*devices));
}

// Role statuses that cannot be read are a 500 here, while getStatus shows null for them and still
// answers.
void getStorageRoles(const Server& s, http::Request&, http::Response& res) {
  auto roles = storage::RoleStatuses(s.Config.DataDir, s.Env);
  if (!roles) return http::WriteError(res, 500, roles.error().message());
  http::WriteJSON(res, 200, EncodeValue(*roles));
}

// Stores the directory for one role. Unlike putStorage, it does not compare the new place with the
// resource policy. The role name is passed on as it came in the URL, and every error from SaveRole
// is answered as 400.
void putStorageRole(const Server& s, http::Request& req, http::Response& res) {
  auto path = readPath(req);
  if (!path) return http::WriteError(res, 400, "invalid JSON: " + path.error().message());
  if (auto ok = checkAbsolute(*path); !ok) return http::WriteError(res, 400, ok.error().message());
  const std::string role = req.PathValue("role");
  auto saved = storage::SaveRole(s.Config.DataDir, role, *path, s.Env);
  if (!saved) return http::WriteError(res, 400, saved.error().message());
  Logf("storage: role {} set to {}", role, describe(*saved));
  // The saved selection is verified after it is stored, so a 200 means it was saved; whether it is
  // usable now is in the returned status.
  http::WriteJSON(res, 200, EncodeValue(storage::Verify(*saved, s.Env)));
}

void deleteStorageRole(const Server& s, http::Request& req, http::Response& res) {
  std::string role = req.PathValue("role");
  if (auto r = storage::ClearRole(s.Config.DataDir, role); !r) {
    return http::WriteError(res, 400, r.error().message());
  }
  Logf("storage: role {} cleared; it falls back to the main storage", role);
  http::WriteJSON(res, 200, ObjectWriter().Add("role", role).Add("status", "cleared").Take());
}

void getStorageMounts(const Server& s, http::Request&, http::Response& res) {
  // A selection that cannot be loaded does not fail the route: List gets an empty path instead,
  // and only an error of its own answers 500. The mounts can thus be listed before a storage has
  // been chosen.
  auto selection = storage::Load(s.Config.DataDir);
  auto mounts = storage::List(selection ? selection->Path : "", s.Env);
  if (!mounts) return http::WriteError(res, 500, mounts.error().message());
  http::WriteJSON(res, 200, EncodeValue(*mounts));
}

// Everything that can refuse the new path runs before storage::Save, so a refused request leaves
// the stored selection as it was. Keep new checks above that call.
void putStorage(const Server& s, http::Request& req, http::Response& res) {
  auto path = readPath(req);
  if (!path) return http::WriteError(res, 400, "invalid JSON: " + path.error().message());
  if (auto ok = checkAbsolute(*path); !ok) return http::WriteError(res, 400, ok.error().message());
  auto normalized = storage::Normalize(*path);
  if (!normalized) return http::WriteError(res, 400, normalized.error().message());
  // Measured at the requested path. currentHardware() would measure the storage selected so far,
  // and the policy would be checked against the wrong disk.
  hardware::Info hw = hardware::DetectAt(*normalized, s.Env);
  auto policy = resources::Load(s.Config.DataDir);
  if (!policy) return http::WriteError(res, 500, policy.error().message());
  // Only a policy that putResources has marked as configured can block the change; on a node
  // without one, any path that normalizes goes on to be saved.
  if (policy->Configured) {
    if (auto v = s.validatePolicy(*policy, hw); !v) {
      // A 503 says the policy could not be checked, so the same request may succeed later; 400
      // says it was checked and does not fit.
      return http::WriteError(
          res, v.error().HttpStatus() == 503 ? 503 : 400,
          "selected storage is incompatible with current resource policy: " + v.error().message());
    }
  }
  if (auto r = storage::Save(s.Config.DataDir, storage::Selection{.Path = *normalized}, s.Env);
      !r) {
    return http::WriteError(res, 500, r.error().message());
  }
  // Only the path was handed to Save, so the selection is read back to log and verify what was
  // really stored, including any device and filesystem details.
  auto stored = storage::Load(s.Config.DataDir);
  if (!stored) return http::WriteError(res, 500, stored.error().message());
  Logf("storage: main storage set to {}", describe(*stored));
  http::WriteJSON(res, 200, EncodeValue(storage::Verify(*stored, s.Env)));
}

// Gathers the node's state without failing as a whole: a part that cannot be read is replaced by
// an empty or default value, and the answer is still 200. Use the part's own route to see its
// error.
void getStatus(const Server& s, http::Request&, http::Response& res) {
  const config::Config& cfg = s.Config;
  auto device = identity::Ensure(cfg.DataDir, *s.Env.clock);
  auto policy = resources::Load(cfg.DataDir);
  auto credentials = identity::LoadCredentials(cfg.DataDir);
  std::string mode = cfg.Mode;
  std::string organization = cfg.OrganizationID;
  // Stored credentials override the configuration field by field. Credentials with a mode but no
  // organization give their own mode together with the configured organization.
  if (credentials) {
    if (!credentials->Mode.empty()) mode = credentials->Mode;
    if (!credentials->OrganizationID.empty()) organization = credentials->OrganizationID;
  }
  auto roles = storage::RoleStatuses(cfg.DataDir, s.Env);
  hardware::Info hw = s.currentHardware();
  auto runtimes = runtime::Detect(s.Env);
  storage::Status main = s.storageStatus();

  // The fallbacks are an empty device_id, a default policy, null for the roles, false for draining
  // without a job engine, and the local executor kind without Slurm. "registered" says only that
  // credentials could be loaded, so unreadable ones also show as false.
  http::WriteJSON(res, 200,
            ObjectWriter()
                .Add("container_runtimes", runtimes)
                .Add("device_id", device ? device->DeviceID : std::string())
                .Add("draining", s.Jobs != nullptr && s.Jobs->Draining())
                .Add("executor", s.SlurmExecutor != nullptr
                                     ? s.SlurmExecutor->Describe()
                                     : Json{{"kind", config::kLocalExecutor}})
                .Add("hardware", hw)
                .Add("mode", mode)
                .Add("name", cfg.ServerName)
                .Add("organization_id", organization)
                .Add("registered", credentials.has_value())
                .Add("resource_policy", policy ? *policy : resources::Policy{})
                .Add("storage", main)
                .Add("storage_roles", roles ? EncodeValue(*roles) : Json(nullptr))
                .Add("version", s.Version)
                .Take());
}

// Checks the manifest's tools against this machine, whereas getCatalog returns the manifest as
// loaded, with no detection.
void getTools(const Server& s, http::Request&, http::Response& res) {
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return http::WriteError(res, 500, manifest.error().message());
  http::WriteJSON(res, 200, EncodeValue(tools::Detect(*manifest, s.Env)));
}

void getCatalog(const Server& s, http::Request&, http::Response& res) {
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return http::WriteError(res, 500, manifest.error().message());
  http::WriteJSON(res, 200, EncodeValue(*manifest));
}

void getToolImages(const Server& s, http::Request&, http::Response& res) {
  auto catalog = containers::LoadCatalog(s.Config.DataDir, s.Config.ToolsManifest);
  if (!catalog) return http::WriteError(res, 500, catalog.error().message());
  http::WriteJSON(res, 200, EncodeValue(containers::Describe(*catalog)));
}

void getRuntime(const Server& s, http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, EncodeValue(runtime::Detect(s.Env)));
}

// A policy that cannot be loaded is a 500 here, while getStatus puts a default policy in its
// place.
void getResources(const Server& s, http::Request&, http::Response& res) {
  auto policy = resources::Load(s.Config.DataDir);
  if (!policy) return http::WriteError(res, 500, policy.error().message());
  http::WriteJSON(res, 200,
            ObjectWriter()
                .Add("hardware", s.currentHardware())
                .Add("resource_policy", *policy)
                .Take());
}

void putResources(const Server& s, http::Request& req, http::Response& res) {
  // The body is read before the storage is looked at: a head alone, or a
  // body trickled under the server's minimum rate, costs no verification
  // of the storage. A storage that is not ready still answers 409 before
  // the body's faults.
  auto doc = http::ReadJSON(req);
  // This status also decides what the policy is measured against: once it is ready,
  // currentHardware() below normally takes its storage figures from the main storage rather than
  // reporting 0.
  storage::Status main = s.storageStatus();
  if (!main.Ready) {
    return http::WriteError(res, 409, "selected storage is not ready: " + main.Reason);
  }
  resources::Policy policy;
  if (!doc) return http::WriteError(res, 400, "invalid JSON: " + doc.error().message());
  // Well-formed JSON that does not decode into a policy gets the same "invalid JSON" prefix as a
  // syntax error; the text after it tells them apart.
  if (auto r = DecodeValue(*doc, policy, ""); !r) {
    return http::WriteError(res, 400, "invalid JSON: " + r.error().message());
  }
  // Set after decoding, so it holds whatever the body said. putStorage relies on it: a policy
  // saved without the mark would be skipped when the storage changes.
  policy.Configured = true;
  if (auto v = s.validatePolicy(policy, s.currentHardware()); !v) {
    return http::WriteError(res, v.error().HttpStatus() == 503 ? 503 : 400, v.error().message());
  }
  // Reached only by a policy that passed validation, so a refused one leaves the stored policy in
  // force.
  if (auto r = resources::Save(s.Config.DataDir, policy); !r) {
    return http::WriteError(res, 500, r.error().message());
  }
  Logf("resources: policy set: {}", resources::Describe(policy));
  http::WriteJSON(res, 200, EncodeValue(policy));
}

// The engine is checked before the body is read, so a server without one answers 503 even to a
// malformed request.
void postNodeDrain(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return http::WriteError(res, 503, "job engine is unavailable");
  DrainRequest body;
  if (auto r = http::ReadJSONInto(req, body); !r) {
    return http::WriteError(res, 400, "invalid JSON: " + r.error().message());
  }
  if (!body.Draining) {
    return http::WriteError(res, 400,
                      "\"draining\" is required: true to drain the node, false to resume");
  }
  // The engine takes the new state before the answer is written; on an error the client gets 500
  // and no "draining" value to mistake for the current state.
  if (auto r = s.Jobs->SetDraining(*body.Draining); !r) {
    return http::WriteError(res, 500, r.error().message());
  }
  http::WriteJSON(res, 200, ObjectWriter().Add("draining", *body.Draining).Take());
}

}  // namespace zavik::api
