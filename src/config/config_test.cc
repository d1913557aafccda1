#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::config {
namespace {

constexpr char kRequired[] =
    R"("server_name": "lab-1", "api_base_url": "https://api.example", "listen_address": "127.0.0.1:8787", "data_dir": "/var/lib/zavik")";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  Result<Config> LoadText(const std::string& text) {
    std::string p = dir_ + "/config.json";
    testing::WriteFile(p, text);
    return Load(p);
  }
  testing::TempDir tmp_{"config-test"};
  std::string dir_;
};

TEST_F(ConfigTest, RequiredKeysOnlyGetDefaults) {
  auto c = LoadText(std::string("{") + kRequired + "}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ServerName, "lab-1");
  EXPECT_EQ(c->RegisterURL, kDefaultRegisterURL);
  EXPECT_TRUE(c->RegisterURL.starts_with("https://"));
  EXPECT_TRUE(c->RegisterURL.ends_with("/server/register"));
  EXPECT_EQ(c->ContainerDir, "/opt/zavik/containers");
  EXPECT_EQ(c->DatabaseDir, "/opt/zavik/databases");
  EXPECT_EQ(c->HeartbeatSeconds, 30);
  EXPECT_EQ(c->ToolsManifest, "");
  EXPECT_FALSE(c->AllowedDomains.has_value());
  EXPECT_FALSE(c->AcceptPersonal);
  EXPECT_EQ(EncodeCompact(ToJson(*c)),
            R"({"server_name":"lab-1","api_base_url":"https://api.example","register_url":")" +
                std::string(kDefaultRegisterURL) +
                R"(","listen_address":"127.0.0.1:8787","data_dir":"/var/lib/zavik","tools_manifest":"","container_dir":"/opt/zavik/containers","database_dir":"/opt/zavik/databases","mode":"","accept_personal_jobs":false,"personal_credits_enabled":false,"heartbeat_seconds":30})"
                "\n");
}

TEST_F(ConfigTest, ValuesAndDefaultsTable) {
  struct Case {
    std::string extra;
    int64_t heartbeat;
    std::string register_url;
  } cases[] = {
      {R"(, "heartbeat_seconds": 0)", 30, kDefaultRegisterURL},
      {R"(, "heartbeat_seconds": -5)", 30, kDefaultRegisterURL},
      {R"(, "heartbeat_seconds": 5)", 5, kDefaultRegisterURL},
      {R"(, "register_url": "")", 30, kDefaultRegisterURL},
      {R"(, "Register_URL": "https://r.example/x", "unknown_key": 1)", 30, "https://r.example/x"},
      {R"(, "register_url": null)", 30, kDefaultRegisterURL},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(std::string("{") + kRequired + c.extra + "}");
    ASSERT_TRUE(cfg) << c.extra << ": " << cfg.error().message();
    EXPECT_EQ(cfg->HeartbeatSeconds, c.heartbeat) << c.extra;
    EXPECT_EQ(cfg->RegisterURL, c.register_url) << c.extra;
  }
  auto upper = LoadText(
      R"({"SERVER_NAME": " ", "Api_Base_Url": "u", "listen_address": "a:1", "data_dir": "d"})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->ServerName, " ");
}

TEST_F(ConfigTest, Failures) {
  const std::string required =
      "invalid configuration: server_name, api_base_url, listen_address and data_dir are required";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"server_name": "a", "api_base_url": "u", "listen_address": "a:1"})", required},
      {"{}", required},
      {R"({"server_name": "", "api_base_url": "u", "listen_address": "a:1", "data_dir": "d"})",
       required},
      {std::string("{") + kRequired + R"(, "heartbeat_seconds": "30"})",
       "json: cannot unmarshal string into field Config.heartbeat_seconds of type int64"},
      {"{not json", "invalid character 'o' at offset 2"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), c.message);
  }
  auto missing = Load(dir_ + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(ConfigPathTest, EnvironmentThenDefault) {
  ::setenv("ZAVIK_CONFIG", "/x/config.json", 1);
  EXPECT_EQ(Path(), "/x/config.json");
  ::setenv("ZAVIK_CONFIG", "", 1);
  EXPECT_EQ(Path(), kDefaultPath);
  ::unsetenv("ZAVIK_CONFIG");
  EXPECT_EQ(Path(), kDefaultPath);
}

TEST(ListenAddressTest, LoopbackOnly) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8090", true},   {"127.10.0.5:80", true},     {"localhost:8090", true},
      {"[::1]:8090", true},       {"[::ffff:127.0.0.1]:1", true}, {":8090", false},
      {"0.0.0.0:8090", false},    {"[::]:8090", false},        {"192.168.1.5:8090", false},
      {"node.example:8090", false}, {"128.0.0.1:80", false},   {"[::1:8090", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackListenAddress(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace zavik::config
