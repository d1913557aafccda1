// Tasks through the engine: what a submission refuses, and a task of two
// real tools run through the Apptainer stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "containers/images.h"
#include "jobengine/engine.h"
#include "jobengine/refusal.h"
#include "jobengine/task_index.h"
#include "jobengine/testing/engine_fixture.h"
#include "sys/file.h"
#include "sys/sha256.h"
#include "testing/apptainer.h"
#include "testing/files.h"
#include "workspace/workspace.h"

namespace zavik::jobengine::testing {
namespace {

// The scheme takes nine characters. The first test cuts them off the samtools source with
// substr(9), so both forms have to resolve to the same catalog entry.
constexpr char kBwa[] = "docker://registry.example.org/biocontainers/bwa:0.7.17--h5bf99c6_8";
constexpr char kSamtools[] = "docker://registry.example.org/biocontainers/samtools:1.16.1--h6899075_1";

// Uploads from memory, in order.
class Uploads : public UploadParts {
 public:
  // The list is taken by value and moved, so the parts live as long as this object, and submitTask
  // can hand over a temporary.
  explicit Uploads(std::vector<std::pair<std::string, std::string>> parts)
      : parts_(std::move(parts)) {}
  // The stream is set up from the current part before next_ moves on, so the name returned and the
  // stream Content() gives belong to the same part. Past the last part it returns an empty
  // optional inside a successful Result, which means the end and not an error. With no parts at
  // all, the first call already says so.
  Result<std::optional<std::string>> Next() override {
    if (next_ >= parts_.size()) return std::optional<std::string>();
    input_.emplace(parts_[next_].second);
    return std::optional<std::string>(parts_[next_++].first);
  }
  // Valid only after Next() has returned a name: before that input_ is empty and must not be
  // dereferenced. The next call of Next() replaces the stream, so a reference kept from one part
  // must not be used for the following one.
  InputStream& Content() override { return *input_; }

 private:
  std::vector<std::pair<std::string, std::string>> parts_;
  // Index of the part the next call of Next() hands out; it equals parts_.size() once all were
  // given.
  size_t next_ = 0;
  std::optional<StringInput> input_;
};

// Stands in for the caller that reads a request body. The tool goes in as the default image, so a
// step that names no image becomes a bwa step. A body that does not parse marks the test failed
// but does not stop it: an empty submission is returned, and the caller's own assertions fail
// after it.
TaskSubmission parsed(const std::string& body, std::string_view tool = "bwa") {
  auto j = ParseJson(body);
  EXPECT_TRUE(j) << body;
  auto sub = ParseTaskSubmission(j ? *j : Json(), tool);
  EXPECT_TRUE(sub) << (sub ? "" : sub.error().message());
  return sub ? *sub : TaskSubmission{};
}

// The catalog: fastp (pulled by the fixture), bwa and samtools pulled,
// minimap2 pinned but never pulled, salmon disabled; bwa asks for at least
// 512 MiB.
class TaskTest : public FakeSystemEngineTest {
 protected:
  // The order matters: the fixture's SetUp comes first, then the catalog is written, because each
  // pull loads the manifest from disk and looks its tool up there. minimap2 and salmon are left
  // out of the loop on purpose, as the refusal test needs one tool that is not pulled and one that
  // is disabled.
  void SetUp() override {
    FakeSystemEngineTest::SetUp();
    writeCatalog(false);
    for (const char* tool : {"bwa", "samtools"}) {
      auto manifest = tools::Load(manifestPath());
      ASSERT_TRUE(manifest);
      auto pulled = containers::Pull({}, dataDir(), *manifest, tool, env());
      ASSERT_TRUE(pulled) << pulled.error().message();
    }
  }

  // Rewrites the whole manifest, so it can be called again after the pulls. The sources and
  // versions stay the same and only the samtools alias differs, which keeps the images pulled
  // earlier usable. fastp takes its source and version from image_, the fixture's own image.
  void writeCatalog(bool samtoolsAlias) {
    auto bwa = zavik::testing::MakeTool("bwa", kBwa, "0.7.17");
    // Chosen to lie between two figures the tests use: a request for 256 MiB (268435456 bytes)
    // falls below it, while the default of 2 GiB is above it.
    bwa.Resources.Minimum.MemoryBytes = 512 * kMiB;
    auto samtools = zavik::testing::MakeTool("samtools", kSamtools, "1.16.1");
    if (samtoolsAlias) samtools.Aliases = {"biocontainers/samtools"};
    auto manifest = zavik::testing::MakeManifest(
        {zavik::testing::MakeTool("fastp", image_.Source, image_.Version), bwa, samtools,
         zavik::testing::MakeTool("minimap2", "docker://registry.example.org/biocontainers/minimap2:2.24--h7132678_1",
                                  "2.24"),
         zavik::testing::MakeTool("salmon", "docker://registry.example.org/biocontainers/salmon:1.9.0--h7e5ed60_1",
                                  "1.9.0", false)});
    ASSERT_TRUE(sys::WriteFileAtomic(manifestPath(), EncodeIndented(tools::ToJson(manifest))));
  }

