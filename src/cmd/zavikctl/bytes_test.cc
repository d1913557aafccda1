/*
 * Table-driven checks of size parsing and printing. Accepted texts are compared with exact byte
 * counts, refused ones with the whole error message, and each printed count is run through both
 * formatters so that their different thresholds show side by side.
 */
#include "cmd/zavikctl/bytes.h"

#include <gtest/gtest.h>

namespace zavik::ctl {
namespace {

// The pairs 500GB and 500GiB keep decimal and binary units apart: 500 * 10^9 against 500 * 2^30.
TEST(ParseBytesTest, AcceptedSizes) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"64GiB", 68719476736ULL},
      {" 64 gib ", 68719476736ULL},
      {"  64GIB\t", 68719476736ULL},
      {"500GB", 500000000000ULL},
      {"500GiB", 536870912000ULL},
      {"2.5TB", 2500000000000ULL},
      {"1TiB", 1099511627776ULL},
      {"1.5GiB", 1610612736ULL},
      {"8MiB", 8388608ULL},
      {"3MB", 3000000ULL},
      {"1024", 1024ULL},
      {"1024B", 1024ULL},
      {"1024.9", 1024ULL},  // truncated toward zero
      {"0", 0ULL},
      {".5GB", 500000000ULL},
  };
  for (const auto& c : cases) {
    auto got = parseBytes(c.text);
    // Stops the test before *got is read without a value; the streamed error is evaluated only
    // when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseBytesTest, RefusedSizesNameTheTextAsTyped) {
  EXPECT_EQ(parseBytes("").error().message(), "value is required");
  // The refusals come from different steps: "10KB" keeps a stray K once "B" is removed, "-5"
  // parses but is negative, "1e30TiB" and 2^64 reach the upper limit.
  for (std::string text : {"10KB", "10KiB", "-1GiB", "-5", "abc", "GiB", "  ", "1.2.3GB", "nan",
                           "inf", "0x10", "1e30TiB", "18446744073709551616"}) {
    auto got = parseBytes(text);
    ASSERT_FALSE(got.has_value()) << text;
    // The message must quote the untouched input, so "10KiB" keeps its lower-case i and the blank
    // text its two spaces.
    EXPECT_EQ(got.error().message(), "invalid size \"" + text + "\"") << text;
  }
}

TEST(HumanBytesTest, StorageAndHardwareFormats) {
  struct Case {
    uint64_t n;
    std::string storage;
    std::string hardware;
  } cases[] = {
      {0, "0 bytes", "0 bytes"},
      {1048575, "1048575 bytes", "1048575 bytes"},
      {1048576, "1.0 MiB", "1048576 bytes"},
      {536870912, "512.0 MiB", "536870912 bytes"},
      {1610612736, "1.5 GiB", "1.5 GiB"},
      {1342177280, "1.2 GiB", "1.2 GiB"},  // 1.25 rounds to even
      {1ULL << 40, "1.0 TiB", "1024.0 GiB"},
      {24ULL << 30, "24.0 GiB", "24.0 GiB"},
  };
  // The columns differ between 1 MiB and 1 GiB, where only HumanBytes scales, and from 1 TiB up,
  // where HumanGiB stays in GiB: 2^40 gives "1.0 TiB" and "1024.0 GiB".
  for (const auto& c : cases) {
    EXPECT_EQ(HumanBytes(c.n), c.storage) << c.n;
    EXPECT_EQ(HumanGiB(c.n), c.hardware) << c.n;
  }
}

}  // namespace
}  // namespace zavik::ctl
