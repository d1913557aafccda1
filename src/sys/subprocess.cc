#include "sys/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "sys/file.h"

extern char** environ;

namespace zavik::sys {

namespace {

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

// The target of one output stream, opened in the parent before fork.
struct Sink {
  int pipe_read = -1;
  int child_fd = -1;  // what the child dup2s onto its stream
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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
    // The log may sit where a job writes: a FIFO planted there is refused,
    // never waited on.
    auto fd = OpenFile(file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0640);
    if (!fd) return Unexpected(fd.error());
    s.child_fd = fd->release();
  }
  return s;
}

// What the child reports through the status pipe when it cannot start:
// the step that failed (an index into Command::cgroups, or kExec) and errno.
struct ChildFailure {
  static constexpr int kExec = -1;
  int step;
  int error;
};

// Written by a stop callback: wakes the poll of Wait.
class StopEvent {
 public:
  StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopEvent() { CloseFd(fd_); }
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  int fd() const { return fd_; }
  void Signal() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// The descriptors of one start, opened in the parent before fork. Each is
// closed when this ends unless it was handed on (set to -1).
struct StartFds {
  Sink out;
  Sink err;
  std::vector<int> groups;  // open cgroup.procs files, in the order of cmd.cgroups
  int stdin_fd = -1;  // the child's standard input: /dev/null or stdin_file
  int status_read = -1;   // closes at the child's exec, or carries a ChildFailure
  int status_write = -1;

  StartFds() = default;
  StartFds(const StartFds&) = delete;
  StartFds& operator=(const StartFds&) = delete;
  ~StartFds() {
    CloseChildEnds();
    CloseFd(out.pipe_read);
    CloseFd(err.pipe_read);
    CloseFd(status_read);
  }

