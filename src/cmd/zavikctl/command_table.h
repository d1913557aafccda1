// The utility's commands as one table. The usage text, each command's
// help, the names offered for an unknown word and the shell completion are
// all made from it, so they cannot disagree.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "cmd/zavikctl/app.h"

namespace zavik::ctl {

struct CommandEntry {
  // The command words, separated by one space: "jobs logs".
  std::string_view words;
  // The usage line after "zavikctl ": the words, then the arguments and
  // options ("jobs logs JOB_ID [--tail BYTES]").
  std::string_view form;
  // Runs the command, given the arguments after the first word. Entries
  // sharing a first word share it.
  Status (*run)(const Args&, const Streams&);
  // Declares the command's options for its help and completion; null for
  // none.
  void (*options)(FlagSet&) = nullptr;
  // Whether -o json applies: false for a command whose output is not a
  // record (a log, a confirmation line, the pairing dialogue).
  bool json = true;
  // Left out of the usage text and the names offered for an unknown word.
  bool hidden = false;
};

// Every command, in the order of the usage text.
std::span<const CommandEntry> Commands();

// The whole usage text: the title, one line per visible command, the
// examples.
std::string UsageText();

// The help of the command or group named by words (space-separated; empty
// for the whole usage): the usage lines of every visible command under
// words, and for one command with options its option list.
std::string HelpText(std::string_view words);

// The one name among names close to word (a unique prefix, or a small edit
// distance, letter case ignored), or nothing when none or several are.
std::optional<std::string_view> Suggest(std::string_view word,
                                        std::span<const std::string_view> names);

// Runs one command line: help (-h, --help, "help") on standard output
// without contacting the daemon, the output format (-o table|json, --json),
// unknown words named with a suggestion, then the command itself. Returns
// the exit status or why it stopped, as a command does.
Status Dispatch(const Args& args, const Streams& io);

// "completion bash": the bash completion script on out.
Status runCompletion(const Args& args, const Streams& io);

// The bash completion script for zavikctl, made from Commands().
std::string BashCompletion();

}  // namespace zavik::ctl
