/*
 * Checks that a device identity is made once, kept afterwards and replaced only when the stored
 * one is unusable. A fake clock makes creation times exact, and a RandomSource passed to Ensure
 * makes the ID predictable or makes the draw fail. Many checks compare the file itself as well as
 * the returned value, because a correct return alone would not show what the next start will read.
 */
#include "identity/device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::identity {
namespace {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // Two levels are missing below the temporary directory, so Ensure has to create the parent as
    // well.
    dir_ = root_ + "/data/node";
  }
  std::string File() const { return dir_ + "/device.json"; }
  void Write(const std::string& text) { testing::WriteFile(File(), text); }
  std::string Read() const { return testing::ReadFileOrEmpty(File()); }

  testing::TempDir tmp_{"device-test"};
  testing::FakeClock clock_;
  std::string root_;
  std::string dir_;
};

// regex_match must cover the whole string, so extra characters before or after the ID fail.
bool WellFormedID(const std::string& id) {
  return std::regex_match(id, std::regex("zavik-srv-[0-9a-f]{24}"));
}

TEST_F(DeviceTest, FirstCallCreatesTheIdentityLaterCallsReturnIt) {
  auto first = Ensure(dir_, clock_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->DeviceID.size(), 34u);
  EXPECT_TRUE(WellFormedID(first->DeviceID)) << first->DeviceID;
  EXPECT_EQ(first->CreatedAt, clock_.Now());

  EXPECT_EQ(testing::FileMode(dir_), 0750u);
  EXPECT_EQ(testing::FileMode(File()), 0640u);
  EXPECT_EQ(Read(), "{\n  \"device_id\": \"" + first->DeviceID + "\",\n  \"created_at\": \"" +
                        FormatRFC3339Nano(first->CreatedAt) + "\"\n}\n");
  EXPECT_FALSE(sys::Exists(File() + ".tmp"));

  // Later calls return the stored identity, its time unchanged.
  clock_.Advance(std::chrono::hours(1));
  // With the clock an hour further on, an identity made anew would differ in its time as well as
  // its ID.
  auto second = Ensure(dir_, clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // Another data directory gets another identity.
  auto other = Ensure(root_ + "/other", clock_);
  ASSERT_TRUE(other);
  EXPECT_NE(other->DeviceID, first->DeviceID);
}

TEST_F(DeviceTest, StoredIdentityIsReturnedAsStoredAndNotRewritten) {
  // The upper-case key still matches device_id and the unknown "extra" key is ignored. The time is
  // converted to UTC when read: 10:20:30 at +02:00 becomes 08:20:30Z.
  const std::string text =
      R"({"DEVICE_ID": "zavik-srv-00000000000000000000abcd", "extra": true,)"
      R"( "created_at": "2025-03-01T10:20:30.123456789+02:00"})";
  Write(text);
  auto d = Ensure(dir_, clock_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->DeviceID, "zavik-srv-00000000000000000000abcd");
  EXPECT_EQ(FormatRFC3339Nano(d->CreatedAt), "2025-03-01T08:20:30.123456789Z");
  // Identical text proves that nothing was written back, since encoding the device again would
  // drop "extra" and change the key's case.
  EXPECT_EQ(Read(), text);
}

TEST_F(DeviceTest, MissingOrDamagedIdentityIsReplaced) {
  // The last entry has a well-formed ID but an invalid time, which makes the whole record
  // unusable. The check below that the new ID differs is aimed at it.
  const char* damaged[] = {
      "",
      "not json",
      "{\"device_id\": \"zavik-srv-0123",  // cut short
      "null",
      "{}",
      R"({"device_id": ""})",
      R"({"device_id": null, "created_at": "2025-01-01T00:00:00Z"})",
      R"({"device_id": 7})",
      R"({"device_id": "zavik-srv-000000000000000000000001", "created_at": "yesterday"})",
  };
  for (const char* text : damaged) {
    Write(text);
    auto d = Ensure(dir_, clock_);
    ASSERT_TRUE(d) << text << ": " << d.error().message();
    EXPECT_TRUE(WellFormedID(d->DeviceID)) << text;
    EXPECT_NE(d->DeviceID, "zavik-srv-000000000000000000000001") << text;
    // A second call returning the same device shows that the replacement was stored and not just
    // returned.
    auto again = Ensure(dir_, clock_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *d) << text;
    EXPECT_EQ(testing::FileMode(File()), 0640u) << text;
  }
}

TEST_F(DeviceTest, IDIsThePrefixAndTheRandomBytesInLowerHex) {
  RandomSource fixed = [](std::span<uint8_t> out) -> Result<void> {
    EXPECT_EQ(out.size(), 12u);
    // Byte 1 is 0xA0 + 0x11 = 0xB1. From byte 6 on the sum passes 0xFF and the cast keeps the low
    // eight bits: 0xA0 + 0x66 = 0x106 becomes 0x06.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i * 0x11);
    // A first byte below 0x10 shows whether the leading zero is kept; without it the ID would be
    // one digit short.
    out[0] = 0x0F;
    return {};
  };
  auto d = Ensure(dir_, clock_, fixed);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DeviceID, "zavik-srv-0fb1c2d3e4f5061728394a5b");
}

TEST_F(DeviceTest, FailuresReturnTheErrorAndKeepWhatIsThere) {
  // A failing random source writes nothing, not even the directory.
  RandomSource broken = [](std::span<uint8_t>) -> Result<void> {
    return Fail("random source: exhausted");
  };
  auto no_random = Ensure(dir_, clock_, broken);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().message(), "random source: exhausted");
  EXPECT_FALSE(sys::Exists(dir_));

  // "{}" has no ID, so Ensure tries to replace it and fails at the random source. The old text
  // must survive because the write is never reached.
  Write("{}");
  ASSERT_FALSE(Ensure(dir_, clock_, broken));
  EXPECT_EQ(Read(), "{}");

  // The data directory cannot be created: a file stands in its place.
  std::ofstream(root_ + "/blocker") << "x";
  auto no_dir = Ensure(root_ + "/blocker/data", clock_);
  ASSERT_FALSE(no_dir);
  // The message names the path component that is in the way, not the full directory that was asked
  // for.
  EXPECT_EQ(no_dir.error().message(), "mkdir " + root_ + "/blocker: not a directory");

  // "device.json" is a directory: unreadable, and it cannot be replaced.
  std::filesystem::remove(File());
  // The entry inside lets the test confirm later that the directory was left as it was.
  std::filesystem::create_directories(File() + "/keep");
  auto no_write = Ensure(dir_, clock_);
  ASSERT_FALSE(no_write);
  const std::string& message = no_write.error().message();
  // The error comes from the rename, so the temporary file had already been written; the last
  // check makes sure it was cleaned up.
  EXPECT_TRUE(message.starts_with("rename " + File() + ".tmp")) << message;
  EXPECT_TRUE(message.ends_with(" " + File() + ": is a directory")) << message;
  EXPECT_TRUE(sys::Exists(File() + "/keep"));
  EXPECT_FALSE(sys::Exists(File() + ".tmp"));
}

TEST(SecureRandomTest, FillsTheBuffer) {
  // Both arrays start as zeros, so a source that reports success without filling them would leave
  // them equal. Two real draws of 32 bytes matching by chance is practically impossible.
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(SecureRandom(a));
  ASSERT_TRUE(SecureRandom(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zavik::identity
