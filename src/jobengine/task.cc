/*
 * Checks the JSON body of a submitted task, turns it into a TaskSubmission, and converts the
 * task's records to and from JSON. ParseTaskSubmission reads the body through Fields and leaves
 * the lists to parseStep, parseInputs and parseOutputs; the first thing wrong ends the parse with
 * a Refusal::kRequest error that names its place. Paths pass through CheckTaskPath, which returns
 * where a container path lies relative to the job. The parser uses that result for its checks and
 * stores the container path itself. TaskMounts later derives the mount points from those stored
 * paths.
 */
#include "jobengine/task.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "jobengine/refusal.h"
#include "jobs/jobs.h"

namespace zavik::jobengine {

namespace {

// Each table serves both ToJson and FromJson, so a key renamed here also changes how records
// already on disk are read. The times, exit code and output tails are not set by parseStep.
constexpr RecordFields kStepFields{
    "TaskStep",
    Field{"image", &TaskStep::Image},
    Field{"tool", &TaskStep::Tool},
    Field{"image_path", &TaskStep::ImagePath},
    Field{"image_sha256", &TaskStep::ImageSHA256},
    Field{"command", &TaskStep::Command},
    Field{"workdir", &TaskStep::Workdir},
    Field{"env", &TaskStep::Env, FieldRule::kOmitEmpty},
    Field{"stdin", &TaskStep::Stdin, FieldRule::kOmitEmpty},
    Field{"stdout", &TaskStep::Stdout, FieldRule::kOmitEmpty},
    Field{"stderr", &TaskStep::Stderr, FieldRule::kOmitEmpty},
    Field{"ignore_error", &TaskStep::IgnoreError},
    Field{"started_at", &TaskStep::StartedAt, FieldRule::kIfSet},
    Field{"finished_at", &TaskStep::FinishedAt, FieldRule::kIfSet},
    Field{"exit_code", &TaskStep::ExitCode, FieldRule::kIfSet},
    Field{"stdout_tail", &TaskStep::StdoutTail, FieldRule::kOmitEmpty},
    Field{"stderr_tail", &TaskStep::StderrTail, FieldRule::kOmitEmpty},
};

// Has no key for the text of an inline input: the record says only that there was one, and the
// text itself goes into TaskSubmission::contents.
constexpr RecordFields kInputFields{
    "TaskInput",
    Field{"path", &TaskInput::Path},
    Field{"upload", &TaskInput::Upload, FieldRule::kOmitEmpty},
    Field{"inline", &TaskInput::Inline},
    Field{"url", &TaskInput::URL, FieldRule::kOmitEmpty},
    Field{"directory", &TaskInput::Directory, FieldRule::kOmitEmpty},
    Field{"shared", &TaskInput::Shared, FieldRule::kOmitEmpty},
    Field{"size_bytes", &TaskInput::SizeBytes, FieldRule::kIfSet},
    Field{"sha256", &TaskInput::SHA256, FieldRule::kOmitEmpty},
};

// The record holds a boolean under "directory" where the submitted body has "type" with FILE or
// DIRECTORY; inputs differ from their body in the same way.
constexpr RecordFields kOutputFields{
    "TaskOutput",
    Field{"path", &TaskOutput::Path},
    Field{"url", &TaskOutput::URL, FieldRule::kOmitEmpty},
    Field{"path_prefix", &TaskOutput::PathPrefix, FieldRule::kOmitEmpty},
    Field{"directory", &TaskOutput::Directory, FieldRule::kOmitEmpty},
};

// Size and digest carry no rule for leaving them out, so a result of zero bytes still states both.
constexpr RecordFields kResultFields{
    "TaskResult",
    Field{"path", &TaskResult::Path},
    Field{"size_bytes", &TaskResult::SizeBytes},
    Field{"sha256", &TaskResult::SHA256},
    Field{"url", &TaskResult::URL, FieldRule::kOmitEmpty},
};

// Resources, workspace and project are not part of this record; the parser puts them into the
// TaskSubmission around it. It leaves results and failed_step unset.
constexpr RecordFields kTaskFields{
    "Task",
    Field{"name", &Task::Name, FieldRule::kOmitEmpty},
    Field{"description", &Task::Description, FieldRule::kOmitEmpty},
    Field{"tags", &Task::Tags, FieldRule::kOmitEmpty},
    Field{"steps", &Task::Steps},
    Field{"inputs", &Task::Inputs},
    Field{"outputs", &Task::Outputs},
    Field{"volumes", &Task::Volumes, FieldRule::kOmitEmpty},
    Field{"results", &Task::Results},
    Field{"failed_step", &Task::FailedStep, FieldRule::kIfSet},
};

// Returns an Unexpected, which converts to a Result of whatever type the caller returns. The
// format string is checked against its arguments at compile time.
template <class... Args>
Unexpected refuse(fmt::format_string<Args...> format, Args&&... args) {
  return Unexpected(Refused(Refusal::kRequest, fmt::format(format, std::forward<Args>(args)...)));
}

// The ranges are spelled out so that the locale has no say, as it would with isalnum. PATH_2
// passes; 2PATH, A-B and the empty name do not.
bool shellName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The reader of one object of the body: every key checked for its type.
class Fields {
 public:
  // Keeps a reference to the JSON value, which must outlive this reader; the name for messages is
  // its own copy.
  Fields(const Json& j, std::string what) : j_(j), what_(std::move(what)) {}

