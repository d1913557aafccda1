// The plan without threads or records: admission passes over a table of
// queues, the records' answers given by a table too, and the bookkeeping of
// cancel, release, hold and recovery.
#include "jobengine/plan.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobengine/testing/engine_fixture.h"

namespace zavik::jobengine {
namespace {

using testing::kGiB;
using testing::makePolicy;
using testing::res;

// Records as the test says: the reservation stored for an ID (the queued one
// when not named), or none for an unreadable record. Keeps what was asked
// and admitted.
class TableRecords : public AdmissionDelegate {
 public:
  std::map<std::string, std::optional<Resources>> stored;
  std::vector<std::string> asked;
  std::vector<std::string> admitted;
  std::map<std::string, Resources> queued;  // filled by enqueue

  std::optional<Resources> Reservation(const std::string& id) override {
    asked.push_back(id);
    if (auto it = stored.find(id); it != stored.end()) return it->second;
    return queued.at(id);
  }
  void Admitted(const std::string& id) override {
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), id);  // the record read last is the one admitted
    admitted.push_back(id);
  }
};

void enqueue(Plan& plan, TableRecords& records, const std::string& id, Resources r) {
  plan.Append({id, r});
  records.queued[id] = r;
}

TEST(PlanTest, AnAdmissionPassStartsWhatFitsInQueueOrder) {
  struct Case {
    const char* name;
    resources::Policy policy;
    std::vector<Resources> running;  // admitted in a pass of their own first
    std::vector<Resources> queue;    // IDs "q0", "q1", ...
    std::map<std::string, std::optional<Resources>> stored;
    std::vector<std::string> held;
    std::vector<std::string> admitted;
    std::vector<std::string> asked;  // records read in the pass
  };
  const auto policy = makePolicy(8, 16 * kGiB, 100 * kGiB, 2);
  const std::vector<Case> cases = {
      {"a job that does not fit does not block a smaller one behind it", policy, {},
       {res(6), res(4), res(2)}, {}, {}, {"q0", "q2"}, {"q0", "q2"}},
      {"no slot left: nothing is read", policy, {res(1), res(1)}, {res(1)}, {}, {}, {}, {}},
      {"exactly the policy fits, one byte more does not",
       makePolicy(8, 4 * kGiB, kGiB, 4), {res(2, 3 * kGiB, kGiB / 2)},
       {res(1, kGiB + 1, 1), res(1, 1, kGiB / 2 + 1), res(6, kGiB, kGiB / 2)}, {}, {}, {"q2"},
       {"q2"}},
      {"an unreadable record is passed over once and stays queued", policy, {},
       {res(1), res(1), res(1)}, {{"q0", std::nullopt}}, {}, {"q1", "q2"},
       {"q0", "q1", "q2"}},
      {"the stored reservation decides: grown beyond the room", policy, {}, {res(1), res(1)},
       {{"q0", res(9)}}, {}, {"q1"}, {"q0", "q1"}},
      {"the stored reservation decides: what it holds counts", policy, {},
       {res(1), res(6), res(1)}, {{"q0", res(7)}}, {}, {"q0", "q2"}, {"q0", "q2"}},
      {"a held job is passed over without reading its record", policy, {},
       {res(1), res(1), res(1)}, {}, {"q0"}, {"q1", "q2"}, {"q1", "q2"}},
      {"a policy not configured admits nothing", resources::Policy{}, {}, {res(1)}, {}, {}, {},
       {}},
  };
  for (const Case& c : cases) {
    Plan plan;
    TableRecords records;
    for (size_t i = 0; i < c.running.size(); ++i) {
      const std::string id = "r" + std::to_string(i);
      enqueue(plan, records, id, c.running[i]);
      ASSERT_EQ(plan.Admit(makePolicy(100, 100 * kGiB, 100 * kGiB, 100), records),
                std::vector<std::string>{id})
          << c.name;
    }
    records = TableRecords{};
    for (size_t i = 0; i < c.queue.size(); ++i) {
      enqueue(plan, records, "q" + std::to_string(i), c.queue[i]);
    }
    records.stored = c.stored;
    for (const auto& id : c.held) ASSERT_TRUE(plan.Hold(id)) << c.name;

    EXPECT_EQ(plan.Admit(c.policy, records), c.admitted) << c.name;
    EXPECT_EQ(records.admitted, c.admitted) << c.name;
    EXPECT_EQ(records.asked, c.asked) << c.name;
    for (const auto& id : c.admitted) {
      EXPECT_TRUE(plan.IsRunning(id)) << c.name << " " << id;
      EXPECT_FALSE(plan.IsQueued(id)) << c.name << " " << id;
    }
    EXPECT_EQ(plan.CurrentLoad().Queued, c.queue.size() - c.admitted.size()) << c.name;
    EXPECT_EQ(plan.CurrentLoad().Running, c.running.size() + c.admitted.size()) << c.name;
  }
}

