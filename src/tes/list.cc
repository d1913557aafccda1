// ListTasks: its query, its filters and its pages.
#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "tes/tes.h"

namespace zavik::tes {

namespace {

// The values a state filter may have, compared exactly and with case. One of these that no task is
// in gives an empty page; any other text is an error.
constexpr std::string_view kStates[] = {kUnknown, kQueued, kInitializing, kRunning, "PAUSED",
                                         kComplete, kExecutorError, kSystemError, kCanceled,
                                         kPreempted, "CANCELING"};

// Decodes a form-encoded name or value: "bar%201" becomes "bar 1", as 2 * 16 + 0 is 32, a space. A
// '%' without two hex digits after it is kept as it stands, so decoding cannot fail.
std::string formDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The page token: where the last page ended, in the list's order (creation
// time, then ID), as hex so that it needs no escaping in a query.
std::string tokenOf(const jobengine::Metadata& m) {
  // positionOf splits at the first space, so the time's text must contain none.
  const std::string plain = FormatRFC3339Nano(m.CreatedAt) + " " + m.ID;
  std::string out;
  // Unsigned, so that a byte above 127 still gives two hex digits and not a negative number.
  for (unsigned char c : plain) out += fmt::format("{:02x}", c);
  return out;
}

// Reverses tokenOf. An odd length, a character that is not hex, a missing space and an unreadable
// time all end in the one error below.
Result<jobengine::TaskPosition> positionOf(std::string_view token) {
  std::string plain;
  bool ok = token.size() % 2 == 0;
  for (size_t i = 0; ok && i < token.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(token.data() + i, token.data() + i + 2, v, 16);
    // from_chars stops at the first character it cannot use and still succeeds: "4g" would pass as
    // 4 without the pointer check.
    ok = ec == std::errc() && p == token.data() + i + 2;
    plain += static_cast<char>(v);
  }
  auto space = plain.find(' ');
  if (ok && space != std::string::npos) {
    auto t = ParseRFC3339(plain.substr(0, space));
    if (t) return jobengine::TaskPosition{*t, plain.substr(space + 1)};
  }
  return Fail("page_token {} is not one this node handed out", Quote(token));
}

// Newest first: a later creation time, then a larger ID.
bool newer(const jobengine::Metadata& a, const jobengine::Metadata& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  // Without this tie-break, tasks created at the same instant would have no fixed order, and a
  // page token could skip or repeat them.
  return a.ID > b.ID;
}

}  // namespace

// Splits before decoding, so an escaped '&' or '=' stays inside its value. Repeated names are kept
// in order, since tag_key and tag_value are paired by position.
std::vector<std::pair<std::string, std::string>> QueryParams(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : Split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(formDecode(part), "");
    } else {
      out.emplace_back(formDecode(std::string_view(part).substr(0, eq)),
                       formDecode(std::string_view(part).substr(eq + 1)));
    }
  }
  return out;
}

// For a parameter with a single value the last one given wins; unknown names are ignored. Tags can
// only be paired once all parameters are read.
Result<ListQuery> ParseListQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  ListQuery q;
  std::vector<std::string> keys, values;
  for (const auto& [name, value] : params) {
    if (name == "name_prefix") {
      q.name_prefix = value;
    } else if (name == "state") {
      if (std::find(std::begin(kStates), std::end(kStates), value) == std::end(kStates)) {
        return Fail("state {} is not a task state", Quote(value));
      }
      q.state = value;
    } else if (name == "tag_key") {
      keys.push_back(value);
    } else if (name == "tag_value") {
      values.push_back(value);
    } else if (name == "page_size") {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The pointer check refuses trailing text such as "10x", and ec an empty, non-numeric or
      // overflowing value.
      if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > kMaxPageSize) {
        return Fail("page_size must be a whole number from 1 to {}, not {}", kMaxPageSize,
                    Quote(value));
      }
      q.page_size = n;
    } else if (name == "page_token") {
      q.page_token = value;
    } else if (name == "view") {
      auto v = ParseView(value);
      if (!v) return Unexpected(v.error());
      q.view = *v;
    }
  }
  if (values.size() > keys.size()) return Fail("more tag_value than tag_key parameters");
  // The n-th value goes with the n-th key, wherever they stand in the query. Keys left over get
  // "", which MatchesTags takes as "any value".
  for (size_t i = 0; i < keys.size(); ++i) q.tags[keys[i]] = i < values.size() ? values[i] : "";
  return q;
}

