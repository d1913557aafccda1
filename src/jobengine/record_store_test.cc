// The record store without an engine: ends that cannot be written are kept
// and answered in the record's place, written by a later WriteKept, and
// never written over a newer record stored meanwhile. A record path that is
// a directory makes every write of it fail, as a full disk does.
#include "jobengine/record_store.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "jobengine/testing/engine_fixture.h"
#include "jobs/jobs.h"
#include "sys/file.h"

namespace zavik::jobengine {
namespace {

using testing::FakeSystemEngineTest;
using testing::kMiB;
using testing::makeRequest;

using RecordStoreTest = FakeSystemEngineTest;

TEST_F(RecordStoreTest, AKeptEndStandsInForItsRecordUntilStoredOrReplaced) {
  const std::string id = submit(*offline(), makeRequest(1, kMiB, kMiB));
  ASSERT_FALSE(id.empty());
  RecordStore store(dataDir(), env());
  auto queued = store.Load(id);
  ASSERT_TRUE(queued) << queued.error().message();
  const std::string record = jobDir(id) + "/zavik-job.json";
  auto blockWrites = [&] {
    std::filesystem::remove(record);
    ASSERT_TRUE(sys::MkdirAll(record + "/blocked"));
  };
  auto allowWrites = [&] { std::filesystem::remove_all(record); };
  auto listed = [&] {
    jobs::Job job;
    job.ID = id;
    job.Status = "on disk";
    store.ShowKept(job);
    return job.Status;
  };

  // The end of a run that could not be written.
  Metadata end = *queued;
  end.Status = kCompleted;
  end.ExitCode = 0;
  blockWrites();
  EXPECT_FALSE(store.SaveOrKeep(end));
  store.WriteKept();  // still no room
  for (int pass : {0, 1}) {
    auto kept = store.Load(id);
    ASSERT_TRUE(kept) << pass;
    EXPECT_EQ(kept->Status, kCompleted) << pass;
    EXPECT_EQ(listed(), kCompleted) << pass;
    // The node's copy has it; the job directory has nothing readable.
    auto own = store.LoadStored(id);
    ASSERT_TRUE(own) << pass;
    EXPECT_EQ(own->Status, kCompleted);
    if (pass == 0) store.WriteKept();
  }

  // Once there is room a later write stores it, and it is kept no more.
  allowWrites();
  store.WriteKept();
  auto stored = store.LoadStored(id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Status, kCompleted);
  EXPECT_EQ(listed(), "on disk");

  // A record rewritten from the kept end (a move to another project) is
  // newer than that end: a later WriteKept leaves it.
  blockWrites();
  EXPECT_FALSE(store.SaveOrKeep(end));
  allowWrites();
  auto moved = store.Modify([&](RecordStore::Locked& records) -> Result<Metadata> {
    auto m = records.Load(id);
    if (!m) return m;
    EXPECT_EQ(m->Status, kCompleted);  // the kept end, not the disk
    m->ProjectID = "moved";
    if (auto r = records.Save(*m); !r) return Unexpected(r.error());
    return m;
  });
  ASSERT_TRUE(moved) << moved.error().message();
  store.WriteKept();
  auto after = store.LoadStored(id);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->ProjectID, "moved");
  EXPECT_EQ(listed(), "on disk");
}

// The task index follows the store's writes, a kept end included, and a
// fresh store fills it from the node's copies, leaving out what is not a
// readable task record.
TEST_F(RecordStoreTest, TheTaskIndexFollowsWritesAndKeptEnds) {
  RecordStore store(dataDir(), env());
  Metadata m;
  m.SchemaVersion = 1;
  m.Kind = kManagedKind;
  m.ID = "job-task-20250301T141502.000000001Z";
  m.Status = kQueued;
  m.CreatedAt = Time(std::chrono::seconds(1740838502));
  m.Task.emplace();
  m.Task->Name = "align";
  ASSERT_TRUE(store.Save(m));
  EXPECT_EQ(store.Tasks().Find(m.ID)->Status, kQueued);

  // The node's copy cannot be written: the end kept in memory is what the
  // index shows, as Load does.
  const std::string own = dataDir() + "/" + kOwnRecordsDir + "/" + m.ID + ".json";
  std::filesystem::remove(own);
  ASSERT_TRUE(sys::MkdirAll(own + "/blocked"));
  m.Status = kCompleted;
  EXPECT_FALSE(store.SaveOrKeep(m));
  EXPECT_EQ(store.Tasks().Find(m.ID)->Status, kCompleted);
  std::filesystem::remove_all(own);
  store.WriteKept();

  // Beside it on disk: a job that is not a task, a corrupt record and a
  // record under another job's name.
  const std::string records = dataDir() + "/" + kOwnRecordsDir + "/";
  ASSERT_TRUE(sys::WriteFileAtomic(records + "job-task-corrupt.json", "{"));
  Metadata fastp = m;
  fastp.ID = "job-fastp-20250301T141502.000000002Z";
  fastp.Task.reset();
  ASSERT_TRUE(store.Save(fastp));
  Metadata other = m;
  other.ID = "job-task-other";
  ASSERT_TRUE(sys::WriteFileAtomic(records + "job-task-misnamed.json",
                                   EncodeIndented(EncodeValue(other))));
  RecordStore fresh(dataDir(), env());
  ASSERT_TRUE(fresh.IndexTasks());
  EXPECT_EQ(fresh.Tasks().Size(), 1u);
  auto found = fresh.Tasks().Find(m.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(ToJson(*found), ToJson(TaskIndex::SummaryOf(m)));
}

}  // namespace
}  // namespace zavik::jobengine