  // The uploads exist only during this call, so whatever the engine needs from them must be read
  // before SubmitTask returns. "bwa" is passed as the tool of the job too, which is why the IDs
  // start with "job-bwa-" even when a step names samtools.
  Result<Metadata> submitTask(Engine& engine, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> parts = {}) {
    Uploads uploads(std::move(parts));
    return engine.SubmitTask(parsed(body), "bwa", &uploads, "test");
  }

  // Starts engine_ running tasks for real through the stand-in, with the
  // places they may reach.
  bool startWith(const TaskPlaces& places) {
    // The places go in twice because they are used at two moments: the engine needs them when a
    // task is submitted, the runner when it places inputs and copies outputs. Both must get the
    // same value, and the engine gets its copy before Start().
    engine_ = std::make_unique<Engine>(
        dataDir(), manifestPath(),
        std::make_unique<FastpRunner>(dataDir(), manifestPath(), env(), nullptr,
                                      TaskFiles{.places = places, .fetch = {}}),
        env());
    engine_->SetTaskPlaces(places);
    return engine_->Start(daemon_.get_token()).has_value();
  }

  zavik::testing::TempDir outside_{"task-files"};
};

TEST_F(TaskTest, SubmissionPinsEveryStepsImageAndPlacesItsInputs) {
  Engine& engine = startFake();
  engine.SetTaskPlaces({.allowed_directories = {outside_.path()}, .trusted_origins = {}});
  // The first step names no image and takes the default, bwa. The second names samtools by its
  // full reference without the scheme. One input is inline and the other is an upload, so both
  // ways of placing a file at submission are covered.
  auto m = submitTask(engine, R"({
      "steps": [{"command": ["bwa", "index", "/work/ref/ref.fa"]},
                {"image": ")" + std::string(kSamtools).substr(9) + R"(",
                 "command": ["samtools", "faidx", "/work/ref/ref.fa"]}],
      "inputs": [{"path": "/work/ref/ref.fa", "content": ">c\nACGT\n"},
                 {"path": "/work/in/r1.fq", "upload": "r1"}],
      "outputs": [{"path": "/work/ref/ref.fa.fai"}]})",
                      {{"r1", fastqReads(4)}});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->ID.starts_with("job-bwa-")) << m->ID;
  EXPECT_EQ(m->Status, kQueued);
  EXPECT_EQ(m->Resources.MemoryBytes, 2 * kGiB);  // the node's default, above bwa's minimum
  ASSERT_TRUE(m->Task);
  const auto& steps = m->Task->Steps;
  EXPECT_EQ(steps[0].Tool, "bwa");
  EXPECT_EQ(steps[1].Tool, "samtools");
  auto samtools = containers::LoadVerifiedImage(dataDir(), manifestPath(), "samtools");
  ASSERT_TRUE(samtools);
  // The digest pinned in the record must be that of the image verified on disk, not merely some
  // digest.
  EXPECT_EQ(steps[1].ImageSHA256, samtools->SHA256);
  // The inputs are in the job directory, their digests in the record.
  const auto& inputs = m->Task->Inputs;
  EXPECT_EQ(zavik::testing::ReadFileOrError(jobDir(m->ID) + "/ref/ref.fa"), ">c\nACGT\n");
  EXPECT_EQ(inputs[0].SHA256, sys::SHA256Hex(">c\nACGT\n"));
  EXPECT_EQ(inputs[1].SizeBytes, fastqReads(4).size());
  // The record is searched as raw text, so the inline content would be found in whichever field it
  // had been kept.
  EXPECT_EQ(ownRecord(m->ID).find("ACGT"), std::string::npos);  // content is not kept
}

