/*
 * Hands Slurm a batch job that copies freshly written random tokens into one answer file, and
 * judges the storage by what comes back. ProbeStorage drives it: prepare writes the tokens and
 * script, submit yields the job ID, Waiter::look runs once per poll until it has an answer or an
 * end, and compare checks the answer line by line. The shared Files object ties the steps
 * together: its token order is the order of the targets, of the script's loop and of the answer's
 * lines. Its destructor cleans up on every return path.
 */
#include "slurm/probe.h"

#include "base/log.h"
#include "base/strings.h"
#include "slurm/query.h"
#include "slurm/sbatch.h"
#include "slurm/script.h"
#include "slurm/states.h"
#include "sys/file.h"
#include "sys/link.h"
#include "sys/secure_random.h"

namespace zavik::slurm {

namespace {

constexpr char kJobName[] = "zavik-storage-probe";
// 64 MiB (67108864 bytes), used both for the job's request, where it becomes --mem=64M, and for
// interpreting the job's end state, so the two agree.
constexpr uint64_t kProbeMemory = 64ull << 20;
constexpr uint64_t kMaxAnswerBytes = 4096;
constexpr std::chrono::seconds kSbatchTimeout{120};
constexpr std::chrono::seconds kScancelTimeout{30};

// The false is ProbeResult::conclusive, which defaults to true and so has to be cleared here.
ProbeResult inconclusive(Error e) { return ProbeResult{std::move(e), false}; }

std::string mountAdvice(const std::string& partition) {
  return "mount the jobs, workspace, containers and cache storage at the same paths on every "
         "node of partition " +
         partition;
}

// The files one probe makes, removed when it goes out of scope.
struct Files {
  // tokens[i], token_paths[i] and targets[i] belong together; compare relies on it.
  std::vector<std::string> tokens;  // one per target, in order
  std::vector<std::string> token_paths;
  std::string answer, log, script;

