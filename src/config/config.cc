#include "config/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "sys/file.h"

namespace zavik::config {

Json ToJson(const Config& c) {
  return ObjectWriter()
      .Add("server_name", c.ServerName)
      .Add("api_base_url", c.APIBaseURL)
      .Add("register_url", c.RegisterURL)
      .Add("listen_address", c.ListenAddress)
      .Add("data_dir", c.DataDir)
      .Add("tools_manifest", c.ToolsManifest)
      .Add("container_dir", c.ContainerDir)
      .Add("database_dir", c.DatabaseDir)
      .Add("mode", c.Mode)
      .AddOmitEmpty("organization_id", c.OrganizationID)
      .AddOmitEmpty("allowed_domains", c.AllowedDomains)
      .Add("accept_personal_jobs", c.AcceptPersonal)
      .Add("personal_credits_enabled", c.PersonalCredits)
      .Add("heartbeat_seconds", c.HeartbeatSeconds)
      .AddOmitEmpty("trusted_object_storage_origins", c.TrustedObjectStorageOrigins)
      .Take();
}

Result<void> FromJson(const Json& j, Config& c) {
  return ObjectReader(j, "Config")
      .Read("server_name", c.ServerName)
      .Read("api_base_url", c.APIBaseURL)
      .Read("register_url", c.RegisterURL)
      .Read("listen_address", c.ListenAddress)
      .Read("data_dir", c.DataDir)
      .Read("tools_manifest", c.ToolsManifest)
      .Read("container_dir", c.ContainerDir)
      .Read("database_dir", c.DatabaseDir)
      .Read("mode", c.Mode)
      .Read("organization_id", c.OrganizationID)
      .Read("allowed_domains", c.AllowedDomains)
      .Read("accept_personal_jobs", c.AcceptPersonal)
      .Read("personal_credits_enabled", c.PersonalCredits)
      .Read("heartbeat_seconds", c.HeartbeatSeconds)
      .Read("trusted_object_storage_origins", c.TrustedObjectStorageOrigins)
      .Done();
}

std::string Path() {
  const char* env = std::getenv("ZAVIK_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultPath;
}

Result<Config> Load(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return Unexpected(text.error());
  Config c;
  if (auto r = DecodeRecord(*text, c); !r) return Unexpected(r.error());
  if (c.ServerName.empty() || c.ListenAddress.empty() || c.DataDir.empty() ||
      c.APIBaseURL.empty()) {
    return Fail(
        "invalid configuration: server_name, api_base_url, listen_address and data_dir are "
        "required");
  }
  if (c.RegisterURL.empty()) c.RegisterURL = kDefaultRegisterURL;
  if (c.ContainerDir.empty()) c.ContainerDir = kDefaultContainerDir;
  if (c.DatabaseDir.empty()) c.DatabaseDir = kDefaultDatabaseDir;
  if (c.HeartbeatSeconds < 1) c.HeartbeatSeconds = 30;
  return c;
}

bool IsLoopbackListenAddress(const std::string& listenAddress) {
  std::string host;
  if (listenAddress.starts_with('[')) {
    size_t close = listenAddress.find(']');
    if (close == std::string::npos) return false;
    host = listenAddress.substr(1, close - 1);
  } else {
    size_t colon = listenAddress.rfind(':');
    host = colon == std::string::npos ? listenAddress : listenAddress.substr(0, colon);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace zavik::config