TEST_F(TaskTest, RefusesAtSubmissionSayingWhy) {
  Engine& engine = startFake();
  outside_.Write("allowed/x.fq", "x");
  // Only the subdirectory is allowed, not its parent, and only one origin is trusted. The URLs in
  // the cases below all lie outside these.
  engine.SetTaskPlaces({.allowed_directories = {outside_.Sub("allowed")},
                        .trusted_origins = {"https://objects.example"}});
  const std::string step = R"("steps": [{"command": ["bwa"]}])";
  // Each case has a body, a part of the message expected and the kind of refusal. Most are the
  // request's fault; the disabled tool and the one not pulled are kNodeState, since the same
  // request could succeed once the node's state changes.
  struct Case {
    std::string body;
    const char* says;
    Refusal kind = Refusal::kRequest;
  } cases[] = {
      {R"({"steps": [{"image": "ubuntu:22.04", "command": ["sh"]}]})",
       "is not in this node's catalog"},
      {R"({"steps": [{"image": "salmon", "command": ["salmon"]}]})", "is disabled",
       Refusal::kNodeState},
      {R"({"steps": [{"image": "minimap2", "command": ["minimap2"]}]})",
       "zavikctl tools pull minimap2", Refusal::kNodeState},
      {"{" + step + R"(, "inputs": [{"path": "/work/a", "url": "file:///etc/passwd"}]})",
       "not inside a directory this node allows"},
      {"{" + step + R"(, "inputs": [{"path": "/work/a", "url": "https://evil.example/a"}]})",
       "not from a trusted origin"},
      {"{" + step + R"(, "outputs": [{"path": "/work/a", "url": "file:///tmp/a"}]})",
       "not inside a directory this node allows"},
      {"{" + step + R"(, "resources": {"memory_bytes": 268435456}})",
       "below bwa's minimum of 512 MiB"},
      {"{" + step + R"(, "resources": {"memory_bytes": 1099511627776}})",
       "exceeds shared policy"},
      {"{" + step + R"(, "resources": {"gpu": true}})", "shares no GPU"},
      {"{" + step + R"(, "inputs": [{"path": "/work/a", "upload": "a"}]})",
       "was not sent"},
  };
  // No parts are sent with any case. That is what makes the last one fail: its input names the
  // upload "a", but the first call of Next() already reports the end.
  for (const auto& c : cases) {
    auto m = submitTask(engine, c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_NE(m.error().message().find(c.says), std::string::npos)
        << c.body << " -> " << m.error().message();
    EXPECT_EQ(RefusalOf(m.error()), c.kind) << c.body << " -> " << m.error().message();
  }
  // A part nobody asked for.
  auto m = submitTask(engine, "{" + step + "}", {{"stray", "x"}});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("not an upload"), std::string::npos);
  // Nothing of any refusal stays behind.
  EXPECT_TRUE(jobsDirEntries().empty());
}

TEST_F(TaskTest, FiguresLeftOutFitThePolicy) {
  // One thread and 1 GiB of storage are below the defaults of 2 threads and 4 GiB, so a task that
  // leaves its figures out fits only if they are lowered to the policy.
  setPolicy(makePolicy(1, 16 * kGiB, kGiB, 2));
  Engine& engine = startFake();
  auto m = submitTask(engine, R"({"steps": [{"command": ["bwa"]}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Resources.Threads, 1);  // not the default 2
  EXPECT_EQ(m->Resources.StorageBytes, kGiB);  // not the default 4 GiB
  // A figure given is never lowered.
  auto asked = submitTask(engine, R"({"steps": [{"command": ["bwa"]}],
                                      "resources": {"storage_bytes": 2147483648}})");
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().message().find("exceeds shared policy"), std::string::npos);
}

TEST_F(TaskTest, ARenamedAliasResolvesToItsTool) {
  // The alias is added before the engine starts but after SetUp pulled the image, so the task
  // resolves through a name that the manifest did not have at the time of the pull.
  writeCatalog(true);
  Engine& engine = startFake();
  auto m = submitTask(engine, R"({"steps": [{"image": "biocontainers/samtools",
                                             "command": ["samtools", "--version"]}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Task->Steps[0].Tool, "samtools");
}

