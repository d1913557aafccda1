// The daemon's configuration: one JSON file, read once at start by the
// daemon and by the control utility. The record never changes after Load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zavik::config {

inline constexpr char kDefaultPath[] = "/etc/zavik-server/config.json";
// The network's public page where an operator approves a pairing.
inline constexpr char kDefaultRegisterURL[] = "https://network.zavik.io/server/register";
inline constexpr char kDefaultContainerDir[] = "/opt/zavik/containers";
inline constexpr char kDefaultDatabaseDir[] = "/opt/zavik/databases";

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
};

Json ToJson(const Config& c);
Result<void> FromJson(const Json& j, Config& c);

// ZAVIK_CONFIG when set and not empty, else kDefaultPath.
std::string Path();

// Reads, decodes and checks the file, then applies the defaults. Errors: the
// read error unchanged (IsNotFound() for a missing file), the decoding error
// unchanged, or "invalid configuration: server_name, api_base_url,
// listen_address and data_dir are required".
Result<Config> Load(const std::string& path);

// True when a listen address ("host:port") can be reached from this machine
// only: its host is "localhost", an address in 127.0.0.0/8, or ::1 (also
// IPv4-mapped). An empty host (":8080") means every interface; any other
// name or address counts as reachable from elsewhere.
bool IsLoopbackListenAddress(const std::string& listenAddress);

}  // namespace zavik::config
