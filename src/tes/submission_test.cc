/*
 * Runs TES task documents through ToSubmission and checks its three kinds of answer: an error when
 * the client must correct the document, a translation whose refusal says why the node will not run
 * the task, and a translation to run, perhaps with a warning. The documents are raw strings turned
 * into Json by parse, so a case shows just what a client would send. Accepted translations are
 * compared with a literal submission, read back by jobengine::ParseTaskSubmission, or turned into
 * a record by RefusedSubmission. The tests share no state.
 */
#include <gtest/gtest.h>

#include "jobengine/task.h"
#include "tes/tes.h"

namespace zavik::tes {
namespace {

// Records a failure for text that is not JSON but does not stop the test, since gtest's ASSERT
// macros cannot be used in a function that returns a value. The caller then goes on with a default
// Json.
Json parse(const char* text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

TEST(ToSubmissionTest, MapsEveryField) {
  // Some fields are here to be left out of the result: id and state, the first input's name and
  // its url (content wins when both are given), streamable, preemptible and zones.
  auto t = ToSubmission(parse(R"({
    "id": "ignored", "state": "COMPLETE", "name": "md5", "description": "two steps",
    "tags": {"zavik_workspace": "lab", "zavik_project": "p1", "run": "7"},
    "executors": [
      {"image": "alpine", "command": ["sh", "-c", "md5sum /data/in > /vol/sum"],
       "env": {"A": "1"}, "stdout": "/work/out.txt", "ignore_error": true},
      {"image": "ubuntu:20.04", "command": ["cat", "/vol/sum"], "workdir": "/data",
       "stdin": "/data/in", "stderr": "/work/err.txt"}],
    "inputs": [
      {"name": "n", "path": "/data/in", "content": "hello", "url": "s3://ignored/when-content"},
      {"path": "/data/a", "url": "file:///srv/share/a"},
      {"path": "/data/b", "url": "/srv/share/b", "type": "DIRECTORY"},
      {"path": "/data/c", "url": "https://store.example/c", "streamable": true},
      {"path": "/data/empty", "content": ""}],
    "outputs": [
      {"path": "/vol/sum", "url": "file:///srv/share/sum", "type": "FILE"},
      {"path": "/work/*.txt", "url": "file:///srv/share/logs", "path_prefix": "/work/"}],
    "resources": {"cpu_cores": 4, "ram_gb": 1.5, "disk_gb": 2, "preemptible": true,
                  "zones": ["z1"], "backend_parameters": {"GPU": "true"}},
    "volumes": ["/vol"]})"));
  // Has to be an ASSERT, because the lines below dereference t.
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->refusal, "");
  // Dropping preemptible and zones earns no warning, and neither does "GPU" in capitals, as
  // backend parameter keys are matched without regard to case.
  EXPECT_TRUE(t->warnings.empty());
  // Compared without regard to the order of keys.
  EXPECT_EQ(nlohmann::json::parse(t->submission.dump()), nlohmann::json::parse(parse(R"({
    "name": "md5", "description": "two steps",
    "tags": {"zavik_workspace": "lab", "zavik_project": "p1", "run": "7"},
    "workspace_id": "lab", "project_id": "p1",
    "steps": [
      {"image": "alpine", "command": ["sh", "-c", "md5sum /data/in > /vol/sum"],
       "stdout": "/work/out.txt", "env": {"A": "1"}, "ignore_error": true},
      {"image": "ubuntu:20.04", "command": ["cat", "/vol/sum"], "workdir": "/data",
       "stdin": "/data/in", "stderr": "/work/err.txt"}],
    "inputs": [
      {"path": "/data/in", "content": "hello"},
      {"path": "/data/a", "url": "file:///srv/share/a"},
      {"path": "/data/b", "url": "file:///srv/share/b", "type": "DIRECTORY"},
      {"path": "/data/c", "url": "https://store.example/c"},
      {"path": "/data/empty", "content": ""}],
    "outputs": [
      {"path": "/vol/sum", "url": "file:///srv/share/sum", "type": "FILE"},
      {"path": "/work/*.txt", "url": "file:///srv/share/logs", "path_prefix": "/work/"}],
    "volumes": ["/vol"],
    "resources": {"threads": 4, "memory_bytes": 1610612736, "storage_bytes": 2147483648,
                  "gpu": true}})").dump()));
}

// What the translation writes is what the node's own reader takes.
TEST(ToSubmissionTest, TheNodeReadsWhatItWrites) {
  // Leaves out workdir, so that the default can be checked below.
  auto t = ToSubmission(parse(R"({"name": "n", "tags": {"zavik_project": "p"},
    "executors": [{"image": "alpine", "command": ["echo", "hi"], "stdout": "/work/o",
                   "env": {"X": "y"}}],
    "inputs": [{"path": "/work/in", "content": "abc"}],
    "outputs": [{"path": "/work/o", "url": "file:///srv/o"}],
    "resources": {"cpu_cores": 2, "ram_gb": 1}})"));
  ASSERT_TRUE(t) << t.error().message();
  auto sub = jobengine::ParseTaskSubmission(t->submission, "");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->task.Name, "n");
  EXPECT_EQ(sub->project_id, "p");
  ASSERT_EQ(sub->task.Steps.size(), 1u);
  EXPECT_EQ(sub->task.Steps[0].Image, "alpine");
  // Checks only the end result of both stages, not which of them filled in the default.
  EXPECT_EQ(sub->task.Steps[0].Workdir, jobengine::kWorkDir);
  EXPECT_EQ(sub->task.Steps[0].Env.at("X"), "y");
  // The text of an inline input is handed over in contents, beside the task rather than inside it.
  ASSERT_EQ(sub->contents.size(), 1u);
  EXPECT_EQ(sub->contents[0], "abc");
  // No size check comes first, so at() is used: on an empty list it throws, where [0] would be
  // undefined.
  EXPECT_EQ(sub->task.Outputs.at(0).URL, "file:///srv/o");
  EXPECT_EQ(sub->threads, 2);
  EXPECT_EQ(sub->memory_bytes, 1ull << 30);
}

TEST(ToSubmissionTest, DocumentFaults) {
  // Each pair holds a document and a piece of the expected message. Most pieces name the field at
  // fault, with its index in a list, so a case cannot pass on some other field's error. The last
  // row fails only because of backend_parameters_strict; the same key without it is a warning in
  // RefusalsAndWarnings.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "must be an object"},
      {R"({})", "at least one executor"},
      {R"({"executors": []})", "at least one executor"},
      {R"({"executors": [{"command": ["true"]}]})", "executors[0] names no image"},
      {R"({"executors": [{"image": "alpine"}]})", "executors[0].command"},
      {R"({"executors": [{"image": "alpine", "command": "true"}]})", "executors[0].command"},
      {R"({"executors": [{"image": "a", "command": ["true"], "env": {"A": 1}}]})", "env.A"},
      {R"({"executors": [{"image": "a", "command": ["true"], "ignore_error": "yes"}]})",
       "ignore_error"},
      {R"({"executors": [{"image": "a", "command": ["true"]}], "inputs": [{"url": "/x"}]})",
       "inputs[0] has no path"},
      {R"({"executors": [{"image": "a", "command": ["true"]}], "inputs": [{"path": "/x"}]})",
       "neither url nor content"},
      {R"({"executors": [{"image": "a", "command": ["true"]}],
           "inputs": [{"path": "/x", "url": "/y", "type": "LINK"}]})", "FILE or DIRECTORY"},
      {R"({"executors": [{"image": "a", "command": ["true"]}], "outputs": [{"path": "/x"}]})",
       "outputs[0] has no url"},
      {R"({"executors": [{"image": "a", "command": ["true"]}], "resources": {"ram_gb": -1}})",
       "ram_gb"},
      {R"({"executors": [{"image": "a", "command": ["true"]}], "resources": {"cpu_cores": 1.5}})",
       "cpu_cores"},
      {R"({"executors": [{"image": "a", "command": ["true"]}], "tags": {"a": 1}})", "tags.a"},
      {R"({"executors": [{"image": "a", "command": ["true"]}], "volumes": "/v"})", "volumes"},
      {R"({"executors": [{"image": "a", "command": ["true"]}],
           "resources": {"backend_parameters": {"VmSize": "big"}, "backend_parameters_strict": true}})",
       "\"VmSize\" not supported by this node"},
  };
  for (const auto& [doc, want] : cases) {
    auto t = ToSubmission(parse(doc));
    // Ends the test at the first document that is accepted, because error() below may only be read
    // from a failed result.
    ASSERT_FALSE(t) << doc;
    EXPECT_NE(t.error().message().find(want), std::string::npos)
        << doc << ": " << t.error().message();
  }
}

