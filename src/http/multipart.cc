#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace zavik::http {

namespace {

constexpr char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
// Room for the pieces read ahead of the caller: part headers, a boundary
// line cut by a read, the bytes after a boundary found in a direct read.
// It starts small and doubles up to its largest size while the body arrives
// in full reads, so a body that trickles keeps a small buffer.
constexpr size_t kFirstBufferBytes = 16 << 10;
constexpr size_t kBufferBytes = 1 << 20;
// Blanks allowed between a boundary and the end of its line.
constexpr size_t kMaxPadding = 64;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// "type/subtype; key=value; key="quoted"": the lower-cased type and the
// parameters (keys lower-cased). False when malformed.
bool parseMediaType(std::string_view v, std::string& type,
                    std::vector<std::pair<std::string, std::string>>& params) {
  auto semi = v.find(';');
  type = lowerASCII(TrimSpace(v.substr(0, semi)));
  if (type.empty()) return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i == rest.size()) break;  // a trailing ';'
    size_t k = i;
    while (k < rest.size() && isTokenChar(rest[k])) ++k;
    if (k == i || k == rest.size() || rest[k] != '=') return false;
    std::string key = lowerASCII(rest.substr(i, k - i));
    std::string value;
    size_t j = k + 1;
    if (j < rest.size() && rest[j] == '"') {
      ++j;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        if (rest[j] == '\\' && j + 1 < rest.size()) {
          value.push_back(rest[++j]);
        } else if (rest[j] == '"') {
          closed = true;
          ++j;
          break;
        } else {
          value.push_back(rest[j]);
        }
      }
      if (!closed) return false;
    } else {
      size_t start = j;
      while (j < rest.size() && isTokenChar(rest[j])) ++j;
      if (j == start) return false;
      value = std::string(rest.substr(start, j - start));
    }
    while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t')) ++j;
    if (j < rest.size() && rest[j] != ';') return false;
    rest = rest.substr(j);
    params.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

std::string param(const std::vector<std::pair<std::string, std::string>>& params,
                  std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parseMediaType(content_type, type, params) || type != "multipart/form-data") {
    return Fail("{}", kNotMultipart);
  }
  for (const auto& [k, v] : params) {
    if (k == "boundary") {
      if (v.empty() || v.size() > MultipartReader::kMaxBoundaryBytes) {
        return Fail("invalid multipart boundary param in Content-Type");
      }
      return v;
    }
  }
  return Fail("no multipart boundary param in Content-Type");
}

struct MultipartReader::State {
  enum class Phase { kPreamble, kContent, kAtBoundary, kDone, kFailed };
  enum class Kind { kNone, kPartial, kBoundary, kClose };
  struct Found {
    Kind kind = Kind::kNone;
    size_t pos = 0;  // where the delimiter starts
    size_t end = 0;  // just after its line, for kBoundary
  };

  BodyReader& body;
  std::string delim;  // CRLF "--" boundary
  std::vector<char> buf;
  size_t pos = 0, end = 0;  // unread bytes are buf[pos, end)
  size_t clear = 0;         // of them, known to be content: no delimiter starts there
  Phase phase = Phase::kPreamble;
  Error error;

  State(BodyReader& b, std::string boundary) : body(b), delim("\r\n--" + boundary) {
    buf.resize(kFirstBufferBytes);
    // A body may open with its first boundary line: read it as if a line
    // break came before it.
    buf[0] = '\r';
    buf[1] = '\n';
    end = 2;
  }

