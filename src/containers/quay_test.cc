// The registry check of Pull, against a fake tag API on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/http_server.h"
#include "base/strings.h"
#include "containers/images.h"
#include "containers/internal.h"
#include "testing/apptainer.h"
#include "testing/fake_processes.h"
#include "testing/files.h"

namespace zavik::containers {
namespace {

using testing::MakeManifest;
using testing::MakeTool;

// The message Pull gives once the check has passed: this test runs without
// Apptainer on PATH.
constexpr char kPassed[] = "apptainer is required; install it before pulling tool containers";
// It has no tag, so each test appends its own ":tag" or "@sha256:" part. Its host has to equal the
// quay_host set by QuayTest, or the check would skip the source without asking the registry.
constexpr char kRepo[] = "docker://quay.test/biocontainers/fastp";

// A tag API answering every request with the configured status and body,
// recording what it was asked.
class FakeRegistry : public http::Service {
 public:
  // The server wants a shared_ptr to its service, but here the service owns the server. The
  // pointer therefore gets a deleter that does nothing; a normal one would delete this object from
  // inside its own member.
  FakeRegistry() : server_(std::shared_ptr<const http::Service>(this, [](const http::Service*) {})) {
    // Port 0 lets the kernel choose a free port, so tests running at the same time do not collide.
    // The port is known only after Listen.
    if (!server_.Listen("127.0.0.1:0")) ADD_FAILURE() << "fake registry cannot listen";
    port_ = server_.port();
    // The thread starts in the constructor body, when mu_, cv_ and the answer fields declared
    // after server_ already exist. Serve may run as soon as it does.
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~FakeRegistry() override {
    // Release comes first: a handler still waiting on hold_ could not finish, and the shutdown
    // would have to wait for it. The join comes before any member is destroyed, since the thread
    // uses server_ until Serve returns.
    Release();
    server_.Shutdown(std::chrono::seconds(5));
    thread_.join();
  }

  // A path outside the tag API gets a 404 and is not recorded, so a wrongly built URL shows up
  // both as a registry failure and as a missing request.
  void Serve(http::Request& req, http::Response& res) const override {
    std::unique_lock lock(mu_);
    if (!HasPrefix(req.Path(), "/api/v1/repository/") || !HasSuffix(req.Path(), "/tag/")) {
      res.status = 404;
      return;
    }
    // The copy outlives the request it was taken from, so it keeps the target and headers the
    // tests read and drops the body.
    http::Request copy = req;
    copy.body = nullptr;
    requests_.push_back(std::move(copy));
    // The request is recorded before this wait, so a test can see that a held request has arrived.
    // The wait gives up mu_ while it blocks; otherwise Requests and Release could never lock it.
    cv_.wait(lock, [&] { return !hold_; });
    res.status = status_;
    res.SetContent(body_, "application/json");
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Serve reads both values after its wait, so an answer set while a request is held applies to
  // that request too.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Requests wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    // Notifying after the lock is dropped spares the woken handlers from blocking on mu_ at once.
    cv_.notify_all();
  }
  std::vector<http::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  http::HttpServer server_;
  int port_ = 0;
  std::thread thread_;
  // The service interface makes Serve const, so what it locks, waits on and appends to has to be
  // mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<http::Request> requests_;
  int status_ = 200;
  // Until Answer is called the registry lists no tags, so a tagged source fails as not published.
  std::string body_ = "{\"tags\": []}";
  bool hold_ = false;
};

// Accepts TLS connections on 127.0.0.1 with the given certificate and ends
// each after the handshake: enough for a client to judge the certificate.
class TlsListener {
 public:
  // The acceptor is bound and listening once constructed, so a client can connect before the
  // thread reaches accept. A certificate or key that cannot be loaded throws here, before the
  // thread exists.
  TlsListener(const std::string& cert, const std::string& key)
      : context_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    context_.use_certificate_chain_file(cert);
    context_.use_private_key_file(key, boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stop_) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // stop_ is tested again after accept, because the connection that ends the loop is the
        // destructor's own and carries no handshake.
        if (ec || stop_) return;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, context_);
        // The error is dropped on purpose: a client that refuses the certificate makes the
        // handshake fail on this side as well, and the loop must go on to the next connection.
        tls.handshake(boost::asio::ssl::stream_base::server, ec);
      }
    });
  }
  ~TlsListener() {
    // Set before connecting, so that the accept woken below finds it true and the thread returns
    // instead of starting a handshake.
    stop_ = true;
    // A connection of our own ends the blocking accept.
    boost::asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, ec);
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared before acceptor_, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A key and a self-signed certificate for 127.0.0.1, written as PEM.
bool writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago for about an hour, so the dates give a client no reason to refuse
    // the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, signed with its own key, is what makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    // The alternative name matches the address the client dials. With the dates valid too, the
    // missing trusted issuer is what remains to be refused.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                              "IP:127.0.0.1");
    // Signing comes last because the signature covers the fields and the extension set before it.
    // X509_add_ext stores a copy, so san is still ours to free, and freeing null is allowed.
    // X509_sign returns the signature's size, or 0 on failure, hence the test for above 0.
    ok = san != nullptr && X509_add_ext(cert, san, -1) == 1 &&
         X509_sign(cert, key, EVP_sha256()) > 0;
    X509_EXTENSION_free(san);
  }
  if (ok) {
    FILE* c = std::fopen(certPath.c_str(), "w");
    FILE* k = std::fopen(keyPath.c_str(), "w");
    ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closing flushes the PEM text to disk, which has to happen before TlsListener reads the
    // files.
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// Quay settings pointing at the fake registry, and no program to run (so no
// Apptainer).
class QuayTest : public ::testing::Test {
 protected:
  QuayTest() : env_(programs_.MakeEnv()) {
    env_.settings.quay_host = "quay.test";
    // The trailing slash is deliberate: the targets expected below start with a single "/", so
    // they also show that the check trims it.
    env_.settings.quay_api_url = registry_.URL() + "/";
  }

  // Runs Pull for a one-tool manifest and gives back its error text, so a test can compare a whole
  // outcome as one string. A passed check reads as kPassed, since Pull then stops at the missing
  // Apptainer. It also resets registryFailure_ on each call.
  std::string pull(const std::string& source, std::stop_token stop = {}) {
    auto got = Pull(stop, data_.path(), MakeManifest({MakeTool("fastp", source, "0.23.4")}),
                    "fastp", env_);
    registryFailure_ = !got && IsRegistryFailure(got.error());
    return got ? "<pulled>" : got.error().message();
  }
  // Whether the last pull failed by the registry's fault.
  bool registryFailure_ = false;

  FakeRegistry registry_;
  zavik::testing::TempDir data_{"quay-data"};
  // Declared before env_, which the constructor builds from it.
  zavik::testing::FakeProcessRunner programs_;
  sys::Env env_;
};

// The wanted tag is second in the list, so the check has to look past the first entry. The extra
// members "reversion" and "page" must not upset the decoding.
TEST_F(QuayTest, AsksForTheTagAndPassesWhenItIsListed) {
  registry_.Answer(200, R"({"tags": [{"name": "0.23.4--h5f740d0_1", "reversion": false},
                                     {"name": "0.23.4--h5f740d0_0"}], "page": 1})");
  EXPECT_EQ(pull(std::string(kRepo) + ":0.23.4--h5f740d0_0"), kPassed);
  auto reqs = registry_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/api/v1/repository/biocontainers/fastp/tag/"
            "?specificTag=0.23.4--h5f740d0_0&onlyActiveTags=true&limit=1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "zavik-server/0.5.1");
}

