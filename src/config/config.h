// The daemon's configuration: one JSON file, read once at start by the
// daemon and by the control utility. The record never changes after Load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sys/env.h"

namespace zavik::config {

inline constexpr char kDefaultPath[] = "/etc/zavik-server/config.json";
// The network's public page where an operator approves a pairing.
inline constexpr char kDefaultRegisterURL[] = "https://network.zavik.io/server/register";
inline constexpr char kDefaultContainerDir[] = "/opt/zavik/containers";
inline constexpr char kDefaultDatabaseDir[] = "/opt/zavik/databases";
// The group whose members may use the local API through its socket and
// read its token, when either is configured.
inline constexpr char kDefaultAPIGroup[] = "zavik";
// The most tasks (processes and threads) a local job may have at once,
// when job_task_limit is absent, and the bounds it must keep: below the
// least a job cannot start its tools; above the most the kernel refuses
// the figure (its largest process ID).
inline constexpr int64_t kDefaultJobTaskLimit = 1024;
inline constexpr int64_t kMinJobTaskLimit = 16;
inline constexpr int64_t kMaxJobTaskLimit = 4194304;

// Where admitted jobs run. Kind "local" (also when the key is absent) runs
// them on this machine; kind "slurm" hands each to the lab's Slurm cluster
// with sbatch, in Partition, under Account and TimeLimit when set, with
// ExtraArgs ("--name=value" or "--flag") added to every submission.
struct Executor {
  std::string Kind{};
  std::string Partition{};
  std::string Account{};
  std::string TimeLimit{};
  std::vector<std::string> ExtraArgs{};
};

inline constexpr char kLocalExecutor[] = "local";
inline constexpr char kSlurmExecutor[] = "slurm";

Json ToJson(const Executor& e);
Result<void> FromJson(const Json& j, Executor& e);

// Checks an executor as Load does. Errors start "invalid configuration:
// executor." and name the key: kind must be "local" or "slurm"; a local
// executor takes no other key; partition is required and, as account, a
// plain Slurm name (letters, digits, '_', '-', '.'; not starting with '-');
// time_limit is a Slurm time ("M", "M:S", "H:M:S", "D-H", "D-H:M",
// "D-H:M:S"); each extra_args entry is "--name" or "--name=value" without
// control characters, and never an option the node sets itself (or a
// prefix of one, which sbatch would take as its abbreviation).
Result<void> ValidateExecutor(const Executor& e);

struct Config {
  std::string ServerName;
  std::string APIBaseURL;
  std::string RegisterURL;
  std::string ListenAddress;
  std::string DataDir;
  std::string ToolsManifest;
  std::string ContainerDir;
  std::string DatabaseDir;
  std::string Mode;
  std::string OrganizationID;
  std::optional<std::vector<std::string>> AllowedDomains;
  bool AcceptPersonal = false;
  bool PersonalCredits = false;
  int64_t HeartbeatSeconds = 0;
  std::optional<std::vector<std::string>> TrustedObjectStorageOrigins;
  // Absent: jobs run locally.
  std::optional<config::Executor> Executor;
  // Access to the local API. Absent (the default), the API is open to
  // whoever reaches listen_address. APISocket: the path of a Unix socket
  // serving the same API to root and the members of APIGroup.
  // APITokenFile: the file holding the bearer token every TCP request but
  // GET /health must show. APIGroup defaults to kDefaultAPIGroup when
  // either is set.
  std::string APISocket;
  std::string APIGroup;
  std::string APITokenFile;
  // TLS on the TCP listener: the PEM certificate chain and its private key
  // (absolute paths, both or neither). Set, listen_address speaks TLS only;
  // the Unix socket stays plain.
  std::string TLSCertificateFile;
  std::string TLSKeyFile;
  // For zavikctl: the PEM CA certificates that verify the daemon's
  // certificate (absolute path); empty: the system's.
  std::string TLSCAFile;
  // The node's limit on the tasks of each job run locally (the pids
  // controller); set after Load, kDefaultJobTaskLimit when absent.
  std::optional<int64_t> JobTaskLimit;
  // The directories (absolute paths) below which a task's file:// inputs
  // may be read and its file:// outputs written; none by default.
  std::vector<std::string> AllowedFileDirectories;
  // Directories (absolute paths) a task's DIRECTORY input may name to have
  // it bound writable into the task instead of copied: a workflow
  // manager's job store that its tasks write back into. None by default.
  std::vector<std::string> SharedFileDirectories;

  bool UsesSlurm() const { return Executor && Executor->Kind == kSlurmExecutor; }
};

Json ToJson(const Config& c);
Result<void> FromJson(const Json& j, Config& c);

// The file settings name (ZAVIK_CONFIG, see sys::Settings) when set, else
// kDefaultPath.
std::string Path(const sys::Settings& settings);

// Reads, decodes and checks the file, then applies the defaults. Errors: the
// read error unchanged (IsNotFound() for a missing file), the decoding error
// unchanged, or "invalid configuration: server_name, api_base_url,
// listen_address and data_dir are required", an executor error (see
// ValidateExecutor), "invalid configuration: api_socket must be an
// absolute path" (likewise api_token_file, tls_certificate_file,
// tls_key_file and tls_ca_file), "invalid configuration: tls_certificate_file and
// tls_key_file must be set together", or "invalid configuration:
// job_task_limit must be at least 16" (or "at most 4194304"), or
// "invalid configuration: allowed_file_directories must hold absolute
// paths, not %q".
Result<Config> Load(const std::string& path);

// True when a listen address ("host:port") can be reached from this machine
// only: its host is "localhost", an address in 127.0.0.0/8, or ::1 (also
// IPv4-mapped). An empty host (":8080") means every interface; any other
// name or address counts as reachable from elsewhere.
bool IsLoopbackListenAddress(const std::string& listenAddress);

}  // namespace zavik::config