  // To be called before any key is read: contains answers false for a value that is not an object,
  // so each key would just look absent.
  Result<void> Object() const {
    if (!j_.is_object()) return refuse("{} must be an object", what_);
    return {};
  }
  // An explicit null counts as absent, so "url": null takes the default and is no type error.
  bool Has(const char* key) const { return j_.contains(key) && !j_.at(key).is_null(); }

  // An absent key and an empty string both give "", so a caller that must tell them apart has to
  // ask Has. The limit counts bytes, not characters, and a string of exactly that length passes.
  Result<std::string> String(const char* key, size_t limit = 4096) const {
    if (!Has(key)) return std::string();
    const Json& v = j_.at(key);
    if (!v.is_string()) return refuse("{}.{} must be a string", what_, key);
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > limit) return refuse("{}.{} is longer than {} bytes", what_, key, limit);
    if (hasNul(s)) return refuse("{}.{} holds a NUL byte", what_, key);
    return s;
  }
  Result<bool> Bool(const char* key) const {
    if (!Has(key)) return false;
    if (!j_.at(key).is_boolean()) return refuse("{}.{} must be true or false", what_, key);
    return j_.at(key).get<bool>();
  }
  Result<uint64_t> Count(const char* key) const {
    if (!Has(key)) return uint64_t{0};
    const Json& v = j_.at(key);
    // The library keeps parsed whole numbers of at least 0 as unsigned, but a value built in code
    // may be signed, so both are accepted. -1, 2.5 and 2.0 are refused, the last because it is
    // stored as a floating-point number.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
      return refuse("{}.{} must be a whole number of at least 0", what_, key);
    }
    return v.get<uint64_t>();
  }
  // With shellNames the keys must be usable as environment variables; tags pass false and may have
  // names such as "sample-id".
  Result<std::map<std::string, std::string>> Map(const char* key, bool shellNames) const {
    std::map<std::string, std::string> out;
    if (!Has(key)) return out;
    const Json& v = j_.at(key);
    if (!v.is_object()) return refuse("{}.{} must be an object of strings", what_, key);
    if (v.size() > 256) return refuse("{}.{} holds more than 256 entries", what_, key);
    for (const auto& [name, value] : v.items()) {
      if (!value.is_string()) return refuse("{}.{}.{} must be a string", what_, key, name);
      const auto& s = value.get_ref<const std::string&>();
      if (shellNames && !shellName(name)) {
        return refuse("{}.{}: {} is not a variable name (letters, digits and _, not first a "
                      "digit)",
                      what_, key, Quote(name));
      }
      // Sizes of exactly 1024 and 16384 bytes still pass.
      if (name.size() > 1024 || s.size() > 16384 || hasNul(name) || hasNul(s)) {
        return refuse("{}.{}.{} is too long or holds a NUL byte", what_, key, name);
      }
      out[name] = s;
    }
    return out;
  }
  // Returns the value whatever its type, so the caller has to check is_array. The pointer leads
  // into the JSON given to the constructor, and a null pointer means absent.
  const Json* List(const char* key) const { return Has(key) ? &j_.at(key) : nullptr; }