  // Opens the output sinks, the control groups' files, the standard input
  // (stdin_file or /dev/null) and the status pipe. A failure to open
  // /dev/null or the status pipe is left for the child to meet.
  Result<void> Open(const Command& cmd) {
    auto o = OpenSink(cmd.stdout_to, cmd.stdout_file);
    if (!o) return Unexpected(o.error());
    out = *o;
    auto e = OpenSink(cmd.stderr_to, cmd.stderr_file);
    if (!e) return Unexpected(e.error());
    err = *e;
    for (const auto& procs : cmd.cgroups) {
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return Unexpected(ErrnoError(errno, "join control group " + procs));
      groups.push_back(fd);
    }
    if (!cmd.stdin_file.empty()) {
      // As the log files: the input may sit where a job writes.
      auto in = OpenFile(cmd.stdin_file, O_RDONLY | O_NOFOLLOW);
      if (!in) return Unexpected(in.error());
      stdin_fd = in->release();
    } else {
      stdin_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int status_pipe[2] = {-1, -1};
    if (::pipe2(status_pipe, O_CLOEXEC) == 0) {
      status_read = status_pipe[0];
      status_write = status_pipe[1];
    }
    return {};
  }

  // Closes what only the child uses, once it is forked.
  void CloseChildEnds() {
    for (int& g : groups) CloseFd(g);
    CloseFd(stdin_fd);
    CloseFd(out.child_fd);
    CloseFd(err.child_fd);
    CloseFd(status_write);
  }
};

// All the child reads, made ready before fork: after fork the child may
// only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  pid_t parent;
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: the parent's
  const int* groups;
  size_t group_count;
  int stdin_fd, stdout_fd, stderr_fd, status_fd;
  int max_fd;  // the highest descriptor to close if the kernel cannot close them in one call
};

[[noreturn]] void failChild(int status_fd, int step, int error) {
  ChildFailure f{step, error};
  (void)!::write(status_fd, &f, sizeof f);
  ::_exit(127);
}

// The child's side of fork: joins the control groups, sets up its process
// group and streams, closes every other descriptor at exec and executes
// the program, or reports why not through the status pipe.
[[noreturn]] void runChild(const ChildPlan& p) {
  // The child dies with the daemon, even when the daemon is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) ::_exit(127);
  // The control groups first: "0" names the writer itself.
  for (size_t i = 0; i < p.group_count; ++i) {
    if (::write(p.groups[i], "0", 1) != 1) failChild(p.status_fd, static_cast<int>(i), errno);
  }
  ::setpgid(0, 0);
  ::dup2(p.stdin_fd, STDIN_FILENO);
  ::dup2(p.stdout_fd, STDOUT_FILENO);
  ::dup2(p.stderr_fd, STDERR_FILENO);
  // Nothing of the daemon's reaches the program: every other descriptor,
  // whether or not its opener asked for close-on-exec (a library's
  // listening socket, say), is closed at exec. The status pipe stays open
  // until then so an exec failure can still be reported.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (fd != p.status_fd) ::close(fd);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (p.dir != nullptr && ::chdir(p.dir) != 0) failChild(p.status_fd, ChildFailure::kExec, errno);
  ::execve(p.exe, p.argv, p.envp);
  failChild(p.status_fd, ChildFailure::kExec, errno);
}

// The highest descriptor the child may have to close if the kernel cannot
// do it in one call; read before fork, where it is safe to.
int maxFd() {
  rlimit files{};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
             : 1 << 16;
}

// Why the child could not start, from the status pipe (closed here): error
// 0 when the pipe closed at exec, or when there is no pipe.
ChildFailure readChildFailure(int& status_read) {
  ChildFailure failed{ChildFailure::kExec, 0};
  if (status_read < 0) return failed;
  ssize_t n;
  do {
    n = ::read(status_read, &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof failed) failed.error = 0;
  CloseFd(status_read);
  return failed;
}

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::Start(const Command& cmd) {
  if (cmd.argv.empty()) return Fail("exec: no command");
  auto exe = LookPath(cmd.argv[0]);
  if (!exe) return Unexpected(exe.error());

  std::vector<std::string> args = cmd.argv;
  std::vector<std::string> env = BuildEnv(cmd);
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  StartFds fds;
  if (auto opened = fds.Open(cmd); !opened) return Unexpected(opened.error());
  const ChildPlan plan{.parent = ::getpid(),
                       .exe = exe->c_str(),
                       .argv = argv.data(),
                       .envp = envp.data(),
                       .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                       .groups = fds.groups.data(),
                       .group_count = fds.groups.size(),
                       .stdin_fd = fds.stdin_fd,
                       .stdout_fd = fds.out.child_fd,
                       .stderr_fd = fds.err.child_fd,
                       .status_fd = fds.status_write,
                       .max_fd = maxFd()};

  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  int fork_errno = errno;
  fds.CloseChildEnds();
  if (pid < 0) return Unexpected(ErrnoError(fork_errno, "fork/exec " + *exe));
  // Make the group exist even if the parent gets here before the child.
  ::setpgid(pid, pid);

  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  p->out_ = std::exchange(fds.out.pipe_read, -1);
  p->err_ = std::exchange(fds.err.pipe_read, -1);
  p->maxOutput_ = cmd.max_output;
  if (cmd.timeout) p->deadline_ = std::chrono::steady_clock::now() + *cmd.timeout;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd_ >= 0) ::fcntl(p->pidfd_, F_SETFD, FD_CLOEXEC);

  ChildFailure failed = readChildFailure(fds.status_read);
  if (failed.error != 0) {
    p.reset();  // reaps the child, which has exited
    if (failed.step >= 0 && static_cast<size_t>(failed.step) < cmd.cgroups.size()) {
      return Unexpected(ErrnoError(failed.error, "join control group " + cmd.cgroups[failed.step]));
    }
    return Unexpected(ErrnoError(failed.error, "fork/exec " + *exe));
  }
  return p;
}

Subprocess::~Subprocess() {
  if (!reaped_) {
    Kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(out_);
  CloseFd(err_);
  CloseFd(pidfd_);
}

void Subprocess::Kill() { ::kill(-pid_, SIGKILL); }

ProcessResult Subprocess::Wait(std::stop_token stop) {
  ProcessResult result;
  StopEvent stopped;
  std::stop_callback onStop(stop, [&stopped] { stopped.Signal(); });
  bool killed = false;
  bool exited = false;  // the pidfd reported the end; the child still needs reaping
  int status = 0;
  for (;;) {
    if (!killed && stop.stop_requested()) {
      result.cancelled = true;
      Kill();
      killed = true;
    }
    auto now = std::chrono::steady_clock::now();
    if (!killed && now >= deadline_) {
      result.timed_out = true;
      Kill();
      killed = true;
    }
    if (out_ < 0 && err_ < 0 && (exited || pidfd_ < 0)) break;

    pollfd fds[4];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    const int streams = n;
    if (pidfd_ >= 0 && !exited) fds[n++] = {pidfd_, POLLIN, 0};
    if (!killed && stopped.fd() >= 0) fds[n++] = {stopped.fd(), POLLIN, 0};
    int timeout = -1;
    if (!killed && deadline_ != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    // Without a pidfd or an eventfd, the end and a stop are looked for
    // every 100 ms.
    if ((pidfd_ < 0 || stopped.fd() < 0) && (timeout < 0 || timeout > 100)) timeout = 100;
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (i >= streams) {
        if (fds[i].fd == pidfd_) exited = true;
        continue;  // the stop event is handled at the top
      }
      if (fds[i].fd != out_ && fds[i].fd != err_) continue;  // closed for exceeding
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == out_;
      if (got > 0) {
        const size_t room = maxOutput_ - std::min(maxOutput_, result.out.size() + result.err.size());
        (isOut ? result.out : result.err).append(buf, std::min(room, static_cast<size_t>(got)));
        if (static_cast<size_t>(got) > room) {
          // Nothing more is read: the child is ended instead.
          result.output_exceeded = true;
          result.output_limit = maxOutput_;
          if (!killed) Kill();
          killed = true;
          CloseFd(out_);
          CloseFd(err_);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(isOut ? out_ : err_);
      }
    }
  }
  CloseFd(out_);
  CloseFd(err_);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace zavik::sys
