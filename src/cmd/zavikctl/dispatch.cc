// How a command line reaches its command: the options every command shares,
// then the command words.
#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/zavikctl/command_table.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {

namespace {

// What the shared options asked for, and the arguments without them.
struct Shared {
  Args args;
  bool help = false;
  std::string format = "table";
  std::string error;  // a malformed output option
};

bool isHelp(std::string_view a) { return a == "-h" || a == "--h" || a == "-help" || a == "--help"; }

// Takes -h/--help and -o/--output/--json out of the arguments before "--";
// "--" and what follows stay as they are. Without output_is_format,
// --output stays too: the command has an option of that name.
Shared takeShared(const Args& args, bool output_is_format) {
  Shared s;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      s.args.insert(s.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view name = a;
    if (name.starts_with("-")) name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (a.size() < 2 || a[0] != '-') name = {};
    if (isHelp(a)) {
      s.help = true;
    } else if (name == "json") {
      s.format = "json";
    } else if (!output_is_format && (name == "output" || name.starts_with("output="))) {
      s.args.push_back(a);
    } else if (name == "o" || name == "output") {
      if (i + 1 >= args.size()) {
        s.error = "-o needs a format: table or json";
      } else {
        s.format = args[++i];
      }
    } else if (name.starts_with("o=") || name.starts_with("output=")) {
      s.format = name.substr(name.find('=') + 1);
    } else {
      s.args.push_back(a);
    }
  }
  if (s.error.empty() && s.format != "table" && s.format != "json") {
    s.error = fmt::format("unknown output format {}: use table or json", Quote(s.format));
  }
  return s;
}

bool isPrefix(std::string_view words) {
  for (const CommandEntry& c : Commands()) {
    if (c.words == words || (c.words.starts_with(words) && c.words[words.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

const CommandEntry* exactly(std::string_view words) {
  for (const CommandEntry& c : Commands()) {
    if (c.words == words) return &c;
  }
  return nullptr;
}

// Whether the command declares an option named "output" of its own.
bool ownsOutput(const CommandEntry* c) {
  if (c == nullptr || c->options == nullptr) return false;
  FlagSet flags(std::string(c->words));
  c->options(flags);
  for (const auto& f : flags.List()) {
    if (f.name == "output") return true;
  }
  return false;
}

// The longest run of leading words that names a command or a group, and
// how many words it took.
std::pair<std::string, size_t> commandWords(const Args& words) {
  std::string known;
  size_t k = 0;
  for (; k < words.size(); ++k) {
    std::string longer = known.empty() ? words[k] : known + " " + words[k];
    if (words[k].starts_with("-") || !isPrefix(longer)) break;
    known = std::move(longer);
  }
  return {known, k};
}

// The visible words that may follow words (empty: the first words).
std::vector<std::string_view> nextWords(std::string_view words) {
  std::vector<std::string_view> out;
  for (const CommandEntry& c : Commands()) {
    if (c.hidden) continue;
    std::string_view rest = c.words;
    if (!words.empty()) {
      if (!rest.starts_with(words) || rest.size() <= words.size() || rest[words.size()] != ' ') {
        continue;
      }
      rest.remove_prefix(words.size() + 1);
    }
    rest = rest.substr(0, rest.find(' '));
    if (std::find(out.begin(), out.end(), rest) == out.end()) out.push_back(rest);
  }
  return out;
}

// "unknown command "W"", with "; did you mean "S"?" when one name is close.
std::string unknownLine(std::string_view known, std::string_view word) {
  std::string prefix = known.empty() ? "" : std::string(known) + " ";
  std::string line = fmt::format("error: unknown command {}", Quote(prefix + std::string(word)));
  auto names = nextWords(known);
  if (auto s = Suggest(word, names)) {
    line += fmt::format("; did you mean {}?", Quote(prefix + std::string(*s)));
  }
  return line + "\n";
}

void writeNow(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Status Dispatch(const Args& args, const Streams& io) {
  Shared line = takeShared(args, true);
  auto [known, k] = commandWords(line.args);
  if (ownsOutput(exactly(known))) {
    // -o and --json still choose the format; --output is the command's.
    line = takeShared(args, false);
    std::tie(known, k) = commandWords(line.args);
  }
  Args& words = line.args;
  if (!words.empty() && words[0] == "help") {
    line.help = true;
    words.erase(words.begin());
    std::tie(known, k) = commandWords(words);
  }
  if (line.help) {
    Print(io.out, HelpText(known));
    return 0;
  }
  if (!line.error.empty()) return std::unexpected(Stop{2, line.error});
  if (known.empty()) {
    if (!words.empty()) writeNow(io.err, unknownLine("", words[0]));
    Print(io.out, UsageText());
    return 2;
  }
  const CommandEntry* entry = exactly(known);
  if (entry == nullptr && k < words.size() && !words[k].starts_with("-")) {
    // The group's own usage stop follows.
    writeNow(io.err, unknownLine(known, words[k]));
  } else if (line.format == "json" && entry != nullptr && !entry->json) {
    return std::unexpected(Stop{2, fmt::format("zavikctl {} has no JSON output", entry->words)});
  }
  if (entry == nullptr || entry->options == nullptr) {
    // Without options of its own, "--" only marks what follows as arguments.
    if (auto dash = std::find(words.begin(), words.end(), "--"); dash != words.end()) {
      words.erase(dash);
    }
  }
  Streams command_io = io;
  command_io.json = line.format == "json";
  const std::string_view first = std::string_view(known).substr(0, known.find(' '));
  for (const CommandEntry& c : Commands()) {
    if (c.words == first || c.words.starts_with(std::string(first) + " ")) {
      return c.run(Args(words.begin() + 1, words.end()), command_io);
    }
  }
  return 2;  // not reached: known begins with a command's first word
}

}  // namespace zavik::ctl