// Every filter key must be present; an empty filter value accepts whatever the tag holds. An empty
// filter matches all tasks.
bool MatchesTags(const std::map<std::string, std::string>& filter,
                 const std::map<std::string, std::string>& tags) {
  for (const auto& [key, value] : filter) {
    auto it = tags.find(key);
    if (it == tags.end() || (!value.empty() && it->second != value)) return false;
  }
  return true;
}

// Turns the query into a start, a predicate and a limit, which serve both ListTasks and a
// selection from the task index.
Result<Selection> SelectionOf(const ListQuery& q) {
  Selection sel;
  if (!q.page_token.empty()) {
    auto p = positionOf(q.page_token);
    if (!p) return Unexpected(p.error());
    sel.after = std::move(*p);
  }
  // Captures q by value because the predicate is returned and may outlive the caller's query.
  // m.Task is tested first: a record without a task is never listed.
  sel.keep = [q](const jobengine::Metadata& m) {
    return m.Task && m.Task->Name.starts_with(q.name_prefix) &&
           (q.state.empty() || StateOf(m) == q.state) && MatchesTags(q.tags, m.Task->Tags);
  };
  // One more than the page holds, so that PageOf can tell whether another page follows.
  sel.limit = static_cast<size_t>(q.page_size) + 1;
  return sel;
}

// Renders at most page_size tasks. For views other than the minimal one, full, if given, supplies
// the whole record; when it returns nothing, the task is left out.
Json PageOf(const std::vector<jobengine::Metadata>& selected, const ListQuery& q,
            std::string_view executor,
            const std::function<std::optional<jobengine::Metadata>(const jobengine::Metadata&)>&
                full) {
  const size_t size = std::min(selected.size(), static_cast<size_t>(q.page_size));
  Json tasks = Json::array();
  for (size_t i = 0; i < size; ++i) {
    if (q.view == View::kMinimal || !full) {
      tasks.push_back(ToTask(selected[i], q.view, executor));
    } else if (auto m = full(selected[i])) {
      tasks.push_back(ToTask(*m, q.view, executor));
    }
  }
  ObjectWriter w;
  w.Add("tasks", tasks);
  // Taken from the last record selected for this page, even if full left it out, so the next page
  // starts after it either way.
  if (selected.size() > size && size > 0) w.Add("next_page_token", tokenOf(selected[size - 1]));
  return w.Take();
}

// Takes the records by value, as it sorts them and moves the selected ones out.
Result<Json> ListTasks(std::vector<jobengine::Metadata> records, const ListQuery& q,
                       std::string_view executor) {
  auto sel = SelectionOf(q);
  if (!sel) return Unexpected(sel.error());
  std::sort(records.begin(), records.end(), newer);
  std::vector<jobengine::Metadata> selected;
  for (auto& m : records) {
    if (selected.size() == sel->limit) break;
    // Skips everything up to and including the token's task. After (3, "c"), a task (3, "b") is
    // kept, while (3, "c") and (4, "a") are passed over.
    if (sel->after && (m.CreatedAt > sel->after->created ||
                       (m.CreatedAt == sel->after->created && m.ID >= sel->after->id))) {
      continue;
    }
    if (sel->keep(m)) selected.push_back(std::move(m));
  }
  return PageOf(selected, q, executor);
}

}  // namespace zavik::tes