 private:
  const Json& j_;
  std::string what_;
};

// "type": "FILE" (the default) or "DIRECTORY"; true for a directory.
Result<bool> fileType(const Fields& f, const std::string& what) {
  // An absent type reads as FILE. The comparison minds the case, so "directory" is refused.
  auto type = f.String("type", 16);
  if (!type) return Unexpected(type.error());
  if (type->empty() || *type == "FILE") return false;
  if (*type == "DIRECTORY") return true;
  return refuse("{}.type must be FILE or DIRECTORY", what);
}

// The index serves the messages only, as in steps[2], counted from 0.
Result<TaskStep> parseStep(const Json& j, size_t i, std::string_view defaultImage) {
  Fields f(j, fmt::format("steps[{}]", i));
  if (auto r = f.Object(); !r) return Unexpected(r.error());
  TaskStep s;
  auto image = f.String("image", 1024);
  if (!image) return Unexpected(image.error());
  // An image of nothing but blanks counts as absent and gives way to the default; if that is empty
  // too, the step is refused.
  s.Image = std::string(TrimSpace(*image));
  if (s.Image.empty()) s.Image = std::string(defaultImage);
  if (s.Image.empty()) return refuse("steps[{}] names no image", i);
  const Json* command = f.List("command");
  if (command == nullptr || !command->is_array() || command->empty()) {
    return refuse("steps[{}].command must be a list of at least one word", i);
  }
  size_t bytes = 0;
  for (const auto& word : *command) {
    if (!word.is_string()) return refuse("steps[{}].command holds a word that is not a string", i);
    const auto& w = word.get_ref<const std::string&>();
    if (hasNul(w)) return refuse("steps[{}].command holds a NUL byte", i);
    // Each word counts one byte more than its length, so ["ls", "-l"] counts 6 and empty words use
    // up the limit too. Checked before the word is stored, so an endless command is not copied
    // first.
    bytes += w.size() + 1;
    if (bytes > kMaxCommandBytes) {
      return refuse("steps[{}].command is longer than {} bytes", i, kMaxCommandBytes);
    }
    s.Command.push_back(w);
  }
  // Only the first word must have text; later ones may be empty, since an empty argument is a
  // valid one.
  if (s.Command[0].empty()) return refuse("steps[{}].command names no program", i);
  auto workdir = f.String("workdir");
  if (!workdir) return Unexpected(workdir.error());
  // The result of the check is used for its error alone. Unlike the three streams below, the
  // working directory may be kWorkDir itself.
  s.Workdir = workdir->empty() ? kWorkDir : *workdir;
  if (auto rel = CheckTaskPath(s.Workdir, fmt::format("steps[{}].workdir", i)); !rel) {
    return Unexpected(rel.error());
  }
  auto env = f.Map("env", true);
  if (!env) return Unexpected(env.error());
  s.Env = std::move(*env);
  // Pairs each key with the member it fills, which is written only after its path has passed. An
  // absent stream leaves the member empty.
  for (auto [key, out] : {std::pair{"stdin", &s.Stdin}, std::pair{"stdout", &s.Stdout},
                          std::pair{"stderr", &s.Stderr}}) {
    auto v = f.String(key);
    if (!v) return Unexpected(v.error());
    if (v->empty()) continue;
    auto rel = CheckTaskPath(*v, fmt::format("steps[{}].{}", i, key));
    if (!rel) return Unexpected(rel.error());
    // An empty result with no error means that the path was kWorkDir, a directory, which cannot be
    // read or written as a stream.
    if (rel->empty()) return refuse("steps[{}].{} must name a file, not {}", i, key, kWorkDir);
    *out = *v;
  }
  auto ignore = f.Bool("ignore_error");
  if (!ignore) return Unexpected(ignore.error());
  s.IgnoreError = *ignore;
  return s;
}

