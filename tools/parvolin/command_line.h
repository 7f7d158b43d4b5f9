// The command line read against the program's own option and command definitions before the
// argument library parses it, so that every usage error is said in the tool's words: naming the
// word at fault, with a suggestion (the closest name, where the word goes, or the help that
// lists what fits). The library parses only a command line this reading found sound; what it
// still refuses (a value it cannot convert) UsageMessage words the same way.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace client {

struct CommandLineOutline {
  bool json = false;    // --json or --format json: the errors are written as JSON too
  bool help = false;    // --help or --version: the library answers, whatever else is wrong
  std::string command;  // the first command word, as given
  std::optional<std::string> problem;  // the first usage error, without the "parvolin: "
  // Each value given, under its option's or positional's name ("--user-id", "ID").
  std::vector<std::pair<std::string, std::string>> values;
  // How many words the argument library is to parse: those up to METHOD, when a command takes
  // every word after it as it is (call), else all of them.
  std::size_t parsed_words = 0;
  std::vector<std::string> method_arguments;  // the words after METHOD, as they are
};

// `args` are the words after the program's name.
CommandLineOutline ReadCommandLine(const CLI::App& app, std::span<char* const> args);

// The tool's words for an error of the argument library, found after ReadCommandLine passed.
std::string UsageMessage(const CLI::ParseError& error, const CommandLineOutline& outline);

// Whether `word` (with or without "=VALUE") names a long option of `app` or of one of its
// commands: for telling that a word after METHOD may have been meant as an option.
bool NamesOption(const CLI::App& app, std::string_view word);

}  // namespace client
