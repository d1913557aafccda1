/*
 * Checks how a task submission is read from JSON and how its paths are mapped, without an engine
 * or a job directory. Bodies go through ParseTaskSubmission, and the tests look at the resulting
 * task, at the record it makes, or at the refusal and its wording. The path tests call the checks
 * directly, with accepted forms beside refused ones, so a change to a path rule shows up there
 * first.
 */
#include "jobengine/task.h"

#include <gtest/gtest.h>

#include "jobengine/metadata.h"
#include "jobengine/refusal.h"

namespace zavik::jobengine {
namespace {

// Text that is not JSON is reported with the text itself, and a null value is returned so that the
// calling test goes on to its own checks.
Json parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// One body with nearly every kind of field, so that a field dropped in reading or in the record
// shows. The first step names no image and so takes the tool passed beside the body; the second
// names its own.
TEST(TaskSubmissionTest, ReadsEveryField) {
  auto sub = ParseTaskSubmission(parse(R"({
    "name": "align", "tags": {"sample": "s1"},
    "steps": [{"command": ["bwa", "mem", "/work/ref.fa", "/work/in/r1.fq"],
               "stdout": "/work/aln.sam", "env": {"LC_ALL": "C"}},
              {"image": "samtools", "command": ["samtools", "sort", "-o", "/work/aln.bam",
               "/work/aln.sam"], "workdir": "/work/tmp", "ignore_error": true}],
    "inputs": [{"path": "/work/in/r1.fq", "upload": "r1"},
               {"path": "/work/ref.fa", "content": ">chr\nACGT\n"},
               {"path": "/work/big.fq", "url": "file:///data/big%20one.fq"}],
    "outputs": [{"path": "/work/aln.bam", "url": "file:///results/aln.bam"},
                {"path": "/work/out/*.txt"}],
    "resources": {"threads": 3, "memory_bytes": 1073741824},
    "workspace_id": "ws", "project_id": "p"})"),
                                 "bwa");
  ASSERT_TRUE(sub) << sub.error().message();
  const Task& t = sub->task;
  ASSERT_EQ(t.Steps.size(), 2u);
  EXPECT_EQ(t.Steps[0].Image, "bwa");  // the route's tool
  EXPECT_EQ(t.Steps[0].Workdir, "/work");
  EXPECT_EQ(t.Steps[0].Env.at("LC_ALL"), "C");
  EXPECT_EQ(t.Steps[1].Image, "samtools");
  EXPECT_TRUE(t.Steps[1].IgnoreError);
  ASSERT_EQ(t.Inputs.size(), 3u);
  EXPECT_TRUE(t.Inputs[1].Inline);
  // contents is parallel to Inputs: the inline text stands at index 1 because its input is the
  // second one.
  EXPECT_EQ(sub->contents[1], ">chr\nACGT\n");
  EXPECT_EQ(sub->threads, 3);
  // 1073741824 bytes is 2 to the power of 30. storage_bytes is left out of the body and reads as
  // 0.
  EXPECT_EQ(sub->memory_bytes, 1u << 30);
  EXPECT_EQ(sub->storage_bytes, 0u);
  EXPECT_EQ(sub->workspace_id, "ws");

  // The record keeps it all but the inline content.
  Metadata m;
  m.Task = t;
  Metadata back;
  ASSERT_TRUE(FromJson(ToJson(m), back));
  ASSERT_TRUE(back.Task);
  // Compared as JSON, which covers all the fields the record writes without listing them here.
  EXPECT_EQ(ToJson(*back.Task), ToJson(t));
  // ACGT occurs only in the inline content, so finding it anywhere in the record's text would mean
  // the content was kept.
  EXPECT_EQ(ToJson(m).dump().find("ACGT"), std::string::npos);
  // A fastp job's record has no "task".
  EXPECT_FALSE(ToJson(Metadata{}).contains("task"));
}

// Pairs a body with a part of the message it must bring, not the whole of it, so the wording
// around that part may change freely.
TEST(TaskSubmissionTest, RefusesWhatIsWrong) {
  struct Case {
    const char* body;
    const char* says;
  } cases[] = {
      {R"([])", "must be an object"},
      {R"({"steps": []})", "at least one step"},
      {R"({"steps": [{"command": []}]})", "at least one word"},
      {R"({"steps": [{"command": "bwa mem"}]})", "at least one word"},
      {R"({"steps": [{"command": ["x", 3]}]})", "not a string"},
      {R"({"steps": [{"command": ["x"], "env": {"1A": "b"}}]})", "not a variable name"},
      {R"({"steps": [{"command": ["x"], "stdout": "/etc/passwd"}]})", "system needs"},
      {R"({"steps": [{"command": ["x"], "stdout": "data/x"}]})", "absolute path"},
      {R"({"steps": [{"command": ["x"]}], "volumes": ["/usr/local"]})", "system needs"},
      {R"({"steps": [{"command": ["x"]}], "outputs": [{"path": "/work/d/*", "type": "DIRECTORY"}]})",
       "may not hold a wildcard"},
      {R"({"steps": [{"command": ["x"]}], "outputs": [{"path": "/work", "type": "DIRECTORY"}]})",
       "below /work"},
      {R"({"steps": [{"command": ["x"]}], "outputs": [{"path": "/work/a/*", "path_prefix": "/b"}]})",
       "does not begin"},
      {R"({"steps": [{"command": ["x"]}], "inputs": [{"path": "/work/d", "type": "DIRECTORY",
           "url": "https://x/d"}]})", "only a file:/// URL"},
      {R"({"steps": [{"command": ["x"], "workdir": "/work/../etc"}]})", "leaves the task"},
      {R"({"steps": [{"command": ["x"]}], "inputs": [{"path": "/work/a"}]})", "exactly one"},
      {R"({"steps": [{"command": ["x"]}], "inputs": [{"path": "/work/a", "upload": "u",
           "content": "c"}]})", "exactly one"},
      {R"({"steps": [{"command": ["x"]}], "inputs": [{"path": "/work/a", "url": "ftp://x/a"}]})",
       "must be file"},
      {R"({"steps": [{"command": ["x"]}], "inputs": [{"path": "/work/a", "upload": "u"},
           {"path": "/work/a", "upload": "v"}]})", "two inputs"},
      {R"({"steps": [{"command": ["x"]}], "inputs": [{"path": "/work/a", "upload": "u"},
           {"path": "/work/b", "upload": "u"}]})", "named twice"},
      {R"({"steps": [{"command": ["x"]}], "inputs": [{"path": "/work/zavik-job.json",
           "content": ""}]})", "node's own"},
      {R"({"steps": [{"command": ["x"]}], "outputs": [{"path": "/work/*/a"}]})",
       "only be in the last"},
      {R"({"steps": [{"command": ["x"]}], "outputs": [{"path": "/work/a",
           "url": "https://x/a"}]})", "must be file"},
      {R"({"steps": [{"command": ["x"]}], "resources": {"threads": -1}})", "at least 0"},
      {R"({"steps": [{"command": ["x"]}], "resources": {"gpu": "yes"}})", "true or false"},
  };
  for (const auto& c : cases) {
    auto sub = ParseTaskSubmission(parse(c.body), "bwa");
    // Must stop the test when a body is accepted: the lines below read sub.error(), which exists
    // only on a refusal.
    ASSERT_FALSE(sub) << c.body;
    EXPECT_NE(sub.error().message().find(c.says), std::string::npos)
        << c.body << " -> " << sub.error().message();
    // The kind matters as much as the text: these are mistakes in the request, not troubles of the
    // node.
    EXPECT_EQ(RefusalOf(sub.error()), Refusal::kRequest) << c.body;
  }
  // With no route tool, a step must name its image.
  auto sub = ParseTaskSubmission(parse(R"({"steps": [{"command": ["x"]}]})"), "");
  ASSERT_FALSE(sub);
  EXPECT_NE(sub.error().message().find("names no image"), std::string::npos);
}

