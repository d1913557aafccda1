// "completion bash": the shell completion script, made from the command
// table so that it offers exactly the words the utility takes.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/strings.h"
#include "cmd/zavikctl/command_table.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/output.h"
#include "storage/roles.h"

namespace zavik::ctl {

namespace {

// Splits at spaces and drops empty pieces, so the space left in front of a form's arguments does
// no harm. The pieces are views into text, which must outlive them.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t space = text.find(' ');
    if (space != 0) out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// The bare "--" of the jobs run form counts as an option as well, so the ARGV after it becomes its
// value and not an argument to complete.
bool isOptionToken(std::string_view t) { return t.starts_with("--") || t.starts_with("[--"); }

std::string_view unbracket(std::string_view t) {
  if (t.starts_with("[")) t.remove_prefix(1);
  if (t.ends_with("]")) t.remove_suffix(1);
  return t;
}

// The value an option shows, without the brackets and repetition marks
// around it: "FILE" for "FILE[:PATH]]...", "none|all|0,1" for
// "none|all|0,1]".
std::string_view valueWord(std::string_view t) {
  if (t.ends_with("...")) t.remove_suffix(3);
  t = unbracket(t);
  return t.substr(0, t.find('['));
}

// What the form names after the command words: its arguments in order
// ("ROLE", "PATH", or a literal word such as "fastp"), and for each option
// the value it shows ("--input" shows "FILE").
struct FormParts {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> values;
};

// For "jobs logs JOB_ID [--step N] [--stderr] [--tail BYTES]" the arguments are JOB_ID, and the
// values are N for --step and BYTES for --tail. --stderr gets no entry, because its closing
// bracket follows at once.
FormParts formParts(const CommandEntry& c) {
  FormParts parts;
  auto t = tokens(c.form.substr(c.words.size()));
  for (size_t i = 0; i < t.size(); ++i) {
    if (!isOptionToken(t[i])) {
      parts.arguments.emplace_back(unbracket(t[i]));
      continue;
    }
    std::string option(unbracket(t[i]));
    // Taking the value here also steps past it; otherwise the next turn would record N as an
    // argument.
    if (!t[i].ends_with("]") && i + 1 < t.size() && !isOptionToken(t[i + 1])) {
      parts.values[option] = valueWord(t[++i]);
    }
  }
  return parts;
}

// The words among "none|all|0,1" that are words: "none all".
std::string wordChoices(std::string_view value) {
  std::string out;
  for (const std::string& w : Split(std::string(value), '|')) {
    bool word = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || c == '-';
    });
    if (word) out += (out.empty() ? "" : " ") + w;
  }
  // With no lower-case word among the choices, the text is kept whole, so placeholders such as
  // FILE or ROLE reach _zavikctl_offer, which acts on them.
  return out.empty() ? std::string(value) : out;
}

// A word of the script in double quotes; the table's words hold nothing
// the shell would expand there.
std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

constexpr std::string_view kScriptHead =
    R"SH(# bash completion for zavikctl                            -*- shell-script -*-
# Made by "zavikctl completion bash" from the utility's own command table.
)SH";

// The fixed half of the script. It calls the functions and reads the roles variable that
// BashCompletion writes, so their names and arguments must agree on both sides. For "jobs logs 5
// --tail " the loop ends with cmd "jobs logs" and nargs 1; --tail takes a value, and since that
// value is the placeholder BYTES nothing is offered.
constexpr std::string_view kScriptBody = R"SH(
_zavikctl() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="" cmd="" word i skip=0 nargs=0 kind
    COMPREPLY=()
    (( COMP_CWORD > 0 )) && prev="${COMP_WORDS[COMP_CWORD-1]}"
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word="${COMP_WORDS[i]}"
        if (( skip )); then skip=0; continue; fi
        case "$word" in
            --) continue ;;
            -*=*) continue ;;
            -*) _zavikctl_takes_value "$word" && skip=1; continue ;;
        esac
        if (( nargs == 0 )) && _zavikctl_is_command "${cmd:+$cmd }$word"; then
            cmd="${cmd:+$cmd }$word"
        else
            nargs=$(( nargs + 1 ))
        fi
    done
    if [[ "$prev" == -* && "$prev" != *=* ]] && _zavikctl_takes_value "$prev"; then
        _zavikctl_offer "$(_zavikctl_value "$cmd" "$prev")"
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        _zavikctl_offer "$(_zavikctl_options "$cmd")"
        return 0
    fi
    if (( nargs == 0 )); then
        kind="$(_zavikctl_next "$cmd")"
        if [[ -n "$kind" ]]; then _zavikctl_offer "$kind"; return 0; fi
    fi
    _zavikctl_offer "$(_zavikctl_argument "$cmd" "$nargs")"
    return 0
}

# Offers the words of $1 that begin with $cur; FILE and PATH offer file
# names, other upper-case placeholders nothing.
_zavikctl_offer() {
    case "$1" in
        FILE|PATH)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        ROLE) mapfile -t COMPREPLY < <(compgen -W "$_zavikctl_roles" -- "$cur") ;;
        ""|[A-Z]*) COMPREPLY=() ;;
        *) mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur") ;;
    esac
}

complete -F _zavikctl zavikctl
)SH";

}  // namespace

