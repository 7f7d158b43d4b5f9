// The end of the tool's standard output: the pager that output to a terminal goes through, and
// the check, made once at the end as coreutils make it, that everything written reached its
// place (a full disk, a closed pipe's reader gone are failures, not silence).
//
// The pager is $PAGER, run by the shell, else "less -FRX" (which quits at once when the text
// fits the screen, keeps colours, and leaves the text on the screen); an empty PAGER or "cat"
// asks for none. Output that is not a terminal is never paged. A pager quit before the end of
// the text is no failure: the person has read what they wanted.
//
// Thread safety: for the main thread, around the whole run of the program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <streambuf>
#include <string>
#include <vector>

namespace client {

class StandardOutput {
 public:
  // From now on std::cout writes through this object, to file descriptor 1: in blocks, or line
  // by line when that is a terminal.
  StandardOutput();
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  // Closes as Close() does, for a run that ended by an exception (the failure is lost), and
  // gives std::cout its own buffer back.
  ~StandardOutput();

  // From now on the standard output goes to the pager, when it is a terminal and the
  // environment names a pager. What was written before is flushed to the terminal first.
  void StartPager();

  // Flushes and closes the standard output, and with a pager waits for it to end. Returns
  // what failed ("write error: No space left on device"), or nullopt when all went well.
  std::optional<std::string> Close();

 private:
  // Writes to a file descriptor and keeps the errno of its first failed write, which the
  // stream reports only as a bad state.
  class Buffer : public std::streambuf {
   public:
    Buffer();
    bool line_buffered = false;
    int error = 0;  // the first failed write's errno

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

   private:
    bool Drain();  // writes what the buffer holds; false once a write failed
    std::vector<char> space_;
  };

  Buffer buffer_;
  std::streambuf* previous_;
  pid_t pager_ = -1;
  std::string pager_command_;
  bool closed_ = false;
};

}  // namespace client
