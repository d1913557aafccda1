// zavik-server: the node daemon. Loads the configuration, prepares the
// node's components, serves the local API and runs the background loops until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <openssl/crypto.h>
#include <systemd/sd-daemon.h>

#include "access/guard.h"
#include "agent/agent.h"
#include "http/http_server.h"
#include "api/server.h"
#include "backend/client.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "net/url.h"
#include "config/config.h"
#include "hardware/hardware.h"
#include "identity/device.h"
#include "cgroups/cgroups.h"
#include "jobengine/engine.h"
#include "jobengine/slurm_executor.h"
#include "jobengine/slurm_runner.h"
#include "metrics/metrics.h"
#include "slurm/cluster.h"
#include "slurm/watcher.h"
#include "remote/store.h"
#include "remoteworker/worker.h"
#include "storage/storage.h"
#include "sys/env.h"
#include "sys/file.h"
#include "sys/lock_file.h"
#include "workspace/workspace.h"

namespace zavik {
namespace {

// What ends the wait of the entry: a signal or the end of serving. Each slot
// holds one item, so nothing that arrives early is lost.
class StopEvents {
 public:
  void Signal(int sig) {
    std::lock_guard lock(mu_);
    if (!signal_) signal_ = sig;
    cv_.notify_all();
  }
  void Served(Result<void> result) {
    std::lock_guard lock(mu_);
    if (!served_) served_ = std::move(result);
    cv_.notify_all();
  }
  // Blocks until one arrives; a signal wins when both are there.
  std::pair<std::optional<int>, std::optional<Result<void>>> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signal_ || served_; });
    if (signal_) return {signal_, std::nullopt};
    return {std::nullopt, served_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> signal_;
  std::optional<Result<void>> served_;
};

// How long requests in progress may go on once a stop signal came.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How often the jobs handed to Slurm are looked up, in one query for all;
// a job that leaves its exit status brings the next query forward.
constexpr auto kSlurmWatchPeriod = std::chrono::seconds(3);

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// A positive whole number from the environment, else the fallback.
long long EnvNumber(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return *end == '\0' && n > 0 ? n : fallback;
}

// The HTTP server's limits. Two of them are settings of the environment:
// ZAVIK_HTTP_MAX_CONNECTIONS (default 1024), the requests handled on
// threads at once (never more than the open-file limit allows beside the
// daemon's own files; connections beyond it are still accepted, up to a
// cap the server derives from the same limit, so quick requests get in)
// and
// ZAVIK_HTTP_BODY_STALL_SECONDS (default 600), how long an upload may send
// nothing before it is aborted.
http::ServerLimits HttpLimits() {
  http::ServerLimits limits;
  // Every connection is a descriptor: raise the soft limit as far as allowed.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  long long wanted = EnvNumber("ZAVIK_HTTP_MAX_CONNECTIONS", 1024);
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    wanted = std::min<long long>(wanted, std::max<long long>(16, files.rlim_cur - 256));
  }
  limits.max_connections = static_cast<size_t>(wanted);
  limits.body_stall = std::chrono::seconds(EnvNumber("ZAVIK_HTTP_BODY_STALL_SECONDS", 600));
  return limits;
}

// The flags: the configuration path, or the exit status when the program
// ends here (help shown, a bad flag, the version printed).
std::optional<int> parseFlags(int argc, char** argv, const sys::Settings& settings,
                              std::string& config_path) {
  bool show_version = false;
  FlagSet flags("zavik-server");
  flags.String("config", &config_path, config::Path(settings), "path to configuration file");
  flags.Bool("version", &show_version, false, "print version and exit");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  if (show_version) {
    std::printf("zAvik Server %s\n", kVersion);
    return 0;
  }
  return std::nullopt;
}