  // Failures are ignored because some of the files may never have been made. Pass Files by
  // reference only: the destructor of a copy would delete files the job still needs.
  ~Files() {
    for (const auto& path : token_paths) (void)sys::RemoveFile(path);
    for (const auto& path : {answer, answer + ".tmp", log, script}) {
      if (!path.empty()) (void)sys::RemoveFile(path);
    }
  }
};

// Each token file holds one line, and an unreadable one yields the line "missing", so the lines
// after it keep their positions. The answer is built under a .tmp name and renamed, so a reader
// does not find a half-written one.
std::string scriptText(const Files& files) {
  std::string words;
  for (const auto& path : files.token_paths) words += " " + ShellQuote(path);
  return "#!/bin/sh\n"
         "# Copies the storage probe's tokens into its answer.\n"
         "answer=" + ShellQuote(files.answer) + "\n"
         "for f in" + words + "; do\n"
         "  cat \"$f\" 2>/dev/null || echo missing\n"
         "done > \"$answer.tmp\" && mv -f \"$answer.tmp\" \"$answer\"\n";
}

// Writes the tokens and the script; the answer and output names are set.
Result<void> prepare(Files& files, const std::vector<ProbeTarget>& targets,
                     const ProbeOptions& options) {
  auto nonce = sys::RandomHex(8);
  if (!nonce) return Unexpected(nonce.error());
  // One nonce is shared by all names of a probe, which keeps them apart from those of another
  // probe in the same directories. The role added to each token's name separates targets that
  // share a directory.
  const std::string base = "." + std::string(kJobName) + "-" + *nonce;
  files.answer = sys::JoinPath(options.answer_dir, base + ".answer");
  files.log = sys::JoinPath(options.answer_dir, base + ".out");
  for (const auto& target : targets) {
    auto token = sys::RandomHex(16);
    if (!token) return Unexpected(token.error());
    std::string path = sys::JoinPath(target.dir, base + "-" + target.role);
    // Recorded before the write, so that the destructor also covers a write that fails.
    files.token_paths.push_back(path);
    files.tokens.push_back(*token);
    if (auto w = sys::WriteFileAtomic(path, *token + "\n"); !w) return w;
  }
  if (auto made = sys::MkdirAll(options.script_dir, 0750); !made) return made;
  // substr(1) drops the leading dot, so ".zavik-storage-probe-ab" gives
  // "zavik-storage-probe-ab.sh".
  files.script = sys::JoinPath(options.script_dir, base.substr(1) + ".sh");
  return sys::WriteFileAtomic(files.script, scriptText(files));
}

// Takes no stop token, so only kSbatchTimeout cuts sbatch short. The script is removed whether or
// not sbatch succeeded, since sbatch has taken its own copy by the time it returns.
Result<std::string> submit(const sys::Env& env, const config::Executor& executor,
                           const Files& files) {
  sys::Command sbatch;
  sbatch.argv = SbatchArgs(executor, Request{.name = kJobName,
                                             .threads = 1,
                                             .memory_bytes = kProbeMemory,
                                             .log_file = files.log,
                                             .script = files.script});
  sbatch.timeout = kSbatchTimeout;
  auto ran = env.RunChecked(sbatch);
  (void)sys::RemoveFile(files.script);
  if (!ran) return Unexpected(Wrap(ran.error(), "sbatch"));
  return ParseJobID(ran->out);
}

// Best effort: a failure is logged and does not change the probe's result. It takes no stop token
// because it also has to run after stop has fired.
void cancel(const sys::Env& env, const std::string& slurmID) {
  sys::Command scancel;
  scancel.argv = {kScancel, slurmID};
  scancel.timeout = kScancelTimeout;
  if (auto r = env.RunChecked(scancel); !r) {
    Logf("storage probe: scancel {}: {}", slurmID, r.error().message());
  }
}

// The answer compared with the tokens.
ProbeResult compare(const Files& files, const std::vector<ProbeTarget>& targets,
                    const std::string& answer, const std::string& partition) {
  std::vector<std::string> lines = Split(answer, '\n');
  // Only the first mismatch is reported. With tokens a, b, c and the answer "a\nmissing\nc\n", i =
  // 1 fails and targets[1].dir is named. An answer with too few lines fails at the first absent
  // one.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i < lines.size() && TrimSpace(lines[i]) == files.tokens[i]) continue;
    return ProbeResult{Errorf("the Slurm compute nodes cannot read {} at the same path: {}",
                              targets[i].dir, mountAdvice(partition)),
                       true};
  }
  return ProbeResult{};
}

// What ends the wait for the answer: the job's end without one.
struct Look {
  // At most one of the two is set; with both empty the caller sleeps and looks again.
  std::optional<std::string> answer;
  std::optional<ProbeResult> ended;
};

class Waiter {
 public:
  // Keeps references to env, executor and options, which must outlive the Waiter; only the job ID
  // is owned.
  Waiter(const sys::Env& env, const config::Executor& executor, const ProbeOptions& options,
         std::string slurmID)
      : env_(env), executor_(executor), options_(options), id_(std::move(slurmID)) {}

  // The answer is read before Slurm is asked, so a finished copy counts whatever state the job is
  // in and costs no query. Past that, the job must be seen ended, or missing three times, before
  // the settle period starts.
  Look look(std::stop_token stop, const Files& files) {
    if (auto a = readAnswer(files)) return Look{a, std::nullopt};
    Answer status = QueryController(env_, stop, {id_});
    // A failed query is not a miss, so misses_ stays as it was.
    if (status.error) return {};  // the controller may be back at the next look
    auto it = status.jobs.find(id_);
    if (it == status.jobs.end()) {
      // The first and second miss in a row only wait; the third falls through and is treated as
      // the job's end.
      if (++misses_ < 3) return {};
    } else {
      misses_ = 0;
      StateMeaning m = InterpretState(id_, it->second.state, it->second.exit_code, kProbeMemory);
      if (!m.ended) return {};
      // Written between the first read and the query.
      if (auto a = readAnswer(files)) return Look{a, std::nullopt};
      // These ends say nothing about storage: TIMEOUT, for example, gives an inconclusive result
      // at once, without the settle wait.
      if (m.end.status == kCancelled || (m.end.status == kFailed && !writeFault(it->second.state))) {
        return Look{std::nullopt, inconclusive(Errorf("storage probe: {}", m.end.error))};
      }
    }
    // A job missing from the query may have written its answer since the read at the top of this
    // look.
    if (auto a = readAnswer(files)) return Look{a, std::nullopt};
    const auto now = env_.clock->SteadyNow();
    // Set once and kept, so settle is measured from the first look that got this far. With settle
    // 0 the difference 0 is not below 0, and the verdict falls in that same look.
    if (!endedAt_) endedAt_ = now;
    if (now - *endedAt_ < options_.settle) return {};
    std::string out = readOutput(files);
    return Look{std::nullopt,
                ProbeResult{Errorf("the Slurm compute nodes cannot write to {} at the same path: "
                                   "{} (slurm job {} left no answer{})",
                                   options_.answer_dir, mountAdvice(executor_.Partition), id_,
                                   out.empty() ? "" : "; its output: " + out),
                            true}};
  }