// Two real tools through the stand-in: an inline reference indexed by bwa,
// then by samtools, whose outputs are collected by a wildcard, published
// with their digests and one of them copied to an allowed directory; an
// input from an allowed directory through a link out of it fails the task.
TEST_F(TaskTest, StepsRunInOrderAndTheirOutputsArePublished) {
  TaskPlaces places{.allowed_directories = {outside_.Sub("allowed")}, .trusted_origins = {}};
  outside_.Write("allowed/reads.fq", fastqReads(4));
  ::mkdir(outside_.Sub("allowed/results").c_str(), 0755);
  ASSERT_TRUE(startWith(places));
  // The doubled backslash puts the two characters \n into the JSON text, and the parser turns them
  // into a line break. A real line break inside a JSON string would make the body invalid.
  const std::string ref = ">chr1\\n" + std::string(200, 'A') + std::string(200, 'C') + "\\n";
  // The second step can say just "ref.fa" because its workdir is /work/ref. The third and fourth
  // may fail without ending the task. The wildcard needs a dot after "ref.fa", so it picks up the
  // index files but not the reference itself; ref.fa.fai is matched by both outputs, and only the
  // second one has a destination.
  auto m = submitTask(*engine_, R"({
      "steps": [{"command": ["bwa", "index", "/work/ref/ref.fa"]},
                {"image": "samtools", "command": ["samtools", "faidx", "ref.fa"],
                 "workdir": "/work/ref"},
                {"image": "samtools", "command": ["sh", "-c", "exit 3"], "ignore_error": true},
                {"image": "samtools", "command": ["samtools", "view", "-?"],
                 "stdout": "/work/help.txt", "ignore_error": true}],
      "inputs": [{"path": "/work/ref/ref.fa", "content": ")" + ref + R"("},
                 {"path": "/work/reads.fq", "url": "file://)" + outside_.Sub("allowed/reads.fq") + R"("}],
      "outputs": [{"path": "/work/ref/ref.fa.*"},
                  {"path": "/work/ref/ref.fa.fai", "url": "file://)" +
                                   outside_.Sub("allowed/results/ref.fa.fai") + R"("}]})");
  ASSERT_TRUE(m) << m.error().message();
  Metadata end = waitEnded(m->ID);
  ASSERT_EQ(end.Status, kCompleted) << end.Error;
  ASSERT_TRUE(end.Task);
  const auto& steps = end.Task->Steps;
  EXPECT_EQ(steps[0].ExitCode, 0);
  // ignore_error changes what the failure does to the task, not what is recorded: the real exit
  // code stays visible.
  EXPECT_EQ(steps[2].ExitCode, 3);  // ignored
  EXPECT_TRUE(steps[1].StartedAt && steps[1].FinishedAt);
  EXPECT_EQ(end.Task->Inputs[1].SHA256, sys::SHA256Hex(fastqReads(4)));
  // bwa's five index files and samtools' .fai, each with its digest.
  std::map<std::string, std::string> results;
  // Keyed by path, so a file that two outputs match takes one entry here however often it is
  // listed.
  for (const auto& r : end.Task->Results) results[r.Path] = r.SHA256;
  for (const char* ext : {"amb", "ann", "bwt", "pac", "sa", "fai"}) {
    const std::string path = std::string("/work/ref/ref.fa.") + ext;
    ASSERT_TRUE(results.contains(path)) << path;
    // The digest is computed afresh from the file in the job directory, so the record is compared
    // with the bytes and not with itself.
    auto digest = sys::FileSHA256(jobDir(m->ID) + "/ref/ref.fa." + ext);
    ASSERT_TRUE(digest);
    EXPECT_EQ(results[path], *digest) << path;
  }
  EXPECT_EQ(zavik::testing::ReadFileOrError(outside_.Sub("allowed/results/ref.fa.fai")),
            zavik::testing::ReadFileOrError(jobDir(m->ID) + "/ref/ref.fa.fai"));
  // The body names neither workspace nor project, and the job is found under "local" and
  // "default".
  auto published = workspace::GetJob(dataDir(), "local", "default", m->ID, env());
  ASSERT_TRUE(published) << published.error().message();
  bool fai = false;
  for (const auto& a : published->Outputs) {
    // Published names are relative to the job directory, so /work/ref/ref.fa.fai appears as
    // ref/ref.fa.fai. The flag stays false both when the name is missing and when the digest
    // differs.
    if (a.Name == "ref/ref.fa.fai") fai = a.SHA256 == results["/work/ref/ref.fa.fai"];
  }
  EXPECT_TRUE(fai);

  // An input through a link out of the allowed directory fails the task.
  ASSERT_EQ(::symlink("/etc/passwd", outside_.Sub("allowed/escape.fq").c_str()), 0);
  // The path as written lies inside the allowed directory, so the submission is accepted. That the
  // link leads out of it shows only when the input is placed, so the refusal arrives as a failed
  // task and not as an error here.
  auto escaped = submitTask(*engine_, R"({"steps": [{"command": ["bwa"]}],
      "inputs": [{"path": "/work/r.fq", "url": "file://)" + outside_.Sub("allowed/escape.fq") + R"("}]})");
  ASSERT_TRUE(escaped) << escaped.error().message();
  Metadata failed = waitEnded(escaped->ID);
  EXPECT_EQ(failed.Status, kFailed);
  EXPECT_NE(failed.Error.find("outside"), std::string::npos) << failed.Error;
}

