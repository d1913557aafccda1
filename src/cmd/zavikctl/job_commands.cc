// jobs (submission and inspection) and tools (the catalog, container
// status, pull, self-test).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/version.h"
#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/output.h"
#include "cmd/zavikctl/progress.h"
#include "cmd/zavikctl/task.h"
#include "containers/catalog.h"

namespace zavik::ctl {

namespace {

// The part of a job record that the table needs. Times start as kZeroTime so that a missing one
// can be recognised.
struct JobView {
  std::string ID, Status, Tool, WorkspaceID, ProjectID;
  int64_t Threads = 0;
  Time CreatedAt = kZeroTime;
  Time ModifiedAt = kZeroTime;
};

// Ties each JSON key to its member. A new column needs a member above, an entry here and a place
// in both the header and the row of the table.
constexpr RecordFields kJobViewFields{
    "Job",
    Field{"id", &JobView::ID},
    Field{"status", &JobView::Status},
    Field{"tool", &JobView::Tool},
    Field{"threads", &JobView::Threads},
    Field{"created_at", &JobView::CreatedAt},
    Field{"modified_at", &JobView::ModifiedAt},
    Field{"workspace_id", &JobView::WorkspaceID},
    Field{"project_id", &JobView::ProjectID},
};

Result<void> FromJson(const Json& j, JobView& v) { return kJobViewFields.Decode(j, v); }

Outcome<void> jobTable(std::FILE* stream) {
  auto jobs = fetchAs<std::vector<JobView>>("/v1/jobs", "invalid jobs response: ");
  if (!jobs) return std::unexpected(jobs.error());
  // The widths here are repeated in the row format below and have to stay equal for the columns to
  // line up.
  std::string out =
      fmt::format("{} {} {} {} {} {} {}\n", Pad("JOB ID", 44), Pad("STATUS", 11), Pad("TOOL", 9),
                  Pad("THREADS", 7), Pad("WORKSPACE", 12), Pad("PROJECT", 12), "CREATED (UTC)");
  for (const auto& j : *jobs) {
    // A job without a creation time shows its modification time instead.
    Time created = IsZero(j.CreatedAt) ? j.ModifiedAt : j.CreatedAt;
    // IDs are cut to their column width, and so are the workspace and project. An empty status is
    // shown as "legacy".
    out += fmt::format("{} {} {} {} {} {} {}\n", Pad(Cut(j.ID, 44), 44),
                       Pad(j.Status.empty() ? "legacy" : j.Status, 11), Pad(OrDash(j.Tool), 9),
                       Pad(std::to_string(j.Threads), 7), Pad(Cut(OrDash(j.WorkspaceID), 12), 12),
                       Pad(Cut(OrDash(j.ProjectID), 12), 12), TableTime(created));
  }
  Print(stream, out);
  return {};
}

// args: the arguments after "submit", options among them.
Outcome<void> submitFastp(const Args& args, const Streams& io) {
  FlagSet flags("jobs submit fastp");
  SubmitOptions o;
  Declare(flags, o);
  // Lets options follow the tool name, as in "submit fastp --input reads.fq"; what remains in
  // Args() starts with the tool.
  flags.Interspersed();
  if (auto r = parseOptions(flags, args); !r) return r;
  if (flags.Args().empty()) return usage(kSubmitForm);
  if (flags.Args()[0] != "fastp") {
    return fail(fmt::format("v{} supports jobs submit fastp only", kVersion));
  }
  const std::string& input = o.input;
  if (input.empty()) return fail("--input is required");
  // Both sizes are parsed before the file is opened, so a mistyped one fails with no descriptor to
  // close and nothing sent.
  auto memory_bytes = parseBytes(o.memory);
  if (!memory_bytes) return fail("memory: " + memory_bytes.error().message());
  auto storage_bytes = parseBytes(o.storage);
  if (!storage_bytes) return fail("storage: " + storage_bytes.error().message());

  // From here on the descriptor belongs to this function, and every way out has to close it: the
  // failed URL below and the normal end after the upload.
  int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrnoError(errno, "open " + input).message());
  auto url = daemonURL("/v1/jobs/submit/fastp");
  if (!url) {
    ::close(fd);
    return std::unexpected(url.error());
  }
  MultipartUpload upload;
  // The sizes go out as plain byte counts, so the default memory of 2GiB is sent as "2147483648".
  upload.Fields = {
      {"threads", std::to_string(o.threads)},
      {"memory_bytes", std::to_string(*memory_bytes)},
      {"storage_bytes", std::to_string(*storage_bytes)},
      {"workspace_id", o.workspace},
      {"project_id", o.project},
  };
  upload.FileField = "input";
  upload.FileName = BaseName(input);
  upload.FileDescriptor = fd;
  upload.FilePath = input;
  // A progress line only for a person watching: standard output carries
  // the answer alone, and scripts see no progress on standard error.
  std::optional<ProgressLine> progress;
  if (::isatty(::fileno(io.err)) == 1) {
    struct stat st{};
    // Only a regular file has a size known beforehand. For anything else, such as a pipe, or when
    // fstat fails, the total is 0.
    uint64_t total = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    progress.emplace(io.err, total);
    // Captures the progress line by reference, which holds because it outlives the upload call
    // below.
    upload.OnSent = [&progress](uint64_t sent) { progress->Update(sent); };
  }
  auto answer = postMultipart(*url, upload, kSubmitTimeout);
  // Ends the progress line before the answer or an error is printed, so the two do not mix on a
  // terminal.
  progress.reset();
  ::close(fd);
  return printAnswer(io.out, answer);
}

// args: the arguments after "logs", options among them.
Outcome<void> jobLogs(const Args& args, std::FILE* out) {
  FlagSet flags("jobs logs");
  LogsOptions o;
  Declare(flags, o);
  flags.Interspersed();
  if (auto r = parseOptions(flags, args); !r) return r;
  if (flags.Args().empty()) return usage(kLogsForm);
  // The job's own log, chosen by a negative step, is not split into output and error, so asking
  // for the error stream alone makes no sense there.
  if (o.stderr_stream && o.step < 0) return fail("--stderr needs --step N: a step's own output");
  // With the defaults the query is "tail=65536"; with --step 0 --stderr it is
  // "step=0&stream=stderr&tail=65536".
  std::string query = o.step < 0 ? fmt::format("tail={}", o.tail)
                                 : fmt::format("step={}&stream={}&tail={}", o.step,
                                               o.stderr_stream ? "stderr" : "stdout", o.tail);
  auto url = daemonURL(fmt::format("/v1/jobs/{}/logs?{}", Segment(flags.Args()[0]), query));
  if (!url) return std::unexpected(url.error());
  auto body = get(*url);
  if (!body) return fail(body.error().message());
  Print(out, *body);
  // Ends an unfinished last line so that the shell prompt starts on its own line. An empty log
  // prints nothing.
  if (!body->empty() && body->back() != '\n') Print(out, "\n");
  return {};
}

// The job, with what it used under "usage" once it has ended where its
// limits were enforced. A task's steps and files follow as tables, in place
// of its "task" member.
Outcome<void> showJob(std::FILE* out, const std::string& route) {
  auto url = daemonURL(route);
  if (!url) return std::unexpected(url.error());
  auto answer = get(*url);
  if (!answer) return fail(answer.error().message());
  // An answer that is not a JSON object is not an error here: it skips the block below and is
  // printed as it came.
  auto job = parseBody(*answer);
  auto usageURL = daemonURL(route + "/usage");
  if (job && job->is_object() && usageURL) {
    // A second request, and an optional one. If it fails or its body does not parse, the job is
    // shown without "usage" and no error is raised.
    if (auto usage = get(*usageURL)) {
      if (auto parsed = parseBody(*usage)) (*job)["usage"] = std::move(*parsed);
    }
    // A job that has no task object is printed whole, with the usage just added.
    auto task = job->find("task");
    if (task == job->end() || !task->is_object()) {
      Print(out, prettyJSON(job->dump()));
      return {};
    }
    // The summary has to be made before the erase, which removes the object it reads from and
    // invalidates the iterator.
    std::string summary = TaskSummary(*task);
    job->erase(task);
    Print(out, prettyValue(*job));
    if (!summary.empty()) Print(out, "\n" + summary);
    return {};
  }
  return printAnswer(out, answer);
}

// Without a word, the command lists the jobs. The words that take just a job ID share one check of
// the argument count, while logs, submit and run get the remaining arguments and parse their own
// options.
Outcome<void> jobsCommand(const Args& args, const Streams& io) {
  std::string word = args.empty() ? "list" : args[0];
  Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
  if (word == "list") return io.json ? showGET(io.out, "/v1/jobs") : jobTable(io.out);
  if (word == "show" || word == "status" || word == "cancel") {
    if (rest.size() != 1) return usage("jobs " + word + " JOB_ID");
    std::string route = "/v1/jobs/" + Segment(rest[0]);
    // With JSON output the daemon's record is passed on alone: no usage is merged in and no task
    // tables are made.
    if (word == "show") return io.json ? showGET(io.out, route) : showJob(io.out, route);
    if (word == "status") return showGET(io.out, route + "/status");
    return send(io.out, "POST", route + "/cancel", nullptr, kRequestTimeout);
  }
  if (word == "logs") return jobLogs(rest, io.out);
  if (word == "submit") return submitFastp(rest, io);
  if (word == "run") return RunTask(rest, io);
  return usage("jobs submit|run|list|show|status|logs|cancel");
}

// The catalog: which tools can run, then which image name resolves to
// which tool.
Outcome<void> catalogTables(std::FILE* stream) {
  auto catalog =
      fetchAs<containers::CatalogAnswer>("/v1/tools/images", "invalid tools response: ");
  if (!catalog) return std::unexpected(catalog.error());
  // With no tools both tables would be empty, so the manifest is named instead, to show where
  // tools are enabled.
  if (catalog->Tools.empty()) {
    Print(stream, "no tool is enabled in " + Printable(catalog->Manifest) + "\n");
    return {};
  }
  std::string out = fmt::format("{} {} {}\n", Pad("TOOL", 16), Pad("STATUS", 9), "IMAGE");
  for (const auto& t : catalog->Tools) {
    // A runnable tool shows its image; one that is not shows the reason and the pull command.
    std::string detail =
        t.Runnable ? Printable(t.Image)
                   : Printable(t.Reason) + " (zavikctl tools pull " + Printable(t.ID) + ")";
    out += fmt::format("{} {} {}\n", Pad(t.ID, 16), Pad(t.Runnable ? "READY" : "NOT READY", 9),
                       detail);
  }
  out += fmt::format("\n{} {}\n", Pad("TOOL", 16), "IMAGE NAME");
  for (const auto& n : catalog->Images) {
    out += fmt::format("{} {}\n", Pad(n.Tool, 16), Printable(n.Name));
  }
  Print(stream, out);
  return {};
}

Outcome<void> toolsCommand(const Args& args, const Streams& io) {
  std::FILE* out = io.out;
  // Only a bare "list" counts. "tools list fastp" has two arguments, passes the count check below,
  // matches no action and ends in the usage message.
  if (args.empty() || (args.size() == 1 && args[0] == "list")) {
    return io.json ? showGET(out, "/v1/tools/images") : catalogTables(out);
  }
  if (args.size() != 2) return usage("tools status|pull|self-test TOOL");
  const std::string tool = Segment(args[1]);
  if (args[0] == "status") return showGET(out, "/v1/containers/" + tool);
  if (args[0] == "pull") {
    // Pull and self-test each pass a time limit of their own, apart from the kRequestTimeout used
    // to cancel a job.
    return send(out, "POST", "/v1/containers/" + tool + "/pull", nullptr, kPullTimeout);
  }
  if (args[0] == "self-test") {
    return send(out, "POST", "/v1/self-test/" + tool, nullptr, kSelfTestTimeout);
  }
  return usage("tools status|pull|self-test TOOL");
}

}  // namespace

