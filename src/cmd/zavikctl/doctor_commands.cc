// doctor: every condition the node needs to run a job, each with the
// command that fixes it; and the note status adds when one is missing.
#include <optional>
#include <string>
#include <vector>

#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/doctor.h"
#include "cmd/zavikctl/output.h"
#include "config/config.h"
#include "tools/manifest.h"

namespace zavik::ctl {

namespace {

using doctor::Check;

// daemonURL's refusal of the way in ("permission denied on PATH: add your
// account to the group ..."), kept apart from its other failures.
Error accessError(const Stop& stop) {
  std::error_code code;
  if (stop.Message.starts_with("permission denied on ")) {
    code = std::make_error_code(std::errc::permission_denied);
  }
  return Error(stop.Message, code);
}

// GET path from the daemon: the body, or the error as the checks judge it.
Result<std::string> ask(const std::string& path) {
  auto url = daemonURL(path);
  if (!url) return Unexpected(accessError(url.error()));
  return get(*url);
}

// A line for each enabled tool's image, as the daemon judges it now (it
// hashes each image file).
void appendTools(std::vector<Check>& out, const std::string& manifest_path) {
  tools::Manifest manifest;
  auto catalog = ask("/v1/catalog");
  if (!catalog) {
    out.push_back(doctor::ToolManifest(catalog.error().message()));
    return;
  }
  if (auto r = decodeBody(*catalog, manifest); !r) {
    out.push_back(doctor::ToolManifest("invalid catalog response: " + r.error().message()));
    return;
  }
  bool any = false;
  for (const tools::Tool& tool : manifest.Tools) {
    if (!tool.Enabled) continue;
    any = true;
    containers::Status image;
    auto answer = ask("/v1/containers/" + Segment(tool.ID));
    if (!answer) {
      out.push_back(doctor::ToolImageUnknown(tool.ID, answer.error().message()));
    } else if (auto r = decodeBody(*answer, image); !r) {
      out.push_back(
          doctor::ToolImageUnknown(tool.ID, "invalid container status: " + r.error().message()));
    } else {
      out.push_back(doctor::ToolImage(tool.ID, image, manifest_path));
    }
  }
  if (!any) out.push_back(doctor::NoToolEnabled(manifest_path));
}

// The hierarchy the daemon's metrics name; absent when they cannot be read.
std::optional<std::string> limitsHierarchy() {
  auto metrics = ask("/metrics");
  if (!metrics) return std::nullopt;
  return doctor::LimitsHierarchy(*metrics);
}

}  // namespace

namespace doctor {

std::vector<Check> NodeChecks(const NodeStatus& s, const std::string& manifest,
                              Images images) {
  std::vector<Check> out;
  out.push_back(Storage(s.Storage));
  for (Check& c : StorageRoles(s.Storage, s.StorageRoles)) out.push_back(std::move(c));
  const bool slurm = s.JobExecutor.Kind == config::kSlurmExecutor;
  out.push_back(Resources(s.ResourcePolicy, s.Hardware, slurm));
  if (images == Images::kChecked) appendTools(out, manifest);
  out.push_back(Apptainer(s.ContainerRuntimes));
  out.push_back(JobLimits(s.JobExecutor, slurm ? std::nullopt : limitsHierarchy()));
  out.push_back(Drain(s.Draining));
  out.push_back(Registration(s.Registered, s.OrganizationID));
  return out;
}

}  // namespace doctor

Status runDoctor(const Args& args, const Streams& io) {
  if (!args.empty()) return usage("doctor");
  std::vector<Check> checks;
  // The file loadConfig reads, named in the report.
  const std::string path = config::Path(sys::Settings::FromProcessEnvironment());
  auto cfg = config::Load(path);
  checks.push_back(doctor::Configuration(path, cfg ? nullptr : &cfg.error()));
  if (cfg) {
    doctor::NodeStatus status;
    auto body = ask("/v1/status");
    if (!body) {
      checks.push_back(doctor::Daemon(&body.error(), cfg->APIGroup, ""));
      checks.push_back(doctor::NotReached());
    } else if (auto r = decodeBody(*body, status); !r) {
      checks.push_back({doctor::Mark::kFailed,
                        "daemon: invalid status answer: " + r.error().message(),
                        "journalctl -u zavik-server shows what the daemon does"});
      checks.push_back(doctor::NotReached());
    } else {
      checks.push_back(doctor::Daemon(nullptr, cfg->APIGroup, status.Version));
      for (Check& c : doctor::NodeChecks(status, cfg->ToolsManifest, doctor::Images::kChecked)) {
        checks.push_back(std::move(c));
      }
    }
  } else {
    checks.push_back(doctor::NotReached());
  }
  Print(io.out, doctor::FormatReport(checks));
  return doctor::Ready(checks) ? 0 : 1;
}

// Cheap enough for every status: the images, which the daemon would hash
// to judge, are left to doctor.
void NoteIfNotReady(std::string_view status_body, const Streams& io) {
  doctor::NodeStatus status;
  if (!decodeBody(status_body, status)) return;
  auto cfg = loadConfig();
  if (!cfg) return;
  if (doctor::Ready(doctor::NodeChecks(status, cfg->ToolsManifest, doctor::Images::kSkipped))) {
    return;
  }
  std::fflush(io.out);
  Print(io.err, "note: the node is not ready to run jobs; run zavikctl doctor\n");
}

}  // namespace zavik::ctl
