// The job record on disk and fastp submission.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "jobengine/engine.h"
#include "jobengine/testing/engine_fixture.h"
#include "jobs/jobs.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/host.h"
#include "tools/manifest.h"
#include "testing/apptainer.h"
#include "testing/files.h"
#include "workspace/workspace.h"

namespace zavik::jobengine {
namespace {

using testing::EngineTest;
using testing::FakeSystemEngineTest;
using zavik::testing::FileMode;
using zavik::testing::ReadFileOrError;
using testing::StringInput;
using testing::fastqReads;
using testing::kGiB;
using testing::kMiB;
using testing::makePolicy;
using testing::makeRequest;
using testing::res;

// The request with its workspace and project IDs set.
SubmitRequest into(SubmitRequest r, std::string workspaceID, std::string projectID) {
  // The request comes in by value, so these edits touch a copy, and a call can sit inside a case
  // table around makeRequest.
  r.workspace_id = std::move(workspaceID);
  r.project_id = std::move(projectID);
  return r;
}

// The whole key list is compared further down, so a field of a run written too early fails this
// test just as a missing field does. The record is checked as text, as parsed JSON, and as what
// Status reads back.
TEST_F(FakeSystemEngineTest, QueuedRecordHoldsTheRequestAndNothingOfARun) {
  auto engine = offline();
  const std::string content = fastqReads(8);
  StringInput input(content);
  auto m = engine->SubmitFastp(input, makeRequest(3, 64 * kMiB, 32 * kMiB));
  ASSERT_TRUE(m) << m.error().message();
  const std::string& id = m->ID;
  // regex_match has to cover the whole string: date, time, nine digits of nanoseconds and a
  // closing Z, as in job-fastp-20250301T141502.123456789Z.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(job-fastp-\d{8}T\d{6}\.\d{9}Z)"))) << id;

  const std::string path = jobDir(id) + "/zavik-job.json";
  const std::string text = ReadFileOrError(path);
  // The raw text is looked at because parsing would hide the two-space indent, the place of
  // schema_version as first key and the newline at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // The owner writes and the group reads; everyone else is kept out of both the record and its
  // directory.
  EXPECT_EQ(FileMode(path), 0640u);
  EXPECT_EQ(FileMode(jobDir(id)), 0750u);

  Json doc = recordJson(id);
  // Collected into a vector, not a set, so the order of the keys counts as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "kind", "id", "tool", "status", "resources", "container",
                      "workspace_id", "project_id", "workspace_path", "original_input",
                      "input_file", "output_file", "json_report", "html_report", "log_file",
                      "created_at"}));  // no started_at, finished_at, exit_code or error yet
  // All three figures were given in the request, so they must come back unchanged and not as
  // defaults.
  EXPECT_EQ(doc["resources"], Json({{"threads", 3},
                                    {"memory_bytes", 64 * kMiB},
                                    {"storage_bytes", 32 * kMiB},
                                    {"gpu", false}}));
  EXPECT_EQ(doc["container"], Json({{"runtime", "apptainer"},
                                    {"path", image_.Path},
                                    {"sha256", image_.SHA256},
                                    {"source", image_.Source}}));
  EXPECT_EQ(doc["kind"], "managed");
  EXPECT_EQ(doc["status"], "queued");
  EXPECT_EQ(doc["workspace_path"],
            volume() + "/workspace/workspaces/local/projects/default/jobs/" + id);
  // What SubmitFastp returns is what it stored, and Status reads it back.
  EXPECT_EQ(EncodeCompact(ToJson(*m)), EncodeCompact(doc));
  EXPECT_EQ(EncodeCompact(ToJson(status(id))), EncodeCompact(doc));

  EXPECT_EQ(ReadFileOrError(jobDir(id) + "/input.fastq"), content);
  EXPECT_EQ(FileMode(jobDir(id) + "/input.fastq"), 0640u);
  // The manifest is looked up through WorkspacePath and not jobDir, which also shows that the
  // recorded path leads to a real directory.
  EXPECT_TRUE(sys::Exists(m->WorkspacePath + "/manifest.json"));
}

