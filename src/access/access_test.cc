/*
 * Exercises the API token file, the guard in front of the API and the audit trail against real
 * files, sockets and modes, so most tests run in a temporary directory of their own. Token tests
 * compare whole error messages, because these carry the command that mends the problem. Guard
 * tests send requests built by request() through a Guard around a counting Inner service, then
 * read back what the trail holds. Audit tests call Record directly and check rotation, odd paths,
 * a full disk and a file taken away. Some tests need privileges: handing files to another uid
 * calls for root.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "access/audit.h"
#include "access/guard.h"
#include "access/token.h"
#include "base/json.h"
#include "base/strings.h"
#include "metrics/metrics.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/loop_mount.h"
#include "testing/temp_dir.h"

namespace zavik::access {
namespace {

// 38 visible characters, so it clears the minimum of 32 that readToken sets. Its text is searched
// for in errors and in the trail, where it must not turn up.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef-token";

TEST(TokenTest, MadeOnceThenReadBack) {
  testing::TempDir dir("token");
  std::string path = dir.Sub("api.token");
  // Only root may give a file to any group it likes; another user is limited to groups he belongs
  // to, so his own effective group is used.
  int gid = ::geteuid() == 0 ? 100 : static_cast<int>(::getegid());
  auto made = LoadOrCreateToken(path, gid);
  ASSERT_TRUE(made) << made.error().message();
  // 32 random bytes written as two hex digits each make 64 characters.
  EXPECT_TRUE(std::regex_match(*made, std::regex("[0-9a-f]{64}")));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Exactly 0640 whatever the umask, since createToken sets the mode with fchmod and does not rely
  // on the one given to open.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(static_cast<int>(st.st_gid), gid);
  EXPECT_EQ(testing::ReadFileOrEmpty(path), *made + "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  auto again = LoadOrCreateToken(path, gid);
  ASSERT_TRUE(again);
  // The same token must come back: one made anew at each start would lock out clients that hold
  // the old one.
  EXPECT_EQ(*again, *made);
  // An administrator's own token, with blanks around it, is taken as it is.
  testing::WriteFile(path, std::string("  ") + kToken + "\n", 0600);
  EXPECT_EQ(LoadOrCreateToken(path, gid).value_or(""), kToken);
}

TEST(TokenTest, BadFilesAreRefusedNamingTheFileNotTheToken) {
  testing::TempDir dir("token");
  std::string open = dir.Sub("open.token"), shortish = dir.Sub("short.token");
  std::string blank = dir.Sub("blank.token"), link = dir.Sub("link.token");
  testing::WriteFile(open, kToken, 0644);
  testing::WriteFile(shortish, "secret-but-short", 0640);
  // 34 characters, long enough, so it is the blank in the middle that has it refused and not the
  // length.
  testing::WriteFile(blank, "0123456789abcdef 0123456789abcdef0", 0640);
  // The link leads to a file that is itself refused for its mode; the error expected below speaks
  // of the link, which shows that it was not followed.
  std::filesystem::create_symlink(open, link);
  // Neither a FIFO nor a socket is waited on.
  std::string fifo = dir.Sub("fifo.token"), socket = dir.Sub("socket.token");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    // bind makes the socket file, and closing the descriptor leaves it in place for the case
    // below.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
    ::close(fd);
  }
  struct Case {
    std::string path, error;
  } cases[] = {
      {fifo, "api token file " + fifo + ": not a regular file"},
      {socket, "api token file " + socket + ": not a regular file"},
      {open, "api token file " + open + ": every user may read or change it (mode 0644): chmod "
                                        "o-rwx " + open},
      {shortish, "api token file " + shortish +
                     ": the token must be at least 32 visible characters without blanks"},
      {blank, "api token file " + blank +
                  ": the token must be at least 32 visible characters without blanks"},
      {link, "api token file " + link + ": is a symbolic link"},
      {dir.path(), "api token file " + dir.path() + ": not a regular file"},
      {dir.Sub("missing/api.token"),
       "make the api token file: create " + dir.Sub("missing/api.token.new") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // A gid of -1 asks for no change of group. The case with the missing directory gets past the
    // place check and fails in createToken, so its error names the ".new" file.
    auto r = LoadOrCreateToken(c.path, -1);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
    // "secret" stands in the short file and the hex digits in the others, so a message quoting any
    // part of the contents would be caught here.
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
    EXPECT_EQ(r.error().message().find("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(open), kToken);  // nothing was changed
}

// Places another user could swap a file in: refused with the fix, before
// anything is made there. Needs root to hand files to another uid.
TEST(TokenTest, PlacesAnotherUserControlsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  testing::TempDir dir("place");
  const std::string root = dir.path();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // The mode given to mkdir passes through the umask; the chmod afterwards does not, so 0777 and
  // 01777 come out exactly as asked.
  auto mkdir = [&](const std::string& name, mode_t mode, uid_t uid) {
    std::string d = root + "/" + name;
    EXPECT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    EXPECT_EQ(::chown(d.c_str(), uid, 0), 0) << d;
    EXPECT_EQ(::chmod(d.c_str(), mode), 0) << d;
    return d;
  };
  const std::string open = mkdir("open", 0777, 0), sticky = mkdir("sticky", 01777, 0);
  const std::string theirs = mkdir("theirs", 0755, 1000), group = mkdir("group", 0775, 0);
  // Group write is only refused for a group other than 0, so the directory needs another group to
  // be a case at all.
  ASSERT_EQ(::chown(group.c_str(), 0, 100), 0);
  // Owned by root with a harmless mode of its own, but uid 1000 owns the directory above and could
  // rename it away. Only a check of the whole way down finds that.
  const std::string below = theirs + "/etc";
  ASSERT_EQ(::mkdir(below.c_str(), 0755), 0);
  ASSERT_EQ(::chown(below.c_str(), 0, 0), 0);
  const std::string link = root + "/link";
  std::filesystem::create_symlink(open, link);
  const std::string safe = mkdir("safe", 0755, 0);
  // The directory passes the place check, so a refusal of this file can come only from the check
  // of its owner.
  const std::string foreign = safe + "/foreign.token";
  testing::WriteFile(foreign, kToken, 0600);
  ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);

  struct Case {
    std::string path;
    Holder holder;
    std::string error;  // "" when the place is fine
  } cases[] = {
      {safe + "/api.sock", Holder::kPrivate, ""},
      {sticky + "/api.token", Holder::kShared, ""},
      {open + "/api.sock", Holder::kPrivate,
       "api socket directory " + open + " is writable by others (mode 0777): chmod 0755 " + open},
      {open + "/api.token", Holder::kShared,
       "api socket directory " + open + " is writable by others (mode 0777): chmod 0755 " + open},
      {sticky + "/api.sock", Holder::kPrivate,
       "api socket directory " + sticky + " is writable by others (mode 1777): put the api "
       "socket in a directory that only root may write"},
      {group + "/api.sock", Holder::kPrivate,
       "api socket directory " + group + " is writable by its group (mode 0775): chmod 0755 " +
           group},
      {theirs + "/api.sock", Holder::kPrivate,
       "api socket directory " + theirs + " is owned by uid 1000, not by root: chown root " +
           theirs},
      {below + "/api.sock", Holder::kPrivate,
       "api socket " + below + "/api.sock is reached through " + theirs +
           ", which is owned by uid 1000, not by root: chown root " + theirs},
      // A link is judged where it leads.
      {link + "/api.sock", Holder::kPrivate,
       "api socket directory " + open + " is writable by others (mode 0777): chmod 0755 " + open},
      {root + "/missing/api.sock", Holder::kPrivate,
       "api socket directory " + root + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = CheckFilePlace("api socket", c.path, c.holder);
    if (c.error.empty()) {
      // The message is only evaluated when the expectation fails, so error() is not asked of a
      // result that holds none.
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // LoadOrCreateToken depends on this kind of error: it lets a missing directory pass so that the
  // attempt to make the file reports it.
  EXPECT_TRUE(CheckFilePlace("api socket", root + "/missing/x", Holder::kPrivate)
                  .error()
                  .IsNotFound());

  // The token: neither made in a place another user controls nor taken
  // from a file another user owns.
  auto made = LoadOrCreateToken(below + "/api.token", 100);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "api token file " + below + "/api.token is reached through " +
                                        theirs + ", which is owned by uid 1000, not by root: "
                                        "chown root " + theirs);
  EXPECT_FALSE(std::filesystem::exists(below + "/api.token"));
  auto taken = LoadOrCreateToken(foreign, 0);
  ASSERT_FALSE(taken);
  // The gid of 0 passed above is what puts ":root" in the suggested chown; a negative gid would
  // leave the group out.
  EXPECT_EQ(taken.error().message(),
            "api token file " + foreign + " is owned by uid 1000, not by root: chown root:root " +
                foreign);
  EXPECT_EQ(testing::ReadFileOrEmpty(foreign), kToken);  // nothing was changed
}

// The scheme is matched without regard to case and blanks around the token are dropped. "Bearer "
// has nothing after the scheme, and "Bearerabc" lacks the blank that ends it.
TEST(TokenTest, BearerHeadersAndComparison) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},      {"bearer  abc ", "abc"}, {"BEARER abc", "abc"},
      {"Bearer ", std::nullopt},  {"Basic abc", std::nullopt}, {"Bearerabc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = BearerToken(c.header);
    // BearerToken returns a view into c.header; it is copied into a string so that both sides
    // compare as the same type.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token) << c.header;
  }
  TokenCheck check(kToken);
  EXPECT_TRUE(check.Matches(kToken));
  // One character too many, one too few and none at all: a comparison that stopped at the shorter
  // length would let some of these through.
  EXPECT_FALSE(check.Matches(std::string(kToken) + "x"));
  EXPECT_FALSE(check.Matches(std::string(kToken).substr(1)));
  EXPECT_FALSE(check.Matches(""));
}

// Records the requests that reached it.
class Inner : public http::Service {
 public:
  void Serve(http::Request& req, http::Response& res) const override {
    ++served;
    // The two statuses let a test tell from the response, and from the trail, that the answer came
    // from here.
    res.status = req.method == "POST" ? 201 : 200;
  }
  bool Quick(const http::Request& req) const override { return req.Path() == "/health"; }
  // Mutable because Serve is const, as the interface demands.
  mutable int served = 0;
};

// Builds a request as if it had come in over one of the two transports. The peer fields set here
// are the ones expected word for word in the trail, so changing them means changing those lines
// too.
http::Request request(std::string method, std::string target, bool unix_socket,
                      std::string authorization = "") {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.peer.unix_socket = unix_socket;
  if (unix_socket) {
    req.peer.uid = 1000;
    req.peer.gid = 100;
    req.peer.pid = 4242;
  } else {
    req.peer.address = "127.0.0.1:40000";
  }
  if (!authorization.empty()) req.headers.Add("Authorization", authorization);
  return req;
}

// Of the 11 cases 5 are refused: no token for /v1/jobs, "/health/" (the path must match exactly),
// POST on /health, a wrong token, and the right token under the Basic scheme. The other 6 reach
// the inner service.
TEST(GuardTest, TokenOnTcpOnlyAndEveryServedChangeAudited) {
  testing::TempDir dir("guard");
  testing::FakeClock clock;
  AuditLog audit(dir.path(), clock);
  ASSERT_TRUE(audit.Open());
  auto inner = std::make_shared<Inner>();
  Guard guard(inner, TokenCheck(kToken), &audit);
  std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    http::Request req;
    int status;
  } cases[] = {
      {request("GET", "/health", false), 200},
      {request("HEAD", "/health", false), 200},
      {request("GET", "/v1/jobs", false), 401},
      {request("GET", "/health/", false), 401},
      {request("POST", "/health", false), 401},
      {request("POST", "/v1/jobs?x=1", false, "Bearer wrong-token"), 401},
      {request("DELETE", "/v1/registration", false, "Basic " + std::string(kToken)), 401},
      {request("POST", "/v1/jobs", false, bearer), 201},
      {request("GET", "/v1/jobs", false, bearer), 200},
      {request("POST", "/v1/jobs", true), 201},
      {request("GET", "/v1/jobs", true), 200},
  };
  int reached = 0;
  auto& unauthorized = metrics::Global().RequestsUnauthorized;
  // The counter is shared by the whole process, so only its growth during this test is compared.
  uint64_t refused_before = unauthorized.load();
  for (auto& c : cases) {
    http::Response res;
    guard.Serve(c.req, res);
    EXPECT_EQ(res.status, c.status) << c.req.method << " " << c.req.target;
    if (res.status == 401) {
      EXPECT_EQ(res.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(Json::parse(res.body), (Json{{"error", kUnauthorized}}));
      // A refusal does not depend on the inner service, whose own Quick would say no to these
      // paths.
      EXPECT_TRUE(guard.Quick(c.req));
    } else {
      ++reached;
    }
  }
  EXPECT_EQ(inner->served, reached);
  EXPECT_EQ(unauthorized.load() - refused_before, std::size(cases) - reached);

  std::string trail = testing::ReadFileOrEmpty(dir.Sub(kAuditFile));
  // Compared byte for byte, so the order of the keys counts too. Just the two served POSTs appear:
  // the GETs change nothing, and the refused POSTs and DELETE never reached the service.
  EXPECT_EQ(trail,
            R"({"time":"2030-01-01T00:00:00Z","caller":{"via":"tcp","address":"127.0.0.1:40000","token":true},"method":"POST","path":"/v1/jobs","status":201}
{"time":"2030-01-01T00:00:00Z","caller":{"via":"socket","uid":1000,"gid":100,"pid":4242},"method":"POST","path":"/v1/jobs","status":201}
)");
  EXPECT_EQ(trail.find(kToken), std::string::npos);
}

TEST(GuardTest, WithoutTokenTcpStaysOpen) {
  auto inner = std::make_shared<Inner>();
  Guard guard(inner, std::nullopt, nullptr);
  // Each request is copied out of the list, whose elements are const, because Serve takes a
  // reference it may change.
  for (auto req :
       {request("DELETE", "/v1/registration", false), request("GET", "/v1/jobs", false)}) {
    http::Response res;
    guard.Serve(req, res);
    EXPECT_NE(res.status, 401);
    // With no token set nothing is refused, so the answer is that of Inner, which calls only
    // /health quick.
    EXPECT_FALSE(guard.Quick(req));
  }
  EXPECT_EQ(inner->served, 2);
}

TEST(AuditLogTest, RotatesBySizeKeepingAFew) {
  testing::TempDir dir("audit");
  testing::FakeClock clock;
  AuditLog audit(dir.path(), clock, {.max_bytes = 400, .keep = 2});
  ASSERT_TRUE(audit.Open());
  // Each line is about 150 bytes: two to a file.
  for (int i = 0; i < 9; ++i) {
    audit.Record(request("PUT", "/v1/resources/" + std::to_string(i), true), false, 200);
  }
  // Picks the paths out in file order; a file that does not exist gives an empty list.
  auto lines = [&](const std::string& name) {
    std::string text = testing::ReadFileOrEmpty(dir.Sub(name));
    std::vector<std::string> paths;
    std::smatch m;
    std::regex re(R"re("path":"([^"]*)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      paths.push_back((*it)[1]);
    }
    return paths;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(lines("audit.log"), V{"/v1/resources/8"});
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // in the braces.
  EXPECT_EQ(lines("audit.log.1"), (V{"/v1/resources/6", "/v1/resources/7"}));
  EXPECT_EQ(lines("audit.log.2"), (V{"/v1/resources/4", "/v1/resources/5"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("audit.log.3")));
  for (const char* name : {"audit.log", "audit.log.1", "audit.log.2"}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.Sub(name).c_str(), &st), 0);
    // Renaming keeps a file's mode, so this covers the files begun at each rotation as well as the
    // current one.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

TEST(AuditLogTest, OddPathsStayOneLineOfJson) {
  testing::TempDir dir("audit");
  testing::FakeClock clock;
  AuditLog audit(dir.path(), clock);
  ASSERT_TRUE(audit.Open());
  // 0xff cannot occur in UTF-8, and the quote and the line break would end the string or the line
  // if they were written unescaped.
  audit.Record(request("POST", "/v1/jobs/\xff\"x\n", true), false, 404);
  audit.Record(request("POST", "/" + std::string(5000, 'a'), true), false, 404);
  std::string text = testing::ReadFileOrEmpty(dir.Sub(kAuditFile));
  // Finding the first line break is enough only because the one in the path was written as an
  // escape.
  auto first = text.substr(0, text.find('\n'));
  auto doc = Json::parse(first);
  // The bad byte comes back as U+FFFD, three bytes in UTF-8; the rest of the path is unchanged.
  EXPECT_EQ(doc["path"], "/v1/jobs/\xef\xbf\xbd\"x\n");
  auto second = Json::parse(text.substr(first.size() + 1));
  // 5001 bytes went in, and kMaxPath cuts the path at 2048.
  EXPECT_EQ(second["path"].get<std::string>().size(), 2048u);
}

// The paths of the trail's lines, each of which must be a whole JSON line.
std::vector<std::string> auditPaths(const std::string& file) {
  std::vector<std::string> paths;
  for (const std::string& line : Split(testing::ReadFileOrEmpty(file), '\n')) {
    // The line break at the end of the file leaves an empty last piece.
    if (line.empty()) continue;
    // With exceptions off, a broken line yields a discarded value, so it is reported as a failure
    // and the remaining lines are still read.
    auto doc = Json::parse(line, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not a line of JSON: " << line.substr(0, 120);
    // A line without a "path" key, such as the filler line of the full disk test, shows up as
    // "(pad)".
    if (!doc.is_discarded()) paths.push_back(doc.value("path", "(pad)"));
  }
  return paths;
}

// Writes to path until its filesystem takes no more, in ever smaller
// pieces, so not one block is left free.
void fillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(1 << 20, 'f');
  // The fsync of the first pass may free space that had been reserved, so a second pass takes that
  // as well.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{1024}, size_t{1}}) {
      // A short write still counts as progress; the loop ends only when nothing at all of this
      // size is taken.
      while (::write(fd, chunk.data(), size) > 0) {
      }
    }
    ::fsync(fd);  // what was reserved for writing back is given back
  }
  ::close(fd);
}

// A full disk takes the first 40 bytes of a line (the rest of a block the
// file holds) and refuses the rest: the part is cut off again, so the line
// written once there is room follows the earlier ones whole.
TEST(AuditLogTest, FullDiskLeavesNoHalfLine) {
  // A small filesystem of its own, so that it fills quickly and no other disk is filled.
  auto fs = testing::LoopMount::Create({.size_bytes = 16ull << 20, .mount_point = ""});
  ASSERT_TRUE(fs) << fs.error().message();
  const std::string dir = (*fs)->MountPoint();
  const std::string file = dir + "/" + kAuditFile;
  // An earlier line ending 40 bytes short of a page and of a block.
  const std::string pad = "{\"pad\":\"" + std::string(4096 - 40 - 11, 'x') + "\"}\n";
  testing::WriteFile(file, pad, 0640);
  testing::FakeClock clock;
  AuditLog audit(dir, clock);
  ASSERT_TRUE(audit.Open());
  fillUp(dir + "/filler");

  audit.Record(request("PUT", "/v1/resources", true), false, 200);
  // The line is 141 bytes, of which 40 fit. The write of the rest fails, and the file is cut from
  // 4096 back to 4056.
  EXPECT_EQ(std::filesystem::file_size(file), pad.size());  // no part of the line stays

  // fillUp has closed its descriptor, so removing the name gives the blocks back at once.
  ASSERT_EQ(::unlink((dir + "/filler").c_str()), 0);
  audit.Record(request("PUT", "/v1/storage", true), false, 200);
  // The line for /v1/resources is lost, not kept for later: Record does not try again.
  EXPECT_EQ(auditPaths(file), (std::vector<std::string>{"(pad)", "/v1/storage"}));
}

// A trail moved away (as logrotate does) or removed is noticed before the
// next line, which begins a new file at the path with the trail's mode.
TEST(AuditLogTest, MovedOrRemovedFileIsBegunAgain) {
  struct Case {
    std::string name;
    // Takes the file away from under the open trail, as another process would.
    std::function<void(const std::string& file)> take;
    std::vector<std::string> left;  // in "audit.log-old" afterwards
  };
  const std::vector<Case> cases = {
      {"moved",
       [](const std::string& file) { ASSERT_EQ(::rename(file.c_str(), (file + "-old").c_str()), 0); },
       {"/v1/jobs/1"}},
      {"removed", [](const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the "-old" file of the first cannot be seen by the second.
    testing::TempDir dir("audit");
    const std::string file = dir.Sub(kAuditFile);
    testing::FakeClock clock;
    AuditLog audit(dir.path(), clock);
    ASSERT_TRUE(audit.Open());
    audit.Record(request("POST", "/v1/jobs/1", true), false, 201);
    c.take(file);
    audit.Record(request("POST", "/v1/jobs/2", true), false, 201);
    // The third line must land behind the second, which shows that the new file is now taken as
    // the trail's own and not begun yet again.
    audit.Record(request("POST", "/v1/jobs/3", true), false, 201);
    EXPECT_EQ(auditPaths(file), (std::vector<std::string>{"/v1/jobs/2", "/v1/jobs/3"}));
    // Holds only what was written before the move; without the check of the path, later lines
    // would follow the renamed file through the open descriptor.
    EXPECT_EQ(auditPaths(file + "-old"), c.left);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

}  // namespace
}  // namespace zavik::access
