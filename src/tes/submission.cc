// A TES task read into the node's task submission.
#include <cctype>
#include <cmath>

#include "base/strings.h"
#include "tes/tes.h"

namespace zavik::tes {

namespace {

// A string member of obj; empty when absent or null. Errors name the field.
Result<std::string> stringField(const Json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || obj.at(key).is_null()) return std::string();
  if (!obj.at(key).is_string()) return Fail("{}.{} must be a string", where, key);
  return obj.at(key).get<std::string>();
}

// A member that is an object of strings, copied; null when absent.
Result<Json> stringMap(const Json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || obj.at(key).is_null()) return Json();
  const Json& v = obj.at(key);
  if (!v.is_object()) return Fail("{}.{} must be an object of strings", where, key);
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return Fail("{}.{}.{} must be a string", where, key, name);
  }
  return v;
}

// A member that is a list of strings, copied; null when absent.
Result<Json> stringList(const Json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || obj.at(key).is_null()) return Json();
  const Json& v = obj.at(key);
  if (!v.is_array()) return Fail("{}.{} must be a list of strings", where, key);
  for (const auto& item : v) {
    if (!item.is_string()) return Fail("{}.{} must be a list of strings", where, key);
  }
  return v;
}

// The objects of a list member; none when absent.
Result<std::vector<Json>> objectList(const Json& obj, const char* key) {
  std::vector<Json> out;
  if (!obj.contains(key) || obj.at(key).is_null()) return out;
  if (!obj.at(key).is_array()) return Fail("{} must be a list", key);
  for (size_t i = 0; i < obj.at(key).size(); ++i) {
    const Json& item = obj.at(key)[i];
    if (!item.is_object()) return Fail("{}[{}] must be an object", key, i);
    out.push_back(item);
  }
  return out;
}

// FILE or DIRECTORY (FILE when absent) into the submission's "type".
Result<void> copyType(const Json& from, Json& to, const std::string& where) {
  auto type = stringField(from, "type", where);
  if (!type) return Unexpected(type.error());
  if (type->empty()) return {};
  if (*type != "FILE" && *type != "DIRECTORY") {
    return Fail("{}.type must be FILE or DIRECTORY, not {}", where, Quote(*type));
  }
  to["type"] = *type;
  return {};
}

// The URL's scheme ("s3" of "s3://b/k"), empty when it has none.
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return std::string(url.substr(0, colon));
}

Result<Json> executor(const Json& e, size_t i) {
  const std::string where = fmt::format("executors[{}]", i);
  Json step = Json::object();
  auto image = stringField(e, "image", where);
  if (!image) return Unexpected(image.error());
  if (image->empty()) return Fail("{} names no image", where);
  step["image"] = *image;
  auto command = stringList(e, "command", where);
  if (!command) return Unexpected(command.error());
  if (command->is_null() || command->empty()) {
    return Fail("{}.command must be a list of at least one word", where);
  }
  step["command"] = *command;
  for (const char* key : {"workdir", "stdin", "stdout", "stderr"}) {
    auto v = stringField(e, key, where);
    if (!v) return Unexpected(v.error());
    if (!v->empty()) step[key] = *v;
  }
  auto env = stringMap(e, "env", where);
  if (!env) return Unexpected(env.error());
  if (!env->is_null()) step["env"] = *env;
  if (e.contains("ignore_error") && !e.at("ignore_error").is_null()) {
    if (!e.at("ignore_error").is_boolean()) return Fail("{}.ignore_error must be true or false", where);
    step["ignore_error"] = e.at("ignore_error");
  }
  return step;
}

// One input; refusal set when its URL is of a kind the node cannot read.
Result<Json> input(const Json& in, size_t i, std::string& refusal) {
  const std::string where = fmt::format("inputs[{}]", i);
  Json out = Json::object();
  auto path = stringField(in, "path", where);
  auto url = stringField(in, "url", where);
  auto content = stringField(in, "content", where);
  for (auto* r : {&path, &url, &content}) {
    if (!*r) return Unexpected(r->error());
  }
  if (path->empty()) return Fail("{} has no path", where);
  out["path"] = *path;
  const bool hasContent = in.contains("content") && !in.at("content").is_null();
  // Content that is not empty wins over the URL.
  if (!content->empty() || (hasContent && url->empty())) {
    out["content"] = *content;
  } else if (url->empty()) {
    return Fail("{} has neither url nor content", where);
  } else if (url->starts_with('/')) {
    out["url"] = "file://" + *url;
  } else {
    const std::string scheme = schemeOf(*url);
    if (scheme != "file" && scheme != "http" && scheme != "https" && refusal.empty()) {
      refusal = fmt::format(
          "{}.url {}: this node reads only file:// URLs (or absolute paths) inside its allowed "
          "directories and http(s) URLs of its trusted origins",
          where, Quote(*url));
    }
    out["url"] = *url;
  }
  if (auto r = copyType(in, out, where); !r) return Unexpected(r.error());
  return out;
}