TEST(TaskPathTest, PathsOutsideWorkAreBoundFromTheJobDirectory) {
  // /work is the job directory itself, so its path below that directory is empty. A path outside
  // /work keeps all its parts below zavik-mounts, so /data/in/r1.fq and /work/data/in/r1.fq cannot
  // meet in one file.
  EXPECT_EQ(*CheckTaskPath("/work", "x"), "");
  EXPECT_EQ(*CheckTaskPath("/work/a", "x"), "a");
  EXPECT_EQ(*CheckTaskPath("/data/in/r1.fq", "x"), "zavik-mounts/data/in/r1.fq");
  EXPECT_EQ(*CheckTaskPath("/tmp/out/*.txt", "x", true), "zavik-mounts/tmp/out/*.txt");
  for (const char* bad : {"/", "/proc/1", "/lib64/x", "/var/tmp/x", "/data/../etc", "/d*/x",
                          "relative"}) {
    EXPECT_FALSE(CheckTaskPath(bad, "x")) << bad;
  }
  auto sub = ParseTaskSubmission(*ParseJson(R"({"steps": [{"command": ["x"], "workdir": "/data",
      "stdout": "/tmp/o.log"}], "inputs": [{"path": "/data/a", "content": "a"}],
      "outputs": [{"path": "/work/r"}], "volumes": ["/vol/A/"]})"),
                                 "bwa");
  ASSERT_TRUE(sub) << sub.error().message();
  // The trailing slash is dropped, so "/vol/A/" and "/vol/A" are kept as the same volume.
  EXPECT_EQ(sub->task.Volumes, std::vector<std::string>{"/vol/A"});
  // Only the first part of each path outside /work is mounted: /data serves both the workdir and
  // the input, /tmp comes from stdout and /vol from the volume /vol/A. The output in /work adds
  // nothing.
  EXPECT_EQ(TaskMounts(sub->task), (std::vector<std::string>{"/data", "/tmp", "/vol"}));
}

TEST(TaskPathTest, WorkPathsAndFileURLs) {
  EXPECT_EQ(*CheckWorkPath("/work/a/b.bam", "x"), "a/b.bam");
  EXPECT_EQ(*CheckWorkPath("/work/out/*.bai", "x", true), "out/*.bai");
  // Unlike CheckTaskPath, this refuses /work itself. "/workx/a" shows that the prefix must end at
  // a slash, and the last two are names below /work that a task may not use.
  for (const char* bad : {"/work", "/work/", "/workx/a", "work/a", "/work//a", "/work/a/./b",
                          "/work/a/../../etc", "/work/usage.json", "/work/zavik-step-0.stdout"}) {
    EXPECT_FALSE(CheckWorkPath(bad, "x")) << bad;
  }
  // Escapes are decoded, so %20 becomes a space in the path.
  EXPECT_EQ(*FileURLPath("file:///data/big%20one.fq"), "/data/big one.fq");
  // In turn: a host, a query, an escape cut short, an escaped zero byte, which would end the path
  // early in a system call, and another scheme.
  for (const char* bad : {"file://host/data", "file:///a?b", "file:///a%2", "file:///a%00b",
                          "http:///a"}) {
    EXPECT_FALSE(FileURLPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace zavik::jobengine