// Takes the data directory for this daemon, before anything in it is read
// or repaired: a second one started by hand must not touch the first one's
// jobs. Then tidies what a killed daemon left and makes sure the device has
// its identity. Fatal on failure.
sys::LockFile takeDataDir(const config::Config& cfg, sys::Clock& clock) {
  if (auto r = sys::MkdirAll(cfg.DataDir); !r) Fatalf("data directory: {}", r.error().message());
  auto data_lock = sys::LockFile::Acquire(sys::JoinPath(cfg.DataDir, "zavik-server.lock"));
  if (!data_lock) {
    if (sys::LockFile::IsHeld(data_lock.error())) {
      Fatalf("data directory {} is in use by another zavik-server ({}); stop it first",
             cfg.DataDir, data_lock.error().message());
    }
    Fatalf("data directory: {}", data_lock.error().message());
  }
  // A daemon killed while it replaced a state file leaves the new copy
  // behind under a temporary name; the old file is whole.
  if (auto dir = sys::Directory::Open(cfg.DataDir); dir) {
    if (auto removed = sys::RemoveStaleTemporaries(*dir); removed && *removed > 0) {
      Logf("removed {} unfinished state file(s) from {}", *removed, cfg.DataDir);
    }
  }
  if (auto device = identity::Ensure(cfg.DataDir, clock); !device) {
    Fatalf("device identity: {}", device.error().message());
  }
  return std::move(*data_lock);
}

// Removes what a daemon killed while publishing left in the workspace
// tree. Call before the engine starts and the API serves, so nothing
// publishes meanwhile. A failure is logged; the start goes on.
void sweepWorkspace(const config::Config& cfg, const sys::Env& env) {
  auto removed = workspace::RemoveStaleTemporaries(cfg.DataDir, env);
  if (!removed) {
    Logf("warning: workspace: unfinished files not swept: {}", removed.error().message());
  } else if (*removed > 0) {
    Logf("workspace: removed {} unfinished file(s) of interrupted publications", *removed);
  }
}

// What the daemon builds and stops: where jobs run, the engine and the
// remote job state. Members are destroyed in reverse order; Stop ends them
// in the order of the stop sequence.
struct Components {
  // Where admitted jobs run: on this machine, each in a control group of
  // its own held to its reservation (where the machine lets the daemon
  // make one; otherwise jobs run as they are, and the node says so), or on
  // the lab's Slurm cluster, which holds them to theirs.
  std::unique_ptr<cgroups::Controller> limits;
  std::unique_ptr<slurm::Watcher> slurm_watcher;
  std::unique_ptr<slurm::Cluster> slurm_cluster;
  // The partition's figures, and the storage probe without which no job is
  // admitted.
  std::unique_ptr<jobengine::SlurmExecutor> slurm_executor;
  std::jthread slurm_watching;
  // The mount identities the engine's storage checks reuse for a second,
  // so that a stream of short jobs does not run findmnt at every step.
  storage::MountCache mounts;
  std::unique_ptr<jobengine::Engine> engine;
  std::unique_ptr<remote::Store> remote;

  // Joins the job threads (a job the stop ended keeps its "running" record,
  // so the next start marks it failed or, in Slurm, follows it again),
  // then the storage probe and the Slurm watcher, then closes the remote
  // state. Call after the root token stopped.
  void Stop() {
    engine.reset();
    slurm_executor.reset();  // joins the storage probe
    if (slurm_watching.joinable()) slurm_watching.join();
    remote.reset();
  }
};

// Where tasks' files may come from and go to.
jobengine::TaskPlaces taskPlaces(const config::Config& cfg) {
  return {.allowed_directories = cfg.AllowedFileDirectories,
          .trusted_origins = cfg.TrustedObjectStorageOrigins.value_or(std::vector<std::string>{}),
          .shared_directories = cfg.SharedFileDirectories};
}

// How tasks reach their files: downloads as the remote jobs' inputs are
// made (hashed while they arrive, bounded, links never followed), a
// redirect followed only to a trusted origin too.
jobengine::TaskFiles taskFiles(const config::Config& cfg) {
  jobengine::TaskPlaces places = taskPlaces(cfg);
  auto fetch = [origins = places.trusted_origins](const std::string& url, uint64_t limit,
                                                  const std::string& dest, std::stop_token stop)
      -> Result<jobengine::FetchedFile> {
    if (limit < 1) return Fail("no room left for the input in the job's storage reservation");
    auto client = backend::Client::New("");
    auto redirects = [&](const std::string& to) -> Result<void> {
      auto target = net::ParseOrigin(to);
      for (const auto& candidate : origins) {
        auto origin = net::ParseOrigin(std::string(TrimSpace(candidate)));
        if (target && origin && net::SameOrigin(*origin, *target)) return {};
      }
      return Fail("not a trusted origin");
    };
    auto got = client.DownloadRemoteInput(url, static_cast<int64_t>(limit), dest, stop, redirects);
    if (!got) return Unexpected(got.error());
    return jobengine::FetchedFile{static_cast<uint64_t>(got->SizeBytes), got->SHA256};
  };
  return {.places = std::move(places), .fetch = std::move(fetch)};
}