 private:
  // FAILED and OUT_OF_MEMORY are what a job meets when its files cannot
  // be opened; the other failures (time limit, node failure) tell nothing.
  static bool writeFault(const std::string& state) {
    // Compares prefixes, so text after the state word does not matter.
    return state.starts_with("FAILED") || state.starts_with("OUT_OF_MEMORY");
  }
  // Any failure to open or read counts as no answer yet, and the wait goes on.
  static std::optional<std::string> readAnswer(const Files& files) {
    auto dir = sys::Directory::Open(sys::Dir(files.answer));
    if (!dir) return std::nullopt;
    auto text = sys::ReadFile(*dir, sys::Base(files.answer), kMaxAnswerBytes);
    if (!text) return std::nullopt;
    return *text;
  }
  // The output only adds detail to an error, so a failure gives an empty string. It is cut to 300
  // bytes to keep the message short.
  static std::string readOutput(const Files& files) {
    auto dir = sys::Directory::Open(sys::Dir(files.log));
    if (!dir) return "";
    auto text = sys::ReadFile(*dir, sys::Base(files.log), kMaxAnswerBytes);
    return text ? std::string(TrimSpace(Printable(text->substr(0, 300)))) : "";
  }

  const sys::Env& env_;
  const config::Executor& executor_;
  const ProbeOptions& options_;
  const std::string id_;
  // Successful queries in a row that did not list the job; seeing it again resets the count.
  int misses_ = 0;
  std::optional<sys::Clock::Steady> endedAt_;  // first seen ended without an answer
};

}  // namespace

ProbeResult ProbeStorage(const sys::Env& env, std::stop_token stop,
                         const config::Executor& executor,
                         const std::vector<ProbeTarget>& targets, const ProbeOptions& options) {
  // Declared first, so it outlives every step below and removes the files on each return, after
  // any cancel.
  Files files;
  if (auto r = prepare(files, targets, options); !r) {
    return inconclusive(Wrap(r.error(), "storage probe"));
  }
  auto slurmID = submit(env, executor, files);
  if (!slurmID) return inconclusive(Wrap(slurmID.error(), "storage probe"));
  Logf("storage probe: submitted as slurm job {} to partition {}", *slurmID, executor.Partition);

  Waiter waiter(env, executor, options, *slurmID);
  // Counted from after the submission, so the time sbatch took is not part of the timeout.
  const auto deadline = env.clock->SteadyNow() + options.timeout;
  for (;;) {
    Look seen = waiter.look(stop, files);
    if (seen.answer) return compare(files, targets, *seen.answer, executor.Partition);
    if (seen.ended) return *seen.ended;
    // Capped at the deadline, so a long poll interval cannot stretch the timeout.
    auto next = std::min(deadline, env.clock->SteadyNow() + options.poll);
    // False means stop fired. The look comes first, so even a stop requested beforehand gets one
    // look before the job is cancelled.
    if (!env.clock->SleepUntil(next, stop)) {
      cancel(env, *slurmID);
      return inconclusive(Errorf("storage probe: stopped"));
    }
    if (env.clock->SteadyNow() >= deadline) {
      cancel(env, *slurmID);
      return inconclusive(Errorf("storage probe: slurm job {} did not end within {:g} s in "
                                 "partition {}",
                                 *slurmID, std::chrono::duration<double>(options.timeout).count(),
                                 executor.Partition));
    }
  }
}

}  // namespace zavik::slurm