// Binds each option to a field of o and sets its default there, so o has to outlive the parsing.
void Declare(FlagSet& flags, SubmitOptions& o) {
  flags.String("input", &o.input, "", "FASTQ/FASTQ.GZ input file");
  flags.Int("threads", &o.threads, 2, "CPU threads");
  flags.String("memory", &o.memory, "2GiB", "memory reservation");
  flags.String("storage", &o.storage, "4GiB", "job storage reservation");
  flags.String("workspace", &o.workspace, "local", "workspace id");
  flags.String("project", &o.project, "default", "project id");
}

// The default step of -1 is what selects the job's log in jobLogs, since 0 is already the first
// step. The default tail is 64 KiB.
void Declare(FlagSet& flags, LogsOptions& o) {
  flags.Int("step", &o.step, -1,
            "the step whose output to show (0: the first, as jobs show numbers them); "
            "negative: the job's log");
  flags.Bool("stderr", &o.stderr_stream, false, "the step's standard error, not its output");
  flags.Int("tail", &o.tail, 65536, "maximum bytes from end of log");
}

// Success becomes exit status 0; an error is handed to the caller unchanged and not printed here.
Status runJobs(const Args& args, const Streams& io) {
  if (auto r = jobsCommand(args, io); !r) return std::unexpected(r.error());
  return 0;
}

Status runTools(const Args& args, const Streams& io) {
  if (auto r = toolsCommand(args, io); !r) return std::unexpected(r.error());
  return 0;
}

}  // namespace zavik::ctl