// The runner of admitted jobs, with what it needs built into c.
std::unique_ptr<jobengine::JobRunner> makeRunner(const config::Config& cfg, const sys::Env& env,
                                                 std::stop_source& root, Components& c) {
  if (cfg.UsesSlurm()) {
    metrics::Global().LimitsHierarchy.store(-1);
    c.slurm_watcher = std::make_unique<slurm::Watcher>(env, kSlurmWatchPeriod);
    c.slurm_cluster = std::make_unique<slurm::Cluster>(*cfg.Executor, cfg.DataDir, ::geteuid(),
                                                       *c.slurm_watcher, env);
    auto runner = std::make_unique<jobengine::SlurmRunner>(
        cfg.DataDir, cfg.ToolsManifest, *c.slurm_cluster, root.get_token(), env, taskFiles(cfg));
    c.slurm_watching = std::jthread(
        [watcher = c.slurm_watcher.get(), stop = root.get_token()] { watcher->Run(stop); });
    c.slurm_executor = std::make_unique<jobengine::SlurmExecutor>(*cfg.Executor, cfg.DataDir, env);
    Logf("executor: jobs go to the Slurm partition {}", cfg.Executor->Partition);
    return runner;
  }
  const int64_t task_limit = cfg.JobTaskLimit.value_or(config::kDefaultJobTaskLimit);
  c.limits = cgroups::Controller::Setup(env, static_cast<uint64_t>(task_limit));
  metrics::Global().LimitsHierarchy.store(static_cast<int>(c.limits->hierarchy()));
  if (c.limits->Enforced()) {
    Logf("job limits: enforced with {}", c.limits->Summary());
  } else {
    Logf("warning: job limits are not enforced: jobs may use more CPU and memory than they "
         "reserved ({})", c.limits->WhyNot());
  }
  return std::make_unique<jobengine::FastpRunner>(cfg.DataDir, cfg.ToolsManifest, env,
                                                  c.limits.get(), taskFiles(cfg));
}

// Builds the runner, starts the engine (and the Slurm storage probe) and
// opens the remote job state. Fatal on failure.
void startComponents(const config::Config& cfg, const sys::Env& env, std::stop_source& root,
                     Components& c) {
  auto runner = makeRunner(cfg, env, root, c);
  c.engine = std::make_unique<jobengine::Engine>(cfg.DataDir, cfg.ToolsManifest,
                                                 std::move(runner), env, c.slurm_executor.get());
  c.engine->SetTaskPlaces(taskPlaces(cfg));
  c.engine->SetMountCache(&c.mounts);
  if (auto r = c.engine->Start(root.get_token()); !r) {
    Fatalf("start job engine: {}", r.error().message());
  }
  if (c.slurm_executor) c.slurm_executor->Start(root.get_token());

  auto opened = remote::Store::Open(cfg.DataDir, *env.clock);
  if (!opened) Fatalf("open remote job state: {}", opened.error().message());
  c.remote = std::move(*opened);
}

// Warns when the TCP listener can be reached from other machines: without
// a token, whoever reaches it runs jobs and changes the node's settings;
// with one but without TLS, the token travels in the clear.
void warnIfExposed(const config::Config& cfg, bool token) {
  if (config::IsLoopbackListenAddress(cfg.ListenAddress)) return;
  bool tls = !cfg.TLSCertificateFile.empty();
  const char* hint = tls ? "" : " (set tls_certificate_file and tls_key_file to turn TLS on)";
  if (!token) {
    Logf("warning: listen_address {} is not a loopback address; the local API has no "
         "authentication, so anyone who can reach it can submit, read and cancel jobs and "
         "change storage and resource settings{}",
         cfg.ListenAddress, hint);
  } else if (!tls) {
    Logf("warning: listen_address {} is not a loopback address; the local API has no TLS, "
         "so its token crosses the network in the clear{}",
         cfg.ListenAddress, hint);
  }
}

