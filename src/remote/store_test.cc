/*
 * Exercises Store against real files in a temporary directory, with a fake clock the tests advance
 * themselves, so stamps and their order are exact. Several tests change one store and then open a
 * second on the same directory, which separates what reached the disk from what stood in memory.
 * Some also write a file by hand, to check what loading drops, cuts or refuses.
 */
#include "remote/store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zavik::remote {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fatal assertions work only in functions returning void, so this check cannot sit in a
    // constructor. dataDir_ is named but not created, which leaves that to the store or to the
    // test.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    dataDir_ = root_ + "/data";
  }
  std::vector<std::string> listed(const Store& s) {
    std::vector<std::string> ids;
    for (const auto& m : s.List()) ids.push_back(m.RemoteJobID);
    return ids;
  }

  testing::TempDir tmp_{"remote"};
  std::string root_, dataDir_;
  testing::FakeClock clock_;
};

TEST_F(StoreTest, FileInIDOrderListNewestFirst) {
  auto store = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->List().empty());
  // Opening an empty store writes nothing; the file first appears with a Put.
  EXPECT_FALSE(sys::Exists(dataDir_ + "/remote-jobs.json"));

  backend::RemoteJob job{.ID = "b",
                         .Inputs = {{.Name = "in", .ExpiresAt = *ParseRFC3339("2030-01-02T00:00:00Z")}},
                         .Outputs = {{.Name = "fastp.json"}}};
  ASSERT_TRUE((*store)->Put(Mapping{.RemoteJobID = "b", .LocalJobID = "job-b", .RemoteJob = job}));
  clock_.Advance(1s);
  ASSERT_TRUE((*store)->Put(Mapping{.RemoteJobID = "a", .LocalJobID = "job-a"}));
  // b is stored at 0 s and a at 1 s, so a leads. Storing b again at 2 s replaces its entry and
  // brings it back to the front.
  EXPECT_EQ(listed(**store), (std::vector<std::string>{"a", "b"}));
  clock_.Advance(1s);
  ASSERT_TRUE((*store)->Put(Mapping{.RemoteJobID = "b", .LocalJobID = "job-b", .RemoteJob = job,
                                    .Accepted = true}));
  EXPECT_EQ(listed(**store), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE((*store)->Get("b")->Accepted);
  EXPECT_EQ((*store)->List().size(), 2u);

  const std::string file = dataDir_ + "/remote-jobs.json";
  auto text = sys::ReadFile(file);
  ASSERT_TRUE(text);
  // The file stays in ID order, a before b, although the list now has b first.
  EXPECT_LT(text->find("\"remote_job_id\": \"a\""), text->find("\"remote_job_id\": \"b\""));
  EXPECT_NE(text->find("\"expires_at\": \"2030-01-02T00:00:00Z\""), std::string::npos);
  // An unset expiry is written out as year 1, not left out.
  EXPECT_NE(text->find("\"expires_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(text->back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto reopened = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(listed(**reopened), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(EncodeIndented(EncodeValue((*reopened)->List())),
            EncodeIndented(EncodeValue((*store)->List())));
}

TEST_F(StoreTest, UnusableEntriesAndFiles) {
  ASSERT_TRUE(sys::MkdirAll(dataDir_));
  const std::string file = dataDir_ + "/remote-jobs.json";
  // The first entry has an empty local job ID and so points to no local job; loading drops it and
  // keeps b.
  ASSERT_TRUE(sys::WriteFileAtomic(
      file, R"([{"remote_job_id":"a","local_job_id":""},{"remote_job_id":"b","local_job_id":"job-b"}])"));
  auto store = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(store);
  EXPECT_EQ(listed(**store), (std::vector<std::string>{"b"}));

  // A JSON null reads as an empty list, while a lone object is a decode error that names the file.
  ASSERT_TRUE(sys::WriteFileAtomic(file, "null"));
  EXPECT_TRUE(Store::Open(dataDir_, clock_));
  ASSERT_TRUE(sys::WriteFileAtomic(file, R"({"remote_job_id":"a"})"));
  auto bad = Store::Open(dataDir_, clock_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode " + file + ": ")) << bad.error().message();
}

// What the backend sends and no report needs is cut, whether it arrives
// with a new mapping or sits in a file an earlier version wrote; what the
// reports need stays whole.
TEST_F(StoreTest, KeepsBoundedMappings) {
  // One field of 4 MiB would by itself push a file far past the size checked below, so a single
  // uncut text fails the test.
  const std::string huge(4 << 20, 'x');
  backend::RemoteJob job{.ID = "rjob_1", .Tool = "fastp", .InputURL = huge,
                         .InputName = std::string(1023, 'n') + "\xc3\xa9",  // é across the cut
                         .Inputs = {{.Name = huge, .DownloadURL = huge, .SHA256 = huge},
                                    {.Name = "second"}},
                         .Outputs = {{.Name = "fastp.json", .UploadURL = std::string(8000, 'u')}},
                         .Status = huge};
  Mapping big{.RemoteJobID = "rjob_1", .LocalJobID = "job-fastp-1", .RemoteJob = job};
  // As an older daemon left it.
  ASSERT_TRUE(sys::MkdirAll(dataDir_));
  ASSERT_TRUE(sys::WriteFileAtomic(dataDir_ + "/remote-jobs.json",
                                   EncodeIndented(EncodeValue(std::vector<Mapping>{big}))));
  auto store = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(store) << store.error().message();
  // The same uncut mapping enters in three ways: as rjob_1 by loading, and as rjob_2 through Put
  // and through RecordSubmission. That gives the three entries counted below, two mappings and one
  // submission.
  big.RemoteJobID = "rjob_2";
  ASSERT_TRUE((*store)->Put(big));
  ASSERT_TRUE((*store)->RecordSubmission(big));
  for (const auto& file : {"/remote-jobs.json", "/remote-submissions.json"}) {
    // The bound is 2 * (8000 + 6144 + 2048) = 32384 bytes: two mappings, each with its upload URL,
    // six texts of at most 1024 bytes and room for the rest.
    EXPECT_LT(std::filesystem::file_size(dataDir_ + file), 2 * (8000 + 6 * 1024 + 2048)) << file;
  }
  auto reopened = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  std::vector<Mapping> all = (*reopened)->List();
  all.push_back((*reopened)->Submissions().at(0));
  ASSERT_EQ(all.size(), 3u);
  for (const auto& m : all) {
    SCOPED_TRACE(m.RemoteJobID);
    const backend::RemoteJob& kept = m.RemoteJob;
    EXPECT_EQ(kept.InputURL.size(), kMaxInfoBytes);
    EXPECT_EQ(kept.Status.size(), kMaxInfoBytes);
    EXPECT_EQ(kept.InputName, std::string(1023, 'n'));
    ASSERT_EQ(kept.Inputs.size(), 1u);
    EXPECT_EQ(kept.Inputs[0].DownloadURL.size(), kMaxInfoBytes);
    EXPECT_EQ(kept.Inputs[0].SHA256.size(), kMaxInfoBytes);
    EXPECT_EQ(kept.ID, "rjob_1");
    EXPECT_EQ(kept.Outputs[0].UploadURL, job.Outputs[0].UploadURL);
  }
}

TEST_F(StoreTest, PrunesOnlyMappingsReportedBeforeTheCutoff) {
  auto store = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Put({.RemoteJobID = "old-reported", .LocalJobID = "l1",
                             .TerminalReported = true}));
  ASSERT_TRUE((*store)->Put({.RemoteJobID = "old-open", .LocalJobID = "l2"}));
  clock_.Advance(48h);
  ASSERT_TRUE((*store)->Put({.RemoteJobID = "new-reported", .LocalJobID = "l3",
                             .TerminalReported = true}));
  // The clock stands at 48 h. The first cutoff is therefore -1 h, and nothing is old enough. The
  // second is 24 h, which takes old-reported from 0 h; old-open is just as old but its end was not
  // reported.
  auto none = (*store)->PruneReported(clock_.Now() - 49h);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto pruned = (*store)->PruneReported(clock_.Now() - 24h);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  auto reopened = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(listed(**reopened), (std::vector<std::string>{"new-reported", "old-open"}));
}

TEST_F(StoreTest, SubmissionsOutliveARestartUntilCleared) {
  auto store = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->ClearSubmission("none"));  // nothing recorded: nothing written
  EXPECT_FALSE(sys::Exists(dataDir_ + "/remote-submissions.json"));
  ASSERT_TRUE((*store)->RecordSubmission({.RemoteJobID = "b", .LocalJobID = "job-fastp-b"}));
  ASSERT_TRUE((*store)->RecordSubmission({.RemoteJobID = "a", .LocalJobID = "job-fastp-a"}));
  ASSERT_TRUE((*store)->ClearSubmission("b"));
  auto reopened = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(reopened);
  auto left = (*reopened)->Submissions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].LocalJobID, "job-fastp-a");
  // The clock has not moved since the record was written, so the stamp read back must equal the
  // current time.
  EXPECT_EQ(left[0].UpdatedAt, clock_.Now());
  EXPECT_TRUE((*reopened)->List().empty());  // not mappings

  // A broken submissions file makes Open fail as a whole, even with no mappings file to load.
  ASSERT_TRUE(sys::WriteFileAtomic(dataDir_ + "/remote-submissions.json", "{"));
  auto broken = Store::Open(dataDir_, clock_);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("remote-submissions.json"), std::string::npos);
}

}  // namespace
}  // namespace zavik::remote
