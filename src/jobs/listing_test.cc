/*
 * Builds job directories on a volume of the tests' own and checks what the jobs code makes of
 * them. Storage tests lay out files under root_ with makeJob and WriteFile, then call functions
 * such as List, Get, ReadLog and ReadUsage with dataDir() and env() and compare values, order or
 * exact error texts. Results are tested for success before they are dereferenced. Directory times
 * are set after the files inside are written, because the order of a listing can depend on them.
 * The record and ID tests at the top need no storage.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "jobs/jobs.h"
#include "jobs/testing/storage_fixture.h"
#include "testing/files.h"

namespace zavik::jobs {
namespace {

using namespace testing;  // the fixture and the helpers the jobs tests share

// Compares the encoded text and not parsed values, so the order of the keys, the omitted ones and
// the final newline all count. Unset status, tool, threads, files and metadata leave no key, while
// an unset creation time is still written, as year 1.
TEST(RecordsTest, KeysOrderAndOmittedFields) {
  Job bare;
  bare.ID = "legacy";
  bare.Path = "/srv/jobs/legacy";
  bare.ModTime = mustParse("2025-03-01T14:15:02.5Z");
  EXPECT_EQ(EncodeCompact(ToJson(bare)),
            R"({"id":"legacy","path":"/srv/jobs/legacy","modified_at":"2025-03-01T14:15:02.5Z",)"
            R"("created_at":"0001-01-01T00:00:00Z"})"
            "\n");

  // Times keep just the fraction digits they need: .5 stays one digit and .123456789 keeps nine.
  // Metadata keeps the key order of its source, so "zeta" comes before "alpha".
  Job full = bare;
  full.Status = "completed";
  full.Tool = "fastp";
  full.Threads = 4;
  full.CreatedAt = {.utc = mustParse("2025-03-01T14:15:02.123456789Z")};
  full.WorkspaceID = "local";
  full.ProjectID = "default";
  full.Files = {File{"fastp.log", 12, mustParse("2025-03-01T14:16:00Z")}};
  full.Metadata = Json::parse(R"({"kind":"managed","zeta":1,"alpha":[true]})");
  EXPECT_EQ(EncodeCompact(ToJson(full)),
            R"({"id":"legacy","path":"/srv/jobs/legacy","modified_at":"2025-03-01T14:15:02.5Z",)"
            R"("status":"completed","tool":"fastp","threads":4,)"
            R"("created_at":"2025-03-01T14:15:02.123456789Z","workspace_id":"local",)"
            R"("project_id":"default","files":[{"name":"fastp.log","size_bytes":12,)"
            R"("modified_at":"2025-03-01T14:16:00Z"}],)"
            R"("metadata":{"kind":"managed","zeta":1,"alpha":[true]}})"
            "\n");

  // Encoding, decoding and encoding again must give the same document, nested file entry and
  // metadata included.
  Job back;
  ASSERT_TRUE(DecodeRecord(EncodeCompact(ToJson(full)), back));
  EXPECT_EQ(ToJson(back), ToJson(full));

  // DecodeRecord is strict about types and names the field at fault. The listing is lenient with a
  // record file on disk: a numeric status there is ignored, as the "job-bad-time" case below
  // shows.
  auto bad = DecodeRecord(R"({"id":"x","metadata":"text"})", back);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into field Job.metadata of type object");
}

TEST(ValidIDTest, Table) {
  // An ID has to be a single path component. "..." passes because only "." and ".." have a special
  // meaning to the file system. The NUL case gives its length, 3, since a plain literal would end
  // at the NUL and test the valid ID "a".
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"job-fastp-x", true},        {"job-fastp-20250301T141502.123456789Z", true},
      {"selftest-fastp-1", true},   {"...", true},
      {"", false},                  {".", false},
      {"..", false},                {"a/b", false},
      {"/abs", false},              {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.valid) << Quote(c.id);
}

class ListTest : public JobsStorageTest {};

// The sort key is the creation time, or the directory's time where there is none. Newest first,
// that gives 3 March, 2 March, 1 March, 1 February, 15 January, 1 January and 1 December of the
// year before.
TEST_F(ListTest, EveryKindOfDirectoryNewestFirst) {
  // A managed job: created_at with an offset, resources threads over the
  // top-level ones, string fields copied, others ignored.
  const std::string managed = makeJob("job-fastp-managed");
  // Kept in a variable because the job's Metadata is later compared with the whole record. The
  // thread counts differ, 3 and 4, so the result shows which one was taken.
  const std::string managedRecord =
      R"({"schema_version":1,"kind":"managed","id":"job-fastp-managed","tool":"fastp",)"
      R"("status":"running","threads":3,"resources":{"threads":4,"memory_bytes":1},)"
      R"("workspace_id":"local","project_id":"default","created_at":"2025-03-03T12:00:00.5+02:00"})";
  WriteFile(managed + "/zavik-job.json", managedRecord);
  // A self-test run: no created_at, no resources, top-level threads.
  const std::string selftest = makeJob("selftest-fastp-20250302T100000.123456789Z");
  WriteFile(selftest + "/zavik-job.json",
            R"({"tool":"fastp","status":"passed","started_at":"2025-03-02T10:00:00.123456789Z",)"
            R"("finished_at":"2025-03-02T10:00:03Z","threads":2,"work_dir":"x"})");
  // created_at unparsable: started_at instead. Odd types are ignored.
  const std::string badTime = makeJob("job-bad-time");
  // The number 2.9 is cut to 2 threads, and "8" is a string, so it does not override that. The
  // numeric status and the null tool leave their fields empty without spoiling the rest of the
  // record.
  WriteFile(badTime + "/zavik-job.json",
            R"({"created_at":"yesterday","started_at":"2025-03-01T00:00:00Z","status":5,)"
            R"("tool":null,"threads":2.9,"resources":{"threads":"8"}})");
  // No usable time at all: sorts by its directory's time.
  const std::string noTime = makeJob("job-no-time");
  WriteFile(noTime + "/zavik-job.json", R"({"created_at":"garbage","status":"failed"})");
  setModTime(noTime, mustParse("2025-02-01T00:00:00Z"));
  // Records that cannot be used, and none at all.
  const std::string corrupt = makeJob("corrupt");
  WriteFile(corrupt + "/zavik-job.json", "{not json");
  setModTime(corrupt, mustParse("2025-01-15T00:00:00Z"));
  const std::string array = makeJob("array");
  // This parses as JSON but is not an object, so it counts as an unusable record just as the
  // corrupt text does.
  WriteFile(array + "/zavik-job.json", "[1, 2]");
  setModTime(array, mustParse("2024-12-01T00:00:00Z"));
  // A directory without a record file is still a job; its name supplies the ID.
  const std::string legacy = makeJob("legacy");
  setModTime(legacy, mustParse("2025-01-01T00:00:00Z"));
  // Not directories: never listed.
  WriteFile(root_ + "/stray.txt", "x");
  WriteFile(root_ + "/job-fastp-managed.tmp", "{}");

  auto jobs = List(dataDir(), env());
  ASSERT_TRUE(jobs) << jobs.error().message();
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"job-fastp-managed",
                                           "selftest-fastp-20250302T100000.123456789Z",
                                           "job-bad-time", "job-no-time", "corrupt", "legacy",
                                           "array"}));
  // Stops the test before the indexing below if the count is wrong; the comparison above only
  // records a failure and carries on.
  ASSERT_EQ(jobs->size(), 7u);

  const Job& m = (*jobs)[0];
  EXPECT_EQ(m.Path, managed);
  EXPECT_EQ(m.Status, "running");
  EXPECT_EQ(m.Tool, "fastp");
  EXPECT_EQ(m.Threads, 4);
  EXPECT_EQ(FormatRFC3339Nano(m.CreatedAt), "2025-03-03T12:00:00.5+02:00");
  EXPECT_EQ(m.WorkspaceID, "local");
  EXPECT_EQ(m.ProjectID, "default");
  // The whole record is kept, including keys such as schema_version that have no field of their
  // own in the encoded job.
  EXPECT_EQ(m.Metadata, Json::parse(managedRecord));
  // List leaves Files empty; Get is the call that describes a job's files.
  EXPECT_TRUE(m.Files.empty());
  EXPECT_FALSE(IsZero(m.ModTime));

  const Job& s = (*jobs)[1];
  EXPECT_EQ(s.Status, "passed");
  EXPECT_EQ(s.Tool, "fastp");
  EXPECT_EQ(s.Threads, 2);
  EXPECT_EQ(FormatRFC3339Nano(s.CreatedAt), "2025-03-02T10:00:00.123456789Z");

  const Job& b = (*jobs)[2];
  EXPECT_EQ(FormatRFC3339Nano(b.CreatedAt), "2025-03-01T00:00:00Z");
  EXPECT_EQ(b.Status, "");
  EXPECT_EQ(b.Tool, "");
  EXPECT_EQ(b.Threads, 2);

  const Job& n = (*jobs)[3];
  // The directory's time decides the position in the list but is not copied into CreatedAt, which
  // stays zero. The unreadable time does not cost the job its status either.
  EXPECT_TRUE(IsZero(n.CreatedAt));
  EXPECT_EQ(n.ModTime, mustParse("2025-02-01T00:00:00Z"));
  EXPECT_EQ(n.Status, "failed");

  // Positions 4, 5 and 6 are "corrupt", "legacy" and "array": no record, or none that can be used,
  // gives null metadata and empty fields, yet the job remains listed.
  for (size_t i : {4u, 5u, 6u}) {
    const Job& j = (*jobs)[i];
    EXPECT_TRUE(IsZero(j.CreatedAt)) << j.ID;
    EXPECT_TRUE(j.Metadata.is_null()) << j.ID;
    EXPECT_EQ(j.Status, "") << j.ID;
  }
  EXPECT_EQ(EncodeCompact(ToJson((*jobs)[5])),
            R"({"id":"legacy","path":")" + legacy +
                R"(","modified_at":"2025-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z"})"
                "\n");
}

TEST_F(ListTest, OffsetsAreKeptAndOrderFollowsTheInstant) {
  // 11:00 at +02:00 is 09:00 UTC: earlier than 10:00 UTC although its clock
  // text is later.
  WriteFile(makeJob("east") + "/zavik-job.json", R"({"created_at":"2025-03-02T11:00:00+02:00"})");
  WriteFile(makeJob("utc") + "/zavik-job.json", R"({"created_at":"2025-03-02T10:00:00Z"})");
  WriteFile(makeJob("west") + "/zavik-job.json", R"({"started_at":"2025-03-02T06:30:00-03:00"})");

  auto jobs = List(dataDir(), env());
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].ID, "utc");   // 10:00 UTC
  EXPECT_EQ((*jobs)[1].ID, "west");  // 09:30 UTC
  EXPECT_EQ((*jobs)[2].ID, "east");  // 09:00 UTC
  // The time is written with the offset it was read with, not converted to UTC, even when it came
  // from started_at.
  EXPECT_EQ(ToJson((*jobs)[1])["created_at"], "2025-03-02T06:30:00-03:00");
  EXPECT_EQ(ToJson((*jobs)[2])["created_at"], "2025-03-02T11:00:00+02:00");

  Job back;
  ASSERT_TRUE(DecodeRecord(EncodeCompact(ToJson((*jobs)[2])), back));
  EXPECT_EQ(back.CreatedAt, (*jobs)[2].CreatedAt);
}

// A job's container sees its directory writable, and others may write into
// the jobs storage: links there are reported, never followed, and a record
// that cannot be used says why, naming the file.
TEST_F(ListTest, PlantedFilesAreReportedNotFollowed) {
  // The contents are distinctive, so a followed link would show up as the status "secret" or as
  // the size of the log.
  const std::string outside = tmp_.Sub("outside");
  ASSERT_TRUE(sys::MkdirAll(outside));
  WriteFile(outside + "/zavik-job.json", R"({"status":"secret","tool":"secret"})");
  WriteFile(outside + "/fastp.log", "secret log");

  // Links are planted at three levels: the job directory itself, its record and its log.
  std::filesystem::create_directory_symlink(outside, root_ + "/job-linked-dir");
  const std::string linkedRecord = makeJob("job-linked-record");
  std::filesystem::create_symlink(outside + "/zavik-job.json", linkedRecord + "/zavik-job.json");
  std::filesystem::create_symlink(outside + "/fastp.log", linkedRecord + "/fastp.log");
  const std::string deep = makeJob("job-deep");
  // The brackets balance and the 140000 bytes stay under the record size limit, so the nesting
  // depth alone is what gets this refused.
  WriteFile(deep + "/zavik-job.json",
            std::string(70000, '[') + std::string(70000, ']'));
  const std::string corrupt = makeJob("job-corrupt");
  WriteFile(corrupt + "/zavik-job.json", "{not json");
  const std::string huge = makeJob("job-huge");
  // The padding alone fills the limit, and the 10 bytes of JSON around it take the file over:
  // 1048586 against 1048576.
  WriteFile(huge + "/zavik-job.json", "{\"pad\":\"" + std::string(kMaxRecordBytes, 'x') + "\"}");
  // ValidID accepts a name that starts with a dot, so the listing has to leave this directory out
  // by another rule.
  WriteFile(makeJob(".partial-job-fastp-1") + "/input.fastq", "partial");

  auto jobs = List(dataDir(), env());
  ASSERT_TRUE(jobs) << jobs.error().message();
  std::map<std::string, Job> byID;
  for (const auto& j : *jobs) byID[j.ID] = j;
  // List ends its message for a linked directory with "; not followed", while Get, further down,
  // reports the same directory without those words. Offsets count from 0: in "{not json" the "o"
  // is at 2.
  std::map<std::string, std::string> want = {
      {"job-linked-dir", "open " + root_ + "/job-linked-dir: is a symbolic link; not followed"},
      {"job-linked-record",
       "open " + linkedRecord + "/zavik-job.json: is a symbolic link"},
      {"job-deep", "decode " + deep + "/zavik-job.json: json: nesting deeper than 512 levels"},
      {"job-corrupt",
       "decode " + corrupt + "/zavik-job.json: invalid character 'o' at offset 2"},
      {"job-huge",
       "read " + huge + "/zavik-job.json: file is larger than 1048576 bytes"},
  };
  ASSERT_EQ(byID.size(), want.size());  // the partial directory is not listed
  for (const auto& [id, error] : want) {
    // Indexing the map with an ID that was not listed would create an empty Job, and the
    // comparison of RecordError would then fail.
    const Job& j = byID[id];
    EXPECT_EQ(j.RecordError, error) << id;
    EXPECT_TRUE(j.Metadata.is_null()) << id;
    EXPECT_EQ(j.Status, "") << id;
  }
  // The listing keeps its keys; the reason goes to the log, once.
  const std::string encoded = EncodeCompact(EncodeValue(*jobs));
  EXPECT_EQ(encoded.find("\"record_error\""), std::string::npos) << encoded;
  ::testing::internal::CaptureStderr();
  // Both calls get the same records. The second must add nothing, so what was already reported has
  // to be remembered between calls.
  LogUnreadableRecords(*jobs);
  LogUnreadableRecords(*jobs);
  std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& [id, error] : want) {
    const std::string line = "jobs: listing \"" + id + "\" without its record: " + error + "\n";
    auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // The search resumes one character after the first hit, so a second copy of the line would be
    // found.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  }

  // A linked job directory makes Get fail outright, whereas a linked record still gives a job,
  // with the reason in RecordError.
  auto linkedDir = Get(dataDir(), "job-linked-dir", env());
  ASSERT_FALSE(linkedDir);
  EXPECT_EQ(linkedDir.error().message(),
            "open " + root_ + "/job-linked-dir: is a symbolic link");
  auto job = Get(dataDir(), "job-linked-record", env());
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_TRUE(job->Metadata.is_null());
  EXPECT_EQ(job->RecordError, want["job-linked-record"]);
  ASSERT_EQ(job->Files.size(), 2u);  // the links are described, not followed
  // Files are sorted by name, so the first is fastp.log. The text behind the link is 10 bytes
  // long, and that size would mean the link had been followed.
  EXPECT_NE(job->Files[0].Size, 10);

  // The first ID fails when its directory is opened, the second when its log is. Neither may look
  // like a missing log, which callers can tell apart through IsNotFound.
  for (const std::string& id : {std::string("job-linked-dir"), std::string("job-linked-record")}) {
    auto log = ReadLog(dataDir(), id, 100, env());
    ASSERT_FALSE(log) << id;
    EXPECT_NE(log.error().message().find("is a symbolic link"), std::string::npos)
        << log.error().message();
    EXPECT_FALSE(log.error().IsNotFound());
  }
}

// A job may replace any of its files with a FIFO; no reader waits on one.
// Before the opens were made non-blocking, each call below hung.
TEST_F(ListTest, PlantedFifosAreRefusedPromptly) {
  const std::string dir = makeJob("job-fifo");
  // The FIFOs have no writer, so an ordinary blocking open for reading would wait on them without
  // end.
  for (const char* name : {kRecordFile, kUsageFile, kLogFile}) {
    ASSERT_EQ(::mkfifo((dir + "/" + name).c_str(), 0640), 0) << name;
  }
  const auto start = std::chrono::steady_clock::now();
  auto refused = [&](const std::string& name) {
    return "open " + dir + "/" + name + ": not a regular file";
  };

  auto jobs = List(dataDir(), env());
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].RecordError, refused(kRecordFile));
  EXPECT_TRUE((*jobs)[0].Metadata.is_null());

  auto job = Get(dataDir(), "job-fifo", env());
  // A refused record does not fail Get: the job comes back with the reason in RecordError.
  // ReadUsage and ReadLog have nothing else to return, so for them the refusal is the error.
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->RecordError, refused(kRecordFile));
  EXPECT_EQ(job->Files.size(), 3u);  // described, not opened

  auto usage = ReadUsage(dataDir(), "job-fifo", env());
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), refused(kUsageFile));
  EXPECT_FALSE(usage.error().IsNotFound());
  auto log = ReadLog(dataDir(), "job-fifo", 100, env());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), refused(kLogFile));
  EXPECT_FALSE(log.error().IsNotFound());

  // One limit covers List, Get, ReadUsage and ReadLog together, on a clock that changes to the
  // system time do not move.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The node's own directory on the jobs storage is not a job: never listed,
// and asked for by name it answers as a missing job.
TEST_F(ListTest, NodeDirectoryIsNoJob) {
  // The directory gets a usable record, usage file and log, so the answers below can only come
  // from its name and not from something absent.
  const std::string node = makeJob(kNodeDir);
  WriteFile(node + "/" + kRecordFile, R"({"status":"running"})");
  WriteFile(node + "/" + kUsageFile, R"({"cpu_seconds":1,"wall_seconds":1,"oom_kills":0})");
  WriteFile(node + "/" + kLogFile, "node log");
  makeJob("job-1");

  auto jobs = List(dataDir(), env());
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].ID, "job-1");

  auto job = Get(dataDir(), kNodeDir, env());
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().IsNotFound()) << job.error().message();
  auto usage = ReadUsage(dataDir(), kNodeDir, env());
  ASSERT_FALSE(usage);
  EXPECT_TRUE(usage.error().IsNotFound()) << usage.error().message();
  auto log = ReadLog(dataDir(), kNodeDir, 100, env());
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().IsNotFound()) << log.error().message();
  // OpenJob builds this error from ENOENT without opening anything, so the text is the one a
  // directory that does not exist would give.
  EXPECT_EQ(log.error().message(), "open " + node + ": no such file or directory");
}

// What a daemon killed mid-write left beside its own files goes; the job's
// files stay, even those that look like temporaries.
TEST_F(JobsStorageTest, StaleTemporariesOfTheDaemonsFilesOnly) {
  const std::string dir = makeJob("job-1");
  // A temporary is the full name of the record or usage file, then ".tmp." and eight characters.
  // The kept names each miss part of that: another file's name in front, a suffix of only five
  // characters, or an extra leading "x".
  const std::vector<std::string> removed = {"zavik-job.json.tmp.ab12cd34",
                                            "usage.json.tmp.0000zzzz"};
  const std::vector<std::string> kept = {"zavik-job.json", "output.fastq.tmp.ab12cd34",
                                         "fastp.log.tmp.abcdefgh", "usage.json.tmp.short",
                                         "xzavik-job.json.tmp.ab12cd34"};
  for (const auto& name : removed) WriteFile(dir + "/" + name, "x");
  for (const auto& name : kept) WriteFile(dir + "/" + name, "x");
  auto jobDir = sys::Directory::Open(dir);
  ASSERT_TRUE(jobDir);
  auto n = jobs::RemoveStaleTemporaries(*jobDir);
  ASSERT_TRUE(n) << n.error().message();
  // The count is summed over both file names: one temporary of the record and one of the usage
  // file.
  EXPECT_EQ(*n, 2);
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(zavik::testing::ListDir(dir), want);
}

TEST_F(ListTest, EmptyStorageGivesEmptyList) {
  auto jobs = List(dataDir(), env());
  ASSERT_TRUE(jobs) << jobs.error().message();
  EXPECT_TRUE(jobs->empty());
  // No jobs must be encoded as an empty array, not as null.
  EXPECT_EQ(EncodeCompact(EncodeValue(*jobs)), "[]\n");
}

class GetTest : public JobsStorageTest {};

TEST_F(GetTest, FilesSortedByNameWithoutSubdirectories) {
  const std::string dir = makeJob("job-fastp-x");
  WriteFile(dir + "/zavik-job.json", R"({"kind":"managed","status":"completed","tool":"fastp"})");
  WriteFile(dir + "/output.fastq", "0123456789");
  WriteFile(dir + "/fastp.log", "");
  // Names are compared by byte value, so the capital "B" sorts before the lower-case names.
  WriteFile(dir + "/B-upper", "ab");
  setModTime(dir + "/B-upper", mustParse("2025-03-01T00:00:00.25Z"));
  ASSERT_TRUE(sys::MkdirAll(dir + "/sub"));
  WriteFile(dir + "/sub/inner", "x");
  // Set last, because creating the files and the subdirectory above changes the directory's own
  // time.
  setModTime(dir, mustParse("2025-03-04T00:00:00Z"));

  auto job = Get(dataDir(), "job-fastp-x", env());
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->ID, "job-fastp-x");
  EXPECT_EQ(job->Path, dir);
  EXPECT_EQ(job->ModTime, mustParse("2025-03-04T00:00:00Z"));
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->Metadata["kind"], "managed");

  std::vector<std::string> names;
  for (const auto& f : job->Files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B-upper", "fastp.log", "output.fastq",
                                             "zavik-job.json"}));
  ASSERT_EQ(job->Files.size(), 4u);
  EXPECT_EQ(job->Files[0].Size, 2);
  EXPECT_EQ(job->Files[0].ModTime, mustParse("2025-03-01T00:00:00.25Z"));
  EXPECT_EQ(job->Files[1].Size, 0);
  EXPECT_EQ(job->Files[2].Size, 10);
}

// Only the absent job counts as not found. A plain file under the jobs root is there but is no
// job, so it gets an error of its own.
TEST_F(GetTest, MissingJobAndPlainFile) {
  auto missing = Get(dataDir(), "job-fastp-none", env());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();

  WriteFile(root_ + "/plain", "x");
  auto plain = Get(dataDir(), "plain", env());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "job is not a directory");
  EXPECT_FALSE(plain.error().IsNotFound());
}

// Invalid IDs are refused before the storage is looked at, so "." and ".."
// can never name the jobs root or its parent, nor "x\0y" the job "x".
TEST_F(JobsStorageTest, InvalidIDsAreRefused) {
  // Job "x" and the file "a/b" really exist, so an ID that slipped through the check would find
  // something to open and the test would notice.
  WriteFile(makeJob("x") + "/fastp.log", "log of x");
  WriteFile(makeJob("a") + "/b", "file b");
  for (const std::string& id : {std::string("."), std::string(".."), std::string("a/b"),
                               std::string(""), std::string("x\0y", 3)}) {
    auto job = Get(dataDir(), id, env());
    ASSERT_FALSE(job) << Quote(id);
    EXPECT_EQ(job.error().message(), "invalid job id") << Quote(id);
    auto log = ReadLog(dataDir(), id, 10, env());
    ASSERT_FALSE(log) << Quote(id);
    EXPECT_EQ(log.error().message(), "invalid job id") << Quote(id);
  }
}

TEST_F(JobsStorageTest, UnusableJobsStorageFailsEveryOperation) {
  const std::string dir = makeJob("job-fastp-x");
  WriteFile(dir + "/fastp.log", "log");
  // Shows that the storage works before the volume goes away, so the failures below come from the
  // unmount.
  ASSERT_TRUE(List(dataDir(), env()));
  ASSERT_TRUE(fs_->Unmount());

  // Root words this message, and callers such as ReadLog pass it up unchanged.
  const std::string want = "jobs storage is not ready/verified";
  auto list = List(dataDir(), env());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), want);
  auto job = Get(dataDir(), "job-fastp-x", env());
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), want);
  auto log = ReadLog(dataDir(), "job-fastp-x", 10, env());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), want);
  auto root = Root(dataDir(), env());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), want);
}

}  // namespace
}  // namespace zavik::jobs
