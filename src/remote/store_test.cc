#include "remote/store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zavik::remote {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    dataDir_ = root_ + "/data";
  }
  std::vector<std::string> listed(const Store& s) {
    std::vector<std::string> ids;
    for (const auto& m : s.List()) ids.push_back(m.RemoteJobID);
    return ids;
  }

  testing::TempDir tmp_{"remote"};
  std::string root_, dataDir_;
  testing::FakeClock clock_;
};

TEST_F(StoreTest, FileInIDOrderListNewestFirst) {
  auto store = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->List().empty());
  EXPECT_FALSE(sys::Exists(dataDir_ + "/remote-jobs.json"));

  backend::RemoteJob job{.ID = "b",
                         .Inputs = {{.Name = "in", .ExpiresAt = *ParseRFC3339("2030-01-02T00:00:00Z")}},
                         .Outputs = {{.Name = "fastp.json"}}};
  ASSERT_TRUE((*store)->Put(Mapping{.RemoteJobID = "b", .LocalJobID = "job-b", .RemoteJob = job}));
  clock_.Advance(1s);
  ASSERT_TRUE((*store)->Put(Mapping{.RemoteJobID = "a", .LocalJobID = "job-a"}));
  EXPECT_EQ(listed(**store), (std::vector<std::string>{"a", "b"}));
  clock_.Advance(1s);
  ASSERT_TRUE((*store)->Put(Mapping{.RemoteJobID = "b", .LocalJobID = "job-b", .RemoteJob = job,
                                    .Accepted = true}));
  EXPECT_EQ(listed(**store), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE((*store)->Get("b")->Accepted);
  EXPECT_EQ((*store)->List().size(), 2u);

  const std::string file = dataDir_ + "/remote-jobs.json";
  auto text = sys::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("\"remote_job_id\": \"a\""), text->find("\"remote_job_id\": \"b\""));
  EXPECT_NE(text->find("\"expires_at\": \"2030-01-02T00:00:00Z\""), std::string::npos);
  EXPECT_NE(text->find("\"expires_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(text->back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto reopened = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(listed(**reopened), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(EncodeIndented(EncodeValue((*reopened)->List())),
            EncodeIndented(EncodeValue((*store)->List())));
}

TEST_F(StoreTest, UnusableEntriesAndFiles) {
  ASSERT_TRUE(sys::MkdirAll(dataDir_));
  const std::string file = dataDir_ + "/remote-jobs.json";
  ASSERT_TRUE(sys::WriteFileAtomic(
      file, R"([{"remote_job_id":"a","local_job_id":""},{"remote_job_id":"b","local_job_id":"job-b"}])"));
  auto store = Store::Open(dataDir_, clock_);
  ASSERT_TRUE(store);
  EXPECT_EQ(listed(**store), (std::vector<std::string>{"b"}));

  ASSERT_TRUE(sys::WriteFileAtomic(file, "null"));
  EXPECT_TRUE(Store::Open(dataDir_, clock_));
  ASSERT_TRUE(sys::WriteFileAtomic(file, R"({"remote_job_id":"a"})"));
  auto bad = Store::Open(dataDir_, clock_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode " + file + ": ")) << bad.error().message();
}

}  // namespace
}  // namespace zavik::remote
