// The shell completions (bash, zsh) and the manual page of `parvolin`, written from the
// command line's own definitions, so that a new option or command reaches all three at once.
// The method names are not fixed here: the completions ask `parvolin methods` for them, so
// that they are those of the component the registry names.
#pragma once

#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace client {

// `what` is "bash", "zsh" or "man". Returns the exit status.
int WriteGenerated(const CLI::App& app, const std::string& what, std::ostream& out);

}  // namespace client