// Tasks the schema allows and the node cannot run: refused with the
// reason, or run with a warning where the schema asks for one.
TEST(ToSubmissionTest, RefusalsAndWarnings) {
  struct Case {
    // Members spliced in after a valid executors list. Must not be empty, since the comma before
    // them is already written.
    const char* extra;
    const char* refusal;  // empty: taken
    const char* warning;  // empty: none
  };
  // Outputs are stricter than inputs: the bare path /srv/x is refused here as an output, while
  // MapsEveryField takes one as an input. The last row shows that strict mode does not object to a
  // key the node knows.
  const Case cases[] = {
      {R"("inputs": [{"path": "/d/x", "url": "s3://bucket/x"}])", "inputs[0].url \"s3://bucket/x\"", ""},
      {R"("inputs": [{"path": "/d/x", "url": "gs://bucket/x"}])", "reads only file://", ""},
      {R"("inputs": [{"path": "/d/x", "url": "bucket/x"}])", "inputs[0].url", ""},
      {R"("outputs": [{"path": "/d/x", "url": "https://store.example/x"}])",
       "outputs[0].url \"https://store.example/x\"", ""},
      {R"("outputs": [{"path": "/d/x", "url": "/srv/x"}])", "only to file://", ""},
      {R"("resources": {"backend_parameters": {"VmSize": "big"}})", "",
       "\"VmSize\" not supported by this node, dropped"},
      {R"("resources": {"backend_parameters": {"gpu": "maybe"}})", "must be true or false", ""},
      {R"("resources": {"backend_parameters": {"gpu": "false"}, "backend_parameters_strict": true})",
       "", ""},
  };
  for (const auto& c : cases) {
    // With the extra member "resources": {...} this gives {"executors": [...], "resources":
    // {...}}.
    const std::string doc =
        std::string(R"({"executors": [{"image": "a", "command": ["true"]}], )") + c.extra + "}";
    auto t = ToSubmission(parse(doc.c_str()));
    // A refusal is not an error: the translation must still come back, so that the task can be
    // recorded as rejected.
    ASSERT_TRUE(t) << doc << ": " << t.error().message();
    // Needs its own branch, since find("") succeeds on every string and would let an unexpected
    // refusal pass.
    if (*c.refusal == '\0') {
      EXPECT_EQ(t->refusal, "") << doc;
    } else {
      EXPECT_NE(t->refusal.find(c.refusal), std::string::npos) << doc << ": " << t->refusal;
    }
    if (*c.warning == '\0') {
      EXPECT_TRUE(t->warnings.empty()) << doc;
    } else {
      // Exactly one warning is expected, and the size must be known before element 0 is read.
      ASSERT_EQ(t->warnings.size(), 1u) << doc;
      EXPECT_NE(t->warnings[0].find(c.warning), std::string::npos) << t->warnings[0];
    }
    // Unsupported keys are never passed on.
    EXPECT_FALSE(t->submission.dump().find("VmSize") != std::string::npos) << doc;
  }
}

TEST(RefusedSubmissionTest, KeepsWhatTheClientAsked) {
  auto t = ToSubmission(parse(R"({"name": "n", "description": "d", "tags": {"zavik_workspace": "w", "k": "v"},
    "executors": [{"image": "nowhere/image:1", "command": ["run", "x"]}],
    "inputs": [{"path": "/d/in", "url": "s3://b/in", "type": "DIRECTORY"}, {"path": "/d/c", "content": "c"}],
    "outputs": [{"path": "/d/*", "url": "file:///srv/o", "path_prefix": "/d/"}],
    "resources": {"cpu_cores": 3}, "volumes": ["/v"]})"));
  ASSERT_TRUE(t) << t.error().message();
  // Returns a plain TaskSubmission rather than a Result, so there is no failure to test for here.
  jobengine::TaskSubmission sub = RefusedSubmission(t->submission);
  EXPECT_EQ(sub.task.Name, "n");
  EXPECT_EQ(sub.task.Description, "d");
  EXPECT_EQ(sub.task.Tags.at("k"), "v");
  // Taken from the zavik_workspace tag.
  EXPECT_EQ(sub.workspace_id, "w");
  EXPECT_EQ(sub.task.Volumes, std::vector<std::string>{"/v"});
  ASSERT_EQ(sub.task.Steps.size(), 1u);
  EXPECT_EQ(sub.task.Steps[0].Image, "nowhere/image:1");
  EXPECT_EQ(sub.task.Steps[0].Command, (std::vector<std::string>{"run", "x"}));
  ASSERT_EQ(sub.task.Inputs.size(), 2u);
  EXPECT_EQ(sub.task.Inputs[0].URL, "s3://b/in");
  // The type string has become a flag: DIRECTORY gives true.
  EXPECT_TRUE(sub.task.Inputs[0].Directory);
  EXPECT_TRUE(sub.task.Inputs[1].Inline);
  // Two entries for two inputs, although only the second has content of its own.
  EXPECT_EQ(sub.contents.size(), 2u);
  ASSERT_EQ(sub.task.Outputs.size(), 1u);
  EXPECT_EQ(sub.task.Outputs[0].PathPrefix, "/d/");
  EXPECT_EQ(sub.threads, 3);
}

}  // namespace
}  // namespace zavik::tes
