/*
 * Checks three steps of a task command without a server: reading an input's text, building the
 * request and printing the answer. The parser cases are tables run through one loop, with accepted
 * and refused texts kept in separate tests. The JSON and summary tests compare whole strings, so
 * key order, spacing and column widths are part of what they hold fixed.
 */
#include "cmd/zavikctl/task.h"

#include <gtest/gtest.h>

namespace zavik::ctl {
namespace {

TEST(ParseTaskInputTest, PlacesFilesAndKeepsTheColonsOfURLs) {
  struct Case {
    std::string text;
    std::string source;
    bool url;
    // Where the input lands in the task. A relative PATH goes below /work and an absolute one
    // stays as given. Without a PATH the last part of the source is used; for a URL that leaves
    // out query and fragment, so "x.fq.gz?sig=abc#top" lands at /work/x.fq.gz while source keeps
    // the whole text.
    std::string path;
  } cases[] = {
      {"r1.fq", "r1.fq", false, "/work/r1.fq"},
      {"/data/run/r1.fq", "/data/run/r1.fq", false, "/work/r1.fq"},
      {"data/r1.fq:reads/r1.fq", "data/r1.fq", false, "/work/reads/r1.fq"},
      {"r1.fq:/scratch/in.fq", "r1.fq", false, "/scratch/in.fq"},
      {"run:1.fq:r1.fq", "run:1.fq", false, "/work/r1.fq"},  // the last ':' splits
      {"./a://b", "./a://b", false, "/work/b"},              // "//" after ':' is no PATH
      {"https://objects.example/x", "https://objects.example/x", true, "/work/x"},
      {"https://objects.example:8443/refs/hg38.fa", "https://objects.example:8443/refs/hg38.fa",
       true, "/work/hg38.fa"},  // the port stays in the URL
      {"https://objects.example:8443/refs/hg38.fa:ref.fa",
       "https://objects.example:8443/refs/hg38.fa", true, "/work/ref.fa"},
      {"http://h/d/x.fq.gz?sig=abc#top", "http://h/d/x.fq.gz?sig=abc#top", true, "/work/x.fq.gz"},
      {"HTTPS://h/dir/:/work/dir/index", "HTTPS://h/dir/", true, "/work/dir/index"},
      {"file:///data/ref.fa", "file:///data/ref.fa", true, "/work/ref.fa"},
      {"file:///data/ref.fa:/work/genome/ref.fa", "file:///data/ref.fa", true,
       "/work/genome/ref.fa"},
  };
  for (const auto& c : cases) {
    auto got = ParseTaskInput(c.text);
    // Must stop the test on failure, because the lines below read through got. The streamed
    // error() is evaluated only when the assertion fails, which is the only time there is an error
    // to read.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->source, c.source) << c.text;
    EXPECT_EQ(got->url, c.url) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
  }
}

// Whole messages are compared, so a change of wording must be made here too. A URL ending in '/'
// is refused only for want of a file name: with a PATH after it, as in the test above, it is
// accepted.
TEST(ParseTaskInputTest, RefusalsNameTheText) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"r1.fq:", "--input \"r1.fq:\": no PATH after ':'"},
      {":/work/x", "--input \":/work/x\": no FILE"},
      {"/", "--input \"/\": say where it goes with FILE:PATH"},
      {"s3://bucket/x", "--input \"s3://bucket/x\": the node fetches file://, http:// and "
                        "https:// URLs only"},
      {"file://host/data/x", "--input \"file://host/data/x\": a file URL names an absolute path "
                             "on the node (file:///data/x)"},
      {"https://objects.example", "--input \"https://objects.example\": the URL names no file; "
                                  "say where it goes with URL:PATH"},
      {"https://objects.example/dir/", "--input \"https://objects.example/dir/\": the URL names "
                                       "no file; say where it goes with URL:PATH"},
  };
  for (const auto& c : cases) {
    auto got = ParseTaskInput(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(TaskJSONTest, OneStepWithWhatWasGiven) {
  TaskRequest r;
  r.tool = "bwa";
  r.command = {"bwa", "mem", "/work/ref.fa", "/work/r1.fq"};
  // Upload names count the uploaded files, not the positions in this list: r2.fq is third but
  // becomes "input-1", because the URL between the two files takes no number.
  r.inputs = {{"reads/r1.fq", false, "/work/r1.fq"},
              {"file:///data/ref.fa", true, "/work/ref.fa"},
              {"r2.fq", false, "/work/r2.fq"}};
  r.outputs = {"aln.sam", "/work/logs/*.txt"};
  // An empty value must reach the JSON as "", since a variable set to nothing differs from one
  // that is not set.
  r.env = {{"LC_ALL", "C"}, {"EMPTY", ""}};
  r.workdir = "run";
  r.stdout_path = "aln.sam";
  r.stdin_path = "/work/in.txt";
  // 2 GiB, one more than a signed 32-bit integer holds, so a narrower type on the way to the JSON
  // would show here.
  r.memory_bytes = 2147483648;
  r.workspace = "local";
  r.project = "default";
  EXPECT_EQ(TaskJSON(r).dump(),
            R"({"steps":[{"image":"bwa","command":["bwa","mem","/work/ref.fa","/work/r1.fq"],)"
            R"("workdir":"/work/run","env":{"LC_ALL":"C","EMPTY":""},"stdout":"/work/aln.sam",)"
            R"("stdin":"/work/in.txt"}],)"
            R"("inputs":[{"path":"/work/r1.fq","upload":"input-0"},)"
            R"({"path":"/work/ref.fa","url":"file:///data/ref.fa"},)"
            R"({"path":"/work/r2.fq","upload":"input-1"}],)"
            R"("outputs":[{"path":"/work/aln.sam"},{"path":"/work/logs/*.txt"}],)"
            R"("resources":{"memory_bytes":2147483648},)"
            R"("workspace_id":"local","project_id":"default"})");

  // With little given, the optional step keys vanish and resources lists just the figures that
  // were set. The inputs and outputs arrays and both IDs stay, even when empty.
  TaskRequest bare;
  bare.tool = "shell";
  bare.command = {"true"};
  bare.threads = 2;
  bare.storage_bytes = 1;
  EXPECT_EQ(TaskJSON(bare).dump(),
            R"({"steps":[{"image":"shell","command":["true"]}],"inputs":[],"outputs":[],)"
            R"("resources":{"threads":2,"storage_bytes":1},"workspace_id":"","project_id":""})");
}

TEST(TaskSummaryTest, StepsOutputsAndResults) {
  // The first step names its program under "image" and the second under "tool"; both must fill the
  // IMAGE column. The second step also lacks an exit code and an end time, and the second result
  // lacks size and checksum, to show the "-" placeholders.
  Json task = Json::parse(R"({
    "steps": [
      {"image": "bwa", "command": ["bwa", "mem", "/work/r 1.fq", "it's", ""], "exit_code": 0,
       "started_at": "2027-01-03T20:25:02.4Z", "finished_at": "2027-01-03T20:26:00Z"},
      {"tool": "samtools", "command": ["samtools", "sort", "x;rm -rf /"],
       "started_at": "2027-01-03T20:26:01Z"}
    ],
    "outputs": [{"path": "/work/*.bam"}],
    "results": [{"path": "/work/aln.bam", "size_bytes": 1610612736, "sha256": "ab12"},
                {"path": "/work/\u001b[2Jx.bam"}]
  })");
  // Arguments are quoted as a shell would need them, so the empty one shows as ''. Fractions of a
  // second are dropped (02.4Z becomes 02Z), and 1610612736 / 1073741824 gives 1.5 GiB. The escape
  // byte in the last path is printed as the text \x1b, so a file name cannot drive the terminal.
  EXPECT_EQ(TaskSummary(task),
            "STEP IMAGE            EXIT STARTED (UTC)        FINISHED (UTC)       COMMAND\n"
            "0    bwa              0    2027-01-03T20:25:02Z 2027-01-03T20:26:00Z bwa mem '/work/r "
            "1.fq' 'it'\\''s' ''\n"
            "1    samtools         -    2027-01-03T20:26:01Z -                    samtools sort "
            "'x;rm -rf /'\n"
            "\n"
            "OUTPUT\n"
            "/work/*.bam\n"
            "\n"
            "RESULT                                   SIZE         SHA256\n"
            "/work/aln.bam                            1.5 GiB      ab12\n"
            "/work/\\x1b[2Jx.bam                       -            -\n");
  // No steps, outputs or results means no text at all, not even the headings.
  EXPECT_EQ(TaskSummary(Json::object()), "");
}

}  // namespace
}  // namespace zavik::ctl