Result<Json> output(const Json& o, size_t i, std::string& refusal) {
  const std::string where = fmt::format("outputs[{}]", i);
  Json out = Json::object();
  auto path = stringField(o, "path", where);
  auto url = stringField(o, "url", where);
  auto prefix = stringField(o, "path_prefix", where);
  for (auto* r : {&path, &url, &prefix}) {
    if (!*r) return Unexpected(r->error());
  }
  if (path->empty()) return Fail("{} has no path", where);
  if (url->empty()) return Fail("{} has no url", where);
  out["path"] = *path;
  out["url"] = *url;
  if (schemeOf(*url) != "file" && refusal.empty()) {
    refusal = fmt::format(
        "{}.url {}: this node writes outputs only to file:// URLs inside its allowed directories",
        where, Quote(*url));
  }
  if (!prefix->empty()) out["path_prefix"] = *prefix;
  if (auto r = copyType(o, out, where); !r) return Unexpected(r.error());
  return out;
}

// A size in GB (2^30 bytes), rounded up to a whole byte.
Result<uint64_t> gigabytes(const Json& r, const char* key) {
  if (!r.contains(key) || r.at(key).is_null()) return uint64_t{0};
  const Json& v = r.at(key);
  if (!v.is_number()) return Fail("resources.{} must be a number", key);
  double gb = v.get<double>();
  if (!std::isfinite(gb) || gb < 0) return Fail("resources.{} must be at least 0", key);
  double bytes = std::ceil(gb * double(1ull << 30));
  if (bytes >= 18446744073709551615.0) return Fail("resources.{} is too large", key);
  return static_cast<uint64_t>(bytes);
}

Result<void> resources(const Json& task, Translation& t) {
  if (!task.contains("resources") || task.at("resources").is_null()) return {};
  const Json& r = task.at("resources");
  if (!r.is_object()) return Fail("resources must be an object");
  Json out = Json::object();
  if (r.contains("cpu_cores") && !r.at("cpu_cores").is_null()) {
    const Json& c = r.at("cpu_cores");
    if (!c.is_number_integer() || c.get<int64_t>() < 0) {
      return Fail("resources.cpu_cores must be a whole number of at least 0");
    }
    out["threads"] = c;
  }
  auto memory = gigabytes(r, "ram_gb");
  auto storage = gigabytes(r, "disk_gb");
  if (!memory) return Unexpected(memory.error());
  if (!storage) return Unexpected(storage.error());
  if (*memory > 0) out["memory_bytes"] = *memory;
  if (*storage > 0) out["storage_bytes"] = *storage;
  if (r.contains("preemptible") && !r.at("preemptible").is_null() &&
      !r.at("preemptible").is_boolean()) {
    return Fail("resources.preemptible must be true or false");
  }
  bool strict = false;
  if (r.contains("backend_parameters_strict") && !r.at("backend_parameters_strict").is_null()) {
    if (!r.at("backend_parameters_strict").is_boolean()) {
      return Fail("resources.backend_parameters_strict must be true or false");
    }
    strict = r.at("backend_parameters_strict").get<bool>();
  }
  auto params = stringMap(r, "backend_parameters", "resources");
  if (!params) return Unexpected(params.error());
  std::vector<std::string> unknown;
  if (!params->is_null()) {
    for (const auto& [key, value] : params->items()) {
      if (!EqualFold(key, "gpu")) {
        unknown.push_back(Quote(key));
        continue;
      }
      const std::string v = value.get<std::string>();
      if (EqualFold(v, "true")) {
        out["gpu"] = true;
      } else if (!EqualFold(v, "false") && t.refusal.empty()) {
        t.refusal = fmt::format("resources.backend_parameters.{} must be true or false, not {}",
                                key, Quote(v));
      }
    }
  }
  if (!unknown.empty()) {
    std::string keys = Join(unknown, ", ");
    if (strict) {
      return Fail(
          "resources.backend_parameters: {} not supported by this node (it understands \"gpu\"), "
          "and backend_parameters_strict is set",
          keys);
    }
    t.warnings.push_back(
        fmt::format("resources.backend_parameters: {} not supported by this node, dropped", keys));
  }
  if (!out.empty()) t.submission["resources"] = out;
  return {};
}

}  // namespace

