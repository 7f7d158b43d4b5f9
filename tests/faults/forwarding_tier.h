// A data tier that is the real one with faults injected: for the life of a ForwardingTier,
// every data-tier ProgID names a forwarding class whose objects create the REAL component of
// that ProgID and pass every late-bound call on to it, except the one call (or creation) the
// armed fault picks, which fails the way a component fails: Invoke returns DISP_E_EXCEPTION
// with kInjectedError and a description naming the call, a refused creation returns
// kInjectedError with that description as the thread's error info.
//
// Calls are counted from 1 across all components since the last Arm, in the order the
// component makes them, so that "the k-th data-tier call of a method" is one number. A fault
// either stands in for the call (the real component never sees it) or follows it (the real
// component did its work, writes included, and then the call reports failure), or refuses the
// k-th creation.
//
// The ProgIDs resolve through a copy of the build tree's registry in which only the data-tier
// ProgIDs are changed (support::ProgIdRedirection); the real classes keep their CLSIDs and
// modules there.
//
// Thread safety: one ForwardingTier per test, used on the test's thread (its apartment).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "tests/support/progid_redirection.h"

namespace faults {

inline constexpr HRESULT kInjectedError = MakeHr(0x80040777);

enum class FaultKind {
  kFailCallInstead,  // the k-th Invoke fails without reaching the real component
  kFailCallAfter,    // the k-th Invoke reaches the real component, then fails
  kRefuseCreation,   // the k-th creation of a data-tier component fails
};
std::string FaultKindName(FaultKind kind);

class ForwardingTier {
 public:
  ForwardingTier();
  ~ForwardingTier();
  ForwardingTier(const ForwardingTier&) = delete;
  ForwardingTier& operator=(const ForwardingTier&) = delete;

  // Starts counting afresh; the k-th call or creation (1-based) of `kind` fails. k = 0 injects
  // nothing.
  void Arm(FaultKind kind, int k);
  // Whether the armed fault was injected since Arm, and the description it carried.
  bool injected() const;
  std::u16string injected_description() const;

  // Since Arm: Invokes and creations seen, including the failed one.
  int calls() const;
  int creations() const;
  // Forwarding objects alive now; real objects that outlived their forwarder (the forwarder's
  // last Release of the real object left references on it), since construction.
  int live_forwarders() const;
  int real_objects_kept_alive() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  support::ProgIdRedirection redirection_;
};

// The server modules (Parvolin, the record library, the data tier) that are loaded and whose
// DllCanUnloadNow does not answer S_OK, i.e. that still hold objects or locks. Empty when
// everything has been released.
std::vector<std::string> BusyServerModules();

}  // namespace faults
