// The `user` and `token` commands, for the client tool (`parvolin user add ...`) and the host's
// own program alike: one definition of their options and of what they do. Passwords are read
// from stdin (one line), never from the command line, where other users of the machine could
// read them; a token is printed once, when it is made.
//
// Thread safety: as CLI11's objects; used on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/accounts/accounts.h"

namespace accounts {

class AccountCommands {
 public:
  // Adds `user` and `token` (with their subcommands) to `app`.
  explicit AccountCommands(CLI::App& app);

  // Whether the command line chose one of them.
  bool Chosen() const;
  // Runs the chosen one. Throws AccountError, std::invalid_argument (a bad role) and what the
  // database throws.
  void Run(const Accounts& accounts, std::ostream& out) const;

 private:
  CLI::App* user_;
  CLI::App* token_;
  CLI::App *user_add_, *user_passwd_, *user_role_, *user_remove_, *user_list_;
  CLI::App *token_create_, *token_list_, *token_revoke_;
  std::string name_, role_ = "reader", label_;
  LONG user_id_ = 0;
  int days_ = 90;
  std::int64_t token_id_ = 0;
};

}  // namespace accounts