// Fills two lists in step: contents[i] belongs to task.Inputs[i] and is empty for an input that is
// not inline. Whoever adds an input must add to both.
Result<void> parseInputs(const Json* list, TaskSubmission& out) {
  if (list == nullptr) return {};
  if (!list->is_array()) return refuse("inputs must be a list");
  if (list->size() > kMaxTaskInputs) return refuse("more than {} inputs", kMaxTaskInputs);
  std::set<std::string> paths, uploads;
  for (size_t i = 0; i < list->size(); ++i) {
    Fields f((*list)[i], fmt::format("inputs[{}]", i));
    if (auto r = f.Object(); !r) return Unexpected(r.error());
    TaskInput in;
    auto path = f.String("path");
    if (!path) return Unexpected(path.error());
    auto rel = CheckTaskPath(*path, fmt::format("inputs[{}].path", i));
    if (!rel) return Unexpected(rel.error());
    if (rel->empty()) return refuse("inputs[{}].path must name a file below {}", i, kWorkDir);
    // The set holds the checked form of each path, so the comparison is of places and not of how
    // the task wrote them.
    if (!paths.insert(*rel).second) return refuse("two inputs are placed at {}", *path);
    auto type = fileType(f, fmt::format("inputs[{}]", i));
    if (!type) return Unexpected(type.error());
    in.Directory = *type;
    in.Path = *path;
    auto upload = f.String("upload", 256);
    auto url = f.String("url", 8192);
    if (!upload) return Unexpected(upload.error());
    if (!url) return Unexpected(url.error());
    std::string content;
    // Asks for the key and not for text, since "content": "" is a valid way to make an empty file,
    // while an empty upload or url counts as absent. The text does not go through String because
    // it has its own limit and may hold NUL bytes.
    if (f.Has("content")) {
      const Json& c = (*list)[i].at("content");
      if (!c.is_string()) return refuse("inputs[{}].content must be a string", i);
      content = c.get<std::string>();
      if (content.size() > kMaxContentBytes) {
        return refuse("inputs[{}].content is longer than {} bytes: upload it as a file instead",
                      i, kMaxContentBytes);
      }
      in.Inline = true;
    }
    // Counts the sources given: an input with both content and url gives 2, one with none gives 0,
    // and both are refused.
    int sources = (upload->empty() ? 0 : 1) + (url->empty() ? 0 : 1) + (in.Inline ? 1 : 0);
    if (sources != 1) {
      return refuse("inputs[{}] must have exactly one of upload, content and url", i);
    }
    if (!upload->empty() && !uploads.insert(*upload).second) {
      return refuse("inputs[{}]: upload {} is named twice", i, Quote(*upload));
    }
    if (!url->empty() && !url->starts_with("file:///") && !url->starts_with("http://") &&
        !url->starts_with("https://")) {
      return refuse("inputs[{}].url must be file:///..., http://... or https://...", i);
    }
    // This covers the other sources as well: a directory given by upload or content has an empty
    // url at this point and fails the test.
    if (in.Directory && !url->starts_with("file:///")) {
      return refuse("inputs[{}] is a directory: only a file:/// URL can give one", i);
    }
    in.Upload = *upload;
    in.URL = *url;
    out.task.Inputs.push_back(std::move(in));
    out.contents.push_back(std::move(content));
  }
  return {};
}