// A job is queued, then running, then gone; each step frees or takes room
// and the load follows. Reservations are those of the records at admission.
TEST(PlanTest, CancelReleaseAndHoldMoveJobsBetweenQueueAndRunning) {
  const auto policy = makePolicy(8, 16 * kGiB, 100 * kGiB, 1);
  Plan plan;
  TableRecords records;
  enqueue(plan, records, "a", res(2, kGiB, 3 * kGiB));
  enqueue(plan, records, "b", res(1));
  enqueue(plan, records, "c", res(1));
  records.stored["a"] = res(3, 2 * kGiB, 4 * kGiB);
  ASSERT_EQ(plan.Admit(policy, records), std::vector<std::string>{"a"});
  Load load = plan.CurrentLoad();
  EXPECT_EQ(load.Queued, 2u);
  EXPECT_EQ(load.Running, 1u);
  EXPECT_EQ(load.Threads, 3);
  EXPECT_EQ(load.MemoryBytes, 2 * kGiB);
  EXPECT_EQ(load.StorageBytes, 4 * kGiB);

  // A running job is not dequeued nor held; a queued one is not released.
  EXPECT_FALSE(plan.Dequeue("a"));
  EXPECT_FALSE(plan.Hold("a"));
  EXPECT_FALSE(plan.Release("b"));
  EXPECT_FALSE(plan.Hold("unknown"));

  // Held, b keeps its place but is passed over; a cancel still takes it.
  ASSERT_TRUE(plan.Hold("b"));
  ASSERT_TRUE(plan.Hold("b"));
  ASSERT_TRUE(plan.Release("a"));
  EXPECT_FALSE(plan.IsRunning("a"));
  EXPECT_EQ(plan.CurrentLoad().Threads, 0);
  EXPECT_EQ(plan.Admit(policy, records), std::vector<std::string>{"c"});
  ASSERT_TRUE(plan.Release("c"));
  plan.Unhold("b");
  EXPECT_TRUE(plan.Admit(policy, records).empty());  // one hold is left
  plan.Unhold("b");
  EXPECT_EQ(plan.Admit(policy, records), std::vector<std::string>{"b"});
  ASSERT_TRUE(plan.Release("b"));

  enqueue(plan, records, "d", res(1));
  ASSERT_TRUE(plan.Hold("d"));
  EXPECT_TRUE(plan.Dequeue("d"));
  EXPECT_FALSE(plan.Dequeue("d"));
  plan.Unhold("d");
  EXPECT_TRUE(plan.Admit(policy, records).empty());
  EXPECT_EQ(plan.CurrentLoad().Queued, 0u);
}

// At start-up the waiting jobs join the queue in ID order, which is the
// order they were submitted in, whatever order they were found in.
TEST(PlanTest, RecoveryQueuesInIDOrder) {
  Plan plan;
  TableRecords records;
  const std::vector<std::string> found = {"job-fastp-20250301T141502.300000000Z",
                                          "job-fastp-20250301T141502.100000000Z",
                                          "job-fastp-20250301T141502.200000000Z"};
  std::vector<QueuedJob> queued;
  for (const auto& id : found) {
    queued.push_back({id, res(1)});
    records.queued[id] = res(1);
  }
  plan.Requeue(queued);
  std::vector<std::string> order;
  for (size_t i = 0; i < found.size(); ++i) {
    auto admitted = plan.Admit(makePolicy(8, 16 * kGiB, 100 * kGiB, 1), records);
    ASSERT_EQ(admitted.size(), 1u);
    order.push_back(admitted[0]);
    ASSERT_TRUE(plan.Release(admitted[0]));
  }
  EXPECT_EQ(order, (std::vector<std::string>{found[1], found[2], found[0]}));
}

}  // namespace
}  // namespace zavik::jobengine
