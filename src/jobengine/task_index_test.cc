// The task index on its own: a record replaces what was kept of its job,
// wherever that sits in the order.
#include "jobengine/task_index.h"

#include <gtest/gtest.h>

namespace zavik::jobengine {
namespace {

Metadata task(const std::string& id, int created, const char* status = kQueued) {
  Metadata m;
  m.ID = id;
  m.Status = status;
  m.CreatedAt = Time(std::chrono::seconds(1800000000 + created));
  m.Task.emplace();
  m.Task->Name = id;
  m.Task->Steps.resize(2);  // not kept
  return m;
}

std::vector<std::string> listed(const TaskIndex& index) {
  std::vector<std::string> out;
  for (const auto& m : index.Select(std::nullopt, [](const Metadata&) { return true; }, 100)) {
    out.push_back(m.ID);
  }
  return out;
}

TEST(TaskIndexTest, ARecordReplacesWhatWasKeptOfItsJob) {
  TaskIndex index;
  index.Put(task("a", 1));
  index.Put(task("b", 2));
  index.Put(task("c", 3));
  EXPECT_EQ(listed(index), (std::vector<std::string>{"c", "b", "a"}));

  index.Put(task("b", 2, kRunning));
  auto b = index.Find("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, kRunning);
  EXPECT_TRUE(b->Task->Steps.empty());
  // A record written with another creation time moves; one without a task
  // (the record that replaces an unreadable one) leaves the list.
  index.Put(task("a", 4));
  Metadata replaced;
  replaced.ID = "c";
  replaced.Status = kCancelled;
  index.Put(replaced);
  EXPECT_EQ(listed(index), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(index.Find("c"));
  EXPECT_EQ(index.Size(), 2u);

  // From a place, with a filter and a limit.
  index.Put(task("d", 0));
  auto after = index.Select(TaskPosition{b->CreatedAt, "b"},
                            [](const Metadata& m) { return m.ID != "x"; }, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ID, "d");
}

}  // namespace
}  // namespace zavik::jobengine
