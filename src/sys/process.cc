#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/strings.h"

extern char** environ;

namespace zavik::sys {

namespace {

bool IsExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clean_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& add : cmd.env) {
    std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    env.push_back(add);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Opens the target of one output stream in the parent, before fork.
struct Sink {
  int pipe_read = -1;
  int child_fd = -1;  // what the child dup2s onto its stream
};

Result<Sink> OpenSink(Output mode, const std::string& file) {
  Sink s;
  if (mode == Output::kCapture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(ErrnoError(errno, "pipe"));
    s.pipe_read = fds[0];
    s.child_fd = fds[1];
  } else if (mode == Output::kDiscard) {
    s.child_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (s.child_fd < 0) return Unexpected(ErrnoError(errno, "open /dev/null"));
  } else {
    s.child_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (s.child_fd < 0) return Unexpected(ErrnoError(errno, "open " + file));
  }
  return s;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ProcessResult::Describe() const {
  if (term_signal != 0) {
    std::string name = strsignal(term_signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (exit_code == 0) return "";
  return fmt::format("exit status {}", exit_code);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return Fail("exec: {}: not an executable file", Quote(name));
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  for (std::string dir : Split(path, ':')) {
    // An empty entry would mean the working directory: never searched.
    if (dir.empty() || dir[0] != '/') continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string candidate = (dir == "/" ? "" : dir) + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return Fail("exec: {}: executable file not found in $PATH", Quote(name));
}

Result<ProcessResult> Run(const Command& cmd, std::stop_token stop) {
  if (cmd.argv.empty()) return Fail("exec: no command");
  auto exe = LookPath(cmd.argv[0]);
  if (!exe) return Unexpected(exe.error());

  std::vector<std::string> args = cmd.argv;
  std::vector<std::string> env = BuildEnv(cmd);
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);

  auto out = OpenSink(cmd.stdout_to, cmd.stdout_file);
  if (!out) return Unexpected(out.error());
  auto err = OpenSink(cmd.stderr_to, cmd.stderr_file);
  if (!err) {
    CloseFd(out->pipe_read);
    CloseFd(out->child_fd);
    return Unexpected(err.error());
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int status_pipe[2] = {-1, -1};
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) status_pipe[0] = status_pipe[1] = -1;

  // The highest descriptor the child may have to close if the kernel cannot
  // do it in one call; read before fork, where it is safe to.
  rlimit files{};
  int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                   : 1 << 16;

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    // The child dies with the daemon, even when the daemon is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out->child_fd, STDOUT_FILENO);
    ::dup2(err->child_fd, STDERR_FILENO);
    // Nothing of the daemon's reaches the program: every other descriptor,
    // whether or not its opener asked for close-on-exec (a library's
    // listening socket, say), is closed at exec. The status pipe stays open
    // until then so an exec failure can still be reported.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) {
        if (fd != status_pipe[1]) ::close(fd);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(exe->c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  int fork_errno = errno;
  CloseFd(devnull);
  CloseFd(out->child_fd);
  CloseFd(err->child_fd);
  CloseFd(status_pipe[1]);
  if (pid < 0) {
    CloseFd(out->pipe_read);
    CloseFd(err->pipe_read);
    CloseFd(status_pipe[0]);
    return Unexpected(ErrnoError(fork_errno, "fork/exec " + *exe));
  }
  // Make the group exist even if the parent gets here before the child.
  ::setpgid(pid, pid);

  int exec_errno = 0;
  if (status_pipe[0] >= 0) {
    ssize_t n;
    do {
      n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof exec_errno) exec_errno = 0;
    CloseFd(status_pipe[0]);
  }

  ProcessResult result;
  auto deadline = cmd.timeout ? std::chrono::steady_clock::now() + *cmd.timeout
                              : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  auto kill_group = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  };
  int status = 0;
  bool reaped = false;
  for (;;) {
    if (!killed && stop.stop_requested()) {
      result.cancelled = true;
      kill_group();
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill_group();
    }
    pollfd fds[2];
    int n = 0;
    if (out->pipe_read >= 0) fds[n++] = {out->pipe_read, POLLIN, 0};
    if (err->pipe_read >= 0) fds[n++] = {err->pipe_read, POLLIN, 0};
    if (n == 0) {
      // Nothing to read: wait for the child itself, still watching the token.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        break;
      }
      ::poll(nullptr, 0, 50);
      continue;
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out->pipe_read;
      if (got > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(is_out ? out->pipe_read : err->pipe_read);
      }
    }
  }
  CloseFd(out->pipe_read);
  CloseFd(err->pipe_read);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (exec_errno != 0) {
    return Unexpected(ErrnoError(exec_errno, "fork/exec " + *exe));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Result<ProcessResult> CheckExit(Result<ProcessResult> r) {
  if (!r) return r;
  if (r->Success()) return r;
  std::string msg = r->Describe();
  std::string_view detail = TrimSpace(r->err);
  if (!detail.empty()) msg += ": " + std::string(detail);
  return Unexpected(Error(std::move(msg)));
}

Result<ProcessResult> RunChecked(const Command& cmd, std::stop_token stop) {
  return CheckExit(Run(cmd, stop));
}

}  // namespace zavik::sys
