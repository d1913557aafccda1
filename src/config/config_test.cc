/*
 * Checks how Load turns JSON text into a Config and how ToJson writes one back. The fixture writes
 * each text to a file in a temporary directory and loads it; most cases put the required keys and
 * one extra fragment between braces. Good cases compare fields after defaults are filled in, and
 * refused ones compare the error message, mostly word for word, so rewording a message means
 * changing its row here. The last two tests need no file and cover the config path and loopback
 * addresses.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::config {
namespace {

// The members stand without their braces so that a test can append more keys before closing the
// object. An appended fragment therefore has to start with its own comma.
constexpr char kRequired[] =
    R"("server_name": "lab-1", "api_base_url": "https://api.example", "listen_address": "127.0.0.1:8787", "data_dir": "/var/lib/zavik")";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  // Each call in a test writes the same path, so the table loops rely on WriteFile replacing the
  // text of the case before.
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
  // ASSERT leaves the test here because c holds no value to dereference after a failed load. The
  // streamed part is evaluated only on failure, so error() is not called on a good result.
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
  EXPECT_EQ(c->JobTaskLimit, 1024);
  // The whole text is compared, so key order and the final line break count too. tools_manifest
  // and mode are written even when empty, while allowed domains and the API, TLS and executor
  // settings do not appear when unset.
  EXPECT_EQ(EncodeCompact(ToJson(*c)),
            R"({"server_name":"lab-1","api_base_url":"https://api.example","register_url":")" +
                std::string(kDefaultRegisterURL) +
                R"(","listen_address":"127.0.0.1:8787","data_dir":"/var/lib/zavik","tools_manifest":"","container_dir":"/opt/zavik/containers","database_dir":"/opt/zavik/databases","mode":"","accept_personal_jobs":false,"personal_credits_enabled":false,"heartbeat_seconds":30,"job_task_limit":1024})"
                "\n");
}

// Zero and negative heartbeats are replaced by 30 rather than refused, while 5 is kept. An empty
// or null register_url falls back to the default as a missing one does. The Register_URL row shows
// that key names match in another case and that an unknown key does not fail the load.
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
  // The required check looks for emptiness only: a single space passes as a server name and is
  // kept untrimmed, and u is accepted as a URL.
  auto upper = LoadText(
      R"({"SERVER_NAME": " ", "Api_Base_Url": "u", "listen_address": "a:1", "data_dir": "d"})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->ServerName, " ");
}

// Both bounds are inclusive: 16 and 4194304 load, 15 and 4194305 are refused. Unlike
// heartbeat_seconds, a zero or negative limit is an error and does not select the default; null
// does, giving 1024.
TEST_F(ConfigTest, JobTaskLimitIsKeptWithinWhatAJobAndTheKernelNeed) {
  struct Case {
    std::string extra;
    int64_t limit;        // when loaded
    std::string message;  // when refused
  } cases[] = {
      {R"(, "job_task_limit": null)", 1024, ""},
      {R"(, "job_task_limit": 16)", 16, ""},
      {R"(, "job_task_limit": 4194304)", 4194304, ""},
      {R"(, "job_task_limit": 15)", 0, "invalid configuration: job_task_limit must be at least 16"},
      {R"(, "job_task_limit": 0)", 0, "invalid configuration: job_task_limit must be at least 16"},
      {R"(, "job_task_limit": -1)", 0, "invalid configuration: job_task_limit must be at least 16"},
      {R"(, "job_task_limit": 4194305)", 0,
       "invalid configuration: job_task_limit must be at most 4194304"},
      {R"(, "job_task_limit": "64")", 0,
       "json: cannot unmarshal string into field Config.job_task_limit of type int64"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(std::string("{") + kRequired + c.extra + "}");
    // An empty message marks a row that must load. In the other rows limit is a filler and is not
    // compared.
    if (c.message.empty()) {
      ASSERT_TRUE(cfg) << c.extra << ": " << cfg.error().message();
      EXPECT_EQ(cfg->JobTaskLimit, c.limit) << c.extra;
    } else {
      ASSERT_FALSE(cfg) << c.extra;
      EXPECT_EQ(cfg.error().message(), c.message) << c.extra;
    }
  }
}

// The group defaults to zavik once either a socket or a token file is configured, and stays empty
// with neither. A group given in the file wins, as labadmins does.
TEST_F(ConfigTest, AccessKeysAndTheirGroup) {
  struct Case {
    std::string extra;
    std::string socket, group, token;
  } cases[] = {
      {"", "", "", ""},
      {R"(, "api_socket": "/run/z/api.sock")", "/run/z/api.sock", "zavik", ""},
      {R"(, "api_token_file": "/etc/z/api.token")", "", "zavik", "/etc/z/api.token"},
      {R"(, "api_socket": "/s", "api_group": "labadmins")", "/s", "labadmins", ""},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(std::string("{") + kRequired + c.extra + "}");
    ASSERT_TRUE(cfg) << c.extra << ": " << cfg.error().message();
    EXPECT_EQ(cfg->APISocket, c.socket) << c.extra;
    EXPECT_EQ(cfg->APIGroup, c.group) << c.extra;
    EXPECT_EQ(cfg->APITokenFile, c.token) << c.extra;
  }
}

// An empty server_name counts as missing, and the message names all four required keys whichever
// one is absent. In the TLS rows a relative certificate path is refused even when the key file is
// given, and an absolute one is refused without its key file.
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
      {std::string("{") + kRequired + R"(, "api_socket": "run/api.sock"})",
       "invalid configuration: api_socket must be an absolute path"},
      {std::string("{") + kRequired + R"(, "api_token_file": "api.token"})",
       "invalid configuration: api_token_file must be an absolute path"},
      {std::string("{") + kRequired +
           R"(, "tls_certificate_file": "node.crt", "tls_key_file": "/etc/z/node.key"})",
       "invalid configuration: tls_certificate_file must be an absolute path"},
      {std::string("{") + kRequired + R"(, "tls_certificate_file": "/etc/z/node.crt"})",
       "invalid configuration: tls_certificate_file and tls_key_file must be set together"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), c.message);
  }
  // A missing file must stay recognisable through IsNotFound, so that a caller can tell it from a
  // file with bad content.
  auto missing = Load(dir_ + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(ConfigTest, ExecutorRoundTrips) {
  struct Case {
    std::string executor;  // "" leaves the key out
    bool slurm;
    std::string encoded;   // the key as ToJson writes it; "" when left out
  } cases[] = {
      {"", false, ""},
      {R"({"kind": "local"})", false, R"("executor":{"kind":"local"})"},
      {R"({"kind": "slurm", "partition": "short"})", true,
       R"("executor":{"kind":"slurm","partition":"short"})"},
      {R"({"Kind": "slurm", "partition": "gpu.a100", "account": "lab_7", "time_limit": "1-02:00:00",
           "extra_args": ["--qos=normal", "--exclusive", "--constraint=avx2&ssd"]})",
       true,
       R"("executor":{"kind":"slurm","partition":"gpu.a100","account":"lab_7","time_limit":"1-02:00:00","extra_args":["--qos=normal","--exclusive","--constraint=avx2\u0026ssd"]})"},
  };
  for (const auto& c : cases) {
    std::string extra = c.executor.empty() ? "" : ", \"executor\": " + c.executor;
    auto cfg = LoadText(std::string("{") + kRequired + extra + "}");
    ASSERT_TRUE(cfg) << c.executor << ": " << cfg.error().message();
    EXPECT_EQ(cfg->UsesSlurm(), c.slurm) << c.executor;
    std::string encoded = EncodeCompact(ToJson(*cfg));
    if (c.encoded.empty()) {
      EXPECT_EQ(encoded.find("executor"), std::string::npos) << encoded;
    } else {
      // The comma in front and job_task_limit behind pin the place of the key as well as its
      // content: executor comes directly before the last key.
      EXPECT_NE(encoded.find("," + c.encoded + ",\"job_task_limit\":1024}"), std::string::npos)
          << encoded;
    }
    Config again;
    ASSERT_TRUE(DecodeRecord(encoded, again));
    EXPECT_EQ(EncodeCompact(ToJson(again)), encoded);
  }
}

// Key names match in another case, but the value of kind does not: Slurm with a capital is
// refused. An empty object fails for want of a kind, although leaving out executor altogether is
// valid. Entries after the first are checked too: --qos=n passes and the --cpus-per-task=8 behind
// it is reported. The shortened --outp is refused like a full option name, since long options may
// be abbreviated on the command line.
TEST_F(ConfigTest, BadExecutorsAreRefusedNamingTheKey) {
  const std::string prefix = "invalid configuration: executor.";
  // Both endings begin with the quote that closes the entry, so the rows using them stop right
  // after the entry's text.
  const std::string notAnOption = R"(" is not "--name" or "--name=value")";
  const std::string nodeOption = R"(" sets an option the node sets itself)";
  struct Case {
    std::string executor;
    std::string message;  // after prefix
  } cases[] = {
      {R"({})", R"(kind must be "local" or "slurm")"},
      {R"({"kind": "Slurm", "partition": "p"})", R"(kind must be "local" or "slurm")"},
      {R"({"kind": "local", "partition": "p"})",
       R"(partition, account, time_limit and extra_args apply to kind "slurm" only)"},
      {R"({"kind": "slurm"})", R"(partition is required for kind "slurm")"},
      {R"({"kind": "slurm", "partition": "a b"})", R"(partition "a b" is not a Slurm name)"},
      {R"({"kind": "slurm", "partition": "-p"})", R"(partition "-p" is not a Slurm name)"},
      {R"({"kind": "slurm", "partition": "p,q"})", R"(partition "p,q" is not a Slurm name)"},
      {R"({"kind": "slurm", "partition": "p", "account": "x;rm"})",
       R"(account "x;rm" is not a Slurm name)"},
      {R"({"kind": "slurm", "partition": "p", "time_limit": "2h"})",
       R"(time_limit "2h" is not a Slurm time (M, M:S, H:M:S, D-H, D-H:M or D-H:M:S))"},
      {R"({"kind": "slurm", "partition": "p", "time_limit": "1:2:3:4"})",
       R"(time_limit "1:2:3:4" is not a Slurm time (M, M:S, H:M:S, D-H, D-H:M or D-H:M:S))"},
      {R"({"kind": "slurm", "partition": "p", "time_limit": "1-"})",
       R"(time_limit "1-" is not a Slurm time (M, M:S, H:M:S, D-H, D-H:M or D-H:M:S))"},
      {R"({"kind": "slurm", "partition": "p", "time_limit": "02::00"})",
       R"(time_limit "02::00" is not a Slurm time (M, M:S, H:M:S, D-H, D-H:M or D-H:M:S))"},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["-q normal"]})",
       R"(extra_args entry "-q normal)" + notAnOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--"]})",
       R"(extra_args entry "--)" + notAnOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--qos normal"]})",
       R"(extra_args entry "--qos normal)" + notAnOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--qos=a\nb"]})",
       R"(extra_args entry "--qos=a\nb" holds a control character)"},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--mem=1G"]})",
       R"(extra_args entry "--mem=1G)" + nodeOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--qos=n", "--cpus-per-task=8"]})",
       R"(extra_args entry "--cpus-per-task=8)" + nodeOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--outp=/tmp/x"]})",
       R"(extra_args entry "--outp=/tmp/x)" + nodeOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--job-name=x"]})",
       R"(extra_args entry "--job-name=x)" + nodeOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--gres=gpu:2"]})",
       R"(extra_args entry "--gres=gpu:2)" + nodeOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--wrap=id"]})",
       R"(extra_args entry "--wrap=id)" + nodeOption},
      {R"({"kind": "slurm", "partition": "p", "extra_args": ["--partition=long"]})",
       R"(extra_args entry "--partition=long)" + nodeOption},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(std::string("{") + kRequired + ", \"executor\": " + c.executor + "}");
    ASSERT_FALSE(cfg) << c.executor;
    EXPECT_EQ(cfg.error().message(), prefix + c.message) << c.executor;
  }
  // A string or an array in place of the object fails while decoding, so the message starts with
  // json: and not with the prefix above.
  for (const char* kind : {R"("slurm")", "[]"}) {
    auto wrong = LoadText(std::string("{") + kRequired + ", \"executor\": " + kind + "}");
    ASSERT_FALSE(wrong) << kind;
    EXPECT_TRUE(wrong.error().message().starts_with("json: cannot unmarshal")) << kind;
  }
}

TEST(ConfigPathTest, EnvironmentThenDefault) {
  // The variable as the program's settings take it, unset, empty or set.
  auto path = [](const char* value) {
    // The lookup answers for ZAVIK_CONFIG alone and returns null, meaning unset, for other names,
    // so the real environment cannot sway the result. An empty value must act like an unset one.
    return Path(sys::Settings::FromEnvironment([value](const char* name) -> const char* {
      return std::string_view(name) == "ZAVIK_CONFIG" ? value : nullptr;
    }));
  };
  EXPECT_EQ(path("/x/config.json"), "/x/config.json");
  EXPECT_EQ(path(""), kDefaultPath);
  EXPECT_EQ(path(nullptr), kDefaultPath);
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