// True when standard error is the journal's stream that JOURNAL_STREAM
// names ("DEVICE:INODE"): systemd sets the variable for the unit's process,
// and children that redirect their standard error keep it.
bool stderrIsJournal(const std::string& journal_stream) {
  struct stat st{};
  if (journal_stream.empty() || ::fstat(STDERR_FILENO, &st) != 0) return false;
  return journal_stream == fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// Who may use the local API, from the configuration: the group of its
// socket and token file, the token TCP requests must show, and the audit
// trail. Fatal when the group, the token file or the trail is amiss.
struct Access {
  int gid = -1;
  std::optional<access::TokenCheck> token;
  std::unique_ptr<access::AuditLog> audit;
};

Access setUpAccess(const config::Config& cfg, const sys::Env& env) {
  Access a;
  if (cfg.APISocket.empty() && cfg.APITokenFile.empty()) {
    warnIfExposed(cfg, false);
    return a;
  }
  auto gid = access::GroupID(cfg.APIGroup);
  if (!gid) Fatalf("{}", gid.error().message());
  a.gid = *gid;
  // Whoever can write the socket's directory can put a listener of their
  // own in its place.
  if (!cfg.APISocket.empty()) {
    auto place = access::CheckFilePlace("api socket", cfg.APISocket, access::Holder::kPrivate);
    if (!place && place.error().IsNotFound()) {
      const std::string dir = cfg.APISocket.substr(0, std::max<size_t>(cfg.APISocket.rfind('/'), 1));
      Fatalf("{}: make it (mkdir -m 0755 {}); the unit's RuntimeDirectory= makes "
             "/run/zavik-server at each start",
             place.error().message(), dir);
    }
    if (!place) Fatalf("{}", place.error().message());
  }
  if (!cfg.APITokenFile.empty()) {
    auto token = access::LoadOrCreateToken(cfg.APITokenFile, a.gid);
    if (!token) Fatalf("{}", token.error().message());
    a.token.emplace(*token);
    OPENSSL_cleanse(token->data(), token->size());
    Logf("local API: TCP requests but GET /health need the token in {}", cfg.APITokenFile);
  }
  warnIfExposed(cfg, a.token.has_value());
  a.audit = std::make_unique<access::AuditLog>(cfg.DataDir, *env.clock);
  if (auto r = a.audit->Open(); !r) Fatalf("audit trail: {}", r.error().message());
  return a;
}

// Binds the TCP listener, then the Unix socket when one is configured,
// and logs each address. The error names the address that failed.
Result<void> listen(const config::Config& cfg, const Access& access, http::HttpServer& http,
                    http::HttpServer& socket_http) {
  // The start line comes first, as it always has; a failure follows it.
  Logf("zAvik Server {} listening on {}; backend={}", kVersion, cfg.ListenAddress,
       cfg.APIBaseURL);
  if (auto r = http.Listen(cfg.ListenAddress); !r) return r;
  if (!cfg.TLSCertificateFile.empty()) {
    if (auto r = http.UseTls(cfg.TLSCertificateFile, cfg.TLSKeyFile); !r) return r;
    Logf("TLS on {} with certificate {}", cfg.ListenAddress, cfg.TLSCertificateFile);
  }
  if (cfg.APISocket.empty()) return {};
  if (auto r = socket_http.ListenUnix(cfg.APISocket, access.gid); !r) return r;
  Logf("local API also on {} (group {})", cfg.APISocket, cfg.APIGroup);
  return {};
}

// Serves the local API and runs the heartbeat and the remote worker until
// a stop signal comes or serving fails; then stops the root token and
// joins every thread started here (steps 1 to 3 of the stop sequence in
// docs/architecture.md, "Threads"). Tells the service manager the daemon
// is ready once both listeners are up. Returns the exit status: 0 after a
// signal, 1 when a listener could not be set up or serving failed.
int serve(const config::Config& cfg, const hardware::Info& hw, const sys::Env& env,
          const Access& access, const sigset_t& stop_signals, std::stop_source& root,
          Components& c) {
  api::Server server_record{
      .Config = cfg,
      .HW = hw,
      .Version = kVersion,
      .Jobs = c.engine.get(),
      .SlurmExecutor = c.slurm_executor.get(),
      .Remote = c.remote.get(),
      .Slurm = c.slurm_watcher.get(),
      .Env = env,
      .Stop = root.get_token(),
  };
  auto api = std::make_shared<const access::Guard>(
      std::make_shared<const http::Router>(server_record.Handler()), access.token,
      access.audit.get());
  http::HttpServer http(api, HttpLimits());
  http::HttpServer socket_http(api, HttpLimits());

  // Both listeners are up before anything runs on them and before the
  // service manager hears the daemon is ready; a start that fails here is
  // an error, and the manager is never told it is ready.
  if (auto r = listen(cfg, access, http, socket_http); !r) {
    Logf("error: {}", r.error().message());
    root.request_stop();
    socket_http.Shutdown(std::chrono::milliseconds(0));
    http.Shutdown(std::chrono::milliseconds(0));
    return 1;
  }

  // The background loops, each on a thread of its own that ends with the
  // root token.
  agent::Agent heartbeat(cfg, kVersion, env);
  remoteworker::Worker worker(cfg, kVersion, c.engine.get(), c.remote.get(), env);
  std::jthread heartbeat_thread(
      [&heartbeat, stop = root.get_token()] { heartbeat.RunHeartbeat(stop); });
  std::jthread worker_thread([&worker, stop = root.get_token()] { worker.Run(stop); });

  StopEvents events;
  std::jthread signal_waiter([&events, stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) events.Signal(sig);
  });
  std::jthread serving([&] { events.Served(http.Serve()); });
  std::jthread serving_socket([&] {
    if (!cfg.APISocket.empty()) events.Served(socket_http.Serve());
  });
  // Type=notify: the unit's start succeeds only now. Without NOTIFY_SOCKET
  // this does nothing.
  sd_notify(0, "READY=1");

  auto [sig, served] = events.Wait();
  int status = 0;
  if (sig) {
    Logf("received {}, shutting down", SignalName(*sig));
  } else if (!*served) {
    Logf("error: {}", served->error().message());
    status = 1;
  }
  sd_notify(0, "STOPPING=1");
  root.request_stop();
  // Requests in progress get the grace; what outlasts it is cut off. Every
  // handler thread has ended when Shutdown returns.
  // Both listeners stop together, within the one grace.
  std::jthread socket_stop([&] { socket_http.Shutdown(kShutdownGrace); });
  http.Shutdown(kShutdownGrace);
  socket_stop.join();
  serving.join();
  serving_socket.join();
  if (!sig) pthread_kill(signal_waiter.native_handle(), SIGTERM);  // ends its sigwait
  signal_waiter.join();
  heartbeat_thread.join();
  worker_thread.join();
  return status;
}