Result<Translation> ToSubmission(const Json& task) {
  if (!task.is_object()) return Fail("the task must be an object");
  Translation t;
  Json& sub = t.submission;
  sub = Json::object();
  for (const char* key : {"name", "description"}) {
    auto v = stringField(task, key, "task");
    if (!v) return Unexpected(v.error());
    if (!v->empty()) sub[key] = *v;
  }
  auto tags = stringMap(task, "tags", "task");
  if (!tags) return Unexpected(tags.error());
  if (!tags->is_null()) {
    sub["tags"] = *tags;
    if (tags->contains(kWorkspaceTag)) sub["workspace_id"] = tags->at(kWorkspaceTag);
    if (tags->contains(kProjectTag)) sub["project_id"] = tags->at(kProjectTag);
  }
  auto executors = objectList(task, "executors");
  if (!executors) return Unexpected(executors.error());
  if (executors->empty()) return Fail("the task must have at least one executor");
  sub["steps"] = Json::array();
  for (size_t i = 0; i < executors->size(); ++i) {
    auto step = executor((*executors)[i], i);
    if (!step) return Unexpected(step.error());
    sub["steps"].push_back(std::move(*step));
  }
  auto inputs = objectList(task, "inputs");
  if (!inputs) return Unexpected(inputs.error());
  if (!inputs->empty()) sub["inputs"] = Json::array();
  for (size_t i = 0; i < inputs->size(); ++i) {
    auto in = input((*inputs)[i], i, t.refusal);
    if (!in) return Unexpected(in.error());
    sub["inputs"].push_back(std::move(*in));
  }
  auto outputs = objectList(task, "outputs");
  if (!outputs) return Unexpected(outputs.error());
  if (!outputs->empty()) sub["outputs"] = Json::array();
  for (size_t i = 0; i < outputs->size(); ++i) {
    auto out = output((*outputs)[i], i, t.refusal);
    if (!out) return Unexpected(out.error());
    sub["outputs"].push_back(std::move(*out));
  }
  auto volumes = stringList(task, "volumes", "task");
  if (!volumes) return Unexpected(volumes.error());
  if (!volumes->is_null() && !volumes->empty()) sub["volumes"] = *volumes;
  if (auto r = resources(task, t); !r) return Unexpected(r.error());
  return t;
}

jobengine::TaskSubmission RefusedSubmission(const Json& sub) {
  jobengine::TaskSubmission out;
  jobengine::Task& task = out.task;
  auto text = [&](const Json& j, const char* key) {
    return j.contains(key) && j.at(key).is_string() ? j.at(key).get<std::string>() : std::string();
  };
  task.Name = text(sub, "name");
  task.Description = text(sub, "description");
  if (sub.contains("tags")) (void)DecodeValue(sub.at("tags"), task.Tags, "tags");
  if (sub.contains("volumes")) (void)DecodeValue(sub.at("volumes"), task.Volumes, "volumes");
  if (sub.contains("steps")) (void)DecodeValue(sub.at("steps"), task.Steps, "steps");
  for (auto& s : task.Steps) {
    if (s.Workdir.empty()) s.Workdir = jobengine::kWorkDir;
  }
  if (sub.contains("inputs")) {
    for (const auto& in : sub.at("inputs")) {
      jobengine::TaskInput i;
      i.Path = text(in, "path");
      i.Inline = in.contains("content");
      i.URL = text(in, "url");
      i.Directory = text(in, "type") == "DIRECTORY";
      task.Inputs.push_back(std::move(i));
      out.contents.push_back("");
    }
  }
  if (sub.contains("outputs")) {
    for (const auto& o : sub.at("outputs")) {
      jobengine::TaskOutput to;
      to.Path = text(o, "path");
      to.URL = text(o, "url");
      to.PathPrefix = text(o, "path_prefix");
      to.Directory = text(o, "type") == "DIRECTORY";
      task.Outputs.push_back(std::move(to));
    }
  }
  if (sub.contains("resources")) {
    const Json& r = sub.at("resources");
    out.threads = r.value("threads", int64_t{0});
    out.memory_bytes = r.value("memory_bytes", uint64_t{0});
    out.storage_bytes = r.value("storage_bytes", uint64_t{0});
    out.gpu = r.value("gpu", false);
  }
  out.workspace_id = text(sub, "workspace_id");
  out.project_id = text(sub, "project_id");
  return out;
}

}  // namespace zavik::tes