Result<void> parseOutputs(const Json* list, Task& t) {
  if (list == nullptr) return {};
  if (!list->is_array()) return refuse("outputs must be a list");
  if (list->size() > kMaxTaskOutputs) return refuse("more than {} outputs", kMaxTaskOutputs);
  for (size_t i = 0; i < list->size(); ++i) {
    Fields f((*list)[i], fmt::format("outputs[{}]", i));
    if (auto r = f.Object(); !r) return Unexpected(r.error());
    auto path = f.String("path");
    if (!path) return Unexpected(path.error());
    auto rel = CheckTaskPath(*path, fmt::format("outputs[{}].path", i), true);
    if (!rel) return Unexpected(rel.error());
    auto url = f.String("url", 8192);
    if (!url) return Unexpected(url.error());
    if (!url->empty() && !url->starts_with("file:///")) {
      return refuse("outputs[{}].url must be file:///...", i);
    }
    auto prefix = f.String("path_prefix");
    if (!prefix) return Unexpected(prefix.error());
    // Compared as text and not by component, and against the full path: for /work/out/a.txt both
    // /work/out/ and /work/ou fit, but out/ does not.
    if (!prefix->empty() && !path->starts_with(*prefix)) {
      return refuse("outputs[{}].path_prefix {} does not begin its path", i, Quote(*prefix));
    }
    auto type = fileType(f, fmt::format("outputs[{}]", i));
    if (!type) return Unexpected(type.error());
    if (*type && path->find_first_of("*?") != std::string::npos) {
      return refuse("outputs[{}] is a directory: its path may not hold a wildcard", i);
    }
    // CheckTaskPath accepts kWorkDir and returns an empty string for it; as an output it is
    // refused even with type DIRECTORY.
    if (rel->empty()) return refuse("outputs[{}].path must name a file or a directory below {}", i, kWorkDir);
    t.Outputs.push_back(
        {.Path = *path, .URL = *url, .PathPrefix = *prefix, .Directory = *type});
  }
  return {};
}

}  // namespace

Json ToJson(const TaskStep& s) { return kStepFields.Encode(s); }
Result<void> FromJson(const Json& j, TaskStep& s) { return kStepFields.Decode(j, s); }
Json ToJson(const TaskInput& i) { return kInputFields.Encode(i); }
Result<void> FromJson(const Json& j, TaskInput& i) { return kInputFields.Decode(j, i); }
Json ToJson(const TaskOutput& o) { return kOutputFields.Encode(o); }
Result<void> FromJson(const Json& j, TaskOutput& o) { return kOutputFields.Decode(j, o); }
Json ToJson(const TaskResult& r) { return kResultFields.Encode(r); }
Result<void> FromJson(const Json& j, TaskResult& r) { return kResultFields.Decode(j, r); }
Json ToJson(const Task& t) { return kTaskFields.Encode(t); }
Result<void> FromJson(const Json& j, Task& t) { return kTaskFields.Decode(j, t); }

// Returns the path relative to kWorkDir: /work/a/b gives a/b. It looks at the text alone and asks
// nothing of the file system.
Result<std::string> CheckWorkPath(std::string_view path, std::string_view what, bool wildcard) {
  // The slash belongs to the prefix; without it /workshop/x would count as a path inside /work.
  const std::string prefix = std::string(kWorkDir) + "/";
  if (!path.starts_with(prefix)) {
    return refuse("{} {} must be a path inside {}", what, Quote(path), kWorkDir);
  }
  if (path.size() > 1024 || hasNul(path)) {
    return refuse("{} is longer than 1024 bytes or holds a NUL byte", what);
  }
  std::string_view rel = path.substr(prefix.size());
  std::vector<std::string_view> parts;
  // Splits at every slash and also checks the piece after the last one, so /work/a/ fails on its
  // empty end and /work/ on its only piece. Once the loop is done, there is at least one part,
  // which the use of parts[0] below relies on.
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos
                                                                               : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return refuse("{} {} leaves the task's directory or is not normal (no empty, . or .. "
                    "components)",
                    what, Quote(path));
    }
    // 255 bytes is the usual limit for one file name on Linux file systems.
    if (part.size() > 255) return refuse("{} has a component longer than 255 bytes", what);
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (wildcard) {
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].find_first_of("*?") != std::string_view::npos) {
        return refuse("{} {}: a wildcard may only be in the last component", what, Quote(path));
      }
    }
  }
  // Only the top of the directory is reserved, so /work/sub/zavik-x is allowed. The prefix covers
  // the names StepLogName makes, which a task's file would otherwise overwrite.
  std::string_view first = parts[0];
  if (first.starts_with("zavik-") || first == jobs::kRecordFile || first == jobs::kUsageFile) {
    return refuse("{} {} is the node's own file", what, Quote(path));
  }
  return std::string(rel);
}

