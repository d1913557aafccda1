/*
 * Binds named flags to variables the caller owns, then walks an argument list once, converting
 * each value and writing it through the stored pointer. Registration comes first and writes the
 * default immediately, so a variable is set even when its flag never appears. The variables must
 * still exist when parsing runs. A failed parse prints the reason and the usage, then returns at
 * once, keeping the values already written by earlier flags.
 */
#include "base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace zavik {

namespace {

// One write may take only part of the text, so the loop resumes at off. A failure ends it
// silently.
void WriteStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// The target is kept as an untyped pointer. The kind stored beside it decides the cast in Set, so
// the two must always match.
void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_.push_back({name, Kind::kString, target, def, usage});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_.push_back({name, Kind::kBool, target, def ? "true" : "false", usage});
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def,
                  const std::string& usage) {
  *target = def;
  flags_.push_back({name, Kind::kInt, target, std::to_string(def), usage});
}

// The pointer leads into flags_, so registering another flag may invalidate it. Of two flags with
// the same name, the first registered is found.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Writes the target only after the value has been accepted, so a refused value leaves the variable
// unchanged.
bool FlagSet::Set(Flag& f, const std::string& value, std::string& error) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kBool:
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
          value == "True") {
        *static_cast<bool*>(f.target) = true;
        return true;
      }
      if (value == "false" || value == "0" || value == "f" || value == "F" ||
          value == "FALSE" || value == "False") {
        *static_cast<bool*>(f.target) = false;
        return true;
      }
      error = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), f.name);
      return false;
    case Kind::kInt: {
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Conversion stops at the first character that is not a digit: "12x" yields 12 with ptr at
      // "x", which the second test refuses. Empty and out-of-range values are reported through ec.
      if (ec != std::errc() || ptr != value.data() + value.size()) {
        error = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), f.name);
        return false;
      }
      *static_cast<int64_t*>(f.target) = n;
      return true;
    }
  }
  return false;
}

void FlagSet::PrintError(const std::string& message) const {
  WriteStderr(message + "\n" + Usage());
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  // A repeated parse drops the old arguments, but flag variables keep their last values.
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty string count as ordinary arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!interspersed_) break;
      args_.push_back(arg);
      continue;
    }
    std::string body = arg.substr(1);
    if (body[0] == '-') {
      body = body.substr(1);
      if (body.empty()) {  // "--" ends the flags
        // Steps past "--" so that it is not copied into the remaining arguments.
        ++i;
        break;
      }
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      PrintError(fmt::format("bad flag syntax: {}", arg));
      return Outcome::kError;
    }
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Only the first "=" splits. has_value tells an empty value, as in "--config=", from a missing
    // one.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Reached only when the lookup fails, so a program may define its own "h" or "help" flag.
      if (name == "h" || name == "help") {
        WriteStderr(Usage());
        return Outcome::kHelp;
      }
      PrintError(fmt::format("flag provided but not defined: -{}", name));
      return Outcome::kError;
    }
    if (f->kind == Kind::kBool && !has_value) {
      value = "true";
      has_value = true;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        PrintError(fmt::format("flag needs an argument: -{}", name));
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, even with a leading dash, and advancing
      // i keeps it from being parsed as a flag.
      value = args[++i];
    }
    std::string error;
    if (!Set(*f, value, error)) {
      PrintError(error);
      return Outcome::kError;
    }
  }
  // For "x", "--", "-config", "/a" with mixing allowed, args_ already holds "x" and i is 2, so the
  // last two follow it in order.
  args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
               args.end());
  return Outcome::kOk;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  // Sorting pointers leaves flags_ in registration order.
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kInt) out += " int";
    out += "\n    \t" + f->usage;
    // Defaults are compared as text; an empty, false or zero one is not shown.
    bool zero = f->def.empty() || f->def == "false" || f->def == "0";
    if (!zero) {
      out += f->kind == Kind::kString ? fmt::format(" (default {})", Quote(f->def))
                                      : fmt::format(" (default {})", f->def);
    }
    out += "\n";
  }
  return out;
}

std::vector<FlagSet::Listed> FlagSet::List() const {
  std::vector<Listed> out;
  for (const auto& f : flags_) out.push_back({f.name, f.kind != Kind::kBool});
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

std::string FlagSet::Usage() const {
  return fmt::format("Usage of {}:\n", name_) + Defaults();
}

}  // namespace zavik