// The job ID and the creation time are the environment's clock readings;
// a clock that stands still still gives every job an ID of its own, the
// next nanosecond, so IDs keep the order of submission.
TEST_F(FakeSystemEngineTest, JobIDsAreStampedByTheClockAndNeverRepeat) {
  Engine& engine = startFake();
  // Read before the first submission. The stamps expected below are this instant plus 0, 1 and 2
  // nanoseconds, which holds only while nothing moves the clock.
  const Time at = clock_.Now();
  const std::string first = submit(engine, makeRequest(1, kMiB, kMiB));
  const std::string second = submit(engine, makeRequest(1, kMiB, kMiB));
  const std::string third = submit(engine, makeRequest(1, kMiB, kMiB));
  EXPECT_EQ(first, "job-fastp-" + FormatIDStamp(at));
  EXPECT_EQ(second, "job-fastp-" + FormatIDStamp(at + std::chrono::nanoseconds(1)));
  EXPECT_EQ(third, "job-fastp-" + FormatIDStamp(at + std::chrono::nanoseconds(2)));
  // Only the ID is pushed forward to stay unique. The third job is named for two nanoseconds
  // later, yet its creation time remains the clock's own reading.
  EXPECT_EQ(status(third).CreatedAt, at);
}

// Goes through the reasons for Status to fail: an ID of the wrong form, a valid ID without a
// directory, a record of another kind, and jobs storage that has lost its role.
TEST_F(FakeSystemEngineTest, StatusReadsOnlyManagedRecordsOfValidIDs) {
  Engine engine(dataDir(), manifestPath(), env());
  // Joined to the jobs directory, these would name that directory, its parent or something nested,
  // and not a job.
  for (const std::string id : {"", ".", "..", "a/b"}) {
    auto m = engine.Status(id);
    ASSERT_FALSE(m) << Quote(id);
    EXPECT_EQ(m.error().message(), "invalid job id") << Quote(id);
  }
  // A caller can tell this from the other failures by IsNotFound, without comparing message texts.
  auto missing = engine.Status("job-fastp-x");  // a valid ID without a directory
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();

  // A self-test record has no "kind"; another kind is not the engine's either.
  const std::pair<std::string, std::string> foreign[] = {
      {"selftest-fastp-20250301T141502.123456789Z",
       R"({"id": "selftest-fastp-20250301T141502.123456789Z", "status": "completed"})"},
      {"job-fastp-legacy", R"({"kind": "legacy", "id": "job-fastp-legacy", "status": "queued"})"},
  };
  for (const auto& [id, record] : foreign) {
    // The records are written straight to disk, past the engine. Each has the ID of its directory
    // and a plausible status, so the kind is what decides.
    ASSERT_TRUE(sys::MkdirAll(jobDir(id)));
    ASSERT_TRUE(sys::WriteFileAtomic(jobDir(id) + "/zavik-job.json", record));
    auto m = engine.Status(id);
    ASSERT_FALSE(m) << id;
    EXPECT_EQ(m.error().message(), "job is not managed by v0.4 engine");
  }

  // The directory of job-fastp-legacy still exists and a moment ago gave the error about its kind.
  // That the storage error comes now shows that the role is checked before the record is judged.
  ASSERT_TRUE(storage::ClearRole(dataDir(), "jobs"));
  auto unusable = engine.Status("job-fastp-legacy");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message(), "jobs storage is not ready/verified");
}

