/*
 * Turns what was typed for a job into the JSON the daemon receives, and a task record that comes
 * back into text tables. ParseTaskInput splits one input argument into a source and a place in the
 * container; TaskJSON then combines such inputs with the other options into a single-step task.
 * Relative paths from both go through InWorkDir, so they land under the same directory.
 * TaskSummary works the other way, reading the record through helpers that accept missing or
 * mistyped members. The functions keep no state between calls, apart from one constant null value.
 */
#include "cmd/zavikctl/task.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {

namespace {

// Matched against the lowered prefix with its "://" included, so an entry has to be lower case and
// complete.
constexpr std::string_view kSchemes[] = {"file://", "http://", "https://"};

// Changes ASCII letters only and does not depend on the locale, which is enough for a scheme.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length of a leading "scheme://" (letters, digits, "+", "-", ".",
// beginning with a letter), or 0.
size_t schemeLength(std::string_view text) {
  size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return 0;
  for (char c : text.substr(0, end)) {
    bool digit = c >= '0' && c <= '9';
    if (!letter(c) && !digit && c != '+' && c != '-' && c != '.') return 0;
  }
  return end + 3;
}

// The last element of a path, trailing slashes kept: "" for "dir/".
std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits at the last ':' from `from` on when what follows is neither empty
// nor begins with "//".
std::optional<size_t> placementColon(std::string_view text, size_t from) {
  // Only the last colon is considered; when it is refused, no earlier one is tried. A colon at the
  // very end is still returned, which lets the local branch of ParseTaskInput report a missing
  // PATH.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < from) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) return std::nullopt;
  return colon;
}

std::string cell(const Json& v) {
  if (v.is_string()) return Printable(v.get<std::string>());
  // Has to precede the is_number test, which is true for integers as well and would send them
  // through double. Booleans, null, arrays and objects fall through to "-".
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return FormatNumber(v.get<double>());
  return "-";
}

// A time of the record as tables show it, or the text as given when it is
// no RFC 3339 time.
std::string timeCell(const Json& v) {
  if (!v.is_string()) return "-";
  auto t = ParseRFC3339(v.get<std::string>());
  return t ? TableTime(*t) : Printable(v.get<std::string>());
}

const Json& member(const Json& object, std::string_view key) {
  // Static, so the reference returned for a missing member stays valid. Other results point into
  // the object passed in, which must outlive them. As null is no object, member can be called on
  // its own result without a check.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string commandCell(const Json& command) {
  if (!command.is_array()) return "-";
  std::vector<std::string> words;
  for (const auto& w : command) {
    // Quoted word by word before joining, so a word with a blank inside, as in sh -c 'wc -l x',
    // stays recognizable as one argument.
    words.push_back(w.is_string() ? ShellQuote(w.get<std::string>()) : cell(w));
  }
  return Printable(Join(words, " "));
}

}  // namespace

// The size test keeps one slash of a path made only of slashes: "///" ends as "/", and "a/b//"
// gives "b".
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  if (path == "/") return "/";
  return std::string(lastElement(path));
}

std::string InWorkDir(std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  return std::string(kWorkDir) + "/" + std::string(path);
}

// Both branches fill in.source with the part before the split and path with the part after it, or
// with a derived name, and meet at InWorkDir.
Result<TaskInput> ParseTaskInput(std::string_view text) {
  TaskInput in;
  std::string path;
  size_t scheme = schemeLength(text);
  if (scheme > 0) {
    std::string name = lower(text.substr(0, scheme));
    if (std::find(std::begin(kSchemes), std::end(kSchemes), name) == std::end(kSchemes)) {
      return Fail("--input {}: the node fetches file://, http:// and https:// URLs only",
                  Quote(text));
    }
    size_t host_end = text.find('/', scheme);
    size_t cut = text.size();
    if (host_end != std::string_view::npos) {
      if (auto colon = placementColon(text, host_end)) {
        cut = *colon;
        path = std::string(text.substr(cut + 1));
      }
    }
    in.url = true;
    in.source = std::string(text.substr(0, cut));
    if (name == "file://" && (host_end != scheme || in.source.size() == scheme + 1)) {
      return Fail("--input {}: a file URL names an absolute path on the node (file:///data/x)",
                  Quote(text));
    }
    if (path.empty()) {
      // The npos test matters: substr throws when its start lies past the end. The view points
      // into in.source, which is not changed while the view is in use.
      std::string_view url_path =
          host_end == std::string_view::npos || host_end >= cut
              ? std::string_view()
              : std::string_view(in.source).substr(host_end);
      url_path = url_path.substr(0, url_path.find_first_of("?#"));
      path = std::string(lastElement(url_path));
      if (path.empty()) {
        return Fail("--input {}: the URL names no file; say where it goes with URL:PATH",
                    Quote(text));
      }
    }
  } else {
    size_t cut = text.size();
    // "run.fq:r1.fq" splits here. "run.fq:" has a colon with nothing behind it and falls to the
    // next branch, where colon is still in scope.
    if (auto colon = placementColon(text, 0); colon && *colon + 1 < text.size()) {
      cut = *colon;
      path = std::string(text.substr(cut + 1));
    } else if (colon) {
      return Fail("--input {}: no PATH after ':'", Quote(text));
    }
    in.source = std::string(text.substr(0, cut));
    if (in.source.empty()) return Fail("--input {}: no FILE", Quote(text));
    if (path.empty()) path = BaseName(in.source);
    // Tested after the base name is derived, so it catches both a typed PATH such as "x:/" and a
    // FILE such as ".." that gives no usable name.
    if (path == "." || path == ".." || path == "/") {
      return Fail("--input {}: say where it goes with FILE:PATH", Quote(text));
    }
  }
  in.path = InWorkDir(path);
  return in;
}