// Paths outside /work, a volume shared by two steps, a directory in and a
// directory out, a wildcard output placed by its prefix; then a failing
// step, and a task the node rejects.
TEST_F(TaskTest, ContainerDirectoriesVolumesAndDirectories) {
  TaskPlaces places{.allowed_directories = {outside_.Sub("allowed")}, .trusted_origins = {}};
  outside_.Write("allowed/refs/a.fa", ">a\nACGT\n");
  outside_.Write("allowed/refs/sub/b.fa", ">b\nTTTT\n");
  ::mkdir(outside_.Sub("allowed/out").c_str(), 0755);
  ASSERT_TRUE(startWith(places));
  const std::string allowed = "file://" + outside_.Sub("allowed");
  // /data, /vol and /out lie outside /work and exist in the containers because the task's paths
  // name them. With the prefix "/out/" taken off, /out/y.fa goes to y.fa below the destination.
  // Files below /out/x keep their path below it, so all.fa ends up in out/d.
  auto m = submitTask(*engine_, R"({
      "volumes": ["/vol/A"],
      "steps": [{"image": "samtools", "command": ["sh", "-c",
                  "cat /data/refs/a.fa /data/refs/sub/b.fa > /vol/A/all.fa"], "workdir": "/data"},
                {"image": "samtools", "command": ["sh", "-c",
                  "mkdir -p /out/x && cp /vol/A/all.fa /out/x/all.fa && cp /vol/A/all.fa /out/y.fa"]}],
      "inputs": [{"path": "/data/refs", "type": "DIRECTORY", "url": ")" + allowed + R"(/refs"}],
      "outputs": [{"path": "/out/x", "type": "DIRECTORY", "url": ")" + allowed + R"(/out/d"},
                  {"path": "/out/*.fa", "path_prefix": "/out/", "url": ")" + allowed + R"(/out"}]})");
  ASSERT_TRUE(m) << m.error().message();
  Metadata end = waitEnded(m->ID);
  ASSERT_EQ(end.Status, kCompleted) << end.Error;
  // Each of the two files has 8 bytes (3 for the header line, 5 for the bases), and a directory is
  // counted as one sum, so 16.
  EXPECT_EQ(end.Task->Inputs[0].SizeBytes, 16u);
  EXPECT_EQ(zavik::testing::ReadFileOrError(outside_.Sub("allowed/out/y.fa")),
            ">a\nACGT\n>b\nTTTT\n");
  EXPECT_EQ(zavik::testing::ReadFileOrError(outside_.Sub("allowed/out/d/all.fa")),
            ">a\nACGT\n>b\nTTTT\n");
  // One file from the directory and one from the wildcard. "*.fa" does not reach down into /out/x,
  // or all.fa would be counted a second time. Results follow the order of the outputs, so the
  // directory's file comes first.
  ASSERT_EQ(end.Task->Results.size(), 2u);
  EXPECT_EQ(end.Task->Results[0].Path, "/out/x/all.fa");
  EXPECT_FALSE(end.Task->FailedStep);

  // The middle step fails without ignore_error. Steps are counted from 0, so FailedStep is 1, and
  // the third step must have no start time.
  auto failing = submitTask(*engine_, R"({"steps": [
      {"image": "samtools", "command": ["sh", "-c", "exit 0"]},
      {"image": "samtools", "command": ["sh", "-c", "echo bad >&2; exit 4"]},
      {"image": "samtools", "command": ["sh", "-c", "exit 0"]}]})");
  ASSERT_TRUE(failing);
  Metadata failed = waitEnded(failing->ID);
  EXPECT_EQ(failed.Status, kFailed);
  EXPECT_EQ(failed.Task->FailedStep, 1);
  EXPECT_EQ(failed.Task->Steps[1].ExitCode, 4);
  EXPECT_EQ(failed.Task->Steps[1].StderrTail, "bad\n");
  EXPECT_FALSE(failed.Task->Steps[2].StartedAt);  // never ran

  // Parsing checks only the form, so an image that is not in the catalog still gives a submission
  // that can be rejected. RejectTask keeps a record with the reason, and kAnyTool as its tool
  // gives the ID its "job-task-" start.
  auto rejected = engine_->RejectTask(parsed(R"({"steps": [{"image": "ubuntu", "command": ["x"]}]})"),
                                      kAnyTool, Error("image \"ubuntu\" is not in this node's catalog"),
                                      "test");
  ASSERT_TRUE(rejected) << rejected.error().message();
  Metadata kept = status(rejected->ID);
  EXPECT_EQ(kept.Status, kRejected);
  EXPECT_NE(kept.Error.find("not in this node's catalog"), std::string::npos);
  EXPECT_TRUE(rejected->ID.starts_with("job-task-"));
}

