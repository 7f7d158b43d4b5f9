// Out-of-memory at the one place where the platform layer reports it for text: every BSTR of
// the process is made by SysAllocStringLen, which answers NULL when memory runs out. This test
// program defines its own SysAllocStringLen, which the dynamic linker binds in place of the
// platform library's for every module (the executable's symbols come first); it passes each
// allocation on to the platform's own, except the armed one, which it answers with NULL.
//
// Thread safety: Arm and Disarm from the test's thread while no call is running; the counting
// is atomic.
#pragma once

namespace faults {

// The k-th BSTR allocation (1-based) from now on fails; k = 0 fails none but still counts.
void ArmBstrAllocationFault(int k);
void DisarmBstrAllocationFault();
// Since the last Arm: allocations seen, and whether the armed one was met.
int BstrAllocationsSeen();
bool BstrAllocationFaultInjected();

}  // namespace faults
