// jobs run: a task of any tool of the node's catalog, its local inputs
// uploaded with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/form_body.h"
#include "cmd/zavikctl/output.h"
#include "cmd/zavikctl/progress.h"
#include "cmd/zavikctl/task.h"
#include "sys/file.h"
#include "sys/secure_random.h"

namespace zavik::ctl {

namespace {

// The options that may be given more than once, in the order given.
struct Repeated {
  // Filled by takeRepeated and read by taskRequest. The order of inputs decides the upload
  // numbers, so it must not be changed in between.
  std::vector<std::string> inputs, outputs, env;
};

// args without the repeatable options, which go to out; "--" and what
// follows stay as they are. A repeatable option with no value left stays
// too, for the flag parser to refuse. A value-taking option keeps its
// value beside it, so "--workdir --input" sets the working directory.
Args takeRepeated(const Args& args, const FlagSet& flags, Repeated& out) {
  std::map<std::string, std::vector<std::string>*> repeatable = {
      {"input", &out.inputs}, {"output", &out.outputs}, {"env", &out.env}};
  std::set<std::string> valued;
  // Read from the flag set itself, so a newly declared option is covered without a change here. It
  // also means that the flags must be declared before this function is called.
  for (const auto& f : flags.List()) {
    if (f.takes_value) valued.insert(f.name);
  }
  Args rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Copied untouched, so an "--output" that belongs to the job's own command is not collected
      // as ours.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Ordinary words and a lone "-" pass through. The length test also makes a[1] below valid to
    // read.
    if (a.size() < 2 || a[0] != '-') {
      rest.push_back(a);
      continue;
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    // Only the first '=' separates name and value, so "--env=LC_ALL=C" yields the value
    // "LC_ALL=C". Without one, eq is npos and substr takes the whole body as the name.
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    auto target = repeatable.find(name);
    if (target != repeatable.end() && eq != std::string::npos) {
      target->second->push_back(body.substr(eq + 1));
    } else if (target != repeatable.end() && i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, so in "--output json" the path is
      // "json". Advancing i keeps the loop from seeing it again.
      target->second->push_back(args[++i]);
    } else {
      rest.push_back(a);
      // Moves the value along with its option. Otherwise the next turn would take a value spelled
      // like "--input" for an option.
      if (valued.count(name) != 0 && eq == std::string::npos && i + 1 < args.size()) {
        rest.push_back(args[++i]);
      }
    }
  }
  return rest;
}

// A local input opened and sized before anything is sent.
struct Upload {
  // Owns the descriptor. formParts hands out only the bare number, so the Upload has to live until
  // the request is sent.
  sys::Fd fd;
  uint64_t size = 0;
};

Outcome<Upload> openUpload(const std::string& path) {
  auto fd = sys::OpenFile(path, O_RDONLY);
  if (!fd) return fail("--input: " + fd.error().message());
  struct stat st{};
  // Sized through the open descriptor and not the name, so the size belongs to the very file that
  // will be read, even if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) {
    return fail(ErrnoError(errno, "--input: stat " + path).message());
  }
  return Upload{*std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// The request the options describe, or the first fault found in them.
Outcome<TaskRequest> taskRequest(const RunOptions& o, const Repeated& rep, std::string tool,
                                 Args command) {
  TaskRequest r;
  r.tool = std::move(tool);
  r.command = std::move(command);
  std::set<std::string> placed;
  for (const std::string& text : rep.inputs) {
    auto in = ParseTaskInput(text);
    if (!in) return fail(in.error().message());
    // Compares the final absolute paths, so a file placed by default at /work/ok.fq collides with
    // another given as ":/work/ok.fq". The comparison is textual.
    if (!placed.insert(in->path).second) {
      return fail(fmt::format("--input: two inputs placed at {}", Quote(in->path)));
    }
    r.inputs.push_back(*std::move(in));
  }
  // This o hides the options parameter of the same name inside the loop; after the loop o means
  // the options again.
  for (const std::string& o : rep.outputs) {
    if (o.empty()) return fail("--output: a path is required");
    r.outputs.push_back(o);
  }
  std::set<std::string> names;
  for (const std::string& e : rep.env) {
    size_t eq = e.find('=');
    // An '=' at 0 would mean an empty name. "A=" passes and sets A to the empty string.
    if (eq == 0 || eq == std::string::npos) {
      return fail(fmt::format("--env {}: give NAME=VALUE", Quote(e)));
    }
    // TaskJSON stores the variables in an object, where a second value would silently replace the
    // first, so a repeated name is refused.
    if (!names.insert(e.substr(0, eq)).second) {
      return fail(fmt::format("--env: {} given twice", Quote(e.substr(0, eq))));
    }
    r.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  r.workdir = o.workdir;
  r.stdout_path = o.stdout_path;
  r.stdin_path = o.stdin_path;
  // Declare gives 0 as the default, so 0 stands for "not given": r.threads stays unset and
  // TaskJSON leaves the key out.
  if (o.threads < 0) return fail("--threads: give a positive count");
  if (o.threads > 0) r.threads = o.threads;
  if (!o.memory.empty()) {
    auto bytes = parseBytes(o.memory);
    if (!bytes) return fail("memory: " + bytes.error().message());
    r.memory_bytes = *bytes;
  }
  if (!o.storage.empty()) {
    auto bytes = parseBytes(o.storage);
    if (!bytes) return fail("storage: " + bytes.error().message());
    r.storage_bytes = *bytes;
  }
  r.workspace = o.workspace;
  r.project = o.project;
  return r;
}

// The multipart parts: the task first, then one per local input in order.
// uploads holds the opened files in that order.
std::vector<FormPart> formParts(const TaskRequest& r, const Json& task,
                                const std::vector<Upload>& uploads) {
  std::vector<FormPart> parts(1);
  parts[0].name = "task";
  parts[0].content_type = "application/json";
  parts[0].text = EncodeCompact(task);
  // Advances for local inputs only, matching both the upload numbers in TaskJSON and the way
  // RunTask fills uploads. If one of the three skipped differently, a part would carry the wrong
  // file.
  size_t n = 0;
  for (const TaskInput& in : r.inputs) {
    if (in.url) continue;
    FormPart& file = parts.emplace_back();
    file.name = UploadField(n);
    file.content_type = "application/octet-stream";
    file.file_name = BaseName(in.source);
    // Borrowed, not owned: uploads must outlive the parts and whatever body is built from them.
    file.fd = uploads[n].fd.get();
    file.size = uploads[n].size;
    file.path = in.source;
    ++n;
  }
  return parts;
}

// What a person sees of the answer: the job, its status and how to follow it.
std::string submittedLines(const Json& job) {
  auto text = [&](const char* key) {
    auto it = job.find(key);
    return it != job.end() && it->is_string() ? Printable(it->get<std::string>()) : "-";
  };
  std::string id = text("id");
  // The id is quoted in the last line so that the suggested command can be pasted as it stands.
  return fmt::format("job ID: {}\nstatus: {}\nfollow it: zavikctl jobs status {}\n", id,
                     text("status"), ShellQuote(id));
}

Outcome<void> printSubmitted(const Streams& io, const Result<std::string>& answer) {
  // json output and failed requests go to printAnswer, as does a body below that is no object with
  // an "id", so an unexpected answer is still shown rather than reduced to dashes.
  if (io.json || !answer) return printAnswer(io.out, answer);
  auto job = parseBody(*answer);
  if (!job || !job->is_object() || !job->contains("id")) return printAnswer(io.out, answer);
  Print(io.out, submittedLines(*job));
  return {};
}

}  // namespace

void Declare(FlagSet& flags, RunOptions& o) {
  // "input", "output" and "env" are declared for their help text and so that the parser knows
  // them. RunTask lifts their values out beforehand, and the job is built from Repeated, not from
  // these three fields.
  flags.String("input", &o.input, "",
               "FILE[:PATH]: a local file to upload, or a file://, http:// or https:// URL the "
               "node fetches, placed at PATH (default /work/<base name>). The last ':' splits "
               "off PATH, in a URL only after its host (a port stays); a name holding ':' "
               "needs its :PATH. Repeatable");
  flags.String("output", &o.output, "",
               "PATH the job leaves for the workspace; a wildcard in its last component is "
               "allowed. Repeatable");
  flags.Int("threads", &o.threads, 0, "CPU threads (default: the node's)");
  flags.String("memory", &o.memory, "", "memory reservation (default: the node's)");
  flags.String("storage", &o.storage, "", "job storage reservation (default: the node's)");
  flags.String("workspace", &o.workspace, "local", "workspace id");
  flags.String("project", &o.project, "default", "project id");
  flags.String("env", &o.env, "", "NAME=VALUE in the command's environment. Repeatable");
  flags.String("workdir", &o.workdir, "",
               "DIR the command runs in. Relative paths of every option lie under /work");
  flags.String("stdout", &o.stdout_path, "", "PATH the command's standard output is written to");
  flags.String("stdin", &o.stdin_path, "", "PATH the command reads as standard input");
}

// Checks and opens everything first, then sends one request: plain JSON without local files, a
// multipart form with them.
Outcome<void> RunTask(const Args& args, const Streams& io) {
  FlagSet flags("jobs run");
  RunOptions o;
  Declare(flags, o);
  flags.Interspersed();
  Repeated rep;
  // Has to come after Declare, whose flags it consults, and before parseOptions, which sees only
  // the options left over.
  Args rest = takeRepeated(args, flags, rep);
  auto dash = std::find(rest.begin(), rest.end(), "--");
  // Without "--" the command is empty, so "jobs run bwa bwa mem" ends in the usage text below.
  Args command = dash == rest.end() ? Args() : Args(dash + 1, rest.end());
  if (auto r = parseOptions(flags, Args(rest.begin(), dash)); !r) return r;
  if (flags.Args().size() != 1 || command.empty()) return usage(kRunForm);
  auto request = taskRequest(o, rep, flags.Args()[0], std::move(command));
  if (!request) return std::unexpected(request.error());

  // All local files are opened before the request, so a missing second file stops the command with
  // nothing sent. The vector lives to the end of the function, which keeps the descriptors open
  // while the form is read.
  std::vector<Upload> uploads;
  for (const TaskInput& in : request->inputs) {
    if (in.url) continue;
    auto u = openUpload(in.source);
    if (!u) return std::unexpected(u.error());
    uploads.push_back(*std::move(u));
  }
  const Json task = TaskJSON(*request);
  auto url = daemonURL("/v1/jobs/submit/" + Segment(request->tool));
  if (!url) return std::unexpected(url.error());
  if (uploads.empty()) {
    return printSubmitted(io, requestJSONWithTimeout("POST", *url, &task, kSubmitTimeout));
  }

  // A fresh random boundary for each request makes it practically impossible for a line of an
  // uploaded file to match it.
  auto boundary = sys::RandomHex(16);
  if (!boundary) return fail(boundary.error().message());
  FormBody body(formParts(*request, task, uploads), "zavik-" + *boundary);
  // One progress line for all uploads together, for a person watching only.
  std::optional<ProgressLine> progress;
  std::function<void(uint64_t)> on_sent;
  // Tests the error stream because the progress line is written there. Standard output may be
  // redirected and the line still shows. Otherwise on_sent stays empty.
  if (::isatty(::fileno(io.err)) == 1) {
    uint64_t total = 0;
    for (const Upload& u : uploads) total += u.size;
    progress.emplace(io.err, total);
    // Captures progress by reference; it is declared outside this block and so is still alive
    // while postForm calls this.
    on_sent = [&progress](uint64_t sent) { progress->Update(sent); };
  }
  auto answer = postForm(*url, body, kSubmitTimeout, on_sent);
  // Destroyed before the answer is printed, so progress and result do not overlap on a terminal.
  progress.reset();
  return printSubmitted(io, answer);
}

}  // namespace zavik::ctl
