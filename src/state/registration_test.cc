/*
 * Exercises the registration file on a real temporary directory, first through a full life cycle
 * and then with content that does not decode. The life cycle runs in order: nothing stored, save,
 * inspect bytes and modes, load, clear. Its later checks depend on the file left by the earlier
 * save.
 */
#include "state/registration.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/temp_dir.h"

namespace zavik::state {
namespace {

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    // Only named here, not created, so the first save has to make the directory itself.
    dataDir_ = root_ + "/data";
  }

  testing::TempDir tmp_{"registration"};
  std::string root_, dataDir_;
};

TEST_F(RegistrationTest, SaveLoadClear) {
  auto missing = LoadRegistration(dataDir_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_TRUE(ClearRegistration(dataDir_));

  Registration r{.DeviceID = "zavik-srv-0123",
                 .PairingCode = "ABCD-EFGH",
                 .VerificationURI = "http://127.0.0.1:9090/dev/register",
                 .ExpiresAt = *ParseRFC3339("2030-01-01T00:10:00.5Z"),
                 .PollInterval = 3,
                 .Status = "pending"};
  ASSERT_TRUE(SaveRegistration(dataDir_, r));
  const std::string file = dataDir_ + "/registration.json";
  // Compares the whole text, which pins key order, indentation, the half second in the time and
  // the final newline.
  EXPECT_EQ(*sys::ReadFile(file),
            "{\n  \"device_id\": \"zavik-srv-0123\",\n  \"pairing_code\": \"ABCD-EFGH\",\n"
            "  \"verification_uri\": \"http://127.0.0.1:9090/dev/register\",\n"
            "  \"expires_at\": \"2030-01-01T00:10:00.5Z\",\n  \"poll_interval_seconds\": 3,\n"
            "  \"status\": \"pending\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  auto back = LoadRegistration(dataDir_);
  ASSERT_TRUE(back) << back.error().message();
  // Compares the encoded forms, which cover the six stored fields.
  EXPECT_EQ(ToJson(*back), ToJson(r));

  ASSERT_TRUE(ClearRegistration(dataDir_));
  EXPECT_FALSE(sys::Exists(file));
}

TEST_F(RegistrationTest, UndecodableFileIsNamed) {
  // The file is written directly here, without SaveRegistration, so the test makes the directory
  // first.
  ASSERT_TRUE(sys::MkdirAll(dataDir_));
  ASSERT_TRUE(sys::WriteFileAtomic(dataDir_ + "/registration.json", "{\"status\": 5}"));
  auto r = LoadRegistration(dataDir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "decode " + dataDir_ +
                "/registration.json: json: cannot unmarshal number 5 into field "
                "Registration.status of type string");
}

}  // namespace
}  // namespace zavik::state