// Walks the table once, collecting what each generated shell function needs, then writes those
// functions between the fixed head and body. Words offered after a prefix keep table order, while
// the sets and maps are sorted, so the same table gives the same script each time.
std::string BashCompletion() {
  std::set<std::string> prefixes;
  std::map<std::string, std::vector<std::string>> next;  // command words -> following words
  // One set serves all commands, since _zavikctl_takes_value is not told which command it is in.
  // An option name that takes a value in one command must therefore take one wherever it is used,
  // or the word after it would be skipped wrongly.
  std::set<std::string> value_options = {"-o", "--o", "-output", "--output"};
  // What an option's value may be: for one command ("jobs run output"),
  // else for the output format every command shares.
  std::map<std::string, std::string> command_values;
  std::string options, arguments;
  for (const CommandEntry& c : Commands()) {
    auto words = tokens(c.words);
    std::string prefix;
    for (std::string_view w : words) {
      // A hidden command is not offered, yet its words still enter prefixes below, so once typed
      // it is recognised and its arguments complete.
      if (!c.hidden) {
        auto& after = next[prefix];
        // Many rows share a first word; "jobs" must be offered once. The key for first words is
        // the empty prefix.
        if (std::find(after.begin(), after.end(), w) == after.end()) after.emplace_back(w);
      }
      prefix = prefix.empty() ? std::string(w) : prefix + " " + std::string(w);
      prefixes.insert(prefix);
    }
    FormParts parts = formParts(c);
    std::vector<std::string> offered;
    if (c.options != nullptr) {
      FlagSet flags(std::string(c.words));
      c.options(flags);
      for (const auto& f : flags.List()) {
        offered.push_back("--" + f.name);
        if (!f.takes_value) continue;
        value_options.insert("-" + f.name);
        value_options.insert("--" + f.name);
        // The declaration says that an option takes a value, the form says what to show for it. An
        // option whose value the form does not show gets no arm of its own.
        if (auto v = parts.values.find("--" + f.name); v != parts.values.end()) {
          command_values[std::string(c.words) + " " + f.name] = wordChoices(v->second);
        }
      }
    }
    if (c.json) offered.insert(offered.end(), {"-o", "--output", "--json"});
    offered.push_back("--help");
    options += "        " + inQuotes(c.words) + ") echo " + inQuotes(Join(offered, " ")) + " ;;\n";
    // The key is the command plus the number of arguments already typed: "storage set-role 0"
    // gives ROLE and "storage set-role 1" gives PATH.
    for (size_t i = 0; i < parts.arguments.size(); ++i) {
      arguments += "        " + inQuotes(std::string(c.words) + " " + std::to_string(i)) +
                   ") echo " + inQuotes(wordChoices(parts.arguments[i])) + " ;;\n";
    }
  }

  std::string out(kScriptHead);
  std::vector<std::string> roles(storage::kRoles.begin(), storage::kRoles.end());
  out += "\n_zavikctl_roles=" + inQuotes(Join(roles, " ")) + "\n";
  out += "\n_zavikctl_is_command() {\n    case \"$1\" in\n";
  for (const auto& p : prefixes) out += "        " + inQuotes(p) + ") return 0 ;;\n";
  out += "    esac\n    return 1\n}\n";
  out += "\n_zavikctl_next() {\n    case \"$1\" in\n";
  for (const auto& [prefix, words] : next) {
    out += "        " + inQuotes(prefix) + ") echo " + inQuotes(Join(words, " ")) + " ;;\n";
  }
  out += "    esac\n}\n";
  // The last arm serves a line with no command yet, or only a group such as "jobs".
  out += "\n_zavikctl_options() {\n    case \"$1\" in\n" + options +
         "        *) echo \"--help\" ;;\n    esac\n}\n";
  out += "\n_zavikctl_argument() {\n    case \"$1 $2\" in\n" + arguments + "    esac\n}\n";
  out += "\n_zavikctl_takes_value() {\n    case \"$1\" in\n";
  for (const auto& o : value_options) out += "        " + inQuotes(o) + ") return 0 ;;\n";
  out += "    esac\n    return 1\n}\n";
  // Strips one dash from the option, so "--tail" arrives as "-tail" and "-tail" as "tail"; each
  // arm below therefore lists both spellings.
  out += "\n_zavikctl_value() {\n    case \"$1 ${2#-}\" in\n";
  for (const auto& [name, shown] : command_values) {
    // Command words contain spaces but the option name does not, so the last space parts them:
    // "jobs logs tail" also yields "jobs logs -tail".
    size_t space = name.rfind(' ');
    std::string dashed = name.substr(0, space + 1) + "-" + name.substr(space + 1);
    out += "        " + inQuotes(name) + "|" + inQuotes(dashed) + ") echo " + inQuotes(shown) +
           " ;;\n";
  }
  // Must follow the arms above, as the shell takes the first match: "jobs run --output" has to
  // offer file names for PATH, while "jobs list --output" falls through to the formats.
  out += "        *\" o\"|*\" -o\"|*\" output\"|*\" -output\") echo \"table json\" ;;\n";
  out += "    esac\n}\n";
  return out + std::string(kScriptBody);
}

Status runCompletion(const Args& args, const Streams& io) {
  // The shell must be named, and nothing may follow it; args no longer holds the word
  // "completion".
  if (args.size() != 1 || args[0] != "bash") return usage("completion bash");
  Print(io.out, BashCompletion());
  return 0;
}

}  // namespace zavik::ctl
