/*
 * Holds the command table and turns it into the usage text, the help of one command or group, and
 * suggestions for mistyped words. Each row ties command words and a usage form to the function
 * that runs them and, where there are options, to a function that declares them, which HelpText
 * calls on a fresh FlagSet to list them. UsageText and HelpText walk the rows in table order.
 * Suggest compares only the names its caller passes and does not read the table. Other code
 * reaches the rows through Commands().
 */
#include "cmd/zavikctl/command_table.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "cmd/zavikctl/commands.h"

namespace zavik::ctl {

namespace {

// Declares T's options on scratch targets: for help and completion only.
template <class T>
void declared(FlagSet& flags) {
  // Static because HelpText and BashCompletion go on using flags after this function has returned,
  // when a local target would be gone. Each T has one scratch that later calls declare over again.
  static T scratch;
  Declare(flags, scratch);
}

constexpr CommandEntry kCommands[] = {
    {.words = "status", .form = "status", .run = runStatus},
    {.words = "doctor", .form = "doctor", .run = runDoctor, .json = false},
    {.words = "node drain", .form = "node drain", .run = runNode, .json = false},
    {.words = "node resume", .form = "node resume", .run = runNode, .json = false},
    {.words = "hardware",
     .form = "hardware [--local]",
     .run = runHardware,
     .options = declared<LocalOption>},
    {.words = "storage list", .form = "storage list", .run = runStorage},
    {.words = "storage devices", .form = "storage devices", .run = runStorage},
    {.words = "storage show", .form = "storage show", .run = runStorage},
    {.words = "storage set", .form = "storage set PATH", .run = runStorage},
    {.words = "storage verify", .form = "storage verify", .run = runStorage},
    {.words = "storage roles", .form = "storage roles", .run = runStorage},
    {.words = "storage set-role", .form = "storage set-role ROLE PATH", .run = runStorage},
    {.words = "storage clear-role", .form = "storage clear-role ROLE", .run = runStorage},
    {.words = "resources show", .form = "resources show", .run = runResources},
    {.words = "resources set",
     .form = kResourcesSetForm,
     .run = runResources,
     .options = declared<ResourcesOptions>},
    {.words = "register", .form = "register", .run = runRegister, .json = false},
    {.words = "registration", .form = "registration [reset]", .run = runRegistration},
    {.words = "software",
     .form = "software [--local]",
     .run = runSoftware,
     .options = declared<LocalOption>},
    {.words = "tools list", .form = "tools [list]", .run = runTools},
    {.words = "tools status", .form = "tools status TOOL", .run = runTools},
    {.words = "tools pull", .form = "tools pull TOOL", .run = runTools},
    {.words = "tools self-test", .form = "tools self-test TOOL", .run = runTools},
    {.words = "jobs submit",
     .form = kSubmitForm,
     .run = runJobs,
     .options = declared<SubmitOptions>},
    {.words = "jobs run", .form = kRunForm, .run = runJobs, .options = declared<RunOptions>},
    {.words = "jobs list", .form = "jobs list", .run = runJobs},
    {.words = "jobs show", .form = "jobs show JOB_ID", .run = runJobs},
    {.words = "jobs status", .form = "jobs status JOB_ID", .run = runJobs},
    {.words = "jobs logs",
     .form = kLogsForm,
     .run = runJobs,
     .options = declared<LogsOptions>,
     .json = false},
    {.words = "jobs cancel", .form = "jobs cancel JOB_ID", .run = runJobs},
    {.words = "workspace list", .form = "workspace list", .run = runWorkspace},
    {.words = "workspace create", .form = "workspace create WORKSPACE_ID", .run = runWorkspace},
    {.words = "workspace show", .form = "workspace show WORKSPACE_ID", .run = runWorkspace},
    {.words = "workspace projects", .form = "workspace projects WORKSPACE_ID", .run = runWorkspace},
    {.words = "workspace project create",
     .form = "workspace project create WORKSPACE_ID PROJECT_ID",
     .run = runWorkspace},
    {.words = "workspace jobs",
     .form = "workspace jobs WORKSPACE_ID PROJECT_ID",
     .run = runWorkspace},
    {.words = "workspace job show",
     .form = "workspace job show WORKSPACE_ID PROJECT_ID JOB_ID",
     .run = runWorkspace},
    {.words = "workspace attach",
     .form = "workspace attach WORKSPACE_ID PROJECT_ID JOB_ID",
     .run = runWorkspace},
    {.words = "remote jobs", .form = "remote jobs", .run = runRemote},
    {.words = "catalog", .form = "catalog", .run = runCatalog},
    {.words = "runtime", .form = "runtime", .run = runRuntime},
    {.words = "config", .form = "config", .run = runConfig},
    {.words = "version", .form = "version", .run = runVersion, .json = false},
    {.words = "completion",
     .form = "completion bash",
     .run = runCompletion,
     .json = false,
     .hidden = true},
};

// Neighbouring literals without a comma join into one example, so the space that ends the first
// half is part of the command line; a comma ends the example.
constexpr std::string_view kExamples[] = {
    "resources set --cores 32 --threads 64 --ram 64GiB --storage 500GiB --jobs 3 --gpu all",
    "tools pull fastp",
    "tools self-test fastp",
    "workspace create local",
    "workspace project create local default",
    "jobs submit fastp --input sample.fastq.gz --threads 8 --memory 8GiB --workspace local "
    "--project default",
    "jobs run bwa --input ref.fa --input r1.fq --stdout aln.sam --output aln.sam --threads 4 "
    "-- bwa mem -t 4 /work/ref.fa /work/r1.fq",
    "jobs list",
    "register",
};

// Matches whole words: "workspace job" covers "workspace job show" but not "workspace jobs", where
// an "s" stands in place of the space. The index is in range, since an entry that starts with
// words without being equal to it is longer. Empty words would match no entry, so HelpText answers
// them beforehand.
bool under(std::string_view entry_words, std::string_view words) {
  return entry_words == words ||
         (entry_words.starts_with(words) && entry_words[words.size()] == ' ');
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits (insertion, deletion, substitution, swap of neighbours) between a
// and b.
size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b, hence one row
  // and one column more than there are letters.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty prefix the distance is the number of letters, all deleted or all inserted.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap costs one edit, where two substitutions would cost two. For "lsit" and "list" at i
      // = 3, j = 3 the letters cross, so d[3][3] becomes d[1][1] + 1 = 1. The tests i > 1 and j >
      // 1 keep the step back by two inside the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> Commands() { return kCommands; }

std::string UsageText() {
  std::string out = "zAvik Server control utility\n\nUsage:\n";
  for (const CommandEntry& c : kCommands) {
    if (!c.hidden) out += "  zavikctl " + std::string(c.form) + "\n";
  }
  out += "\nExamples:\n";
  for (std::string_view e : kExamples) out += "  zavikctl " + std::string(e) + "\n";
  return out;
}

std::string HelpText(std::string_view words) {
  if (words.empty()) return UsageText();
  std::string out = "Usage:\n";
  const CommandEntry* only = nullptr;
  size_t shown = 0;
  for (const CommandEntry& c : kCommands) {
    // A hidden entry appears only when asked for by its exact words.
    if (!under(c.words, words) || (c.hidden && c.words != words)) continue;
    out += "  zavikctl " + std::string(c.form) + "\n";
    only = &c;
    ++shown;
  }
  // The count is tested first, so only is not null when it is read. A group holding a single
  // command gets its options too: "remote" shows "remote jobs" with -o, while "node" has two
  // commands and stops at the forms. Words that match no entry give the heading alone.
  if (shown != 1 || (only->options == nullptr && !only->json)) return out;
  FlagSet flags("zavikctl " + std::string(only->words));
  if (only->options != nullptr) only->options(flags);
  std::string format;
  if (only->json) flags.String("o", &format, "table", "output format: table or json (or --json)");
  return out + "\nOptions:\n" + flags.Defaults();
}

// The result views the characters behind names, which must outlive it. The names must differ from
// each other: a name listed twice counts as two equally good matches and yields nothing.
std::optional<std::string_view> Suggest(std::string_view word,
                                        std::span<const std::string_view> names) {
  const std::string typed = lower(word);
  // Each name starts with the empty string, so a list of one would otherwise be suggested for no
  // input.
  if (typed.empty()) return std::nullopt;
  std::optional<std::string_view> found;
  size_t prefixed = 0;
  for (std::string_view n : names) {
    if (lower(n).starts_with(typed)) {
      found = n;
      ++prefixed;
    }
  }
  // A unique prefix wins however many letters are still to come: "soft" gives "software", four
  // edits away.
  if (prefixed == 1) return found;
  if (prefixed > 1) return std::nullopt;
  // Within one edit for a word of up to four letters, two for a longer
  // one; the nearest name only when no other is as near.
  const size_t limit = typed.size() <= 4 ? 1 : 2;
  // Starting one past the limit lets a name within it take over and reset the count. A name at
  // exactly limit + 1 is counted too, but the last test rejects it.
  size_t best = limit + 1, at_best = 0;
  for (std::string_view n : names) {
    size_t d = editDistance(typed, lower(n));
    if (d < best) {
      best = d;
      at_best = 1;
      found = n;
    } else if (d == best) {
      ++at_best;
    }
  }
  if (best <= limit && at_best == 1) return found;
  return std::nullopt;
}

}  // namespace zavik::ctl