// In the path "?" becomes %3F and "#" becomes %23 while "/" stays. In the query "+" becomes %2B,
// the space "+" and "&" %26. The listed name is compared with the unescaped tag.
TEST_F(QuayTest, RepositoryAndTagAreEscaped) {
  registry_.Answer(200, R"({"tags": [{"name": "1.0+b &x"}]})");
  EXPECT_EQ(pull("docker://quay.test/org/we?ird#repo:1.0+b &x"), kPassed);
  auto reqs = registry_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/api/v1/repository/org/we%3Fird%23repo/tag/"
            "?specificTag=1.0%2Bb+%26x&onlyActiveTags=true&limit=1");
}

TEST_F(QuayTest, Verdicts) {
  const std::string tagged = std::string(kRepo) + ":0.23.4";
  struct Case {
    std::string name;
    std::string source;
    int status;
    std::string body;
    std::string want;  // a prefix when ending in "*"
    size_t requests;
  };
  // The wanted tag stands at the front and the padding alone fills the limit, so the closing quote
  // and brace fall beyond it. The case must end in a parse error although the tag was listed.
  const std::string big = R"({"tags": [{"name": "0.23.4"}], "padding": ")" +
                          std::string(internal::kMaxRegistryBody, 'p') + "\"}";
  const Case cases[] = {
      {"digest needs no query", std::string(kRepo) + "@sha256:" + std::string(64, 'a'), 500, "",
       kPassed, 0},
      {"other registry", "docker://docker.io/biocontainers/fastp:0.23.4", 500, "", kPassed, 0},
      {"longer host name", "docker://quay.test.example.org/x/fastp:1", 500, "", kPassed, 0},
      {"not docker", "oras://quay.test/biocontainers/fastp:1", 500, "", kPassed, 0},
      {"no tag", kRepo, 200, "", "Quay source must use an explicit tag or digest: " + std::string(kRepo), 0},
      {"colon before the last slash", "docker://quay.test/biocontainers:1/fastp", 200, "",
       "Quay source must use an explicit tag or digest: docker://quay.test/biocontainers:1/fastp",
       0},
      {"empty tag", tagged + ":", 200, "",
       "Quay source must use an explicit tag or digest: " + tagged + ":", 0},
      {"tag not listed", tagged, 200, R"({"tags": []})",
       "pinned container tag is not published in Quay: " + tagged, 1},
      {"only a similar tag", tagged, 200, R"({"tags": [{"name": "0.23.4-r1"}, {"name": "0.23.40"}]})",
       "pinned container tag is not published in Quay: " + tagged, 1},
      {"null tags", tagged, 200, R"({"tags": null})",
       "pinned container tag is not published in Quay: " + tagged, 1},
      {"not found", tagged, 404, R"({"error": "not found"})",
       "cannot verify pinned Quay tag 0.23.4: registry HTTP 404", 1},
      {"server error", tagged, 502, "", "cannot verify pinned Quay tag 0.23.4: registry HTTP 502", 1},
      {"not JSON", tagged, 200, "<html>", "cannot parse Quay tag response: *", 1},
      {"wrong shape", tagged, 200, R"({"tags": "0.23.4"})", "cannot parse Quay tag response: *", 1},
      {"answer beyond the limit", tagged, 200, big, "cannot parse Quay tag response: *", 1},
  };
  // The registry keeps its requests across all cases, so each case is judged by the growth since
  // the one before.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.Answer(c.status, c.body);
    std::string got = pull(c.source);
    if (HasSuffix(c.want, "*")) {
      EXPECT_TRUE(HasPrefix(got, c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Only a registry that cannot be asked or answers no tag list is at
    // fault; a source without a tag, or a tag it does not list, is not.
    EXPECT_EQ(registryFailure_, HasPrefix(c.want, "cannot ")) << got;
    size_t now = registry_.Requests().size();
    EXPECT_EQ(now - seen, c.requests);
    seen = now;
  }
}

TEST_F(QuayTest, TransportErrors) {
  // A port nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reports. The socket
  // never listens and is closed before the pull, so the connection is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(fd);
  {
    env_.settings.quay_api_url = closed;
    std::string got = pull(std::string(kRepo) + ":0.23.4");
    EXPECT_TRUE(HasPrefix(got, "cannot verify pinned Quay tag 0.23.4: Get \"" + closed +
                                   "/api/v1/repository/biocontainers/fastp/tag/?specificTag="))
        << got;
    EXPECT_TRUE(registryFailure_);
  }
  // Certificates are verified: a self-signed one is refused.
  zavik::testing::TempDir certs("quay-certs");
  // The listener loads both files in its constructor, so they must be complete by then.
  ASSERT_TRUE(writeSelfSigned(certs.Sub("cert.pem"), certs.Sub("key.pem")));
  TlsListener secure(certs.Sub("cert.pem"), certs.Sub("key.pem"));
  env_.settings.quay_api_url = secure.URL();
  std::string got = pull(std::string(kRepo) + ":0.23.4");
  EXPECT_TRUE(HasPrefix(got, "cannot verify pinned Quay tag 0.23.4: Get \"https://")) << got;
  // Tells a refused certificate from a refused connection, whose message would begin the same way.
  EXPECT_NE(got.find("certificate"), std::string::npos) << got;
}

TEST_F(QuayTest, CancellingEndsAWaitingRequest) {
  registry_.Hold();
  std::stop_source stop;
  // Stopping only once the registry has recorded the request makes sure the pull is already
  // waiting for an answer, not still on its way to asking.
  std::jthread canceller([&] {
    while (registry_.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  std::string got = pull(std::string(kRepo) + ":0.23.4", stop.get_token());
  EXPECT_TRUE(HasPrefix(got, "cannot verify pinned Quay tag 0.23.4: Get \"")) << got;
  EXPECT_TRUE(HasSuffix(got, "\": context canceled")) << got;
  // The pull has returned while the handler was still held, so it was the stop, not an answer,
  // that ended it. Now the handler may finish.
  registry_.Release();
}

}  // namespace
}  // namespace zavik::containers
