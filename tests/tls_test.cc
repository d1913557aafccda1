// The daemon's TCP listener with TLS: who it answers, what it refuses, and
// a certificate replaced while it runs. Certificates are made with the
// openssl program, requests sent with curl.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/daemon.h"
#include "sys/file.h"
#include "testing/temp_dir.h"

namespace zavik::testing {
namespace {

using namespace std::chrono_literals;

// Writes a self-signed certificate for 127.0.0.1 and its key at the paths.
void MakeCertificate(const std::string& cert, const std::string& key, const std::string& name) {
  auto r = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                       "-days", "1", "-subj", "/CN=" + name, "-addext",
                       "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// curl's exit code for GET /health on port, with extra arguments.
int Curl(int port, std::vector<std::string> extra, std::string* body = nullptr) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5", "--fail"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/health");
  auto r = RunProgram(argv);
  if (body) *body = r.out;
  return r.exit_code;
}

// Retries until curl succeeds or 10 s have passed.
bool CurlEventually(int port, const std::vector<std::string>& extra) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    if (Curl(port, extra) == 0) return true;
  }
  return false;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.Sub("node.crt");
    key_ = dir_.Sub("node.key");
    MakeCertificate(cert_, key_, "first");
  }

  // The daemon's config; name it otherwise to add keys for zavikctl.
  std::string config(int port, const std::string& name = "c.json",
                     const std::string& extra = "") {
    return dir_.Write(name, Daemon::ConfigJson(port, dir_.Sub("data"),
                                               ", \"tls_certificate_file\": \"" + cert_ +
                                                   "\", \"tls_key_file\": \"" + key_ + "\"" +
                                                   extra));
  }

  TempDir dir_;
  std::string cert_;
  std::string key_;
};

TEST_F(TlsTest, ServesHttpsOnlyWithModernTls) {
  int port = FreePort();
  Daemon daemon;
  daemon.Start({BinPath("zavik-server"), "-config", config(port)});
  ASSERT_TRUE(CurlEventually(port, {"--cacert", cert_})) << daemon.Log();

  std::string body;
  EXPECT_EQ(Curl(port, {"--cacert", cert_}, &body), 0);
  EXPECT_NE(body.find("ok"), std::string::npos) << body;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool answered;
  } cases[] = {
      {"TLS 1.2", {"--cacert", cert_, "--tls-max", "1.2"}, true},
      {"TLS 1.3", {"--cacert", cert_, "--tlsv1.3"}, true},
      {"unknown CA", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(port, c.args) == 0, c.answered) << c.what;
  }
  // Plain HTTP gets no answer on the TLS port.
  auto plain = RunProgram({"curl", "-sS", "--max-time", "5", "--fail",
                           "http://127.0.0.1:" + std::to_string(port) + "/health"});
  EXPECT_NE(plain.exit_code, 0) << plain.out;
  EXPECT_EQ(plain.out, "");
  // TLS 1.1, offered by a client that allows it, fails the handshake.
  auto old = RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                         "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", cert_},
                        {});
  EXPECT_NE(old.exit_code, 0) << old.out;
  EXPECT_EQ(old.out.find("BEGIN CERTIFICATE"), std::string::npos) << old.out;
  // A large upload the server does not read still gets its answer.
  std::string upload = dir_.Write("upload.bin", std::string(8 << 20, 'x'));
  auto refused = RunProgram({"curl", "-sS", "--max-time", "10", "--cacert", cert_, "-o",
                             "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + upload,
                             "https://127.0.0.1:" + std::to_string(port) + "/v1/no-such-route"});
  EXPECT_EQ(refused.out, "404") << refused.err;

  // zavikctl goes over https, verifying against tls_ca_file when set.
  auto trusted = RunProgram({BinPath("zavikctl"), "status"},
                            {"ZAVIK_CONFIG=" + config(port, "ctl.json", ", \"tls_ca_file\": \"" +
                                                                            cert_ + "\"")});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  auto untrusted = RunProgram({BinPath("zavikctl"), "status"}, {"ZAVIK_CONFIG=" + config(port)});
  EXPECT_NE(untrusted.exit_code, 0);
  EXPECT_NE(untrusted.err.find("https://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << untrusted.err;
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
}

// TLS changes who may read the wire, not who may ask: the API token is
// still asked of every request over it.
TEST_F(TlsTest, TheApiTokenIsStillRequired) {
  int port = FreePort();
  const std::string tokenFile = dir_.Sub("api.token");
  Daemon daemon;
  daemon.Start({BinPath("zavik-server"), "-config",
                config(port, "c.json", ", \"api_group\": \"root\", \"api_token_file\": \"" + tokenFile + "\"")});
  ASSERT_TRUE(CurlEventually(port, {"--cacert", cert_})) << daemon.Log();
  auto ask = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5", "-o", "/dev/null",
                                     "-w", "%{http_code}", "--cacert", cert_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/v1/jobs");
    return RunProgram(argv).out;
  };
  EXPECT_EQ(ask({}), "401");
  auto token = sys::ReadFile(tokenFile);
  ASSERT_TRUE(token) << token.error().message();
  std::string value(*token);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  EXPECT_NE(ask({"-H", "Authorization: Bearer " + value}), "401");
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
}

// A new certificate reaches new connections; a broken one keeps the last
// good one in use and is logged once.
TEST_F(TlsTest, ReplacedCertificateReachesNewConnections) {
  int port = FreePort();
  Daemon daemon;
  daemon.Start({BinPath("zavik-server"), "-config", config(port)});
  ASSERT_TRUE(CurlEventually(port, {"--cacert", cert_})) << daemon.Log();
  std::string first = dir_.Sub("first.crt");
  std::filesystem::copy_file(cert_, first);

  std::string next_cert = dir_.Sub("next.crt"), next_key = dir_.Sub("next.key");
  MakeCertificate(next_cert, next_key, "second");
  std::filesystem::rename(next_key, key_);
  std::filesystem::rename(next_cert, cert_);
  EXPECT_TRUE(CurlEventually(port, {"--cacert", cert_})) << daemon.Log();
  EXPECT_NE(Curl(port, {"--cacert", first}), 0);

  // A certificate that does not match the key: the second pair stays. (A
  // look between the two renames above may have logged a mismatch too.)
  size_t before = daemon.Log().size();
  std::string second = dir_.Sub("second.crt");
  std::filesystem::copy_file(cert_, second);
  MakeCertificate(dir_.Sub("broken.crt"), dir_.Sub("broken.key"), "broken");
  std::filesystem::rename(dir_.Sub("broken.crt"), cert_);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Curl(port, {"--cacert", second}), 0) << i;
  }
  std::string log = daemon.Log();
  size_t at = log.find("key values mismatch", before);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("key values mismatch", at + 1), std::string::npos) << log;
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << log;
}

TEST_F(TlsTest, MismatchedPairFailsTheStart) {
  MakeCertificate(dir_.Sub("other.crt"), dir_.Sub("other.key"), "other");
  key_ = dir_.Sub("other.key");
  auto r = RunProgram({BinPath("zavik-server"), "-config", config(FreePort())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("tls: key " + key_ + ": key values mismatch"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zavik::testing
