/*
 * Checks the suggestions and help texts made from the command table. Suggest is tried on small
 * fixed lists of names, while HelpText and UsageText run on the real table, so changing the form
 * or options of a command quoted here means changing the expected text too.
 */
#include "cmd/zavikctl/command_table.h"

#include <gtest/gtest.h>

namespace zavik::ctl {
namespace {

TEST(SuggestTest, OffersTheOneCloseName) {
  const std::string_view top[] = {"status", "storage", "software", "jobs", "version"};
  const std::string_view sub[] = {"list", "show", "status", "logs", "cancel", "submit"};
  // "projcts" lies within the limit of two edits of both project (two) and projects (one), so this
  // list shows that the nearest wins.
  const std::string_view ws[] = {"jobs", "job", "project", "projects"};
  struct Case {
    std::string_view word;
    std::span<const std::string_view> names;
    std::optional<std::string_view> want;
  } cases[] = {
      {"stauts", top, "status"},    // neighbours swapped
      {"STATUS", top, "status"},    // letter case
      {"vershun", top, "version"},  // two edits in a longer word
      {"soft", top, "software"},    // unique prefix
      {"st", top, std::nullopt},    // prefix of several
      {"frobnicate", top, std::nullopt},
      {"lsit", sub, "list"},
      {"sumbit", sub, "submit"},
      {"frob", ws, std::nullopt},  // a short word allows one edit only
      {"jbo", ws, "job"},          // nearer to one than to the other
      {"projcts", ws, "projects"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Suggest(c.word, c.names), c.want) << c.word;
  }
}

TEST(HelpTextTest, GroupListsItsFormsAndACommandItsOptions) {
  EXPECT_EQ(HelpText("node"), "Usage:\n  zavikctl node drain\n  zavikctl node resume\n");
  // No -o is expected here, since the row for jobs logs sets json to false.
  EXPECT_EQ(HelpText("jobs logs"),
            "Usage:\n  zavikctl jobs logs JOB_ID [--step N] [--stderr] [--tail BYTES]\n\nOptions:\n"
            "  -stderr\n    \tthe step's standard error, not its output\n"
            "  -step int\n    \tthe step whose output to show (0: the first, as jobs show "
            "numbers them); negative: the job's log (default -1)\n"
            "  -tail int\n    \tmaximum bytes from end of log (default 65536)\n");
  // This command declares no options of its own; the option list comes from json alone.
  std::string list = HelpText("jobs list");
  EXPECT_NE(list.find("  -o string\n"), std::string::npos) << list;
  EXPECT_EQ(HelpText(""), UsageText());
  EXPECT_EQ(UsageText().find("completion"), std::string::npos);
}

}  // namespace
}  // namespace zavik::ctl
