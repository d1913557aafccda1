// The daemon's client of the network backend: one call per endpoint, plus
// the two transfers over signed object-storage URLs.
//
// A Client holds only its base URL and time limit, so it may be used from
// any thread; callers make a fresh one whenever they need one. Calls block
// until the answer arrives or the time limit ends. Failures are returned,
// never retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "base/error.h"

namespace zavik::backend {

// Answers kept of a backend call; the rest is not read.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;
// Bytes of an upload's error answer kept.
inline constexpr size_t kMaxUploadErrorBytes = 64 << 10;
// The header that carries the SHA-256 of an uploaded body.
inline constexpr char kSHA256Header[] = "X-ZAVIK-SHA256";

inline constexpr std::chrono::seconds kCallTimeout{15};
inline constexpr std::chrono::seconds kDownloadTimeout{7200};
inline constexpr std::chrono::seconds kUploadTimeout{14400};

// A transfer over a signed URL that moves fewer bytes per second than
// BytesPerSecond for Time in a row is cut off, whatever its time limit.
struct LowSpeedLimit {
  int64_t BytesPerSecond = 1024;
  std::chrono::seconds Time{60};
};

// An answer of the backend or of object storage with status 400 or more:
// "backend HTTP <status>: <body>". HttpStatus() of the error (and of any
// error wrapping it) gives the status.
Error HTTPError(int status, std::string_view body);

// An ID escaped as one path segment: letters, digits, "-_.~$&+:=@" kept,
// every other byte as %XX (upper-case hexadecimal).
std::string PathEscape(std::string_view id);

// Accepts or refuses a URL a transfer is redirected to.
using URLCheck = std::function<Result<void>(const std::string& url)>;

// Refuses an access token that is empty or holds anything but visible ASCII
// (a control character, a blank, a byte of 0x80 or more): such a token
// could not be sent as a bearer token without breaking the header.
Result<void> CheckAccessToken(std::string_view token);

// A job of the job list that could not be decoded. ID and ServerID are
// those of the entry when it carries them as text, else empty.
struct UndecodedJob {
  std::string ID{};
  std::string ServerID{};
  Error Problem{};
};

// A downloaded input, written to the file the caller named.
struct DownloadedFile {
  int64_t SizeBytes = 0;
  std::string SHA256{};  // lower-case hexadecimal
};

// An uploaded file.
struct UploadedFile {
  std::string Name{};    // the file's base name
  std::string SHA256{};  // lower-case hexadecimal
  int64_t SizeBytes = 0;
};

class Client {
 public:
  // A client for baseURL with every trailing "/" removed.
  static Client New(std::string_view baseURL);

  const std::string& BaseURL() const { return base_; }
  // The low-speed limit of DownloadRemoteInput and UploadRemoteFile.
  void SetTransferLowSpeed(LowSpeedLimit limit) { lowSpeed_ = limit; }
  // Ends the calls that take no token of their own (the JSON calls) early
  // once stop is requested; they then fail with "context canceled".
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // POST "/v1/servers/register/start". An "expires_in_seconds" below 1
  // becomes 600, a "poll_interval_seconds" below 1 becomes 3.
  Result<RegisterStartResponse> RegisterStart(const RegisterStartRequest& req) const;
  // GET "/v1/servers/register/status?device_id=…&pairing_code=…". An
  // access token in the answer that CheckAccessToken refuses fails the
  // call with its error.
  Result<RegisterStatusResponse> RegisterStatus(std::string_view deviceID,
                                                std::string_view pairingCode) const;
  // POST "/v1/servers/heartbeat" with the bearer token.
  Result<HeartbeatResponse> Heartbeat(std::string_view token, const HeartbeatRequest& req) const;
  // GET "/v1/servers/{server}/jobs"; an empty answer is an empty list.
  // Each job is decoded on its own: one that does not decode is left out
  // of the result and, when undecoded is given, appended there, so one
  // malformed job does not hide the others. The call fails only for an
  // answer that is not a JSON list.
  Result<std::vector<RemoteJob>> ListRemoteJobs(std::string_view token, std::string_view serverID,
                                                std::vector<UndecodedJob>* undecoded = nullptr) const;
  // POST "/v1/jobs/{job}/accept" (progress, complete, fail); any status
  // below 400 is success, whatever the body.
  Result<void> AcceptRemoteJob(std::string_view token, std::string_view jobID,
                               const RemoteJobUpdate& update) const;
  Result<void> ProgressRemoteJob(std::string_view token, std::string_view jobID,
                                 const RemoteJobUpdate& update) const;
  Result<void> CompleteRemoteJob(std::string_view token, std::string_view jobID,
                                 const RemoteJobUpdate& update) const;
  Result<void> FailRemoteJob(std::string_view token, std::string_view jobID,
                             const RemoteJobUpdate& update) const;

  // GETs the signed URL into a new file at destPath (created exclusively,
  // mode 0640, never through a symbolic link), hashing the bytes as they
  // arrive, so memory stays bounded whatever the size. Errors: "invalid
  // input download limit" for a limit below 1; HTTPError(status, "input
  // download failed") for an answer of 400 or more; "remote input exceeds
  // limit: N > L bytes" for a declared length above the limit, before any
  // byte is read; "remote input exceeds limit: > L bytes" when more bytes
  // arrive; the file's own errors; transport errors, among them the
  // low-speed limit's; for a redirect that redirects refuses, `redirect to
  // "URL": <its error>`. On any error the file is removed. Two hours at
  // most; stop ends it early. Without redirects, every redirect on the
  // URL's scheme is followed.
  Result<DownloadedFile> DownloadRemoteInput(const std::string& url, int64_t limit,
                                             const std::string& destPath,
                                             std::stop_token stop = {},
                                             const URLCheck& redirects = {}) const;

  // PUTs the file at path (symbolic links followed) to the signed URL,
  // streamed, with its length declared, "Content-Type:
  // application/octet-stream" and the X-ZAVIK-SHA256 header. Errors: the
  // file's own; "upload source is not a regular file"; HTTPError with up
  // to 64 KiB of the answer, untrimmed; transport errors, among them the
  // low-speed limit's; a redirect refused as for DownloadRemoteInput. Four
  // hours at most; stop ends it early.
  Result<UploadedFile> UploadRemoteFile(const std::string& url, const std::string& path,
                                        std::stop_token stop = {},
                                        const URLCheck& redirects = {}) const;
  // The same for a file the caller has opened for reading, sent from its
  // start; path names it in messages and gives the base name.
  Result<UploadedFile> UploadRemoteFile(const std::string& url, int fd, const std::string& path,
                                        std::stop_token stop = {},
                                        const URLCheck& redirects = {}) const;

 private:
  // One backend call: the body encoded as JSON when given, the answer
  // decoded into out when given and not empty.
  template <class Out>
  Result<void> doJSON(const char* method, const std::string& path, std::string_view token,
                      const Json* body, Out* out) const;
  // POST "/v1/jobs/{job}/{action}" with the update.
  Result<void> callback(std::string_view token, std::string_view jobID, const char* action,
                        const RemoteJobUpdate& update) const;
  Result<std::string> call(const char* method, const std::string& path, std::string_view token,
                           const Json* body) const;

  std::string base_;
  std::chrono::seconds timeout_ = kCallTimeout;
  LowSpeedLimit lowSpeed_{};
  std::stop_token stop_{};
};

}  // namespace zavik::backend
