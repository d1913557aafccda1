// Who may use the node's API: the socket's group, the token on TCP, the
// ways zavikctl finds in and its refusals, the audit trail, and where the
// token must never show. The daemon runs as root; clients switch to the
// unprivileged uid 65534, with or without the socket's group.
#include <grp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/loop_mount.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace zavik::testing {
namespace {

// Checks from outside the process who gets an answer from a real zavik-server, by running curl and
// zavikctl as child processes under chosen uids. The ApiAccessTest cases share one daemon, held in
// static members: the suite's set-up starts it, reads its token once it is healthy, and only then
// uses that token to give it storage, a resource policy and a container. The StartupTest cases
// start daemons of their own and listen on a NotifySocket for what these tell a service manager.
// All of it needs root and the group named here, and is skipped otherwise.
constexpr char kGroup[] = "users";
// One FASTQ record. The format wants the quality line as long as the sequence line, so change both
// together.
constexpr char kFastq[] =
    "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

// Who runs a client.
enum class As { kRoot, kMember, kStranger };

// Puts setpriv in front of the command, or leaves it alone for root. A member gets the group only
// as a supplementary one, its primary gid being 65534, so whatever opens to it opens through that
// membership. The group must exist, since the getgrnam result is used unchecked; SetUp skips the
// fixture's tests when it does not.
std::vector<std::string> asUser(As who, std::vector<std::string> argv) {
  if (who == As::kRoot) return argv;
  std::vector<std::string> wrapped = {"setpriv", "--reuid=65534", "--regid=65534"};
  if (who == As::kMember) {
    wrapped.push_back("--groups=" + std::to_string(getgrnam(kGroup)->gr_gid));
  } else {
    // Changing uid and gid does not touch supplementary groups, so without this the stranger would
    // keep those of the root process that runs the test.
    wrapped.push_back("--clear-groups");
  }
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Every route of the API, with a value for each wildcard.
struct Route {
  std::string method, path;
};
// SocketForTheGroupAndRootTokenForTcp sends each entry to the shared daemon five times, three of
// them as a caller who is let in, so requests such as the drain or the role's deletion get past
// the access check. That test is defined after the fixture's others, and in particular after the
// one that submits a job; keep it there.
const Route kRoutes[] = {
    {"GET", "/health"},
    {"GET", "/metrics"},
    {"GET", "/v1/hardware"},
    {"GET", "/v1/storage"},
    {"GET", "/v1/storage/devices"},
    {"GET", "/v1/storage/roles"},
    {"PUT", "/v1/storage/roles/cache"},
    {"DELETE", "/v1/storage/roles/cache"},
    {"GET", "/v1/storage/mounts"},
    {"PUT", "/v1/storage"},
    {"GET", "/v1/status"},
    {"POST", "/v1/node/drain"},
    {"GET", "/v1/tools"},
    {"GET", "/v1/catalog"},
    {"GET", "/v1/runtime"},
    {"GET", "/v1/remote/jobs"},
    {"GET", "/v1/workspaces"},
    {"PUT", "/v1/workspaces/w"},
    {"GET", "/v1/workspaces/w"},
    {"GET", "/v1/workspaces/w/projects"},
    {"PUT", "/v1/workspaces/w/projects/p"},
    {"GET", "/v1/workspaces/w/projects/p/jobs"},
    {"GET", "/v1/workspaces/w/projects/p/jobs/j"},
    {"POST", "/v1/workspaces/w/projects/p/jobs/j/attach"},
    {"GET", "/v1/jobs"},
    {"POST", "/v1/jobs/submit/fastp"},
    {"GET", "/v1/jobs/j/status"},
    {"GET", "/v1/jobs/j/logs"},
    {"GET", "/v1/jobs/j/usage"},
    {"POST", "/v1/jobs/j/cancel"},
    {"GET", "/v1/jobs/j"},
    {"GET", "/v1/containers/nosuchtool"},
    {"POST", "/v1/containers/nosuchtool/pull"},
    {"POST", "/v1/self-test/nosuchtool"},
    {"GET", "/v1/resources"},
    {"PUT", "/v1/resources"},
    {"DELETE", "/v1/registration"},
    {"GET", "/v1/registration"},
    {"POST", "/v1/registration/start"},
    {"POST", "/v1/registration/poll"},
};

class ApiAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ null, which is the sign SetUp uses to skip every test of the
    // fixture.
    if (::geteuid() != 0 || getgrnam(kGroup) == nullptr) return;
    dir_ = new TempDir("api-access");
    // Clients of other uids reach the socket and read the configuration.
    std::filesystem::permissions(dir_->path(), std::filesystem::perms(0755));
    auto fs = LoopMount::Create({.size_bytes = 128ull << 20, .mount_point = {}});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = fs->release();
    // While "slow" exists a job stays running until cancelled.
    JobTools tools = WriteJobTools(*dir_);
    slow_ = tools.slow;
    port_ = FreePort();
    // The socket and token paths must be set before ConfigJson is called below, because access()
    // builds its keys from them.
    socket_ = dir_->Sub("api.sock");
    token_file_ = dir_->Sub("api.token");
    config_ = dir_->Write("config.json", Daemon::ConfigJson(port_, dir_->Sub("data"), access() +
                                                             ", \"tools_manifest\": \"" +
                                                             tools.manifest + "\""));
    ::chmod(config_.c_str(), 0644);
    daemon_ = new Daemon();
    daemon_->Start({BinPath("zavik-server"), "-config", config_},
                   {"PATH=" + tools.bin + ":" + std::getenv("PATH")});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
    // Nothing in the test writes this file, so the token is there only because the daemon provides
    // it, and it is read after the daemon reports healthy. Trimming matters: a line break kept at
    // the end would split the Authorization header built from it.
    token_ = std::string(TrimSpace(ReadFileOrEmpty(token_file_)));
    ASSERT_EQ(token_.size(), 64u);
    setUpStorage();
  }
  static void TearDownTestSuite() {
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0);
      // The socket goes with its daemon.
      EXPECT_FALSE(std::filesystem::exists(socket_));
    }
    // Users go before what they use: the daemon works on files in the mount and the directory, so
    // it is stopped and deleted first. After an early return from the set-up all three pointers
    // are null and the deletes do nothing.
    delete daemon_;
    delete fs_;
    delete dir_;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "needs root and the group " << kGroup;
  }

  // The text starts with a comma because it is appended to the members of a JSON object that
  // already has some. With an empty string in its place, as for plain.json, the configuration has
  // no access keys at all.
  static std::string access() {
    return ", \"api_socket\": \"" + socket_ + "\", \"api_group\": \"" + kGroup +
           "\", \"api_token_file\": \"" + token_file_ + "\"";
  }
  // Gives the daemon what the fastp job of a later test needs. The directories are made before
  // their parent is named to the daemon, and the container is pulled last, once storage and policy
  // are accepted.
  static void setUpStorage() {
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      std::filesystem::create_directories(fs_->MountPoint() + "/" + role);
    }
    // Request takes header lines as raw text, so this one carries its own line end; the headers
    // handed to curl with -H must not.
    std::string auth = "Authorization: Bearer " + token_ + "\r\n";
    ASSERT_EQ(Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + fs_->MountPoint() + "\"}",
                      auth).status,
              200);
    // The limits are 1 thread, 4 GiB of memory and 64 MiB of storage (67108864 bytes). The
    // submitted job asks for 1 thread and 33554432 bytes, which is 32 MiB, so it fits with half
    // the storage to spare.
    ASSERT_EQ(Request(port_, "PUT", "/v1/resources",
                      R"({"cpu_threads": 1, "memory_bytes": 4294967296, "storage_bytes": 67108864, "max_concurrent_jobs": 1})",
                      auth).status,
              200);
    ASSERT_EQ(Request(port_, "POST", "/v1/containers/fastp/pull", "", auth).status, 200);
  }

  // curl over the socket, or TCP when socket is empty; the status, or 0
  // when curl could not connect.
  static ProgramResult curl(As who, const Route& r, const std::string& header = "",
                            bool unix_socket = true, std::vector<std::string> extra = {}) {
    // The -w format adds a line break and the status code after the body, which is what status()
    // and body() take apart. When no connection is made curl prints 000 there, which becomes 0.
    std::vector<std::string> argv = {"curl", "-sS", "-o", "-", "-w", "\n%{http_code}",
                                     "-X", r.method, "--max-time", "20"};
    if (r.method == "PUT" || r.method == "POST") {
      // A caller that passes its own arguments may be sending a form with -F, which curl refuses
      // to combine with -d, so the default JSON body is left out.
      if (extra.empty()) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", "{}"});
      }
    }
    if (!header.empty()) argv.insert(argv.end(), {"-H", header});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (unix_socket) {
      // With --unix-socket the host in the URL only fills the Host header; the connection goes to
      // the socket.
      argv.insert(argv.end(), {"--unix-socket", socket_, "http://localhost" + r.path});
    } else {
      argv.push_back("http://127.0.0.1:" + std::to_string(port_) + r.path);
    }
    return RunProgram(asUser(who, argv));
  }
  static int status(const ProgramResult& r) {
    // The last line break is the one -w wrote, whatever the body holds: a body "{}\n" followed by
    // status 200 arrives as "{}\n\n200", and atoi reads 200 from just after the final break.
    auto nl = r.out.rfind('\n');
    return nl == std::string::npos ? 0 : std::atoi(r.out.c_str() + nl + 1);
  }
  // Cuts at the same line break as status(). Without one, rfind gives npos and the whole output is
  // returned.
  static std::string body(const ProgramResult& r) { return r.out.substr(0, r.out.rfind('\n')); }

  static ProgramResult zavikctl(As who, const std::string& config,
                                const std::vector<std::string>& args) {
    // asUser wraps the whole command, so env and zavikctl both run under the switched uid, and the
    // configuration has to be readable by it.
    std::vector<std::string> argv = {"env", "ZAVIK_CONFIG=" + config, BinPath("zavikctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(asUser(who, argv));
  }
  // The daemon's configuration with other access keys (and listen port),
  // for zavikctl alone.
  static std::string clientConfig(const std::string& name, int port, const std::string& keys) {
    // The name must not be config.json: that is the daemon's own file, which some cases hand to
    // zavikctl as it is. The mode set below lets uid 65534 read the copy.
    std::string path = dir_->Write(name, Daemon::ConfigJson(port, dir_->Sub("data"), keys));
    ::chmod(path.c_str(), 0644);
    return path;
  }
  // The audit trail's lines.
  static std::vector<Json> auditLines() {
    std::vector<Json> lines;
    for (auto line : Split(ReadFileOrEmpty(dir_->Sub("data/audit.log")), '\n')) {
      // A trail that ends in a line break splits into a last, empty piece, which is not a record.
      if (!line.empty()) lines.push_back(Json::parse(line));
    }
    return lines;
  }

  static TempDir* dir_;
  static LoopMount* fs_;
  static Daemon* daemon_;
  static int port_;
  static std::string socket_, token_file_, config_, token_, slow_;
};
TempDir* ApiAccessTest::dir_;
LoopMount* ApiAccessTest::fs_;
Daemon* ApiAccessTest::daemon_;
int ApiAccessTest::port_;
std::string ApiAccessTest::socket_, ApiAccessTest::token_file_, ApiAccessTest::config_,
    ApiAccessTest::token_, ApiAccessTest::slow_;

TEST_F(ApiAccessTest, ZavikctlTakesEachWayInAndSaysWhatToDo) {
  const std::string group = kGroup;
  int dead = FreePort();  // nothing listens there
  auto socket_only = clientConfig("socket-only.json", dead, access());
  // The socket named here does not exist while the port is the daemon's, so success can come only
  // over TCP.
  auto token_way = clientConfig("token.json", port_,
                                ", \"api_socket\": \"" + dir_->Sub("absent.sock") +
                                    "\", \"api_group\": \"" + group + "\", \"api_token_file\": \"" +
                                    token_file_ + "\"");
  auto plain = clientConfig("plain.json", port_, "");
  // Leaves api_socket out, so that the stranger's refusal is about the token file and not about a
  // socket tried first.
  auto token_only = clientConfig("token-only.json", port_,
                                 ", \"api_group\": \"" + group + "\", \"api_token_file\": \"" +
                                     token_file_ + "\"");
  struct Case {
    std::string name;
    As who;
    std::string config;
    int exit;
    std::string err;
  } cases[] = {
      // The socket, though TCP would lead nowhere.
      {"socket, member", As::kMember, socket_only, 0, ""},
      {"socket, root", As::kRoot, socket_only, 0, ""},
      // No socket: the token over TCP.
      {"token, member", As::kMember, token_way, 0, ""},
      // Neither: TCP as it always was, which this daemon refuses.
      {"plain", As::kStranger, plain, 1,
       "error: HTTP 401: unauthorized: send the node's API token (api_token_file) as "
       "\"Authorization: Bearer TOKEN\"\n"},
      {"stranger at the socket", As::kStranger, config_, 1,
       "error: permission denied on " + socket_ + ": add your account to the group " + group +
           ", or run as root\n"},
      {"stranger at the token", As::kStranger, token_only, 1,
       "error: permission denied on " + token_file_ + ": add your account to the group " +
           group + ", or run as root\n"},
  };
  // Each case runs the same read-only command. Refusals are compared with the whole of stderr, so
  // a change to the wording of a message in zavikctl has to be made in the table too.
  for (const auto& c : cases) {
    auto r = zavikctl(c.who, c.config, {"resources", "show"});
    EXPECT_EQ(r.exit_code, c.exit) << c.name << ": " << r.err;
    if (c.exit == 0) {
      EXPECT_NE(r.out.find("\"resource_policy\""), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

TEST_F(ApiAccessTest, SubmitCancelAndPolicyAreAuditedWithTheirCaller) {
  std::string input = dir_->Write("reads.fastq", kFastq);
  ::chmod(input.c_str(), 0644);
  // The file must exist before the submit: otherwise the job could end by itself before the cancel
  // arrives, and the 200 expected there would depend on timing. It is removed only after the
  // cancel has been answered.
  WriteFile(slow_, "");
  // Submitted over the socket by a member of the group.
  auto submitted = curl(As::kMember, {"POST", "/v1/jobs/submit/fastp"}, "", true,
                        {"-F", "storage_bytes=33554432", "-F", "threads=1", "-F",
                         "input=@" + input});
  ASSERT_EQ(status(submitted), 202) << submitted.out << submitted.err;
  std::string id = Json::parse(body(submitted))["id"];
  // Cancelled over TCP with the token.
  auto cancelled = curl(As::kStranger, {"POST", "/v1/jobs/" + id + "/cancel"},
                        "Authorization: Bearer " + token_, false);
  EXPECT_EQ(status(cancelled), 200) << cancelled.out;
  std::filesystem::remove(slow_);
  // The policy changed by root's zavikctl, over the socket.
  auto policy = zavikctl(As::kRoot, config_,
                         {"resources", "set", "--threads", "1", "--ram", "4GiB", "--storage",
                          "64MiB", "--jobs", "1"});
  EXPECT_EQ(policy.exit_code, 0) << policy.err;

  auto lines = auditLines();
  ASSERT_GE(lines.size(), 3u);
  // The set-up's own changes may stand earlier in the trail, so the three requests of this test
  // are counted from the end. The size check above keeps end() - 3 inside the vector.
  std::vector<Json> last(lines.end() - 3, lines.end());
  EXPECT_EQ(last[0]["method"], "POST");
  EXPECT_EQ(last[0]["path"], "/v1/jobs/submit/fastp");
  EXPECT_EQ(last[0]["status"], 202);
  EXPECT_EQ(last[0]["caller"]["via"], "socket");
  EXPECT_EQ(last[0]["caller"]["uid"], 65534);
  EXPECT_GT(last[0]["caller"]["pid"].get<int>(), 0);
  EXPECT_EQ(last[1]["path"], "/v1/jobs/" + id + "/cancel");
  EXPECT_EQ(last[1]["status"], 200);
  EXPECT_EQ(last[1]["caller"]["via"], "tcp");
  EXPECT_EQ(last[1]["caller"]["token"], true);
  // Only the prefix is compared, because the client's port is picked by the system and differs
  // from run to run.
  EXPECT_TRUE(last[1]["caller"]["address"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(last[2]["method"], "PUT");
  EXPECT_EQ(last[2]["path"], "/v1/resources");
  EXPECT_EQ(last[2]["status"], 200);
  EXPECT_EQ(last[2]["caller"]["uid"], 0);
  for (const auto& line : lines) {
    for (const char* key : {"time", "caller", "method", "path", "status"}) {
      EXPECT_TRUE(line.contains(key)) << line.dump();
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir_->Sub("data/audit.log").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
  // would fail the comparison. What is left must be read and write for the owner, read for the
  // group and nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The error of a connection to the Unix socket at path by uid 65534 with
// no supplementary group (0: connected).
int connectAsStranger(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // The switch of user happens in a child because it cannot be undone, and the test process must
  // stay root. The child's exit status brings back the errno, which fits in its eight bits; 255
  // means the switch failed, and -1 that the child did not exit normally.
  pid_t child = ::fork();
  if (child == 0) {
    // The order matters: setgroups and setgid need root's privilege, which setuid gives up, so
    // setuid comes last.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(255);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // _exit skips the exit handlers and buffered output the child inherited from the test process,
    // which would otherwise run or be written twice.
    _exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads /proc/PID/NAME whole.
std::string procFile(pid_t pid, const std::string& name) {
  // The kernel separates the entries of cmdline and environ with NUL bytes. Callers search the
  // result as a std::string, to which these are ordinary characters, so the search covers more
  // than the first entry.
  return ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/" + name);
}

TEST_F(ApiAccessTest, TheTokenNeverShows) {
  // zavikctl against a listener that takes the request and never answers:
  // while it waits, its command line and environment are looked at.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one; getsockname then fills it in for the
  // client's configuration.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  auto silent = clientConfig("silent.json", ntohs(addr.sin_port),
                             ", \"api_group\": \"users\", \"api_token_file\": \"" + token_file_ +
                                 "\"");
  Daemon client;  // any program in the background, stopped by its PID
  client.Start({BinPath("zavikctl"), "jobs", "list"}, {"ZAVIK_CONFIG=" + silent});
  // Blocks until zavikctl connects, so from here on the client is known to be running.
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string head;
  char buf[4096];
  // TCP may deliver the head in pieces, so it is gathered until the blank line that ends it. A
  // closed connection or an error ends the loop too, and the check below then judges what has
  // come.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // It is sent, and only there.
  EXPECT_NE(head.find("Authorization: Bearer " + token_ + "\r\n"), std::string::npos);
  // The client still waits for its answer here, so its /proc entries exist. Answering, closing the
  // connection or stopping it has to come after this loop.
  for (const char* name : {"cmdline", "environ"}) {
    EXPECT_EQ(procFile(client.pid(), name).find(token_), std::string::npos) << name;
    EXPECT_EQ(procFile(daemon_->pid(), name).find(token_), std::string::npos) << name;
  }
  client.Stop(SIGKILL);
  ::close(conn);
  ::close(listener);
  // By now the daemon has handled at least the set-up's three requests, all of which carried the
  // token, so log and trail had occasion to show it.
  EXPECT_EQ(daemon_->Log().find(token_), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(dir_->Sub("data/audit.log")).find(token_), std::string::npos);
}

TEST_F(ApiAccessTest, SocketForTheGroupAndRootTokenForTcp) {
  const std::string bearer = "Authorization: Bearer " + token_;
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.method + " " + r.path);
    // Reaching the route: any answer of the API but 401.
    for (As who : {As::kRoot, As::kMember}) {
      // Many entries name things that need not exist or send an empty JSON object, so an error
      // such as 400 or 404 is fine: it shows that the request got past the access check. 0 would
      // mean no connection.
      int s = status(curl(who, r));
      EXPECT_NE(s, 0);
      EXPECT_NE(s, 401);
    }
    auto open = curl(As::kStranger, r, "", /*unix_socket=*/false);
    bool health = r.path == "/health";
    // /health is the one route open without a token. It also answers 200 to a wrong token, as the
    // next check shows.
    EXPECT_EQ(status(open), health ? 200 : 401) << open.out;
    if (!health) {
      EXPECT_NE(body(open).find("unauthorized"), std::string::npos);
    }
    // The wrong token has the 64 characters the real one is required to have, so its length alone
    // cannot be what gets it refused.
    EXPECT_EQ(status(curl(As::kStranger, r, "Authorization: Bearer " + std::string(64, '0'),
                          false)),
              health ? 200 : 401);
    auto shown = curl(As::kStranger, r, bearer, false);
    EXPECT_NE(status(shown), 401);
    EXPECT_NE(status(shown), 0);
    // No answer gives the token away.
    EXPECT_EQ(shown.out.find(token_), std::string::npos);
  }
  // Prints the response headers and drops the body, since the challenge that goes with a 401 is in
  // a header.
  auto www = RunProgram({"curl", "-sS", "-D", "-", "-o", "/dev/null",
                         "http://127.0.0.1:" + std::to_string(port_) + "/v1/jobs"});
  EXPECT_NE(www.out.find("WWW-Authenticate: Bearer"), std::string::npos) << www.out;

  // A stranger does not get through the socket's file mode at all.
  EXPECT_EQ(connectAsStranger(socket_), EACCES);
  EXPECT_EQ(status(curl(As::kStranger, {"GET", "/v1/jobs"})), 0);
}

// The service manager's side of sd_notify: a datagram socket at
// dir/notify, passed to the daemon as NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Binding happens here, before a daemon is started, so that a message sent at any time
  // afterwards waits in the socket's queue until Next() takes it. Binding fails when the path
  // already exists, and the destructor closes the descriptor without removing the file.
  explicit NotifySocket(const TempDir& dir) : path_(dir.Sub("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  // The next message, or "" after limit.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A limit of zero only looks at what has already arrived. A timeout and a poll error both give
    // the empty string.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[4096];
    // One recv takes one datagram, so READY=1 and STOPPING=1 come out of separate calls even when
    // both are already waiting.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Makes a single attempt without retrying, so it tells whether a listener is up at this very
// moment. The second argument is a path for AF_UNIX and otherwise a decimal port on the loopback
// address.
bool connects(int family, const std::string& where) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (family == AF_UNIX) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", where.c_str());
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(where)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::close(fd);
  return rc == 0;
}

// The access keys of a daemon in dir with its socket at socket.
std::string accessKeys(const TempDir& dir, const std::string& socket) {
  return ", \"api_socket\": \"" + socket + "\", \"api_group\": \"" + kGroup +
         "\", \"api_token_file\": \"" + dir.Sub("api.token") + "\"";
}

// Under a service manager: ready once both listeners take connections, and
// stopping when told to stop.
TEST(StartupTest, ReadyOnlyOnceBothListenersAreUp) {
  if (::geteuid() != 0 || getgrnam(kGroup) == nullptr) GTEST_SKIP() << "needs root and " << kGroup;
  TempDir dir("ready");
  NotifySocket notify(dir);
  ASSERT_TRUE(notify.ok());
  const int port = FreePort();
  const std::string socket = dir.Sub("api.sock");
  std::string config =
      dir.Write("config.json", Daemon::ConfigJson(port, dir.Sub("data"), accessKeys(dir, socket)));
  Daemon daemon;
  daemon.StartUnderJournal({BinPath("zavik-server"), "-config", config}, {notify.env()});
  // Waits for the first message, whatever it says. Its text is compared only after the two
  // connections, so that nothing delays them.
  std::string ready = notify.Next(std::chrono::seconds(15));
  // Checked the moment the message came.
  EXPECT_TRUE(connects(AF_INET, std::to_string(port)));
  EXPECT_TRUE(connects(AF_UNIX, socket));
  EXPECT_EQ(ready, "READY=1") << daemon.Log();
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
  // The daemon has already exited, but its message outlives it in the queue of the socket held
  // here.
  EXPECT_EQ(notify.Next(std::chrono::seconds(1)), "STOPPING=1");
}

// A start that fails is logged at error level, never with readiness, and
// ends with status 1, whether it fails before the listeners or at one.
TEST(StartupTest, FailedStartsAreErrorsAndNeverReady) {
  if (::geteuid() != 0 || getgrnam(kGroup) == nullptr) GTEST_SKIP() << "needs root and " << kGroup;
  TempDir dir("unready");
  ::chmod(dir.path().c_str(), 0755);
  const std::string taken = dir.Sub("taken.sock");
  ASSERT_TRUE(sys::MkdirAll(taken));  // a directory where the socket goes
  const std::string open = dir.Sub("open");
  ASSERT_TRUE(sys::MkdirAll(open));
  // Set explicitly because the umask can take bits away from a mode given at creation, and this
  // case needs the directory writable by everyone.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // A TCP port someone else listens on.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binds to port zero and learns the chosen port below, so the port is certain to be taken when
  // the daemon tries it.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int busy_port = ntohs(addr.sin_port);

  struct Case {
    std::string name;
    int port;
    std::string socket;
    // The leading <3> is the syslog priority for errors, in the prefix form that systemd's journal
    // reads from a service's output.
    std::string error;  // the start of the error line's text
  } cases[] = {
      {"socket place taken", FreePort(), taken,
       "<3>error: listen unix " + taken + ": exists and is not a socket"},
      {"port taken", busy_port, dir.Sub("api.sock"),
       "<3>error: listen tcp 127.0.0.1:" + std::to_string(busy_port)},
      {"socket directory missing", FreePort(), dir.Sub("gone/api.sock"),
       "<3>api socket directory " + dir.Sub("gone") + ": no such file or directory: make it"},
      {"socket directory open to all", FreePort(), open + "/api.sock",
       "<3>api socket directory " + open + " is writable by others (mode 0777): chmod 0755 " +
           open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket notify(dir);
    ASSERT_TRUE(notify.ok());
    std::string config = dir.Write(
        "config.json", Daemon::ConfigJson(c.port, dir.Sub("data"), accessKeys(dir, c.socket)));
    Daemon daemon;
    daemon.StartUnderJournal({BinPath("zavik-server"), "-config", config}, {notify.env()});
    // Waiting for the exit comes first: after it no further message can be sent, so the look with
    // a limit of zero below is enough to prove that none was.
    EXPECT_EQ(daemon.Wait(std::chrono::seconds(15)), 1) << daemon.Log();
    EXPECT_EQ(notify.Next(std::chrono::milliseconds(0)), "") << daemon.Log();
    // The added line break lets an error on the very first line match as well, since the search
    // wants "\n" before the text to make sure that it starts a line.
    const std::string log = "\n" + daemon.Log();
    EXPECT_NE(log.find("\n" + c.error), std::string::npos) << log;
    // The next round binds a new socket at the same path, which would fail with the old file still
    // there.
    std::filesystem::remove(dir.Sub("notify"));
  }
  ::close(busy);
}

}  // namespace
}  // namespace zavik::testing