int Main(int argc, char** argv) {
  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The operating system as every component meets it, built once here.
  const sys::Env env{.settings = sys::Settings::FromProcessEnvironment()};
  if (stderrIsJournal(env.settings.journal_stream)) LogToJournal(true);
  std::string config_path;
  if (auto exit_status = parseFlags(argc, argv, env.settings, config_path)) return *exit_status;
  auto cfg = config::Load(config_path);
  if (!cfg) Fatalf("load config {}: {}", config_path, cfg.error().message());
  sys::LockFile data_lock = takeDataDir(*cfg, *env.clock);
  Access access = setUpAccess(*cfg, env);
  hardware::Info startup_hw = hardware::Detect(env);

  // Stops everything the daemon runs: the scheduler and the jobs (whose
  // process groups are killed), the heartbeat and the remote worker with
  // any backend call or transfer in progress.
  std::stop_source root;
  Components components;
  sweepWorkspace(*cfg, env);
  startComponents(*cfg, env, root, components);
  // The stop sequence (docs/architecture.md, "Threads").
  int status = serve(*cfg, startup_hw, env, access, stop_signals, root, components);
  components.Stop();
  Logf("zAvik Server stopped");
  return status;
}

}  // namespace
}  // namespace zavik

int main(int argc, char** argv) { return zavik::Main(argc, argv); }