TEST_F(FakeSystemEngineTest, SubmitAppliesDefaultsAndReadsTheFileName) {
  // The second case asks for all 4 threads and all 8 GiB of memory, so a request that equals the
  // policy has to pass.
  setPolicy(makePolicy(4, 8 * kGiB, 100 * kGiB, 2));
  auto engine = offline();
  struct Case {
    std::string name;
    SubmitRequest request;
    std::string content;
    Resources resources;
    std::string workspace, project, original, input, output;
  };
  const std::string reads = fastqReads(4);
  // Zero figures and blank IDs count as not given: the first case ends at 2 threads, 2 GiB, 4 GiB,
  // local and default. The file name selects the stored names. Upper case and a trailing blank do
  // not hinder the match on .fq.gz, but the original name keeps both, while leading directories
  // are dropped from it.
  const std::vector<Case> cases = {
      {"defaults and blank workspace",
       into(makeRequest(0, 0, 0), "  ", "\t"),
       reads, {2, 2 * kGiB, 4 * kGiB, false}, "local", "default", "reads.fastq", "input.fastq",
       "output.fastq"},
      {"compressed, upper case, trailing blank",
       into(makeRequest(4, 8 * kGiB, 8 * kMiB, "Sample.FQ.GZ "), "lab-1", "run.2"),
       reads, {4, 8 * kGiB, 8 * kMiB, false}, "lab-1", "run.2", "Sample.FQ.GZ ",
       "input.fastq.gz", "output.fastq.gz"},
      {"directories in the name",
       makeRequest(1, kMiB, kMiB, "runs/a/sample.fastq"),
       reads, {1, kMiB, kMiB, false}, "local", "default", "sample.fastq", "input.fastq",
       "output.fastq"},
      // Half of 1 MiB would be 512 KiB; the safe limit never goes below 1 MiB.
      {"input of exactly the safe limit",
       makeRequest(1, kMiB, kMiB, "big.fq"),
       std::string(kMiB, 'N'), {1, kMiB, kMiB, false}, "local", "default", "big.fq",
       "input.fastq", "output.fastq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stream is used up by reading, so each case needs a new one.
    StringInput input(c.content);
    auto m = engine->SubmitFastp(input, c.request);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(EncodeCompact(ToJson(m->Resources)), EncodeCompact(ToJson(c.resources)));
    EXPECT_EQ(m->WorkspaceID, c.workspace);
    EXPECT_EQ(m->ProjectID, c.project);
    EXPECT_EQ(m->OriginalInput, c.original);
    EXPECT_EQ(m->InputFile, c.input);
    EXPECT_EQ(m->OutputFile, c.output);
    // Workspace and project become directories of the path, so a wrong default would show here as
    // well as in the two fields.
    EXPECT_EQ(m->WorkspacePath, volume() + "/workspace/workspaces/" + c.workspace + "/projects/" +
                                    c.project + "/jobs/" + m->ID);
    // The bytes are stored as they came. The second case sends the same plain reads as the first
    // under a .gz name, so the name alone gives the suffix and nothing is unpacked or packed.
    EXPECT_EQ(ReadFileOrError(jobDir(m->ID) + "/" + c.input), c.content);
    // Published into its project as a queued job with its input.
    auto published = workspace::GetJob(dataDir(), c.workspace, c.project, m->ID, env());
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(published->Status, "queued");
    // An assertion that ends the test, since the next lines index the first element.
    ASSERT_EQ(published->Inputs.size(), 1u);
    EXPECT_EQ(published->Inputs[0].Name, c.input);
    EXPECT_EQ(published->Inputs[0].SizeBytes, static_cast<int64_t>(c.content.size()));
  }
}

// fastp's catalog entry gives the reservation's defaults and minimums; a
// manifest without them keeps the node's defaults.
TEST_F(FakeSystemEngineTest, CatalogEntryGivesDefaultsAndRefusesLessThanItsMinimum) {
  // The policy lies above every figure these cases ask for or end up with, so a refusal here comes
  // from the catalog's minimum and not from the policy.
  setPolicy(makePolicy(4, 8 * kGiB, 100 * kGiB, 2));
  auto engine = offline();
  auto manifest = tools::Load(manifestPath());
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Sets memory alone. The case with exactly 1 GiB passes with one thread, so the figures left out
  // put no lower bound on a request.
  const tools::Reservation gib{.MemoryBytes = kGiB};
  struct Case {
    std::string name;
    tools::Resources catalog;
    SubmitRequest request;
    Resources want;     // when accepted
    std::string error;  // when refused
  };
  // A given figure below the minimum is refused, while an absent one is filled in and then raised.
  // With minimums of 3 threads, 6 GiB and 1 GiB, the node's 2 threads, 2 GiB and 4 GiB become 3, 6
  // GiB and 4 GiB. One byte under 1 GiB rounds to 1024.0 MiB, so the message adds the exact byte
  // count.
  const std::vector<Case> cases = {
      {"memory below the minimum", {.Minimum = gib}, makeRequest(1, 256 * kMiB, kGiB), {},
       "memory request of 256 MiB is below fastp's minimum of 1 GiB (its catalog entry)"},
      {"one byte below", {.Minimum = gib}, makeRequest(1, kGiB - 1, kGiB), {},
       "memory request of 1024.0 MiB (1073741823 bytes) is below fastp's minimum of 1 GiB (its "
       "catalog entry)"},
      {"exactly the minimum", {.Minimum = gib}, makeRequest(1, kGiB, kGiB), res(1, kGiB, kGiB), ""},
      {"threads below", {.Minimum = {.Threads = 2}}, makeRequest(1, kGiB, kGiB), {},
       "threads request of 1 is below fastp's minimum of 2 (its catalog entry)"},
      {"storage below", {.Minimum = {.StorageBytes = 2 * kGiB}}, makeRequest(1, kGiB, kGiB), {},
       "storage request of 1 GiB is below fastp's minimum of 2 GiB (its catalog entry)"},
      {"absent figures take the tool's defaults",
       {.Default = {.Threads = 3, .MemoryBytes = 3 * kGiB, .StorageBytes = kGiB}},
       makeRequest(0, 0, 0), res(3, 3 * kGiB, kGiB), ""},
      {"given figures win over the defaults",
       {.Default = {.Threads = 3, .MemoryBytes = 3 * kGiB, .StorageBytes = kGiB}},
       makeRequest(1, 4 * kGiB, 2 * kGiB), res(1, 4 * kGiB, 2 * kGiB), ""},
      {"the node's default is raised to a larger minimum",
       {.Minimum = {.Threads = 3, .MemoryBytes = 6 * kGiB, .StorageBytes = kGiB}},
       makeRequest(0, 0, 0), res(3, 6 * kGiB, 4 * kGiB), ""},
      {"no entry: the node's defaults", {}, makeRequest(0, 0, 0), res(2, 2 * kGiB, 4 * kGiB), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest is rewritten while one engine lives through all the cases, so they pass only if
    // each submission sees the file as it is now. The first tool is fastp's entry, as the messages
    // expected above show.
    manifest->Tools[0].Resources = c.catalog;
    ASSERT_TRUE(
        sys::WriteFileAtomic(manifestPath(), EncodeIndented(tools::ToJson(*manifest))));
    StringInput input(fastqReads(4));
    auto m = engine->SubmitFastp(input, c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(EncodeCompact(ToJson(m->Resources)), EncodeCompact(ToJson(c.want)));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
      // The kind tells the caller that another request could succeed on the same node, with
      // nothing changed there.
      EXPECT_EQ(RefusalOf(m.error()), Refusal::kRequest);
    }
  }
}

// While the input arrives the job directory has a hidden name that no
// listing shows, so a daemon killed mid-upload leaves nothing that looks
// like a job (the engine removes the leftover at its next start).
TEST_F(FakeSystemEngineTest, JobDirectoryAppearsOnlyOnceItsRecordExists) {
  // An input that runs a callback in the middle of an upload: the first Read calls it and then
  // delivers two reads, and the second Read reports the end.
  class Watching : public InputStream {
   public:
    explicit Watching(std::function<void()> watch) : watch_(std::move(watch)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // Zero bytes is how a stream says that it has ended; without this the submission would go on
      // reading.
      if (done_) return size_t{0};
      // Called before a byte is handed over, so the callback sees the jobs directory while
      // SubmitFastp is still waiting for its input.
      watch_();
      done_ = true;
      const std::string reads = fastqReads(2);
      std::copy(reads.begin(), reads.end(), buf);
      return reads.size();
    }

   private:
    std::function<void()> watch_;
    bool done_ = false;
  };
  std::vector<std::string> during;
  // A count that no assertion expects. It stays 99 if the callback never runs and is set to 99 if
  // the listing fails, so neither can pass for an empty list.
  size_t listedDuring = 99;
  Watching input([&] {
    during = jobsDirEntries();
    auto list = jobs::List(dataDir(), env());
    listedDuring = list ? list->size() : 99;
  });
  auto m = offline()->SubmitFastp(input, makeRequest(1, kMiB, kMiB));
  ASSERT_TRUE(m) << m.error().message();
  // The ID is known only once SubmitFastp has returned, so what the callback saw is kept and
  // compared here. Exactly one entry means that the final name did not exist beside the hidden
  // one.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0], ".partial-" + m->ID);
  EXPECT_EQ(listedDuring, 0u);
  // The exact list also shows that the hidden name is gone: the directory was renamed and not made
  // a second time.
  EXPECT_EQ(jobsDirEntries(), std::vector<std::string>{m->ID});
  EXPECT_EQ(status(m->ID).Status, "queued");
}

// The cases share one engine and one jobs directory, and the directory must be empty after each of
// them, so the trace names the case that left something.
TEST_F(FakeSystemEngineTest, RefusedSubmissionsLeaveNoJobDirectory) {
  const resources::Policy roomy = makePolicy(4, 8 * kGiB, 100 * kGiB, 2);
  const std::string nameError = "fastp input must end in .fastq, .fq, .fastq.gz, or .fq.gz";
  const std::string reads = fastqReads(4);
  // A request the policy allows but the jobs volume has no room for.
  fakeSpace_ = true;
  space_.filesystems["/"] = {.total_bytes = 200 * kGiB, .available_bytes = 50 * kGiB};
  // Shares 60 GiB where 50 GiB are free: a request for 51 GiB gets past the policy and fails on
  // the free space alone.
  const resources::Policy wide = makePolicy(4, 8 * kGiB, 60 * kGiB, 2);
  // The README's first job (2 threads, 2 GiB memory, 4 GiB storage by
  // default) on a node that shares 2 GiB of storage.
  const resources::Policy small = makePolicy(4, 8 * kGiB, 2 * kGiB, 2);
  struct Case {
    std::string name;
    resources::Policy policy;
    SubmitRequest request;
    std::string content;
    // The number of bytes after which the stream fails; without a value it delivers its whole
    // content.
    std::optional<size_t> failAfter;
    std::string error;
  };
  // The first case is wrong in its threads, file name and workspace as well, and the missing
  // policy must still be the error reported. The limits are tried one unit past the edge: a
  // request for 3 MiB of storage allows 1572864 bytes of input, so 1572865 are sent. The figure in
  // that message is the storage requested, not the limit.
  const std::vector<Case> cases = {
      {"policy never configured, whatever else is wrong",
       resources::Policy{},
       into(makeRequest(99, 0, 0, "reads.fa"), "../x", ""),
       reads,
       {},
       "resource policy is not configured"},
      {"threads over the policy",
       roomy,
       makeRequest(5, kGiB, kGiB),
       reads,
       {},
       "threads must be between 1 and 4: 5 requested, the shared policy's cpu_threads is 4"},
      {"memory over the policy",
       roomy,
       makeRequest(1, 8 * kGiB + 1, kGiB),
       reads,
       {},
       "memory request exceeds shared policy: 8.0 GiB (8589934593 bytes) requested, the shared "
       "policy's memory_bytes is 8 GiB"},
      {"storage over the policy",
       roomy,
       makeRequest(1, kGiB, 100 * kGiB + 1),
       reads,
       {},
       "storage request exceeds shared policy: 100.0 GiB (107374182401 bytes) requested, the "
       "shared policy's storage_bytes is 100 GiB"},
      {"default storage over a small policy",
       small,
       makeRequest(2, 2 * kGiB, 0),
       reads,
       {},
       "storage request exceeds shared policy: 4 GiB requested, the shared policy's "
       "storage_bytes is 2 GiB"},
      {"workspace outside the tree",
       roomy,
       into(makeRequest(1, kGiB, kGiB), "../x", ""),
       reads,
       {},
       "invalid workspace/project id"},
      {"project with a slash",
       roomy,
       into(makeRequest(1, kGiB, kGiB), "", "a/b"),
       reads,
       {},
       "invalid workspace/project id"},
      {"storage over the free jobs storage",
       wide,
       makeRequest(1, kGiB, 51 * kGiB),
       reads,
       {},
       "job storage reservation exceeds currently free jobs storage: 51 GiB reserved, 50 GiB "
       "free"},
      {"FASTA name", roomy, makeRequest(1, kGiB, kGiB, "reads.fa"), reads, {}, nameError},
      {"bzip2 name", roomy, makeRequest(1, kGiB, kGiB, "reads.fastq.bz2"), reads, {}, nameError},
      {"one byte over the 1 MiB floor",
       roomy,
       makeRequest(1, kGiB, kMiB, "big.fq"),
       std::string(kMiB + 1, 'N'),
       {},
       "input exceeds safe limit for requested job storage (1048576 bytes)"},
      {"one byte over half the request",
       roomy,
       makeRequest(1, kGiB, 3 * kMiB, "big.fq"),
       std::string(3 * kMiB / 2 + 1, 'N'),
       {},
       "input exceeds safe limit for requested job storage (3145728 bytes)"},
      {"upload broken off", roomy, makeRequest(1, kGiB, kGiB), reads, 100,
       "read upload: connection reset by peer"},
  };
  auto engine = offline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every case on a running engine, so no case inherits the policy of the one
    // before.
    setPolicy(c.policy);
    StringInput input(c.content, c.failAfter);
    auto m = engine->SubmitFastp(input, c.request);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    // All but the node's missing policy are the request's to correct; a
    // broken upload is the input stream's error, for its owner to judge.
    EXPECT_EQ(RefusalOf(m.error()), c.policy.Configured && !c.failAfter ? Refusal::kRequest
                                                                         : Refusal::kNodeState);
    EXPECT_EQ(jobsDirEntries(), std::vector<std::string>{});
    // An oversized stream is read no further than one byte past the limit.
    EXPECT_LE(input.consumed(), std::max<uint64_t>(c.request.storage_bytes / 2, kMiB) + 1);
  }
}

// A refusal keeps its kind through Wrap; any other error is the node's
// state, whatever its code or HTTP status.
TEST(RefusalTest, KindSurvivesWrappingAndOtherErrorsAreTheNodesState) {
  struct Case {
    std::string name;
    Error error;
    Refusal want;
  };
  const std::vector<Case> cases = {
      {"request", Refused(Refusal::kRequest, "bad"), Refusal::kRequest},
      {"unavailable", Refused(Refusal::kUnavailable, "down"), Refusal::kUnavailable},
      {"wrapped", Wrap(Refused(Refusal::kRequest, "bad"), "submit"), Refusal::kRequest},
      {"an errno", ErrnoError(ENOSPC, "write"), Refusal::kNodeState},
      {"an HTTP 400", Error("bad", {}, 400), Refusal::kNodeState},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalOf(c.error), c.want) << c.name;
  }
  // The kind travels beside the text, and message() shows nothing of it.
  EXPECT_EQ(Refused(Refusal::kRequest, "bad").message(), "bad");
}

