// The checks of the Windows test clients: each is counted, a failure is printed as it happens,
// and the last line says how many passed and failed, which scripts/test-windows.sh reads.
// One client runs its checks on one thread at a time.
#pragma once

#include <cstdio>
#include <string>

namespace client_checks {

inline int passed = 0;
inline int failed = 0;

inline void Expect(bool condition, const std::string& what) {
  if (condition) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

// Prints "N passed, N failed" and gives the client's exit code: 0 only when nothing failed.
inline int Summary() {
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace client_checks
