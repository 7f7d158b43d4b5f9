/*
 * Declares the `user` and `token` commands with CLI11 and turns the one that was chosen into a
 * call on Accounts. The constructor only registers them; CLI11 fills the bound fields while it
 * parses, so Chosen and Run mean something only after that. Subcommands share fields such as name_
 * and role_, which works because each group takes exactly one subcommand. Lists and new tokens go
 * to the stream handed to Run, the password prompt to stderr.
 */
#include "tools/accounts/account_commands.h"

#include <unistd.h>

#include <iostream>

namespace accounts {
namespace {

std::string ReadPassword() {
  // A script that pipes the password in gets no prompt, and stderr keeps the prompt out of output
  // that is being captured.
  if (isatty(STDIN_FILENO)) std::cerr << "password: " << std::flush;
  std::string password;
  // At end of input the password stays empty, and hashing it is then refused as too short.
  std::getline(std::cin, password);
  // getline drops only the '\n', so a CRLF line would leave '\r' as part of the password; back()
  // needs the test for an empty string first.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace

// The options hold references to this object's fields, so it must stay where it is and outlive the
// parsing.
AccountCommands::AccountCommands(CLI::App& app) {
  user_ = app.add_subcommand("user", "Manage the network host's users (kept in the database)");
  user_->require_subcommand(1);
  user_add_ = user_->add_subcommand("add", "Add a user; the password is read from stdin");
  user_add_->add_option("NAME", name_)->required();
  user_add_->add_option("--user-id", user_id_, "The UserID its calls act as")->required();
  user_add_->add_option("--role", role_, "reader or clerk")->capture_default_str();
  user_passwd_ = user_->add_subcommand("passwd", "Set a user's password (read from stdin)");
  user_passwd_->add_option("NAME", name_)->required();
  user_role_ = user_->add_subcommand("role", "Change a user's role");
  user_role_->add_option("NAME", name_)->required();
  user_role_->add_option("ROLE", role_, "reader or clerk")->required();
  user_remove_ = user_->add_subcommand("remove", "Remove a user and its tokens");
  user_remove_->add_option("NAME", name_)->required();
  user_list_ = user_->add_subcommand("list", "List the users: name, UserID, role");

  token_ = app.add_subcommand("token", "Manage the network host's API tokens for scripts");
  token_->require_subcommand(1);
  token_create_ = token_->add_subcommand("create", "Make an API token (printed once)");
  token_create_->add_option("NAME", name_, "The user it acts for")->required();
  token_create_->add_option("--days", days_, "Days until it expires")->capture_default_str();
  token_create_->add_option("--label", label_, "What it is for");
  token_list_ = token_->add_subcommand("list", "List the tokens (never their text)");
  token_revoke_ = token_->add_subcommand("revoke", "Revoke a token by its number");
  token_revoke_->add_option("ID", token_id_)->required();
}

bool AccountCommands::Chosen() const {
  return user_->parsed() || token_->parsed();
}

void AccountCommands::Run(const Accounts& accounts, std::ostream& out) const {
  if (user_add_->parsed()) {
    accounts.AddUser({name_, user_id_, ParseRole(role_)}, ReadPassword());
  } else if (user_passwd_->parsed()) {
    accounts.SetPassword(name_, ReadPassword());
  } else if (user_role_->parsed()) {
    accounts.SetRole(name_, ParseRole(role_));
  } else if (user_remove_->parsed()) {
    accounts.RemoveUser(name_);
  } else if (user_list_->parsed()) {
    for (const User& u : accounts.ListUsers())
      out << u.name << '\t' << u.user_id << '\t' << RoleName(u.role) << '\n';
  } else if (token_create_->parsed()) {
    // Hours convert to seconds without loss: the default of 90 days becomes 2160 hours, or
    // 7,776,000 seconds.
    out << accounts.CreateApiToken(name_, std::chrono::hours(24) * days_, label_) << '\n';
  } else if (token_list_->parsed()) {
    for (const TokenInfo& t : accounts.ListTokens())
      out << t.id << '\t' << t.name << '\t' << t.kind << '\t' << t.label << "\texpires "
          << t.expires << (t.revoked ? "\trevoked" : "") << '\n';
  } else if (token_revoke_->parsed()) {
    // RevokeById answers an unknown number with false; throwing makes the command fail as the
    // others do for an unknown name.
    if (!accounts.RevokeById(token_id_))
      throw AccountError("there is no token " + std::to_string(token_id_));
  }
}

}  // namespace accounts
