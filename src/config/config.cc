/*
 * Turns the JSON configuration file into a Config record and back, and refuses values the daemon
 * could not use. Load reads and decodes the text, checks it, and fills in defaults mostly at the
 * end, so that nearly all checks see what the file really said. The executor's checks rest on
 * small parsers that judge the form of a name, a time or an option. The loopback test stands
 * apart: it works on the address text alone and looks up no names.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/strings.h"
#include "sys/file.h"

namespace zavik::config {

namespace {

// The sbatch options the node sets for every job, or that would change
// what a submission is (no job, a blocking sbatch, another user, several
// runs, other output files).
constexpr std::string_view kNodeOptions[] = {
    "account",       "array",         "chdir",           "cpus-per-gpu", "cpus-per-task",
    "error",         "export-file",   "gid",             "gpus",         "gpus-per-node",
    "gpus-per-socket", "gpus-per-task", "gres",          "help",         "input",
    "job-name",      "mem",           "mem-per-cpu",     "mem-per-gpu",  "open-mode",
    "output",        "parsable",      "partition",       "test-only",    "time",
    "uid",           "usage",         "version",         "wait",         "wrap",
};

// Adds the "executor." prefix, so what should begin with the name of the key at fault.
Unexpected invalid(std::string_view what) {
  return Fail("invalid configuration: executor.{}", what);
}

// Letters, digits, '_', '-' and '.', not starting with '-'.
bool isPlainName(std::string_view s) {
  // A leading '-' is refused because a command line could take the name for an option.
  if (s.empty() || s.size() > 128 || s.front() == '-') return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// Splits off a run of 1 to 9 digits from the front of s.
bool takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // On failure s is left as it was. The digits are only counted, never converted, so there is no
  // number that could overflow.
  if (n == 0 || n > 9) return false;
  s.remove_prefix(n);
  return true;
}

// "M", "M:S", "H:M:S", "D-H", "D-H:M" or "D-H:M:S": one to three numbers
// apart by ':', after "D-" or not.
bool isSlurmTime(std::string_view s) {
  // Checks the form only, not the range of each number. For "1-12:30", "1" is used up as the days,
  // then "12" and "30" are taken as two numbers and the empty rest ends it with true.
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    std::string_view days = s.substr(0, dash);
    // takeNumber shortens days, so anything left over is a stray character, as in "1x-2".
    if (!takeNumber(days) || !days.empty()) return false;
    s.remove_prefix(dash + 1);
  }
  for (int numbers = 1;; ++numbers) {
    // Refuses a fourth number as in "1:2:3:4", and also a missing one: "5:" and "1-" arrive here
    // with nothing left to read.
    if (numbers > 3 || !takeNumber(s)) return false;
    if (s.empty()) return true;
    if (s.front() != ':') return false;
    s.remove_prefix(1);
  }
}

Result<void> validateExtraArg(std::string_view arg) {
  auto bad = [&](std::string_view why) {
    return Fail("invalid configuration: executor.extra_args entry {} {}", Quote(arg), why);
  };
  // The unsigned type matters: as signed char, the bytes of UTF-8 text would be negative and count
  // as below 0x20.
  for (unsigned char ch : arg) {
    if (ch < 0x20 || ch == 0x7f) return bad("holds a control character");
  }
  if (!arg.starts_with("--")) return bad("is not \"--name\" or \"--name=value\"");
  // The name lies between "--" and the first '='. In "--mem=4G" the '=' is at 5, so 5 - 2 = 3
  // characters give "mem". The "--" check above must come first, since it guarantees that '=' is
  // at 2 or later and the subtraction cannot wrap.
  std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos
                                            ? std::string_view::npos
                                            : arg.find('=') - 2);
  // isPlainName lets dots through, which suits partitions but not option names, hence the extra
  // test. The empty name has to be refused before the loop below, because every option starts with
  // it.
  if (name.empty() || !isPlainName(name) || name.find('.') != std::string_view::npos) {
    return bad("is not \"--name\" or \"--name=value\"");
  }
  for (std::string_view option : kNodeOptions) {
    // Asks whether the node's option starts with the given name, not the reverse. "--part=x" is
    // refused as the beginning of "partition", while "--mem-bind=local" passes, since no listed
    // option begins with "mem-bind".
    if (option.starts_with(name)) return bad("sets an option the node sets itself");
  }
  return {};
}

}  // namespace

constexpr RecordFields kExecutorFields{
    "Executor",
    Field{"kind", &Executor::Kind},
    Field{"partition", &Executor::Partition, FieldRule::kOmitEmpty},
    Field{"account", &Executor::Account, FieldRule::kOmitEmpty},
    Field{"time_limit", &Executor::TimeLimit, FieldRule::kOmitEmpty},
    Field{"extra_args", &Executor::ExtraArgs, FieldRule::kOmitEmpty},
};

Json ToJson(const Executor& e) { return kExecutorFields.Encode(e); }

Result<void> FromJson(const Json& j, Executor& e) { return kExecutorFields.Decode(j, e); }

Result<void> ValidateExecutor(const Executor& e) {
  // Slurm keys on a local executor are an error and not ignored, so a forgotten or wrong kind does
  // not go unnoticed. An empty kind is refused further down: running locally by default comes from
  // leaving out the whole executor.
  if (e.Kind == kLocalExecutor) {
    if (!e.Partition.empty() || !e.Account.empty() || !e.TimeLimit.empty() ||
        !e.ExtraArgs.empty()) {
      return invalid("partition, account, time_limit and extra_args apply to kind \"slurm\" only");
    }
    return {};
  }
  if (e.Kind != kSlurmExecutor) return invalid("kind must be \"local\" or \"slurm\"");
  // Tested before the name check, which would refuse an empty partition too but with a less useful
  // message.
  if (e.Partition.empty()) return invalid("partition is required for kind \"slurm\"");
  if (!isPlainName(e.Partition)) {
    return invalid("partition " + Quote(e.Partition) + " is not a Slurm name");
  }
  if (!e.Account.empty() && !isPlainName(e.Account)) {
    return invalid("account " + Quote(e.Account) + " is not a Slurm name");
  }
  if (!e.TimeLimit.empty() && !isSlurmTime(e.TimeLimit)) {
    return invalid("time_limit " + Quote(e.TimeLimit) +
                   " is not a Slurm time (M, M:S, H:M:S, D-H, D-H:M or D-H:M:S)");
  }
  for (const std::string& arg : e.ExtraArgs) {
    if (auto ok = validateExtraArg(arg); !ok) return ok;
  }
  return {};
}

// These keys are the format of the file. Load spells several of them again in its messages, so a
// renamed key must change in both places.
constexpr RecordFields kConfigFields{
    "Config",
    Field{"server_name", &Config::ServerName},
    Field{"api_base_url", &Config::APIBaseURL},
    Field{"register_url", &Config::RegisterURL},
    Field{"listen_address", &Config::ListenAddress},
    Field{"data_dir", &Config::DataDir},
    Field{"tools_manifest", &Config::ToolsManifest},
    Field{"container_dir", &Config::ContainerDir},
    Field{"database_dir", &Config::DatabaseDir},
    Field{"mode", &Config::Mode},
    Field{"organization_id", &Config::OrganizationID, FieldRule::kOmitEmpty},
    Field{"allowed_domains", &Config::AllowedDomains, FieldRule::kOmitEmpty},
    Field{"accept_personal_jobs", &Config::AcceptPersonal},
    Field{"personal_credits_enabled", &Config::PersonalCredits},
    Field{"heartbeat_seconds", &Config::HeartbeatSeconds},
    Field{"trusted_object_storage_origins", &Config::TrustedObjectStorageOrigins,
          FieldRule::kOmitEmpty},
    Field{"executor", &Config::Executor, FieldRule::kIfSet},
    Field{"api_socket", &Config::APISocket, FieldRule::kOmitEmpty},
    Field{"api_group", &Config::APIGroup, FieldRule::kOmitEmpty},
    Field{"api_token_file", &Config::APITokenFile, FieldRule::kOmitEmpty},
    Field{"tls_certificate_file", &Config::TLSCertificateFile, FieldRule::kOmitEmpty},
    Field{"tls_key_file", &Config::TLSKeyFile, FieldRule::kOmitEmpty},
    Field{"tls_ca_file", &Config::TLSCAFile, FieldRule::kOmitEmpty},
    Field{"job_task_limit", &Config::JobTaskLimit, FieldRule::kIfSet},
    Field{"allowed_file_directories", &Config::AllowedFileDirectories, FieldRule::kOmitEmpty},
    Field{"shared_file_directories", &Config::SharedFileDirectories, FieldRule::kOmitEmpty},
};

Json ToJson(const Config& c) { return kConfigFields.Encode(c); }

Result<void> FromJson(const Json& j, Config& c) { return kConfigFields.Decode(j, c); }

std::string Path(const sys::Settings& settings) {
  return settings.config_path.empty() ? kDefaultPath : settings.config_path;
}

Result<Config> Load(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return Unexpected(text.error());
  Config c;
  if (auto r = DecodeRecord(*text, c); !r) return Unexpected(r.error());
  // An empty string counts as missing, so writing a required key with "" does not get past this.
  if (c.ServerName.empty() || c.ListenAddress.empty() || c.DataDir.empty() ||
      c.APIBaseURL.empty()) {
    return Fail(
        "invalid configuration: server_name, api_base_url, listen_address and data_dir are "
        "required");
  }
  if (c.Executor) {
    if (auto ok = ValidateExecutor(*c.Executor); !ok) return Unexpected(ok.error());
  }
  // The pairs hold pointers into c, which lets one check serve all five keys and name the right
  // one. An empty value means the key is not in use.
  for (auto [key, value] : {std::pair{"api_socket", &c.APISocket},
                            std::pair{"api_token_file", &c.APITokenFile},
                            std::pair{"tls_certificate_file", &c.TLSCertificateFile},
                            std::pair{"tls_key_file", &c.TLSKeyFile},
                            std::pair{"tls_ca_file", &c.TLSCAFile}}) {
    if (!value->empty() && !value->starts_with('/')) {
      return Fail("invalid configuration: {} must be an absolute path", key);
    }
  }
  // The two sides differ exactly when one file is named without the other.
  if (c.TLSCertificateFile.empty() != c.TLSKeyFile.empty()) {
    return Fail("invalid configuration: tls_certificate_file and tls_key_file must be set together");
  }
  for (auto [key, dirs] : {std::pair{"allowed_file_directories", &c.AllowedFileDirectories},
                           std::pair{"shared_file_directories", &c.SharedFileDirectories}}) {
    for (const auto& dir : *dirs) {
      if (!dir.starts_with('/') || dir.find('\0') != std::string::npos) {
        return Fail("invalid configuration: {} must hold absolute paths, not {}", key, Quote(dir));
      }
    }
  }
  // Set before the bounds are tested, so the reads below always have a value and so does every
  // record Load returns. Both bounds are themselves allowed.
  if (!c.JobTaskLimit) c.JobTaskLimit = kDefaultJobTaskLimit;
  if (*c.JobTaskLimit < kMinJobTaskLimit) {
    return Fail("invalid configuration: job_task_limit must be at least {}", kMinJobTaskLimit);
  }
  if (*c.JobTaskLimit > kMaxJobTaskLimit) {
    return Fail("invalid configuration: job_task_limit must be at most {}", kMaxJobTaskLimit);
  }
  // The group stays empty when neither a socket nor a token file is configured.
  if (c.APIGroup.empty() && (!c.APISocket.empty() || !c.APITokenFile.empty())) {
    c.APIGroup = kDefaultAPIGroup;
  }
  if (c.RegisterURL.empty()) c.RegisterURL = kDefaultRegisterURL;
  if (c.ContainerDir.empty()) c.ContainerDir = kDefaultContainerDir;
  if (c.DatabaseDir.empty()) c.DatabaseDir = kDefaultDatabaseDir;
  // Covers zero and negative figures as well as an absent key, which leaves the member at 0; 1 is
  // the least that is kept.
  if (c.HeartbeatSeconds < 1) c.HeartbeatSeconds = 30;
  return c;
}

// Every doubtful case answers false, so an address is called local only when its text proves it.
bool IsLoopbackListenAddress(const std::string& listenAddress) {
  std::string host;
  if (listenAddress.starts_with('[')) {
    size_t close = listenAddress.find(']');
    if (close == std::string::npos) return false;
    // Brackets keep the colons of an IPv6 address apart from the port's: in "[::1]:8080" the ']'
    // is at 4, so three characters from 1 give "::1".
    host = listenAddress.substr(1, close - 1);
  } else {
    size_t colon = listenAddress.rfind(':');
    // For ":8080" the host is empty, which matches nothing below and so counts as reachable from
    // elsewhere.
    host = colon == std::string::npos ? listenAddress : listenAddress.substr(0, colon);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first octet:
    // 127 in ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace zavik::config