  // The first delimiter in p[0, len), or where one may begin when the bytes
  // end too early to tell. A delimiter followed by anything but blanks and a
  // line end, or "--", is content.
  Found scan(const char* p, size_t len) const {
    size_t i = 0;
    while (i < len) {
      const void* hit = std::memchr(p + i, '\r', len - i);
      if (hit == nullptr) return {};
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - p);
      size_t avail = len - at;
      if (std::memcmp(p + at, delim.data(), std::min(avail, delim.size())) != 0) {
        i = at + 1;
        continue;
      }
      if (avail < delim.size() + 2) return {Kind::kPartial, at, 0};
      size_t j = at + delim.size();
      if (p[j] == '-' && p[j + 1] == '-') return {Kind::kClose, at, j + 2};
      size_t pad = 0;
      while (j < len && (p[j] == ' ' || p[j] == '\t') && pad <= kMaxPadding) ++j, ++pad;
      if (pad <= kMaxPadding) {
        if (j + 1 >= len) return {Kind::kPartial, at, 0};
        if (p[j] == '\r' && p[j + 1] == '\n') return {Kind::kBoundary, at, j + 2};
      }
      i = at + 1;
    }
    return {};
  }

  // Moves the unread bytes to the front and reads more behind them; false at
  // the end of the body (then the state is failed with "unexpected EOF").
  Result<bool> fill() {
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    if (end == buf.size()) {
      if (buf.size() == kBufferBytes) return fail(Errorf("multipart: buffer overflow"));
      grow();
    }
    size_t want = buf.size() - end;
    auto n = body.Read(buf.data() + end, want);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Errorf("unexpected EOF"));
    end += *n;
    if (*n == want) grow();
    return true;
  }

  void grow() { buf.resize(std::min(buf.size() * 2, kBufferBytes)); }

  Unexpected fail(Error e) {
    phase = Phase::kFailed;
    error = std::move(e);
    return Unexpected(error);
  }

  // Discards content up to the next delimiter.
  Result<void> skipToBoundary() {
    for (;;) {
      Found f = scan(buf.data() + pos, end - pos);
      if (f.kind == Kind::kBoundary || f.kind == Kind::kClose) {
        pos += f.pos;
        phase = Phase::kAtBoundary;
        return {};
      }
      pos = f.kind == Kind::kPartial ? pos + f.pos : end;
      if (auto r = fill(); !r) return Unexpected(r.error());
    }
  }

  // The header block of a part, the boundary line already consumed.
  Result<PartHeader> readHeaders() {
    PartHeader part;
    size_t used = 0;
    for (;;) {
      std::string_view view(buf.data() + pos, end - pos);
      auto eol = view.find("\r\n");
      if (eol == std::string_view::npos) {
        if (used + view.size() > kMaxPartHeaderBytes) return fail(Errorf("part headers too large"));
        if (auto r = fill(); !r) return Unexpected(r.error());
        continue;
      }
      std::string_view line = view.substr(0, eol);
      used += eol + 2;
      if (used > kMaxPartHeaderBytes) return fail(Errorf("part headers too large"));
      pos += eol + 2;
      if (line.empty()) return part;
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0 ||
          !std::all_of(line.begin(), line.begin() + colon, isTokenChar)) {
        return fail(Errorf("malformed MIME header: missing colon: {}", Quote(line)));
      }
      std::string name = lowerASCII(line.substr(0, colon));
      std::string_view value = TrimSpace(line.substr(colon + 1));
      if (name == "content-type") {
        part.content_type = std::string(value);
      } else if (name == "content-disposition") {
        std::string type;
        std::vector<std::pair<std::string, std::string>> params;
        if (parseMediaType(value, type, params) && type == "form-data") {
          part.name = param(params, "name");
          part.filename = param(params, "filename");
        }
      }
    }
  }
};

MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : s_(std::make_unique<State>(body, std::move(boundary))) {}

MultipartReader::~MultipartReader() = default;

Result<std::optional<PartHeader>> MultipartReader::NextPart() {
  using Phase = State::Phase;
  State& s = *s_;
  if (s.phase == Phase::kFailed) return Unexpected(s.error);
  if (s.phase == Phase::kDone) return std::nullopt;
  s.clear = 0;
  if (s.phase != Phase::kAtBoundary) {
    if (auto r = s.skipToBoundary(); !r) return Unexpected(r.error());
  }
  State::Found f = s.scan(s.buf.data() + s.pos, s.end - s.pos);
  if (f.kind == State::Kind::kClose) {
    s.phase = Phase::kDone;
    return std::nullopt;
  }
  s.pos += f.end;
  auto header = s.readHeaders();
  if (!header) return Unexpected(header.error());
  s.phase = Phase::kContent;
  return std::optional<PartHeader>(std::move(*header));
}

Result<size_t> MultipartReader::Read(char* out, size_t n) {
  using Phase = State::Phase;
  using Kind = State::Kind;
  State& s = *s_;
  if (s.phase == Phase::kFailed) return Unexpected(s.error);
  if (s.phase != Phase::kContent || n == 0) return size_t{0};
  for (;;) {
    if (s.pos < s.end) {
      State::Found f;
      if (s.clear == 0) {
        f = s.scan(s.buf.data() + s.pos, s.end - s.pos);
        s.clear = f.kind == Kind::kNone ? s.end - s.pos : f.pos;
      }
      if (s.clear > 0) {
        size_t k = std::min(n, s.clear);
        std::memcpy(out, s.buf.data() + s.pos, k);
        s.pos += k;
        s.clear -= k;
        return k;
      }
      if (f.kind != Kind::kPartial) {
        s.phase = Phase::kAtBoundary;
        return size_t{0};
      }
      if (auto r = s.fill(); !r) return Unexpected(r.error());
      continue;
    }
    // Nothing read ahead: the body goes straight into the caller's buffer,
    // and only what follows a delimiter (or may start one) is kept back.
    size_t want = std::min(n, s.buf.size());
    if (want < s.delim.size() + kMaxPadding + 4) {
      s.pos = s.end = 0;
      if (auto r = s.fill(); !r) return Unexpected(r.error());
      continue;
    }
    auto got = s.body.Read(out, want);
    if (!got) return s.fail(got.error());
    if (*got == 0) return s.fail(Errorf("unexpected EOF"));
    State::Found f = s.scan(out, *got);
    size_t keep = f.kind == Kind::kNone ? *got : f.pos;
    std::memcpy(s.buf.data(), out + keep, *got - keep);
    s.pos = 0;
    s.end = *got - keep;
    s.clear = 0;
    if (*got == want && want < n) s.grow();
    if (keep > 0) return keep;
  }
}

}  // namespace zavik::http
