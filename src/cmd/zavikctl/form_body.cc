/*
 * Builds a multipart form body and streams it to a socket. Length and WriteTo walk the same parts
 * and take each part's head from the same function, so the length announced matches the bytes
 * sent. A part's descriptor decides its kind: zero or more means file, negative means text. Any
 * change to the framing in WriteTo has to be made in Length as well.
 */
#include "cmd/zavikctl/form_body.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zavik::ctl {

namespace {

constexpr size_t kChunk = 256 << 10;

// A quoted-string value of Content-Disposition, as RFC 7578 lets a form
// send any file name.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

Result<void> sendAll(int out, const char* data, size_t n) {
  while (n > 0) {
    // A stream socket may take fewer bytes than offered, so the loop advances by what was accepted
    // and goes on until nothing is left.
    ssize_t sent = ::send(out, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return Unexpected(ErrnoError(errno, "send form body"));
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return {};
}

}  // namespace

FormBody::FormBody(std::vector<FormPart> parts, std::string boundary)
    : parts_(std::move(parts)), boundary_(std::move(boundary)) {}

std::string FormBody::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string FormBody::head(const FormPart& part) const {
  std::string out =
      "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(part.name);
  if (part.fd >= 0) out += "; filename=" + quoted(part.file_name);
  out += "\r\n";
  if (!part.content_type.empty()) out += "Content-Type: " + part.content_type + "\r\n";
  return out + "\r\n";
}

uint64_t FormBody::Length() const {
  uint64_t n = 0;
  for (const FormPart& p : parts_) {
    n += head(p).size() + (p.fd >= 0 ? p.size : p.text.size()) + 2;  // content, CRLF
  }
  // With the boundary "B" the closing line is "--B--" and CRLF: 1 + 6 = 7 bytes.
  return n + boundary_.size() + 6;  // "--" BOUNDARY "--" CRLF
}

Result<void> FormBody::WriteTo(int out, const std::function<void(uint64_t)>& on_sent) const {
  std::vector<char> buf(kChunk);
  uint64_t sent = 0;
  for (const FormPart& p : parts_) {
    std::string h = head(p);
    if (auto r = sendAll(out, h.data(), h.size()); !r) return r;
    if (p.fd < 0) {
      if (auto r = sendAll(out, p.text.data(), p.text.size()); !r) return r;
    } else {
      for (uint64_t left = p.size; left > 0;) {
        // Never asks for more than the part still owes, so a file that grew cannot push the body
        // past its announced length.
        ssize_t got = ::read(p.fd, buf.data(), std::min<uint64_t>(left, buf.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Unexpected(ErrnoError(errno, "read " + p.path));
        if (got == 0) return Fail("read {}: file shrank while it was sent", p.path);
        if (auto r = sendAll(out, buf.data(), static_cast<size_t>(got)); !r) return r;
        left -= static_cast<uint64_t>(got);
        sent += static_cast<uint64_t>(got);
        // Only file content counts towards progress; heads, text parts and boundaries do not.
        if (on_sent) on_sent(sent);
      }
    }
    if (auto r = sendAll(out, "\r\n", 2); !r) return r;
  }
  std::string end = "--" + boundary_ + "--\r\n";
  return sendAll(out, end.data(), end.size());
}

}  // namespace zavik::ctl