// The task index answers what the records say through submissions, runs, a
// failing step, a cancel and a refusal, and after a restart, which reads
// it back from the node's records.
TEST_F(TaskTest, TheTaskIndexAgreesWithTheRecords) {
  // The last figure, 2, limits how many tasks run at once. The others leave room: four tasks at
  // the default of 2 threads and 2 GiB need 8 threads and 8 GiB, so slots alone decide who waits.
  setPolicy(makePolicy(8, 16 * kGiB, 100 * kGiB, 2));
  // A pointer and not a reference, because the engine is replaced further down. agree captures it
  // by reference and so follows to the new engine.
  Engine* engine = &startFake();
  std::vector<std::string> ids;
  // Checks the index against the stored records in two ways: each task's entry must equal the
  // summary made from its record, and the full listing must hold exactly these tasks in the right
  // order. ids must therefore contain every task submitted so far, refused ones too.
  auto agree = [&](const char* when) {
    std::vector<std::pair<Time, std::string>> order;
    for (const auto& id : ids) {
      auto m = engine->Status(id);
      ASSERT_TRUE(m) << when;
      auto kept = engine->Tasks().Find(id);
      ASSERT_TRUE(kept) << when << ": " << id;
      EXPECT_EQ(ToJson(*kept), ToJson(TaskIndex::SummaryOf(*m))) << when;
      order.emplace_back(m->CreatedAt, id);
    }
    // Sorting through reverse iterators gives descending order: newest first and, for equal
    // creation times, the greater ID first.
    std::sort(order.rbegin(), order.rend());
    std::vector<std::string> want, listed;
    for (const auto& [created, id] : order) want.push_back(id);
    // The filter accepts everything and 100 is far above the five tasks, so nothing may be missing
    // from the list.
    auto all = engine->Tasks().Select(std::nullopt, [](const Metadata&) { return true; }, 100);
    for (const auto& m : all) listed.push_back(m.ID);
    EXPECT_EQ(listed, want) << when;
  };

  for (int i = 0; i < 4; ++i) {
    auto m = submitTask(*engine, R"({"name": "t-)" + std::to_string(i) + R"(",
        "tags": {"run": ")" + std::to_string(i % 2) + R"("},
        "steps": [{"command": ["bwa", "index", "/work/ref.fa"]}],
        "inputs": [{"path": "/work/ref.fa", "content": ">c\nACGT\n"}]})");
    ASSERT_TRUE(m) << m.error().message();
    ids.push_back(m->ID);
  }
  // Two slots: the first two run (their "running" is stored before the
  // runner sees them), the others wait.
  runner_->WaitStarted(2);
  agree("two running, two queued");

  // The fourth task is cancelled while it still waits and before any slot is freed, so the third
  // is the only one left to start afterwards.
  ASSERT_FALSE(engine->Cancel(ids[3]).error);
  runner_->Finish(ids[0]);
  auto failing = engine->Status(ids[1]);
  ASSERT_TRUE(failing);
  // Set on a copy of the task and handed back with the runner's result; the engine has to carry it
  // into both the record and the index.
  failing->Task->FailedStep = 0;
  runner_->Finish(ids[1], {1, Errorf("step 0 failed"), failing->Task});
  waitEnded(ids[0]);
  waitEnded(ids[1]);
  // The count covers all starts so far, ended tasks included: 3 means the third task has taken a
  // freed slot. Without this wait it could still be queued when agree runs or the engine is
  // stopped.
  runner_->WaitStarted(3);
  auto refused = engine->RejectTask(parsed(R"({"name": "refused",
      "steps": [{"command": ["bwa", "index", "/work/ref.fa"]}]})"),
                                    "bwa", Errorf("not allowed here"), "test");
  ASSERT_TRUE(refused) << refused.error().message();
  ids.push_back(refused->ID);
  agree("ended, cancelled, refused, one running");
  // Step 0 is the case worth checking: a failed step of 0 must stay distinct from an unset one.
  EXPECT_EQ(engine->Tasks().Find(ids[1])->Task->FailedStep, 0);

  // The daemon stops while the third runs; the next start finds it
  // "running" and fails it.
  engine_.reset();
  engine = &startFake();
  agree("after a restart");
  EXPECT_EQ(engine->Tasks().Find(ids[2])->Status, kFailed);
  // After the restart the index must hold each of the five tasks once, neither lost nor doubled
  // when read back.
  EXPECT_EQ(engine->Tasks().Size(), ids.size());
}

