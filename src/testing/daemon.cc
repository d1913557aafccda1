/*
 * Runs the project's built programs from tests, either to their end with the output captured or as
 * a background child process. A Daemon is forked by start, polled over HTTP by WaitHealthy, and
 * ended by Stop or Wait. These share pid_ and status_: status_ stays -1 until Running reaps the
 * child and records how it ended, so the waiting methods all go through Running. The child's
 * standard error goes to a temporary file that Log reads and the destructor removes.
 */
#include "testing/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "sys/process.h"
#include "testing/raw_http.h"

extern char** environ;

namespace zavik::testing {

std::string BinPath(const std::string& program) { return std::string(ZAVIK_BIN_DIR) + "/" + program; }

// The zeroed addr asks for port 0, which makes the kernel choose a free port; getsockname then
// tells which. The socket is closed before returning, so nothing holds the port for the caller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

JobTools WriteJobTools(const TempDir& dir, const std::string& script) {
  JobTools t{.bin = dir.Sub("bin"), .manifest = "", .slow = dir.Sub("slow")};
  std::string text = script;
  if (text.empty()) {
    // The script looks for the file at each call, so a test can slow down later commands by
    // creating it and speed them up by removing it.
    text = "#!/bin/sh\nif [ -e '" + t.slow +
           "' ]; then export ZAVIK_STANDIN_SLEEP=60; fi\nexec @STANDIN@ \"$@\"\n";
  }
  const std::string standin = "'" + BinPath("apptainer-standin") + "'";
  // The search resumes after the inserted path, so a marker inside that path is not replaced
  // again; 9 is the length of @STANDIN@.
  for (size_t at = text.find("@STANDIN@"); at != std::string::npos;
       at = text.find("@STANDIN@", at + standin.size())) {
    text.replace(at, 9, standin);
  }
  std::filesystem::create_directories(t.bin);
  dir.Write("bin/apptainer", text);
  std::filesystem::permissions(t.bin + "/apptainer", std::filesystem::perms::owner_all);
  t.manifest = dir.Write("tools.json", R"({"version": 1, "tools": [
      {"id": "fastp", "name": "fastp", "enabled": true,
       "container": {"image": "docker://registry.example/fastp:0.23.4", "version": "0.23.4"}}]})");
  return t;
}

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  sys::Command cmd{.argv = argv, .env = env};
  cmd.timeout = std::chrono::seconds(60);
  auto r = sys::Run(cmd);
  if (!r) return {-1, "", r.error().message()};
  // An end by signal is reported as a shell does: SIGKILL (9) gives 137.
  return {r->term_signal ? 128 + r->term_signal : r->exit_code, r->out, r->err};
}

std::string Daemon::ConfigJson(int port, const std::string& data_dir, const std::string& extra) {
  return "{\"server_name\": \"test-node\", \"api_base_url\": \"http://127.0.0.1:1\", "
         "\"listen_address\": \"127.0.0.1:" +
         std::to_string(port) + "\", \"data_dir\": \"" + data_dir + "\"" + extra + "}\n";
}

Daemon::~Daemon() {
  if (Running()) Stop(SIGKILL);
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

void Daemon::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  start(args, env, false);
}

void Daemon::StartUnderJournal(const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
  start(args, env, true);
}

void Daemon::start(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                   bool journal) {
  char tmpl[] = "/tmp/zavik-daemon-log-XXXXXX";
  int log_fd = ::mkstemp(tmpl);
  log_path_ = tmpl;
  std::vector<std::string> env = extra;
  struct stat st{};
  // The device and inode must be those of the file the child gets as descriptor 2, since a program
  // compares the two to learn whether its standard error is the journal.
  if (journal && ::fstat(log_fd, &st) == 0) {
    env.push_back(fmt::format("JOURNAL_STREAM={}:{}", st.st_dev, st.st_ino));
  }
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (const auto& add : env) {
    // The key keeps its '=', so adding PATH=/x drops the inherited PATH entry but leaves PATHEXT
    // alone.
    std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(env_s, [&](const std::string& s) { return s.starts_with(key); });
    env_s.push_back(add);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Both arrays are complete before the fork, so the child needs no allocation before execve; it
  // exits with 127 when execve fails.
  pid_ = ::fork();
  if (pid_ == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  status_ = -1;
}

bool Daemon::Running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  // The exit can be collected just once, so it is kept in status_, and the check at the top stops
  // later calls from waiting again.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool Daemon::WaitHealthy(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before each request, so a daemon that dies at startup ends the wait early.
    if (!Running()) return false;
    if (Request(port, "GET", "/health").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Daemon::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int Daemon::Stop(int sig, std::chrono::milliseconds limit) {
  if (Running()) ::kill(pid_, sig);
  int st = Wait(limit);
  // The process outlived the limit: it is killed and reaped here, but the caller still gets -1,
  // not 137.
  if (st == -1 && Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  return st;
}

std::string Daemon::Log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zavik::testing