// A downloaded input beside the jobs, as the remote worker leaves it.
class AdoptionTest : public FakeSystemEngineTest {
 protected:
  // Can be called again after an adoption has taken the file, because the directory may already
  // exist. The checks are EXPECT and not ASSERT because ASSERT returns without a value and so
  // compiles only in void functions.
  std::string put(const std::string& content) {
    EXPECT_TRUE(sys::MkdirAll(jobsDir() + "/.input-1"));
    const std::string path = jobsDir() + "/.input-1/input";
    EXPECT_TRUE(sys::WriteFileAtomic(path, content));
    return path;
  }
};

// The file is renamed into the job, not copied, and its given digest is the
// one published; a crash after the rename leaves it in the hidden job
// directory, which the next start removes.
TEST_F(AdoptionTest, InputIsRenamedIntoTheJobWithItsDigest) {
  const std::string content = fastqReads(8);
  const std::string path = put(content);
  const std::string digest = zavik::testing::Sha256sum(path);
  // The inode is noted before the move: a rename keeps it, while a copy made beside the original
  // would have another.
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto engine = offline();
  SubmitRequest request = makeRequest(1, kGiB, kGiB);
  // Has the form of the engine's own hidden names, so that the next start takes it for a leftover.
  std::string crashed = jobsDir() + "/.partial-job-fastp-20250301T141502.123456789Z";
  // The hook runs when the input already lies in the hidden directory but the job does not have
  // its final name yet, which is the moment a crash has to survive.
  request.before_naming = [&](const std::string& id) -> Result<void> {
    // The state a kill -9 here leaves, kept under another hidden name.
    const std::string partial = jobsDir() + "/.partial-" + id;
    EXPECT_EQ(ReadFileOrError(partial + "/input.fastq"), content);
    EXPECT_FALSE(sys::Exists(path));
    // Copied because the real directory is about to be renamed. Without the recursive option, copy
    // takes the files directly in the directory, and the input is one of them.
    std::filesystem::copy(partial, crashed);
    return {};
  };
  auto m = engine->AdoptFastp({.path = path, .sha256 = digest}, request);
  ASSERT_TRUE(m) << m.error().message();

  const std::string input = jobDir(m->ID) + "/input.fastq";
  struct stat after{};
  ASSERT_EQ(::stat(input.c_str(), &after), 0);
  // The proof that the file was moved: equal content alone would also hold for a copy.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // An adopted input ends with the same mode as an uploaded one.
  EXPECT_EQ(FileMode(input), 0640u);
  EXPECT_EQ(ReadFileOrError(input), content);
  EXPECT_EQ(status(m->ID).Status, "queued");
  auto published = workspace::GetJob(dataDir(), "local", "default", m->ID, env());
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_EQ(published->Inputs.size(), 1u);
  // The digest expected is computed from the file where it now lies, so it covers both the value
  // passed in and the bytes after the move.
  EXPECT_EQ(published->Inputs[0].SHA256, zavik::testing::Sha256sum(input));

  // The directory .input-1 is still there: the adoption takes the file out of it and leaves the
  // directory to its owner.
  EXPECT_EQ(jobsDirEntries(),
            (std::vector<std::string>{".input-1", ".partial-job-fastp-20250301T141502.123456789Z",
                                      m->ID}));
  // A new start has to tell the two apart: the hidden copy goes, and the job that got its name
  // keeps its input.
  startFake();
  EXPECT_FALSE(sys::Exists(crashed));
  EXPECT_EQ(ReadFileOrError(input), content);
}