// Gives one of three forms: an empty string for kWorkDir, a relative path such as a/b for one
// below it, and kMountsDir followed by the whole path for one such as /data/x. Callers tell the
// work directory by the empty string.
Result<std::string> CheckTaskPath(std::string_view path, std::string_view what, bool wildcard) {
  if (path == kWorkDir) return std::string();
  const std::string work = std::string(kWorkDir) + "/";
  if (path.starts_with(work)) return CheckWorkPath(path, what, wildcard);
  if (!path.starts_with('/') || path.size() < 2) {
    return refuse("{} {} must be an absolute path", what, Quote(path));
  }
  // The same checks as a path inside /work, on the path moved there.
  auto checked = CheckWorkPath(work + std::string(path.substr(1)), what, wildcard);
  // The inner error would quote the path with /work in front, which the task never wrote, so a
  // message with the original path replaces it.
  if (!checked) {
    return refuse("{} {} is not an absolute normal path (no empty, . or .. components)", what,
                  Quote(path));
  }
  // The top directory without its slash: data for /data/ref/x as well as for plain /data.
  std::string_view first = path.substr(1, path.find('/', 1) == std::string_view::npos
                                               ? std::string_view::npos
                                               : path.find('/', 1) - 1);
  static constexpr std::string_view kSystem[] = {"proc", "sys", "dev", "etc", "usr", "bin",
                                                 "sbin", "boot", "run", "var", "opt", "work"};
  // The test on the beginning covers lib64 and its like, and takes in any other name that starts
  // with lib.
  bool system = first.starts_with("lib") ||
                std::find(std::begin(kSystem), std::end(kSystem), first) != std::end(kSystem);
  // A wildcard at the top is refused even for outputs, because TaskMounts uses that name literally
  // as a mount point.
  if (system || first.find_first_of("*?") != std::string_view::npos) {
    return refuse("{} {} is in /{}, which the container's own system needs: use /work or "
                  "another directory",
                  what, Quote(path), first);
  }
  return std::string(kMountsDir) + std::string(path);
}

// Collects the top directories outside kWorkDir that the task's paths need. The set sorts them and
// drops repeats: /data/a, /data/b/c and the volume /ref give /data and /ref.
std::vector<std::string> TaskMounts(const Task& t) {
  std::set<std::string> tops;
  auto add = [&](const std::string& path) {
    // Streams that were not given are empty strings, and what lies in the work directory needs no
    // mount of its own.
    if (path.empty() || path == kWorkDir || path.starts_with(std::string(kWorkDir) + "/")) return;
    if (!path.starts_with('/')) return;
    // For a path of one component find gives npos, and substr then takes all of it.
    tops.insert(path.substr(0, path.find('/', 1)));
  };
  for (const auto& s : t.Steps) {
    for (const auto* p : {&s.Workdir, &s.Stdin, &s.Stdout, &s.Stderr}) add(*p);
  }
  for (const auto& in : t.Inputs) add(in.Path);
  for (const auto& out : t.Outputs) add(out.Path);
  for (const auto& v : t.Volumes) add(v);
  return {tops.begin(), tops.end()};
}

// For index 0 and stdout the name is zavik-step-0.stdout. It has to keep the zavik- beginning,
// which CheckWorkPath denies to a task's own paths.
std::string StepLogName(size_t index, std::string_view stream) {
  return fmt::format("zavik-step-{}.{}", index, stream);
}