std::string UploadField(size_t n) { return "input-" + std::to_string(n); }

Json TaskJSON(const TaskRequest& r) {
  Json step = Json::object();
  step["image"] = r.tool;
  step["command"] = r.command;
  if (!r.workdir.empty()) step["workdir"] = InWorkDir(r.workdir);
  if (!r.env.empty()) {
    Json env = Json::object();
    for (const auto& [name, value] : r.env) env[name] = value;
    step["env"] = std::move(env);
  }
  if (!r.stdout_path.empty()) step["stdout"] = InWorkDir(r.stdout_path);
  if (!r.stdin_path.empty()) step["stdin"] = InWorkDir(r.stdin_path);

  Json inputs = Json::array();
  // Counts local inputs only: for a file, a URL and a file the fields are input-0 and input-1.
  // formParts in task_commands.cc numbers its parts by the same rule, and the two must agree for
  // the daemon to match them.
  size_t uploads = 0;
  for (const TaskInput& in : r.inputs) {
    Json item = {{"path", in.path}};
    if (in.url) {
      item["url"] = in.source;
    } else {
      item["upload"] = UploadField(uploads++);
    }
    inputs.push_back(std::move(item));
  }
  Json outputs = Json::array();
  for (const std::string& o : r.outputs) outputs.push_back({{"path", InWorkDir(o)}});
  Json resources = Json::object();
  // The optionals are tested for presence, not value, so a 0 that was set is still sent.
  if (r.threads) resources["threads"] = *r.threads;
  if (r.memory_bytes) resources["memory_bytes"] = *r.memory_bytes;
  if (r.storage_bytes) resources["storage_bytes"] = *r.storage_bytes;

  Json task = Json::object();
  task["steps"] = Json::array({std::move(step)});
  task["inputs"] = std::move(inputs);
  task["outputs"] = std::move(outputs);
  task["resources"] = std::move(resources);
  task["workspace_id"] = r.workspace;
  task["project_id"] = r.project;
  return task;
}

std::string ShellQuote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  // An empty word must be quoted, since bare it would vanish from the command line. all_of is true
  // for an empty range, hence the separate test.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new quote opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string TaskSummary(const Json& task) {
  std::string out;
  const Json& steps = member(task, "steps");
  if (steps.is_array() && !steps.empty()) {
    out += fmt::format("{} {} {} {} {} {}\n", Pad("STEP", 4), Pad("IMAGE", 16), Pad("EXIT", 4),
                       Pad("STARTED (UTC)", 20), Pad("FINISHED (UTC)", 20), "COMMAND");
    for (size_t i = 0; i < steps.size(); ++i) {
      const Json& s = steps[i];
      // A step without a string "image" shows its "tool" instead, and "-" if that is missing too.
      const Json& image = member(s, "image").is_string() ? member(s, "image") : member(s, "tool");
      out += fmt::format("{} {} {} {} {} {}\n", Pad(std::to_string(i), 4), Pad(cell(image), 16),
                         Pad(cell(member(s, "exit_code")), 4),
                         Pad(timeCell(member(s, "started_at")), 20),
                         Pad(timeCell(member(s, "finished_at")), 20),
                         commandCell(member(s, "command")));
    }
  }
  const Json& outputs = member(task, "outputs");
  if (outputs.is_array() && !outputs.empty()) {
    // The blank line separates sections, so it is added only when an earlier section printed
    // something.
    out += (out.empty() ? "" : "\n") + std::string("OUTPUT\n");
    for (const auto& o : outputs) out += cell(member(o, "path")) + "\n";
  }
  const Json& results = member(task, "results");
  if (results.is_array() && !results.empty()) {
    out += (out.empty() ? "" : "\n") +
           fmt::format("{} {} {}\n", Pad("RESULT", 40), Pad("SIZE", 12), "SHA256");
    for (const auto& r : results) {
      const Json& size = member(r, "size_bytes");
      // Only a non-negative integer is shown as a byte size. Anything else goes through cell, so a
      // missing size shows "-".
      std::string size_text = size.is_number_unsigned() ? HumanBytes(size.get<uint64_t>())
                                                        : cell(size);
      out += fmt::format("{} {} {}\n", Pad(cell(member(r, "path")), 40), Pad(size_text, 12),
                         cell(member(r, "sha256")));
    }
  }
  return out;
}

}  // namespace zavik::ctl
