// Tests' child processes, for what would change or end the test's own process (limits,
// signals, a user of its own). POSIX only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "datatier/db/connection.h"

namespace datatier::testing {

// How a child process ended, and the text it reported.
struct ChildOutcome {
  int status = 0;
  std::string text;
  bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

inline std::ostream& operator<<(std::ostream& out, const ChildOutcome& outcome) {
  if (WIFSIGNALED(outcome.status))
    return out << "killed by signal " << WTERMSIG(outcome.status) << " ("
               << strsignal(WTERMSIG(outcome.status)) << ")";
  return out << "exit " << WEXITSTATUS(outcome.status) << ": " << outcome.text;
}

// Runs `body` in a child process, for what would change or end the test's own process (limits,
// signals, a user of its own); the child's exit status is what `body` returns, and `body`
// reports through the text it fills in.
inline ChildOutcome InChild(const std::function<int(std::string&)>& body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    std::string text;
    int code = 99;
    try {
      code = body(text);
    } catch (const std::exception& e) {
      text = std::string("unexpected: ") + e.what();
    }
    ssize_t ignored = write(pipe_ends[1], text.data(), text.size());
    (void)ignored;
    _exit(code);
  }
  close(pipe_ends[1]);
  ChildOutcome outcome;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    outcome.text.append(buffer, n);
  close(pipe_ends[0]);
  waitpid(pid, &outcome.status, 0);
  return outcome;
}

// For a child: runs `sql` in a write transaction; 0 with the error's text in `text` when it
// fails, 1 when it succeeds.
inline int WriteFails(db::Connection& connection, std::string_view sql,
                      std::span<const db::Value> params, std::string& text) {
  try {
    connection.BeginWrite();
    connection.Execute(sql, params);
    connection.Commit();
  } catch (const db::Error& e) {
    text = e.what();
    return 0;
  }
  text = "the write succeeded";
  return 1;
}

// What a child returns when the test cannot be made here; the test then skips.
inline constexpr int kUntestable = 3;

// For a child: root is bound by no permission, so as root it takes an unprivileged user first,
// who must still reach `path`. False, with why in `text`, when that cannot be done.
inline bool ActAsAnUnprivilegedUser(const std::string& path, std::string& text) {
  if (geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    text = std::string("as root, and cannot become an unprivileged user: ") + std::strerror(errno);
    return false;
  }
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    text = "as root, and the unprivileged user cannot reach " + path;
    return false;
  }
  return true;
}

}  // namespace datatier::testing
