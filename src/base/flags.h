// Command-line flags, as the daemon and the control utility take them.
//
// A flag takes one or two leading dashes; a value follows as the next
// argument or joined with "=" ("-config x", "--config=x"); a boolean flag
// takes no next argument but accepts "=true"/"=false". Parsing stops at the
// first argument that is not a flag, or after "--"; the rest is Args().
// With Interspersed(), flags and other arguments may be mixed: every
// argument that is not a flag goes to Args() in order, and only "--" ends
// the flags.
// "-h" and "-help" print the usage; an unknown flag prints a message and the
// usage. All of this goes to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zavik {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& usage);
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);
  void Int(const std::string& name, int64_t* target, int64_t def, const std::string& usage);

  // Flags may follow other arguments; see the file comment.
  void Interspersed() { interspersed_ = true; }

  // kHelp: usage printed, the program should exit 0. kError: message and
  // usage printed, the program should exit 2.
  Outcome Parse(const std::vector<std::string>& args);

  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of NAME:" and one entry per flag, sorted by name.
  std::string Usage() const;
  // The flag listing alone, without the "Usage of" line.
  std::string Defaults() const;

  // The flags' names, sorted, each with whether it takes a value (every
  // flag but a boolean one).
  struct Listed {
    std::string name;
    bool takes_value;
  };
  std::vector<Listed> List() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def;
    std::string usage;
  };
  Flag* Find(const std::string& name);
  bool Set(Flag& f, const std::string& value, std::string& error);
  void PrintError(const std::string& message) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  bool interspersed_ = false;
};

}  // namespace zavik
