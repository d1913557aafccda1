/*
 * Checks the credentials file from both sides: through the load, save and clear functions, and
 * directly through its raw text and mode. The fixture's data directory sits inside a temporary
 * directory and does not exist at the start, so the first save has to create it. The remaining
 * tests pin the exact error texts for unusable files and make sure that printed credentials do not
 * show the token.
 */
#include "identity/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::identity {
namespace {

// "S3CRET" is the marker the print test searches for, so a token that is only partly masked is
// caught as well if that piece shows.
constexpr char kToken[] = "tok_S3CRET-value-0123456789";

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // The directory is deliberately not created here: the missing-file, first-save and
    // clear-without-directory checks depend on its absence.
    dir_ = root_ + "/data";
  }
  // The name is spelled out rather than taken from CredentialsPath, so a changed file name fails
  // the tests.
  std::string File() const { return dir_ + "/credentials.json"; }
  void Write(const std::string& text) { testing::WriteFile(File(), text); }
  std::string Read() const { return testing::ReadFileOrEmpty(File()); }

  testing::TempDir tmp_{"credentials-test"};
  std::string root_;
  std::string dir_;
};

TEST_F(CredentialsTest, SaveAndLoadRoundTripWithSecretFileMode) {
  EXPECT_EQ(CredentialsPath(dir_), File());

  // Mode, organization and domains stay empty, so their keys must be missing from the text
  // compared below.
  Credentials minimal{.ServerID = "srv_1", .AccessToken = kToken};
  ASSERT_TRUE(SaveCredentials(dir_, minimal));
  EXPECT_EQ(testing::FileMode(dir_), 0750u);
  EXPECT_EQ(testing::FileMode(File()), 0600u);
  // The comparison is exact: key order, two-space indentation and the final newline all count.
  EXPECT_EQ(Read(), std::string("{\n  \"server_id\": \"srv_1\",\n  \"access_token\": \"") +
                        kToken + "\"\n}\n");
  auto loaded = LoadCredentials(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, minimal);

  // A later save replaces the whole file; a file left readable by others
  // is narrowed to 0600 again.
  ::chmod(File().c_str(), 0644);
  Credentials full{.ServerID = "srv_2",
                   .AccessToken = "other",
                   .Mode = "institutional",
                   .OrganizationID = "org_7",
                   .AllowedDomains = {"lab.example", "uni.example"}};
  ASSERT_TRUE(SaveCredentials(dir_, full));
  EXPECT_EQ(testing::FileMode(File()), 0600u);
  EXPECT_EQ(Read(),
            "{\n  \"server_id\": \"srv_2\",\n  \"access_token\": \"other\",\n"
            "  \"mode\": \"institutional\",\n  \"organization_id\": \"org_7\",\n"
            "  \"allowed_domains\": [\n    \"lab.example\",\n    \"uni.example\"\n  ]\n}\n");
  loaded = LoadCredentials(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, full);
  // The atomic write goes through a ".tmp" file beside the target, which must not remain after a
  // successful save.
  EXPECT_FALSE(sys::Exists(File() + ".tmp"));
}

TEST_F(CredentialsTest, LoadFailures) {
  // Not even the directory exists yet. The read error has to come through unchanged, or IsNotFound
  // would no longer recognise it.
  auto missing = LoadCredentials(dir_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + File() + ": no such file or directory");

  // The first five texts decode and then fail because the ID or token is empty. The last three
  // already fail in decoding, and their messages come from the JSON layer.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"server_id": "srv_1"})", "invalid credentials"},
      {std::string(R"({"access_token": ")") + kToken + "\"}", "invalid credentials"},
      {std::string(R"({"server_id": "", "access_token": ")") + kToken + "\"}",
       "invalid credentials"},
      {"{}", "invalid credentials"},
      {"null", "invalid credentials"},
      {"", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into value of type Credentials"},
      {R"({"server_id": 12, "access_token": "t"})",
       "json: cannot unmarshal number 12 into field Credentials.server_id of type string"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto r = LoadCredentials(dir_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // A damaged file must stay distinguishable from a missing one, because "not found" is how
    // callers recognise a node that is not registered.
    EXPECT_FALSE(r.error().IsNotFound()) << c.text;
  }
  // A bad file is reported, never rewritten.
  EXPECT_EQ(Read(), R"({"server_id": 12, "access_token": "t"})");
}

TEST_F(CredentialsTest, ClearRemovesTheFileAndToleratesItsAbsence) {
  EXPECT_TRUE(ClearCredentials(dir_));  // neither file nor directory exists

  ASSERT_TRUE(SaveCredentials(dir_, {.ServerID = "s", .AccessToken = "t"}));
  ASSERT_TRUE(ClearCredentials(dir_));
  EXPECT_FALSE(sys::Exists(File()));
  EXPECT_TRUE(LoadCredentials(dir_).error().IsNotFound());
  EXPECT_TRUE(ClearCredentials(dir_));

  // The inner directory matters: removing an empty directory would succeed, while one with an
  // entry makes the removal fail.
  std::filesystem::create_directories(File() + "/inner");
  auto blocked = ClearCredentials(dir_);
  ASSERT_FALSE(blocked);
  // Only the start is compared, since the rest is the system's reason for the failure.
  EXPECT_THAT(blocked.error().message(), ::testing::StartsWith("remove " + File() + ": "));
}

TEST_F(CredentialsTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  // The temporary stream closes at the end of the statement, leaving a regular file where the data
  // directory should be.
  std::ofstream(root_ + "/blocker") << "x";
  auto r = SaveCredentials(root_ + "/blocker", {.ServerID = "s", .AccessToken = kToken});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + root_ + "/blocker: not a directory");
}

TEST(CredentialsPrintTest, TheTokenIsNeverPrinted) {
  Credentials c{.ServerID = "srv_9",
                .AccessToken = kToken,
                .Mode = "personal",
                .OrganizationID = "org_1",
                .AllowedDomains = {"a.example"}};
  std::ostringstream streamed;
  streamed << c;
  // Covers the direct call, stream output, GoogleTest's printer and fmt. GoogleTest prints a value
  // through its operator<< when a comparison fails, so an unmasked one would put the token in test
  // output.
  for (const std::string& shown :
       {Describe(c), streamed.str(), ::testing::PrintToString(c), fmt::format("{}", Describe(c))}) {
    EXPECT_EQ(shown.find("S3CRET"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[redacted]"), std::string::npos) << shown;
    // The server ID must still be readable, so masking the whole line would not pass.
    EXPECT_NE(shown.find("srv_9"), std::string::npos) << shown;
  }
  EXPECT_EQ(Describe(c),
            R"(server_id="srv_9" access_token=[redacted] mode="personal" organization_id="org_1" )"
            R"(allowed_domains=["a.example"])");
  // An empty token appears as "" and not as "[redacted]", which lets a reader of the log tell a
  // missing token from a hidden one.
  EXPECT_EQ(Describe(Credentials{.ServerID = "s"}),
            R"(server_id="s" access_token="" mode="" organization_id="" allowed_domains=[])");
}

}  // namespace
}  // namespace zavik::identity
