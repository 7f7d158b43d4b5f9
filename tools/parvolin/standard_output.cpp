#include "tools/parvolin/standard_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "platform/com/ascii.h"

extern char** environ;

namespace client {
namespace {

constexpr const char* kDefaultPager = "less -FRX";
constexpr std::size_t kBlock = 64 * 1024;

// The pager the environment asks for; empty for none.
std::string PagerCommand() {
  const char* pager = std::getenv("PAGER");
  std::string command(com::Trim(pager ? pager : kDefaultPager, " \t"));
  return command == "cat" ? std::string() : command;
}

std::string WriteError(int error) {
  return "write error: " + std::string(std::strerror(error));
}

// The pager being waited for by the signal handler below; -1 when none.
volatile sig_atomic_t pager_for_signals = -1;

// A signal that ends the program while the pager shows its output (Ctrl-C at the terminal
// reaches both) first lets the pager end, so that the shell does not take the terminal back
// from under it; then ends the program as the signal would have. Only async-signal-safe calls.
extern "C" void EndAfterPager(int signal_number) {
  ::close(STDOUT_FILENO);
  if (pager_for_signals > 0) {
    while (waitpid(static_cast<pid_t>(pager_for_signals), nullptr, 0) == -1 && errno == EINTR) {
    }
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

StandardOutput::Buffer::Buffer() : space_(kBlock) {
  setp(space_.data(), space_.data() + space_.size());
}

bool StandardOutput::Buffer::Drain() {
  const char* at = pbase();
  const char* end = pptr();
  setp(space_.data(), space_.data() + space_.size());
  // After a failure the rest is dropped: the stream is bad, and the first cause is the one
  // to report.
  while (error == 0 && at < end) {
    const ssize_t n = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    at += n;
  }
  return error == 0;
}

StandardOutput::Buffer::int_type StandardOutput::Buffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  if (line_buffered && c == '\n' && !Drain()) return traits_type::eof();
  return c;
}

std::streamsize StandardOutput::Buffer::xsputn(const char* text, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    if (pptr() == epptr() && !Drain()) return done;
    const std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), count - done);
    std::memcpy(pptr(), text + done, static_cast<std::size_t>(room));
    pbump(static_cast<int>(room));
    done += room;
  }
  if (line_buffered &&
      std::string_view(text, static_cast<std::size_t>(count)).find('\n') != std::string_view::npos)
    if (!Drain()) return 0;
  return done;
}

int StandardOutput::Buffer::sync() {
  return Drain() ? 0 : -1;
}

StandardOutput::StandardOutput() : previous_(std::cout.rdbuf(&buffer_)) {
  buffer_.line_buffered = isatty(STDOUT_FILENO) != 0;
}

StandardOutput::~StandardOutput() {
  if (!closed_) Close();
  std::cout.rdbuf(previous_);
}

void StandardOutput::StartPager() {
  if (pager_ != -1 || !isatty(STDOUT_FILENO)) return;
  std::string command = PagerCommand();
  if (command.empty()) return;
  std::cout.flush();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // unpaged output still reaches the terminal
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, command.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (spawned != 0) {
    close(fds[1]);
    return;
  }
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  // A pager quit early closes the pipe: the writes then fail with EPIPE, which Close() forgives,
  // instead of the signal ending the program before it waited for the pager.
  signal(SIGPIPE, SIG_IGN);
  pager_for_signals = pid;
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(signal_number, EndAfterPager);
  buffer_.line_buffered = false;
  pager_ = pid;
  pager_command_ = std::move(command);
}

std::optional<std::string> StandardOutput::Close() {
  if (closed_) return std::nullopt;
  closed_ = true;
  std::cout.flush();
  int error = buffer_.error;
  if (::close(STDOUT_FILENO) != 0 && error == 0 && errno != EBADF) error = errno;
  if (pager_ == -1) return error ? std::optional(WriteError(error)) : std::nullopt;

  int status = 0;
  while (waitpid(pager_, &status, 0) == -1 && errno == EINTR) {
  }
  pager_for_signals = -1;
  // The shell's answers for a command it could not find or run: the text was never shown.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126))
    return "the pager '" + pager_command_ + "' (PAGER) could not be run; --no-pager or " +
           "PAGER=cat shows the output without one";
  if (error && error != EPIPE) return WriteError(error);
  return std::nullopt;
}

}  // namespace client
