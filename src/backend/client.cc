/*
 * Speaks the backend's JSON API and moves job files over HTTP. The JSON methods go through doJSON,
 * which decodes what call brings back, so they share one base address, timeout and error form.
 * File transfers build their own request for a full URL, send no access token, and take a stop
 * token and redirect check per call. A download is hashed as it arrives, an upload in a separate
 * pass before sending.
 */
#include "backend/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/http_client.h"
#include "sys/sha256.h"
#include "sys/file.h"

namespace zavik::backend {

namespace {

// Hashes from the descriptor's current offset to the end and leaves the offset there, so a caller
// that needs the bytes again has to seek back. A read interrupted by a signal is repeated, not
// reported.
Result<std::string> hashFd(int fd, const std::string& path) {
  sys::Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.Hex();
}

std::vector<std::string> jsonHeaders(std::string_view token, bool body) {
  std::vector<std::string> headers{"Accept: application/json"};
  if (body) headers.push_back("Content-Type: application/json");
  // The token enters the header line unchanged, so it must hold no line break; CheckAccessToken
  // rejects those. An empty token sends no Authorization header.
  if (!token.empty()) headers.push_back(fmt::format("Authorization: Bearer {}", token));
  return headers;
}

}  // namespace

Error HTTPError(int status, std::string_view body) {
  return Error(fmt::format("backend HTTP {}: {}", status, body), {}, status);
}

Result<void> CheckAccessToken(std::string_view token) {
  if (token.empty()) return Fail("empty access token");
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) {
      return Fail("access token holds a control character, a blank or a byte that is not "
                  "visible ASCII");
    }
  }
  return {};
}