// A step cannot replace where the next step's directories are bound from:
// the job directory's places of them are read-only in every container.
TEST_F(TaskTest, AStepCannotRedirectTheNextStepsBinds) {
  Engine& engine = start();
  // "|| true" hides the result of rm, so the step's exit code is that of ln, which must fail. Had
  // the link been made, /data in the second step would show the root directory instead of the one
  // file placed there. ignore_error lets the second step run and prove it.
  auto m = submitTask(engine, R"({"steps": [
      {"image": "samtools", "command": ["sh", "-c",
        "rm -rf /work/zavik-mounts/data || true; ln -s / /work/zavik-mounts/data"],
       "ignore_error": true},
      {"image": "samtools", "command": ["sh", "-c", "ls /data"]}],
      "inputs": [{"path": "/data/mine.txt", "content": "x"}]})");
  ASSERT_TRUE(m) << m.error().message();
  Metadata end = waitEnded(m->ID);
  ASSERT_EQ(end.Status, kCompleted) << end.Error;
  EXPECT_NE(end.Task->Steps[0].ExitCode, 0);
  EXPECT_EQ(end.Task->Steps[1].StdoutTail, "mine.txt\n");
}

// A directory input inside a shared directory is bound, not copied: what
// the task writes there is the host's at once; elsewhere it is a copy.
TEST_F(TaskTest, ASharedDirectoryIsBoundWritable) {
  // The allowed directory covers both stores, but only one lies inside a shared directory. That is
  // the only difference between the two rounds, so it alone decides between bind and copy.
  TaskPlaces places{.allowed_directories = {outside_.path()},
                    .trusted_origins = {},
                    .shared_directories = {outside_.Sub("shared")}};
  outside_.Write("shared/store/job1", "state 1\n");
  outside_.Write("copied/store/job1", "state 1\n");
  ASSERT_TRUE(startWith(places));
  for (const char* where : {"shared", "copied"}) {
    const std::string store = outside_.Sub(std::string(where) + "/store");
    // The container path is the same as the host path, so the command names one file that is
    // either the host's own or its copy. It reads before it writes, and so prints "state 1" in
    // both rounds.
    auto m = submitTask(*engine_, R"({"steps": [{"image": "samtools", "command": ["sh", "-c",
        "cat )" + store + R"(/job1 && echo state 2 > )" + store + R"(/job1"]}],
        "inputs": [{"path": ")" + store + R"(", "type": "DIRECTORY", "url": "file://)" + store + R"("}]})");
    ASSERT_TRUE(m) << m.error().message();
    // Whether the directory is bound or copied is already settled in the record that the
    // submission returns, before any step runs.
    EXPECT_EQ(m->Task->Inputs[0].Shared, std::string(where) == "shared");
    Metadata end = waitEnded(m->ID);
    ASSERT_EQ(end.Status, kCompleted) << end.Error;
    EXPECT_EQ(end.Task->Steps[0].StdoutTail, "state 1\n");
    EXPECT_EQ(zavik::testing::ReadFileOrError(store + "/job1"),
              std::string(where) == "shared" ? "state 2\n" : "state 1\n");
  }
}

}  // namespace
}  // namespace zavik::jobengine::testing
