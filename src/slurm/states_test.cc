/*
 * Checks the two interpreting functions against tables of inputs and expected ends. The state
 * table covers running, unknown and terminal states, with exit codes that are present, empty or
 * carry a signal. The exit status table covers valid numbers and texts that must be refused.
 * Expected messages are spelled out in full, so a change of wording in the implementation has to
 * be made here too.
 */
#include "slurm/states.h"

#include <gtest/gtest.h>

namespace zavik::slurm {
namespace {

TEST(StatesTest, SlurmStatesTable) {
  // exit is the "CODE:SIGNAL" text. Rows that differ in it alone show its effect: FAILED with
  // "3:0" keeps code 3, with "0:9" reports signal 9, and with "" knows neither.
  struct Case {
    const char* state;
    const char* exit;
    bool ended;
    bool known;
    JobEnd end;
  } cases[] = {
      {"PENDING", "0:0", false, true, {}},
      {"RUNNING", "", false, true, {}},
      {"CONFIGURING", "0:0", false, true, {}},
      {"COMPLETING", "0:0", false, true, {}},
      {"SUSPENDED", "0:0", false, true, {}},
      {"REQUEUED", "0:0", false, true, {}},
      {"RESIZING", "0:0", false, true, {}},
      {"SPECIAL_EXIT", "0:0", false, false, {}},
      {"", "", false, false, {}},
      {"COMPLETED", "0:0", true, true, {"completed", 0, ""}},
      {"FAILED", "3:0", true, true, {"failed", 3, "slurm job 42: failed with exit code 3"}},
      {"FAILED", "0:9", true, true, {"failed", -1, "slurm job 42: failed, killed by signal 9"}},
      {"FAILED", "", true, true, {"failed", -1, "slurm job 42: failed"}},
      {"CANCELLED", "0:15", true, true, {"cancelled", -1, "slurm job 42: cancelled in Slurm"}},
      {"CANCELLED by 0", "0:15", true, true,
       {"cancelled", -1, "slurm job 42: cancelled in Slurm by user 0"}},
      {"CANCELLED+", "0:0", true, true, {"cancelled", 0, "slurm job 42: cancelled in Slurm"}},
      {"TIMEOUT", "0:0", true, true, {"failed", 0, "slurm job 42: time limit reached"}},
      {"OUT_OF_MEMORY", "0:125", true, true,
       {"failed", -1,
        "out of memory: the job used more than its memory_bytes of 1073741824 (slurm job 42)"}},
      {"NODE_FAIL", "0:0", true, true, {"failed", 0, "slurm job 42: a node allocated to it failed"}},
      {"PREEMPTED", "0:0", true, true, {"failed", 0, "slurm job 42: preempted"}},
      {"BOOT_FAIL", "", true, true, {"failed", -1, "slurm job 42: its node failed to boot"}},
      {"DEADLINE", "", true, true, {"failed", -1, "slurm job 42: deadline reached"}},
  };
  for (const auto& c : cases) {
    // 1ull << 30 is the 1073741824 that the out-of-memory row expects in its message.
    StateMeaning m = InterpretState("42", c.state, c.exit, 1ull << 30);
    EXPECT_EQ(m.ended, c.ended) << c.state;
    EXPECT_EQ(m.known, c.known) << c.state;
    // For a job that has not ended, end carries no result, so it is left uncompared.
    if (c.ended) {
      EXPECT_EQ(m.end, c.end) << c.state << " " << m.end.error;
    }
  }
}

TEST(StatesTest, ExitStatusFile) {
  // 256 lies just past the accepted range, and the escape character in the last row must appear as
  // \x1b in the error, not raw.
  struct Case {
    const char* text;
    JobEnd end;
  } cases[] = {
      {"0\n", {"completed", 0, ""}},
      {"3\n", {"failed", 3, "slurm job 7: exited with code 3"}},
      {"", {"failed", -1, "slurm job 7: /j/zavik-exit-status holds no exit status: \"\""}},
      {"256", {"failed", -1, "slurm job 7: /j/zavik-exit-status holds no exit status: \"256\""}},
      {"x\x1b", {"failed", -1, "slurm job 7: /j/zavik-exit-status holds no exit status: \"x\\x1b\""}},
  };
  for (const auto& c : cases) {
    // The path is only quoted in messages; no file is opened here.
    EXPECT_EQ(EndFromExitStatus("7", c.text, "/j/zavik-exit-status"), c.end) << c.text;
  }
}

}  // namespace
}  // namespace zavik::slurm
