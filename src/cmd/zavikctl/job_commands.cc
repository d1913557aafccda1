// jobs (submission and inspection) and tools (container status, pull,
// self-test).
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

namespace zavik::ctl {

namespace {

constexpr std::string_view kSubmitUsage =
    "jobs submit fastp --input FILE [--threads N] [--memory SIZE] [--storage SIZE] "
    "[--workspace ID] [--project ID]";

struct JobView {
  std::string ID, Status, Tool, WorkspaceID, ProjectID;
  int64_t Threads = 0;
  Time CreatedAt = kZeroTime;
  Time ModifiedAt = kZeroTime;
};

Result<void> FromJson(const Json& j, JobView& v) {
  return ObjectReader(j, "Job")
      .Read("id", v.ID)
      .Read("status", v.Status)
      .Read("tool", v.Tool)
      .Read("threads", v.Threads)
      .Read("created_at", v.CreatedAt)
      .Read("modified_at", v.ModifiedAt)
      .Read("workspace_id", v.WorkspaceID)
      .Read("project_id", v.ProjectID)
      .Done();
}

void jobTable() {
  auto jobs =
      decodeAnswer<std::vector<JobView>>(get(daemonURL("/v1/jobs")), "invalid jobs response: ");
  std::string out =
      fmt::format("{} {} {} {} {} {} {}\n", Pad("JOB ID", 44), Pad("STATUS", 11), Pad("TOOL", 9),
                  Pad("THREADS", 7), Pad("WORKSPACE", 12), Pad("PROJECT", 12), "CREATED (UTC)");
  for (const auto& j : jobs) {
    Time created = IsZero(j.CreatedAt) ? j.ModifiedAt : j.CreatedAt;
    out += fmt::format("{} {} {} {} {} {} {}\n", Pad(Cut(j.ID, 44), 44),
                       Pad(j.Status.empty() ? "legacy" : j.Status, 11), Pad(OrDash(j.Tool), 9),
                       Pad(std::to_string(j.Threads), 7), Pad(Cut(OrDash(j.WorkspaceID), 12), 12),
                       Pad(Cut(OrDash(j.ProjectID), 12), 12), TableTime(created));
  }
  Print(out);
}

// Go's filepath.Base: the last element, trailing slashes ignored.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int submitFastp(const Args& args) {
  FlagSet flags("jobs submit fastp");
  std::string input, memory, storage_size, workspace, project;
  int64_t threads = 0;
  flags.String("input", &input, "", "FASTQ/FASTQ.GZ input file");
  flags.Int("threads", &threads, 2, "CPU threads");
  flags.String("memory", &memory, "2GiB", "memory reservation");
  flags.String("storage", &storage_size, "4GiB", "job storage reservation");
  flags.String("workspace", &workspace, "local", "workspace id");
  flags.String("project", &project, "default", "project id");
  parseOptions(flags, args);
  if (input.empty()) fatal("--input is required");
  auto memory_bytes = parseBytes(memory);
  if (!memory_bytes) fatal("memory: " + memory_bytes.error().message());
  auto storage_bytes = parseBytes(storage_size);
  if (!storage_bytes) fatal("storage: " + storage_bytes.error().message());

  int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fatal(ErrnoError(errno, "open " + input).message());
  MultipartUpload upload;
  upload.Fields = {
      {"threads", std::to_string(threads)},
      {"memory_bytes", std::to_string(*memory_bytes)},
      {"storage_bytes", std::to_string(*storage_bytes)},
      {"workspace_id", workspace},
      {"project_id", project},
  };
  upload.FileField = "input";
  upload.FileName = baseName(input);
  upload.FileDescriptor = fd;
  upload.FilePath = input;
  // A progress line only for a person watching: standard output carries
  // the answer alone, and scripts see no progress on standard error.
  std::optional<ProgressLine> progress;
  if (::isatty(STDERR_FILENO) == 1) {
    struct stat st{};
    uint64_t total = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    progress.emplace(stderr, total);
    upload.OnSent = [&progress](uint64_t sent) { progress->Update(sent); };
  }
  auto answer = postMultipart(daemonURL("/v1/jobs/submit/fastp"), upload, kSubmitTimeout);
  progress.reset();
  ::close(fd);
  printAnswer(answer);
  return 0;
}

int jobLogs(const Args& args) {
  FlagSet flags("jobs logs");
  int64_t tail = 0;
  flags.Int("tail", &tail, 65536, "maximum bytes from end of log");
  parseOptions(flags, Args(args.begin() + 1, args.end()));
  auto body = get(daemonURL(fmt::format("/v1/jobs/{}/logs?tail={}", Segment(args[0]), tail)));
  if (!body) fatal(body.error().message());
  Print(*body);
  if (!body->empty() && body->back() != '\n') Print("\n");
  return 0;
}

}  // namespace

int runJobs(const Args& args) {
  std::string word = args.empty() ? "list" : args[0];
  Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
  if (word == "list") {
    jobTable();
  } else if (word == "show" || word == "status" || word == "cancel") {
    if (rest.size() != 1) usage("jobs " + word + " JOB_ID");
    std::string route = "/v1/jobs/" + Segment(rest[0]);
    if (word == "show") prettyGET(daemonURL(route));
    if (word == "status") prettyGET(daemonURL(route + "/status"));
    if (word == "cancel") {
      printAnswer(
          requestJSONWithTimeout("POST", daemonURL(route + "/cancel"), nullptr, kRequestTimeout));
    }
  } else if (word == "logs") {
    if (rest.empty()) usage("jobs logs JOB_ID [--tail BYTES]");
    return jobLogs(rest);
  } else if (word == "submit") {
    if (rest.empty()) usage(kSubmitUsage);
    if (rest[0] != "fastp") fatal(fmt::format("v{} supports jobs submit fastp only", kVersion));
    return submitFastp(Args(rest.begin() + 1, rest.end()));
  } else {
    usage("jobs submit|list|show|status|logs|cancel");
  }
  return 0;
}

int runTools(const Args& args) {
  if (args.size() != 2) usage("tools status|pull|self-test TOOL");
  const std::string tool = Segment(args[1]);
  if (args[0] == "status") {
    prettyGET(daemonURL("/v1/containers/" + tool));
  } else if (args[0] == "pull") {
    printAnswer(requestJSONWithTimeout("POST", daemonURL("/v1/containers/" + tool + "/pull"),
                                       nullptr, kPullTimeout));
  } else if (args[0] == "self-test") {
    printAnswer(requestJSONWithTimeout("POST", daemonURL("/v1/self-test/" + tool), nullptr,
                                       kSelfTestTimeout));
  } else {
    usage("tools status|pull|self-test TOOL");
  }
  return 0;
}

}  // namespace zavik::ctl
