// workspace: workspaces, their projects and the jobs published into them.
#include <fmt/format.h>

#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {

namespace {

// Workspaces and projects, as their tables show them.
struct WorkspaceView {
  std::string ID, Path;
  Time ModifiedAt = kZeroTime;
};

struct ProjectView {
  std::string ID, WorkspaceID, Path;
  Time ModifiedAt = kZeroTime;
};

// A job published into a project.
struct JobRefView {
  std::string ID, Tool, Status;
  Time UpdatedAt = kZeroTime;
};

Result<void> FromJson(const Json& j, WorkspaceView& v) {
  return ObjectReader(j, "Workspace")
      .Read("id", v.ID)
      .Read("path", v.Path)
      .Read("modified_at", v.ModifiedAt)
      .Done();
}

Result<void> FromJson(const Json& j, ProjectView& v) {
  return ObjectReader(j, "Project")
      .Read("id", v.ID)
      .Read("workspace_id", v.WorkspaceID)
      .Read("path", v.Path)
      .Read("modified_at", v.ModifiedAt)
      .Done();
}

Result<void> FromJson(const Json& j, JobRefView& v) {
  return ObjectReader(j, "JobRef")
      .Read("id", v.ID)
      .Read("tool", v.Tool)
      .Read("status", v.Status)
      .Read("updated_at", v.UpdatedAt)
      .Done();
}

}  // namespace

int runWorkspace(const Args& args) {
  std::string word = args.empty() ? "list" : args[0];
  size_t n = args.size();
  auto project = [&](size_t w, size_t p) {
    return "/v1/workspaces/" + Segment(args[w]) + "/projects/" + Segment(args[p]);
  };
  if (word == "list") {
    auto rows = decodeAnswer<std::vector<WorkspaceView>>(get(daemonURL("/v1/workspaces")),
                                                         "invalid workspace response: ");
    std::string out =
        fmt::format("{} {} {}\n", Pad("WORKSPACE", 24), Pad("PATH", 40), "MODIFIED (UTC)");
    for (const auto& w : rows) {
      out += fmt::format("{} {} {}\n", Pad(w.ID, 24), Pad(Cut(w.Path, 40), 40),
                         TableTime(w.ModifiedAt));
    }
    Print(out);
  } else if (word == "create") {
    if (n != 2) usage("workspace create WORKSPACE_ID");
    printAnswer(requestJSONWithTimeout("PUT", daemonURL("/v1/workspaces/" + Segment(args[1])),
                                       nullptr, kRequestTimeout));
  } else if (word == "show") {
    if (n != 2) usage("workspace show WORKSPACE_ID");
    prettyGET(daemonURL("/v1/workspaces/" + Segment(args[1])));
  } else if (word == "projects") {
    if (n != 2) usage("workspace projects WORKSPACE_ID");
    auto rows = decodeAnswer<std::vector<ProjectView>>(
        get(daemonURL("/v1/workspaces/" + Segment(args[1]) + "/projects")), "");
    std::string out =
        fmt::format("{} {} {}\n", Pad("PROJECT", 24), Pad("PATH", 40), "MODIFIED (UTC)");
    for (const auto& p : rows) {
      out += fmt::format("{} {} {}\n", Pad(p.ID, 24), Pad(Cut(p.Path, 40), 40),
                         TableTime(p.ModifiedAt));
    }
    Print(out);
  } else if (word == "project") {
    if (n != 4 || args[1] != "create") {
      usage("workspace project create WORKSPACE_ID PROJECT_ID");
    }
    printAnswer(requestJSONWithTimeout("PUT", daemonURL(project(2, 3)), nullptr, kRequestTimeout));
  } else if (word == "jobs") {
    if (n != 3) usage("workspace jobs WORKSPACE_ID PROJECT_ID");
    auto rows = decodeAnswer<std::vector<JobRefView>>(get(daemonURL(project(1, 2) + "/jobs")), "");
    std::string out = fmt::format("{} {} {} {}\n", Pad("JOB ID", 44), Pad("TOOL", 10),
                                  Pad("STATUS", 11), "UPDATED (UTC)");
    for (const auto& j : rows) {
      out += fmt::format("{} {} {} {}\n", Pad(Cut(j.ID, 44), 44), Pad(j.Tool, 10),
                         Pad(j.Status, 11), TableTime(j.UpdatedAt));
    }
    Print(out);
  } else if (word == "job") {
    if (n != 5 || args[1] != "show") {
      usage("workspace job show WORKSPACE_ID PROJECT_ID JOB_ID");
    }
    prettyGET(daemonURL(project(2, 3) + "/jobs/" + Segment(args[4])));
  } else if (word == "attach") {
    if (n != 4) usage("workspace attach WORKSPACE_ID PROJECT_ID JOB_ID");
    printAnswer(requestJSONWithTimeout(
        "POST", daemonURL(project(1, 2) + "/jobs/" + Segment(args[3]) + "/attach"), nullptr,
        kRequestTimeout));
  } else {
    usage("workspace list|create|show|projects|project create|jobs|job show|attach");
  }
  return 0;
}

}  // namespace zavik::ctl