Result<std::string> FileURLPath(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme) || url.size() == kScheme.size() || url[kScheme.size()] != '/') {
    return refuse("URL {} must be file:///ABSOLUTE-PATH", Quote(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  // Tested on the text before decoding, so a file name with such a character can still be given as
  // %3F or %23.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return refuse("URL {} may not hold a query or a fragment", Quote(url));
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Both digits must lie within the string, so a "%4" at the end counts as bad. The second is
    // looked at only if the first is valid, which lets the test on lo cover both. %41 gives 4 * 16
    // + 1 = 65, the letter A.
    int hi = i + 2 < rest.size() ? hex(rest[i + 1]) : -1;
    int lo = hi >= 0 ? hex(rest[i + 2]) : -1;
    if (lo < 0) return refuse("URL {} holds a bad %-escape", Quote(url));
    path += static_cast<char>(hi * 16 + lo);
    // Passes the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  // Can only be tested after decoding, because %00 holds no NUL byte until then.
  if (hasNul(path)) return refuse("URL {} names a path holding a NUL byte", Quote(url));
  return path;
}

// Half the storage, but at least 1 MiB: 10 GiB gives 5 GiB, 3 MiB gives 1.5 MiB, and 0 or 1 MiB
// gives 1 MiB. Below 2 MiB of storage the input may thus take more than half.
uint64_t InputLimit(uint64_t storageBytes) { return std::max<uint64_t>(storageBytes / 2, 1 << 20); }

// Returns a submission only if everything passed. Absent resources and IDs are left as zero or
// empty for the caller to fill, and keys it does not know are ignored.
Result<TaskSubmission> ParseTaskSubmission(const Json& body, std::string_view defaultImage) {
  Fields f(body, "the task");
  if (auto r = f.Object(); !r) return Unexpected(r.error());
  TaskSubmission out;
  auto name = f.String("name", 256);
  if (!name) return Unexpected(name.error());
  out.task.Name = *name;
  auto description = f.String("description", 16384);
  if (!description) return Unexpected(description.error());
  out.task.Description = *description;
  if (const Json* volumes = f.List("volumes")) {
    if (!volumes->is_array() || volumes->size() > kMaxTaskInputs) {
      return refuse("volumes must be a list of at most {} paths", kMaxTaskInputs);
    }
    for (const auto& v : *volumes) {
      if (!v.is_string()) return refuse("volumes must be a list of paths");
      std::string path = v.get<std::string>();
      while (path.size() > 1 && path.ends_with('/')) path.pop_back();
      // Closing slashes are taken off first because the check refuses an empty last component:
      // /data/ is stored as /data. A lone / is kept by the loop and refused here.
      auto rel = CheckTaskPath(path, "volume");
      if (!rel) return Unexpected(rel.error());
      out.task.Volumes.push_back(path);
    }
  }
  auto tags = f.Map("tags", false);
  if (!tags) return Unexpected(tags.error());
  out.task.Tags = std::move(*tags);
  const Json* steps = f.List("steps");
  // The one key a body cannot do without; the others may be absent or null.
  if (steps == nullptr || !steps->is_array() || steps->empty()) {
    return refuse("the task must have a list of at least one step");
  }
  if (steps->size() > kMaxTaskSteps) return refuse("more than {} steps", kMaxTaskSteps);
  for (size_t i = 0; i < steps->size(); ++i) {
    auto step = parseStep((*steps)[i], i, defaultImage);
    if (!step) return Unexpected(step.error());
    out.task.Steps.push_back(std::move(*step));
  }
  // Gets the whole submission and not just the task, because the text of inline inputs is kept
  // beside the task.
  if (auto r = parseInputs(f.List("inputs"), out); !r) return Unexpected(r.error());
  if (auto r = parseOutputs(f.List("outputs"), out.task); !r) return Unexpected(r.error());
  if (f.Has("resources")) {
    Fields r(body.at("resources"), "resources");
    if (auto ok = r.Object(); !ok) return Unexpected(ok.error());
    auto threads = r.Count("threads");
    auto memory = r.Count("memory_bytes");
    auto storage = r.Count("storage_bytes");
    auto gpu = r.Bool("gpu");
    // The three counts share a type and so fit one loop; gpu is a Result of bool and is checked on
    // its own. With several errors, the first in this order is reported.
    for (auto* e : {&threads, &memory, &storage}) {
      if (!*e) return Unexpected(e->error());
    }
    if (!gpu) return Unexpected(gpu.error());
    // The shift binds tighter than the comparison, so the bound is 1048576, which keeps the cast
    // to a signed number exact. Whether the node has that many threads is not decided here.
    if (*threads > 1 << 20) return refuse("resources.threads is too large");
    out.threads = static_cast<int64_t>(*threads);
    out.memory_bytes = *memory;
    out.storage_bytes = *storage;
    out.gpu = *gpu;
  }
  // Only type, length and NUL bytes are checked; whether the IDs name a valid workspace and
  // project is left to the caller.
  auto ws = f.String("workspace_id", 256);
  auto project = f.String("project_id", 256);
  if (!ws) return Unexpected(ws.error());
  if (!project) return Unexpected(project.error());
  out.workspace_id = *ws;
  out.project_id = *project;
  return out;
}

}  // namespace zavik::jobengine
