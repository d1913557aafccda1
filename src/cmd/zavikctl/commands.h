// The utility's top-level commands. Each takes the arguments after its own
// name and the streams to write to, and returns the exit status or why it
// stopped; only main reports a stop and ends the program.
#pragma once

#include <string_view>

#include "cmd/zavikctl/app.h"

namespace zavik::ctl {

// The two long forms, shown by the usage text and by their commands' usage
// errors alike.
inline constexpr std::string_view kResourcesSetForm =
    "resources set --cores N --threads N --ram SIZE --storage SIZE --jobs N "
    "[--gpu none|all|0,1] [--vram SIZE]";
inline constexpr std::string_view kSubmitForm =
    "jobs submit fastp --input FILE [--threads N] [--memory SIZE] [--storage SIZE] "
    "[--workspace ID] [--project ID]";
inline constexpr std::string_view kRunForm =
    "jobs run TOOL [--input FILE[:PATH]]... [--output PATH]... [--threads N] [--memory SIZE] "
    "[--storage SIZE] [--workspace ID] [--project ID] [--env NAME=VALUE]... [--workdir DIR] "
    "[--stdout PATH] [--stdin PATH] -- ARGV...";
inline constexpr std::string_view kLogsForm =
    "jobs logs JOB_ID [--step N] [--stderr] [--tail BYTES]";

// Node: status, hardware [--local], software [--local], catalog, runtime,
// config, version; node drain|resume.
Status runStatus(const Args& args, const Streams& io);
Status runHardware(const Args& args, const Streams& io);
Status runSoftware(const Args& args, const Streams& io);
Status runCatalog(const Args& args, const Streams& io);
Status runRuntime(const Args& args, const Streams& io);
Status runConfig(const Args& args, const Streams& io);
Status runVersion(const Args& args, const Streams& io);
Status runNode(const Args& args, const Streams& io);

// doctor: every condition the node needs to run a job, one line each with
// the command that fixes a missing one; exit status 0 only when a job can
// run. NoteIfNotReady, for status: after status_body (GET /v1/status) was
// printed, one note on err when the same checks find something missing.
Status runDoctor(const Args& args, const Streams& io);
void NoteIfNotReady(std::string_view status_body, const Streams& io);

// Storage selection, roles, mounts, devices; the resource policy.
Status runStorage(const Args& args, const Streams& io);
Status runResources(const Args& args, const Streams& io);

// Jobs, tool containers, workspaces.
Status runJobs(const Args& args, const Streams& io);
// jobs run, given the arguments after "run": one step of image TOOL running
// ARGV, its local inputs checked (each a readable regular file) before
// anything is sent, then uploaded with it as multipart/form-data, or the
// task alone as application/json when nothing is uploaded. Prints the
// daemon's record with -o json, else the job ID, its status and how to
// follow it.
Outcome<void> RunTask(const Args& args, const Streams& io);
Status runTools(const Args& args, const Streams& io);
Status runWorkspace(const Args& args, const Streams& io);

// Network: pairing, registration state, remote job mappings.
Status runRegister(const Args& args, const Streams& io);
Status runRegistration(const Args& args, const Streams& io);
Status runRemote(const Args& args, const Streams& io);

// The options of the commands that take them. Declare adds each option to
// flags, with its default stored in the target and its help text; the
// command's parser and its help are made from the same declaration.
struct SubmitOptions {
  std::string input, memory, storage, workspace, project;
  int64_t threads = 0;
};
struct LogsOptions {
  int64_t tail = 0;
  int64_t step = 0;  // negative: the job's own log
  bool stderr_stream = false;
};
// jobs run. input, output and env may be given more than once; the parser
// collects every occurrence, the declaration serves help and completion.
struct RunOptions {
  std::string input, output, env;
  std::string memory, storage, workspace, project, workdir, stdout_path, stdin_path;
  int64_t threads = 0;
};
struct ResourcesOptions {
  int64_t cores = 0, threads = 0, cpu = 0, jobs = 0;
  std::string ram, storage, gpu, vram;
};
// hardware and software: "--local", taken only as the first argument.
struct LocalOption {
  bool local = false;
};
void Declare(FlagSet& flags, SubmitOptions& o);
void Declare(FlagSet& flags, LogsOptions& o);
void Declare(FlagSet& flags, RunOptions& o);
void Declare(FlagSet& flags, ResourcesOptions& o);
void Declare(FlagSet& flags, LocalOption& o);

}  // namespace zavik::ctl
