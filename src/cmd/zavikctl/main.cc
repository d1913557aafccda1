// zavikctl: the administrator's command-line client of one node's daemon.
#include <cstdio>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {
namespace {

// Turns the command line into one call of a command function and that function's Status into the
// process exit code. main prepares libcurl and the Streams, run finds the row of the table named
// by the first argument and hands it the remaining arguments, and finish writes the error message,
// if there is one. The usage text is plain text that nothing checks against the table, so a new
// command needs a row there and a line here.
constexpr std::string_view kUsage =
    "zAvik Server control utility\n"
    "\n"
    "Usage:\n"
    "  zavikctl status\n"
    "  zavikctl doctor\n"
    "  zavikctl node drain\n"
    "  zavikctl node resume\n"
    "  zavikctl hardware [--local]\n"
    "  zavikctl storage list\n"
    "  zavikctl storage devices\n"
    "  zavikctl storage show\n"
    "  zavikctl storage set PATH\n"
    "  zavikctl storage verify\n"
    "  zavikctl storage roles\n"
    "  zavikctl storage set-role ROLE PATH\n"
    "  zavikctl storage clear-role ROLE\n"
    "  zavikctl resources show\n"
    "  zavikctl resources set --cores N --threads N --ram SIZE --storage SIZE --jobs N "
    "[--gpu none|all|0,1] [--vram SIZE]\n"
    "  zavikctl register\n"
    "  zavikctl registration [reset]\n"
    "  zavikctl software [--local]\n"
    "  zavikctl tools status TOOL\n"
    "  zavikctl tools pull TOOL\n"
    "  zavikctl tools self-test TOOL\n"
    "  zavikctl jobs submit fastp --input FILE [--threads N] [--memory SIZE] [--storage SIZE] "
    "[--workspace ID] [--project ID]\n"
    "  zavikctl jobs list\n"
    "  zavikctl jobs show JOB_ID\n"
    "  zavikctl jobs status JOB_ID\n"
    "  zavikctl jobs logs JOB_ID [--tail BYTES]\n"
    "  zavikctl jobs cancel JOB_ID\n"
    "  zavikctl workspace list\n"
    "  zavikctl workspace create WORKSPACE_ID\n"
    "  zavikctl workspace show WORKSPACE_ID\n"
    "  zavikctl workspace projects WORKSPACE_ID\n"
    "  zavikctl workspace project create WORKSPACE_ID PROJECT_ID\n"
    "  zavikctl workspace jobs WORKSPACE_ID PROJECT_ID\n"
    "  zavikctl workspace job show WORKSPACE_ID PROJECT_ID JOB_ID\n"
    "  zavikctl workspace attach WORKSPACE_ID PROJECT_ID JOB_ID\n"
    "  zavikctl remote jobs\n"
    "  zavikctl catalog\n"
    "  zavikctl runtime\n"
    "  zavikctl config\n"
    "  zavikctl version\n"
    "\n"
    "Examples:\n"
    "  zavikctl resources set --cores 32 --threads 64 --ram 64GiB --storage 500GiB --jobs 3 "
    "--gpu all\n"
    "  zavikctl tools pull fastp\n"
    "  zavikctl tools self-test fastp\n"
    "  zavikctl workspace create local\n"
    "  zavikctl workspace project create local default\n"
    "  zavikctl jobs submit fastp --input sample.fastq.gz --threads 8 --memory 8GiB "
    "--workspace local --project default\n"
    "  zavikctl jobs list\n"
    "  zavikctl register\n";

// run receives the arguments after the command name, so args[0] inside a command is already its
// subcommand or first option.
struct Command {
  std::string_view name;
  Status (*run)(const Args&, const Streams&);
};

// Names are compared whole and case-sensitively, and the first match wins, so two rows with one
// name would leave the second unreachable.
constexpr Command kCommands[] = {
    {"status", runStatus},       {"hardware", runHardware}, {"software", runSoftware},
    {"tools", runTools},         {"catalog", runCatalog},   {"runtime", runRuntime},
    {"config", runConfig},       {"version", runVersion},   {"storage", runStorage},
    {"resources", runResources}, {"jobs", runJobs},         {"workspace", runWorkspace},
    {"remote", runRemote},       {"register", runRegister}, {"registration", runRegistration},
    {"node", runNode},
    {"doctor", runDoctor},
};

// For "tools pull fastp" the row "tools" matches and runTools gets {"pull", "fastp"}.
Status run(const Args& args, const Streams& io) {
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (c.name == args[0]) return c.run(Args(args.begin() + 1, args.end()), io);
    }
  }
  // Reached with no argument and with an unknown first word alike; "--help" is not in the table,
  // so it ends here too, with exit code 2.
  Print(io.out, kUsage);
  return 2;
}

// Ends a command: a stop's message goes to standard error after all of
// standard output.
int finish(const Status& status) {
  // stdout is buffered when it goes to a pipe or file; without this flush the error line could
  // land before output the command printed earlier.
  std::fflush(stdout);
  if (status) return *status;
  // A stop with an empty message prints nothing, yet its Status still becomes the exit code below.
  if (!status.error().Message.empty()) {
    std::string line = "error: " + status.error().Message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return status.error().Status;
}

}  // namespace
}  // namespace zavik::ctl

int main(int argc, char** argv) {
  // libcurl wants its global setup done before other threads use it, so it comes first, ahead of
  // any command.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The operating system as the commands meet it, built once here.
  zavik::ctl::Streams io{.env = {.settings = zavik::sys::Settings::FromProcessEnvironment()}};
  return zavik::ctl::finish(zavik::ctl::run(zavik::ctl::Args(argv + 1, argv + argc), io));
}