// Escapes an id so that a slash or question mark in it cannot change the URL's structure: "a/b c"
// gives "a%2Fb%20c". Bytes are taken as unsigned, so 0xC3 prints as %C3.
std::string PathEscape(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Client Client::New(std::string_view baseURL) {
  Client c;
  while (HasSuffix(baseURL, "/")) baseURL.remove_suffix(1);
  c.base_ = std::string(baseURL);
  return c;
}

Result<std::string> Client::call(const char* method, const std::string& path,
                                 std::string_view token, const Json* body) const {
  net::HttpCall req;
  req.method = method;
  req.url = base_ + path;
  req.headers = jsonHeaders(token, body != nullptr);
  if (body != nullptr) {
    req.body = EncodeCompact(*body);
    req.has_body = true;
  }
  req.timeout = timeout_;
  req.max_body = kMaxAnswerBytes;
  req.stop = stop_;
  auto answer = net::Perform(req);
  if (!answer) return Unexpected(answer.error());
  if (answer->status >= 400) {
    return Unexpected(HTTPError(static_cast<int>(answer->status), TrimSpace(answer->body)));
  }
  return std::move(answer->body);
}

template <class Out>
Result<void> Client::doJSON(const char* method, const std::string& path, std::string_view token,
                            const Json* body, Out* out) const {
  auto text = call(method, path, token, body);
  if (!text) return Unexpected(text.error());
  // With no out, the answer's text is ignored and only success counts. An empty body is a success
  // too and leaves out as the caller initialised it.
  if (out == nullptr || text->empty()) return {};
  auto doc = ParseFirstValue(*text, true);
  if (!doc) return Unexpected(Wrap(doc.error(), "invalid backend JSON"));
  if (auto decoded = DecodeValue(*doc, *out, ""); !decoded) {
    return Unexpected(Wrap(decoded.error(), "invalid backend JSON"));
  }
  return {};
}

Result<RegisterStartResponse> Client::RegisterStart(const RegisterStartRequest& req) const {
  Json body = ToJson(req);
  RegisterStartResponse out;
  if (auto r = doJSON("POST", "/v1/servers/register/start", "", &body, &out); !r) {
    return Unexpected(r.error());
  }
  // Values below 1 are replaced so that callers get positive numbers: PollInterval 0 becomes 3,
  // while 5 is kept.
  if (out.ExpiresIn < 1) out.ExpiresIn = 600;
  if (out.PollInterval < 1) out.PollInterval = 3;
  return out;
}

Result<RegisterStatusResponse> Client::RegisterStatus(std::string_view deviceID,
                                                      std::string_view pairingCode) const {
  std::string path = "/v1/servers/register/status?device_id=" + net::QueryEscape(deviceID) +
                     "&pairing_code=" + net::QueryEscape(pairingCode);
  RegisterStatusResponse out;
  if (auto r = doJSON("GET", path, "", static_cast<const Json*>(nullptr), &out); !r) {
    return Unexpected(r.error());
  }
  // An answer without a token is passed on as it is; a token is checked before a later call can
  // put it into a header.
  if (!out.AccessToken.empty()) {
    if (auto ok = CheckAccessToken(out.AccessToken); !ok) {
      return Unexpected(Wrap(ok.error(), "invalid backend answer"));
    }
  }
  return out;
}

Result<HeartbeatResponse> Client::Heartbeat(std::string_view token,
                                            const HeartbeatRequest& req) const {
  Json body = ToJson(req);
  HeartbeatResponse out;
  if (auto r = doJSON("POST", "/v1/servers/heartbeat", token, &body, &out); !r) {
    return Unexpected(r.error());
  }
  return out;
}

// Decodes entry by entry, so a malformed job costs only itself: of three entries with a bad second
// one, two are returned and one goes to undecoded. With undecoded null, such entries are skipped
// silently.
Result<std::vector<RemoteJob>> Client::ListRemoteJobs(std::string_view token,
                                                      std::string_view serverID,
                                                      std::vector<UndecodedJob>* undecoded) const {
  Json list;
  if (auto r = doJSON("GET", "/v1/servers/" + PathEscape(serverID) + "/jobs", token,
                      static_cast<const Json*>(nullptr), &list);
      !r) {
    return Unexpected(r.error());
  }
  std::vector<RemoteJob> out;
  // list starts out null, so an empty body and a JSON null both mean no jobs.
  if (list.is_null()) return out;
  if (!list.is_array()) {
    return Unexpected(Wrap(TypeError(list, "", "list").error(), "invalid backend JSON"));
  }
  // The text of a key of the entry, or "" when it is absent or not text.
  auto text = [](const Json& entry, const char* key) -> std::string {
    if (!entry.is_object()) return "";
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
  };
  for (const auto& entry : list) {
    RemoteJob job;
    if (auto r = DecodeValue(entry, job, ""); !r) {
      if (undecoded != nullptr) {
        undecoded->push_back(UndecodedJob{.ID = text(entry, "id"),
                                          .ServerID = text(entry, "server_id"),
                                          .Problem = r.error()});
      }
      continue;
    }
    out.push_back(std::move(job));
  }
  return out;
}

// The id is escaped but action goes into the path as it is, so it has to be a plain literal. The
// answer's body is not decoded.
Result<void> Client::callback(std::string_view token, std::string_view jobID,
                              const char* action, const RemoteJobUpdate& update) const {
  Json body = ToJson(update);
  return doJSON("POST", "/v1/jobs/" + PathEscape(jobID) + "/" + action, token, &body,
                static_cast<Json*>(nullptr));
}

Result<void> Client::AcceptRemoteJob(std::string_view token, std::string_view jobID,
                                     const RemoteJobUpdate& update) const {
  return callback(token, jobID, "accept", update);
}

Result<void> Client::ProgressRemoteJob(std::string_view token, std::string_view jobID,
                                       const RemoteJobUpdate& update) const {
  return callback(token, jobID, "progress", update);
}

Result<void> Client::CompleteRemoteJob(std::string_view token, std::string_view jobID,
                                       const RemoteJobUpdate& update) const {
  return callback(token, jobID, "complete", update);
}

Result<void> Client::FailRemoteJob(std::string_view token, std::string_view jobID,
                                   const RemoteJobUpdate& update) const {
  return callback(token, jobID, "fail", update);
}

Result<DownloadedFile> Client::DownloadRemoteInput(const std::string& url, int64_t limit,
                                                   const std::string& destPath,
                                                   std::stop_token stop,
                                                   const URLCheck& redirects) const {
  if (limit < 1) return Fail("invalid input download limit");
  // O_EXCL and O_NOFOLLOW refuse an existing file or symbolic link at destPath. A failed open
  // returns before the cleanup below, so a file already there is neither overwritten nor unlinked.
  sys::Fd out(::open(destPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                sys::kFileMode));
  if (out.get() < 0) return Unexpected(ErrnoError(errno, "open " + destPath));

  // The bytes are gathered into large buffers, each written in one call and
  // then hashed on the pipe's own thread while the next one fills.
  sys::Sha256Pipe hasher;
  char* buf = nullptr;
  size_t have = 0;
  // Writes out the current buffer and gives it up. The write comes first because Hash hands the
  // buffer to the pipe's thread; if the write fails, the buffer goes back unhashed. Holding no
  // buffer is normal for an empty file or one that ends exactly on a buffer boundary.
  auto flush = [&]() -> Result<void> {
    if (buf == nullptr) return {};
    auto written = sys::WriteAll(out.get(), std::string_view(buf, have), destPath);
    if (written) {
      hasher.Hash(buf, have);
    } else {
      hasher.Return(buf);
    }
    buf = nullptr;
    have = 0;
    return written;
  };
  int64_t received = 0;
  net::HttpCall req;
  req.url = url;
  req.timeout = kDownloadTimeout;
  req.low_speed_bytes = lowSpeed_.BytesPerSecond;
  req.low_speed_time = lowSpeed_.Time;
  req.max_body = 0;
  req.stop = stop;
  req.on_redirect = redirects;
  // Rejects an error status or an oversized declared length before any of the body is stored. An
  // answer may come without a length, so sink counts the bytes as well.
  req.on_head = [&](long status, int64_t length) -> Result<void> {
    if (status >= 400) return Unexpected(HTTPError(static_cast<int>(status), "input download failed"));
    if (length > limit) return Fail("remote input exceeds limit: {} > {} bytes", length, limit);
    return {};
  };
  req.sink = [&](std::string_view piece) -> Result<void> {
    // Tested before copying, so the file never grows past limit. With limit 10 and 8 bytes
    // received, a piece of 2 is taken and a piece of 3 ends the download.
    if (received + static_cast<int64_t>(piece.size()) > limit) {
      return Fail("remote input exceeds limit: > {} bytes", limit);
    }
    received += static_cast<int64_t>(piece.size());
    while (!piece.empty()) {
      if (buf == nullptr) buf = hasher.Take();
      size_t n = std::min(piece.size(), sys::Sha256Pipe::kBufferBytes - have);
      std::memcpy(buf + have, piece.data(), n);
      have += n;
      piece.remove_prefix(n);
      if (have == sys::Sha256Pipe::kBufferBytes) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  };
  auto answer = net::Perform(req);
  Result<void> done;
  // Each step runs only if the one before it succeeded: the transfer, the last partly filled
  // buffer, then fsync, so no success is reported before the data has been synced.
  if (!answer) {
    done = Unexpected(answer.error());
  } else if (auto r = flush(); !r) {
    done = r;
  } else if (::fsync(out.get()) != 0) {
    done = Unexpected(ErrnoError(errno, "sync " + destPath));
  }
  // Only a failed transfer leaves a buffer held here, as flush clears buf on either outcome.
  // Finish runs after a failure too, but its own error counts only when nothing failed earlier.
  if (buf != nullptr) hasher.Return(buf);
  auto digest = hasher.Finish();
  if (done && !digest) done = Unexpected(digest.error());
  if (!done) {
    ::unlink(destPath.c_str());
    return Unexpected(done.error());
  }
  return DownloadedFile{.SizeBytes = received, .SHA256 = *digest};
}

Result<UploadedFile> Client::UploadRemoteFile(const std::string& url, const std::string& path,
                                              std::stop_token stop,
                                              const URLCheck& redirects) const {
  // O_NONBLOCK keeps the open from waiting for a writer when path names a FIFO; the overload below
  // then refuses it as not a regular file.
  sys::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return Unexpected(ErrnoError(errno, "open " + path));
  return UploadRemoteFile(url, in.get(), path, stop, redirects);
}

Result<UploadedFile> Client::UploadRemoteFile(const std::string& url, int fd,
                                              const std::string& path, std::stop_token stop,
                                              const URLCheck& redirects) const {
  // The duplicate can be closed without closing the caller's fd, but both share one file offset
  // and status flags. The caller's offset therefore moves, and fd must not be read elsewhere
  // during the upload.
  sys::Fd in(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (in.get() < 0) return Unexpected(ErrnoError(errno, "dup " + path));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail("upload source is not a regular file");
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  // The digest travels in a header, ahead of the body, so the file is read once for the hash and
  // then rewound for sending. If it changed in between, header and body would disagree.
  auto digest = hashFd(in.get(), path);
  if (!digest) return Unexpected(digest.error());
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return Unexpected(ErrnoError(errno, "seek " + path));

  net::HttpCall req;
  req.method = "PUT";
  req.url = url;
  req.headers = {"Content-Type: application/octet-stream",
                 fmt::format("{}: {}", kSHA256Header, *digest)};
  req.upload_fd = in.get();
  req.upload_size = st.st_size;
  req.timeout = kUploadTimeout;
  req.low_speed_bytes = lowSpeed_.BytesPerSecond;
  req.low_speed_time = lowSpeed_.Time;
  req.max_body = kMaxUploadErrorBytes;
  req.stop = stop;
  req.on_redirect = redirects;
  auto answer = net::Perform(req);
  if (!answer) return Unexpected(answer.error());
  if (answer->status >= 400) {
    return Unexpected(HTTPError(static_cast<int>(answer->status), answer->body));
  }
  std::string name = path;
  if (size_t slash = name.find_last_of('/'); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  return UploadedFile{.Name = name, .SHA256 = *digest, .SizeBytes = st.st_size};
}

}  // namespace zavik::backend
