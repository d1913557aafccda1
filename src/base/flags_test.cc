/*
 * Checks the flag parser through its public interface: accepted spellings, outcomes, leftover
 * arguments and the exact usage text. Most cases go through a helper that builds a new flag set
 * each time, so no case sees values left by another. The error and help cases also print to
 * standard error, which is not captured here.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace zavik {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool version;
  std::vector<std::string> rest;
};

// Copies everything into the result, because the flag set and the variables it points to end with
// this call.
Parsed ParseArgs(std::vector<std::string> args) {
  FlagSet f("prog");
  std::string config;
  bool version = false;
  f.String("config", &config, "/default", "path to configuration file");
  f.Bool("version", &version, false, "print version and exit");
  auto outcome = f.Parse(args);
  return {outcome, config, version, f.Args()};
}

TEST(FlagSetTest, Forms) {
  using O = FlagSet::Outcome;
  EXPECT_EQ(ParseArgs({}).config, "/default");
  EXPECT_EQ(ParseArgs({"-config", "/a"}).config, "/a");
  EXPECT_EQ(ParseArgs({"--config", "/a"}).config, "/a");
  EXPECT_EQ(ParseArgs({"-config=/a=b"}).config, "/a=b");
  EXPECT_EQ(ParseArgs({"--config="}).config, "");
  EXPECT_TRUE(ParseArgs({"-version"}).version);
  EXPECT_FALSE(ParseArgs({"--version=false"}).version);
  auto rest = ParseArgs({"-version", "x", "-config", "/a"});
  // Parsing stopped at "x", so the later "-config" stayed an argument and the default survived.
  EXPECT_EQ(rest.config, "/default");
  EXPECT_EQ(rest.rest, (std::vector<std::string>{"x", "-config", "/a"}));
  EXPECT_EQ(ParseArgs({"--", "-version"}).rest, (std::vector<std::string>{"-version"}));
  EXPECT_EQ(ParseArgs({"-h"}).outcome, O::kHelp);
  EXPECT_EQ(ParseArgs({"--help"}).outcome, O::kHelp);
  EXPECT_EQ(ParseArgs({"-nope"}).outcome, O::kError);
  // A string flag at the end of the list has no value to take, which is an error.
  EXPECT_EQ(ParseArgs({"-config"}).outcome, O::kError);
  EXPECT_EQ(ParseArgs({"-version=maybe"}).outcome, O::kError);
}

TEST(FlagSetTest, InterspersedTakesFlagsOnEitherSideOfArguments) {
  // config is the expected flag value and rest the expected leftover arguments, in order. The
  // cases cover flags on both sides of an argument, "--" in the middle and a lone "-".
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::vector<std::string> rest;
  } cases[] = {
      {{"x", "-config", "/a", "y"}, "/a", {"x", "y"}},
      {{"-config=/a", "x"}, "/a", {"x"}},
      {{"x", "--", "-config", "/a"}, "/default", {"x", "-config", "/a"}},
      {{"-", "x"}, "/default", {"-", "x"}},
  };
  for (const auto& c : cases) {
    FlagSet f("prog");
    std::string config;
    f.String("config", &config, "/default", "path to configuration file");
    f.Interspersed();
    // Stops at the first failed parse, since the later checks would mean nothing; the printed
    // arguments identify the case.
    ASSERT_EQ(f.Parse(c.args), FlagSet::Outcome::kOk) << ::testing::PrintToString(c.args);
    EXPECT_EQ(config, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.Args(), c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, UsageListsFlagsSortedWithDefaults) {
  FlagSet f("zavik-server");
  std::string config;
  // Needs no initial value, because registering the flag below writes the default.
  bool version;
  f.String("config", &config, "/etc/x.json", "path to configuration file");
  f.Bool("version", &version, false, "print version and exit");
  // Compares the whole text, so spacing counts too. The string default appears in quotes, while
  // the false default of "version" is left out.
  EXPECT_EQ(f.Usage(),
            "Usage of zavik-server:\n"
            "  -config string\n    \tpath to configuration file (default \"/etc/x.json\")\n"
            "  -version\n    \tprint version and exit\n");
  EXPECT_EQ(f.List()[0].name, "config");
  EXPECT_TRUE(f.List()[0].takes_value);
  EXPECT_FALSE(f.List()[1].takes_value);
}

}  // namespace
}  // namespace zavik