// A refused adoption leaves no job directory and the input where it was;
// an error after the move removes the input with the job directory.
TEST_F(AdoptionTest, RefusalsLeaveNothingBehind) {
  const std::string reads = fastqReads(4);
  struct Case {
    std::string name;
    SubmitRequest request;
    std::string content;
    std::string error;
    bool kept;  // the input is still where it was
  };
  SubmitRequest late = makeRequest(1, kGiB, kGiB);
  // Fails inside the hook, after the file has been moved. It is the one case whose input does not
  // survive.
  late.before_naming = [](const std::string&) -> Result<void> { return Fail("mapping lost"); };
  // This test sets no policy, so the first case meets the fixture's own, which shares 8 threads.
  const std::vector<Case> cases = {
      {"threads over the policy", makeRequest(9, kGiB, kGiB), reads,
       "threads must be between 1 and 8: 9 requested, the shared policy's cpu_threads is 8", true},
      {"FASTA name", makeRequest(1, kGiB, kGiB, "reads.fa"), reads,
       "fastp input must end in .fastq, .fq, .fastq.gz, or .fq.gz", true},
      {"one byte over the 1 MiB floor", makeRequest(1, kGiB, kMiB, "big.fq"),
       std::string(kMiB + 1, 'N'),
       "input exceeds safe limit for requested job storage (1048576 bytes)", true},
      {"an error after the move", late, reads, "mapping lost", false},
  };
  auto engine = offline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for every case, since the contents differ and an error after the move takes
    // the file away.
    const std::string path = put(c.content);
    // The digest matches no content here, and no expected error speaks of it: each of these
    // submissions ends for another reason.
    auto m = engine->AdoptFastp({.path = path, .sha256 = "00"}, c.request);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    EXPECT_EQ(jobsDirEntries(), std::vector<std::string>{".input-1"});
    EXPECT_EQ(sys::Exists(path), c.kept);
    // Compares the bytes too, since a refused file that was cut short or rewritten would still
    // exist.
    if (c.kept) EXPECT_EQ(ReadFileOrError(path), c.content);
  }
  // Not a regular file: a link to the input, and a directory.
  const std::string path = put(reads);
  // Renaming a link moves the link and not its target, so the job would depend on a file outside
  // its directory.
  std::filesystem::create_symlink(path, jobsDir() + "/.input-1/link");
  for (const std::string& odd : {jobsDir() + "/.input-1/link", jobsDir() + "/.input-1"}) {
    auto m = engine->AdoptFastp({.path = odd, .sha256 = "00"}, makeRequest(1, kGiB, kGiB));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "adopt " + odd + ": not a regular file");
  }
  // Neither refusal may harm the file that the link points to and the directory holds.
  EXPECT_EQ(ReadFileOrError(path), reads);
}

}  // namespace
}  // namespace zavik::jobengine
