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

// Ties the JSON keys to the members that the list table prints; a key renamed in the answer has to
// be renamed here.
constexpr RecordFields kWorkspaceViewFields{
    "Workspace",
    Field{"id", &WorkspaceView::ID},
    Field{"path", &WorkspaceView::Path},
    Field{"modified_at", &WorkspaceView::ModifiedAt},
};

Result<void> FromJson(const Json& j, WorkspaceView& v) { return kWorkspaceViewFields.Decode(j, v); }

constexpr RecordFields kProjectViewFields{
    "Project",
    Field{"id", &ProjectView::ID},
    Field{"workspace_id", &ProjectView::WorkspaceID},
    Field{"path", &ProjectView::Path},
    Field{"modified_at", &ProjectView::ModifiedAt},
};

Result<void> FromJson(const Json& j, ProjectView& v) { return kProjectViewFields.Decode(j, v); }

constexpr RecordFields kJobRefViewFields{
    "JobRef",
    Field{"id", &JobRefView::ID},
    Field{"tool", &JobRefView::Tool},
    Field{"status", &JobRefView::Status},
    Field{"updated_at", &JobRefView::UpdatedAt},
};

Result<void> FromJson(const Json& j, JobRefView& v) { return kJobRefViewFields.Decode(j, v); }

// The rows at path as T, printed by row on out under header; with json the
// answer itself.
template <class T, class Row>
Outcome<void> table(const Streams& io, std::string_view path, std::string_view prefix,
                    std::string header, Row row) {
  // Here the rows are never decoded, so prefix, header and row go unused.
  if (io.json) return showGET(io.out, path);
  std::FILE* out = io.out;
  auto rows = fetchAs<std::vector<T>>(path, prefix);
  if (!rows) return std::unexpected(rows.error());
  // The header was taken by value and doubles as the output buffer. Everything is printed in one
  // go after the fetch succeeded, so a failed fetch leaves no lone heading, while an empty list
  // prints just the heading.
  for (const auto& r : *rows) header += row(r);
  Print(out, header);
  return {};
}

// Picks the request by the first word. Each branch returns, and those that take IDs check the
// exact argument count before they index args, so a wrong count ends in a usage error and no
// request is sent.
Outcome<void> workspaceCommand(const Args& args, const Streams& io) {
  std::FILE* out = io.out;
  std::string word = args.empty() ? "list" : args[0];
  // Counts the subcommand words too: "create W" makes 2 and "project create W P" makes 4.
  size_t n = args.size();
  // Takes positions in args, not the IDs themselves, because they shift with the length of the
  // command: "jobs W P" uses 1 and 2, "project create W P" uses 2 and 3. Call it only after the
  // count check, as the positions are not checked here. Each ID goes through Segment by itself,
  // apart from the slashes that join the path.
  auto project = [&](size_t w, size_t p) {
    return "/v1/workspaces/" + Segment(args[w]) + "/projects/" + Segment(args[p]);
  };
  if (word == "list") {
    return table<WorkspaceView>(
        io, "/v1/workspaces", "invalid workspace response: ",
        fmt::format("{} {} {}\n", Pad("WORKSPACE", 24), Pad("PATH", 40), "MODIFIED (UTC)"),
        [](const WorkspaceView& w) {
          // The widths 24 and 40 must match those in the heading above. The path is cut to its
          // column before it is padded; the ID is handed to Pad uncut.
          return fmt::format("{} {} {}\n", Pad(w.ID, 24), Pad(Cut(w.Path, 40), 40),
                             TableTime(w.ModifiedAt));
        });
  }
  if (word == "create") {
    if (n != 2) return usage("workspace create WORKSPACE_ID");
    // The new workspace's ID travels in the path, so there is no body to send.
    return send(out, "PUT", "/v1/workspaces/" + Segment(args[1]), nullptr, kRequestTimeout);
  }
  if (word == "show") {
    if (n != 2) return usage("workspace show WORKSPACE_ID");
    return showGET(out, "/v1/workspaces/" + Segment(args[1]));
  }
  if (word == "projects") {
    if (n != 2) return usage("workspace projects WORKSPACE_ID");
    return table<ProjectView>(
        io, "/v1/workspaces/" + Segment(args[1]) + "/projects", "",
        fmt::format("{} {} {}\n", Pad("PROJECT", 24), Pad("PATH", 40), "MODIFIED (UTC)"),
        [](const ProjectView& p) {
          return fmt::format("{} {} {}\n", Pad(p.ID, 24), Pad(Cut(p.Path, 40), 40),
                             TableTime(p.ModifiedAt));
        });
  }
  if (word == "project") {
    // The count is tested first, so args[1] is read only when it exists.
    if (n != 4 || args[1] != "create") {
      return usage("workspace project create WORKSPACE_ID PROJECT_ID");
    }
    return send(out, "PUT", project(2, 3), nullptr, kRequestTimeout);
  }
  if (word == "jobs") {
    if (n != 3) return usage("workspace jobs WORKSPACE_ID PROJECT_ID");
    return table<JobRefView>(io, project(1, 2) + "/jobs", "",
                             fmt::format("{} {} {} {}\n", Pad("JOB ID", 44), Pad("TOOL", 10),
                                         Pad("STATUS", 11), "UPDATED (UTC)"),
                             [](const JobRefView& j) {
                               // The widths 44, 10 and 11 repeat the heading's and have to change
                               // together with them.
                               return fmt::format("{} {} {} {}\n", Pad(Cut(j.ID, 44), 44),
                                                  Pad(j.Tool, 10), Pad(j.Status, 11),
                                                  TableTime(j.UpdatedAt));
                             });
  }
  if (word == "job") {
    if (n != 5 || args[1] != "show") {
      return usage("workspace job show WORKSPACE_ID PROJECT_ID JOB_ID");
    }
    // Two words come before the IDs here, which puts the job ID at position 4.
    return showGET(out, project(2, 3) + "/jobs/" + Segment(args[4]));
  }
  if (word == "attach") {
    if (n != 4) return usage("workspace attach WORKSPACE_ID PROJECT_ID JOB_ID");
    // The job ID is at position 3, after one command word: "attach W P J" posts to
    // /v1/workspaces/W/projects/P/jobs/J/attach.
    return send(out, "POST", project(1, 2) + "/jobs/" + Segment(args[3]) + "/attach", nullptr,
                kRequestTimeout);
  }
  // Reached only by an unknown first word.
  return usage("workspace list|create|show|projects|project create|jobs|job show|attach");
}

}  // namespace

// Turns success into exit status 0 and hands an error on unchanged to the caller.
Status runWorkspace(const Args& args, const Streams& io) {
  if (auto r = workspaceCommand(args, io); !r) return std::unexpected(r.error());
  return 0;
}

}  // namespace zavik::ctl
