#include "tests/faults/bstr_allocation_faults.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "platform/com/bstr.h"

namespace faults {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_fail_at{0};
std::atomic<int> g_seen{0};
std::atomic<bool> g_injected{false};

using AllocFn = BSTR (*)(const OLECHAR*, UINT);

AllocFn PlatformAllocation() {
  // The platform library's own definition: the next one after this program's.
  static const AllocFn next = [] {
    void* found = ::dlsym(RTLD_NEXT, "_Z17SysAllocStringLenPKDsj");
    if (!found) std::abort();  // the seam is gone: no test here could mean anything
    return reinterpret_cast<AllocFn>(found);
  }();
  return next;
}

}  // namespace

void ArmBstrAllocationFault(int k) {
  g_fail_at = k;
  g_seen = 0;
  g_injected = false;
  g_counting = true;
}

void DisarmBstrAllocationFault() {
  g_counting = false;
}
int BstrAllocationsSeen() {
  return g_seen;
}
bool BstrAllocationFaultInjected() {
  return g_injected;
}

}  // namespace faults

// Binds in place of the platform library's SysAllocStringLen (see the header).
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  using namespace faults;
  if (g_counting && ++g_seen == g_fail_at) {
    g_injected = true;
    return nullptr;
  }
  return PlatformAllocation()(text, length);
}
