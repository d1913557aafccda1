/*
 * Keeps header fields as a plain list searched from the front, and takes a request's target apart
 * on demand. Path and Query work on views into target and decode only what they compare or return,
 * so nothing is parsed ahead or cached. Duplicates made by Add stay in the list until Set
 * collapses them.
 */
#include "http/http.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace zavik::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query key or value: "+" is a blank, bad escapes stay.
std::string formDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      // Two digits make one byte: "%4a" gives 4 * 16 + 10 = 74, a "J". Skipping them keeps decoded
      // text from being decoded again, so "%2541" becomes "%41".
      out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return sameName(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // The new field goes to the end of the list. name must not be a view into one of these fields,
  // since erasing it would leave the view dangling.
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

Result<size_t> StringBody::Read(char* buf, size_t n) {
  // offset_ never passes the size, so the subtraction cannot wrap; at the end take is 0.
  size_t take = std::min(n, data_.size() - offset_);
  std::memcpy(buf, data_.data() + offset_, take);
  offset_ += take;
  return take;
}

std::string Request::PathValue(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    // Splitting comes before decoding, so an escaped separator stays in its value: "a=1%262&b"
    // gives "1&2" for a and "" for b.
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = formDecode(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

void Response::SetContent(std::string content, std::string content_type) {
  body = std::move(content);
  headers.Set("Content-Type", std::move(content_type));
}

}  // namespace zavik::http
