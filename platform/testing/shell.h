// Commands run by the shell for the tests that drive the programs as a user's terminal does:
// a word quoted for the shell, and a command's standard output and exit status. Header-only,
// beside the scratch directory.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace support {

// `word` as one shell word, whatever it holds.
inline std::string ShellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct ShellRun {
  int status;  // the exit status; -1 when the command could not run or was killed
  std::string out;
};

inline ShellRun RunShell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace support
