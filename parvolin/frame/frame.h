// The vote-and-error frame of DataObject's methods: five patterns, each written once, so that a
// method body holds only its own work.
//
//   pattern            methods                                      vote before / after / failure
//   GuardedVoteAtEnd   GetTplData DelTemplate GetTlpEntrysData       none / complete / abort, then
//                      SaveTemplate                                  error 0x80040000
//   GuardedVoteFirst   CheckExp CheckFilter                          complete / none / none; the
//                                                                    answer is false, no error
//   AbortFirst         UpdateOption SaveItemClass                    abort / complete / none
//   CompleteFirst      GetAdds                                       complete / none / none
//   NoVote             GetAllItems GetItemClass                      none
//
// The unguarded patterns pass a failure on as it arose (its own number and description). Each
// vote obtains the object context afresh and releases it right after; without a context the
// vote fails as a call on a missing object would.
//
// A result reaches the caller's out pointer only on success; the caller sets it to its entry
// value (null object, Empty, false) before the frame runs.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/com/error.h"

namespace parvolin {

// The number every guarded method raises its own failures with (FACILITY_ITF, code 0).
inline constexpr HRESULT kComponentError = FACILITY_ITF_BASE;
inline constexpr std::u16string_view kRecordsetIsNothing = u"Recordset is nothing";

void VoteComplete();
void VoteAbort();

// Sets the thread's error info for the error form (the number and a description, no source,
// help file or context) and returns the number.
HRESULT RaiseComponentError(std::u16string description) noexcept;
// The description of the exception in flight. Call only inside a catch block.
std::u16string DescribeCurrentException();

namespace detail {
template <class Out, class Value>
void Store(Out* out, Value&& value) {
  if constexpr (requires { value.Detach(out); }) {
    value.Detach(out);  // com::Variant into a VARIANT
  } else if constexpr (requires { value.Detach(); }) {
    *out = value.Detach();  // a ComPtr into an interface out pointer
  } else {
    *out = static_cast<Out>(value);
  }
}

// Runs `work` and keeps what it returns (0 for work without a result).
template <class F>
auto RunAndKeep(F& work) {
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    return 0;
  } else {
    return work();
  }
}

// The method prologue: false for a null out pointer (the method answers E_POINTER at once),
// else the out value is set to its entry value (null object, Empty, false, 0).
template <class Out>
bool StartOut(Out* out) noexcept {
  if (!out) return false;
  if constexpr (std::is_same_v<Out, VARIANT>) {
    VariantInit(out);
  } else {
    *out = Out{};
  }
  return true;
}
inline bool StartOut(std::nullptr_t) noexcept {
  return true;
}

// The prologue, then `frame` inside the object's call (its apartment check and context).
template <class Object, class Out, class F>
HRESULT Enter(Object& self, Out out, F&& frame) noexcept {
  if (!StartOut(out)) return E_POINTER;
  return self.Run(std::forward<F>(frame));
}
}  // namespace detail

inline constexpr std::nullptr_t kNoOutPointer = nullptr;

// Each pattern below is a whole method shell: `self` is the object whose `Run` enters the call,
// `out` the method's out pointer (checked and set to its entry value first), `work` the body.

// Guarded, vote at the end. `fixed_description` replaces the description of every failure;
// empty keeps the failure's own description (the number is always kComponentError).
// `out` is the method's out pointer, or kNoOutPointer.
template <class Object, class Out, class F>
HRESULT GuardedVoteAtEnd(Object& self, Out out, std::u16string_view fixed_description,
                         F&& work) noexcept {
  return detail::Enter(self, out, [&]() noexcept -> HRESULT {
    std::u16string description;
    try {
      auto value = detail::RunAndKeep(work);
      VoteComplete();
      if constexpr (!std::is_null_pointer_v<Out>) detail::Store(out, std::move(value));
      return S_OK;
    } catch (...) {
      try {
        description = fixed_description.empty() ? DescribeCurrentException()
                                                : std::u16string(fixed_description);
      } catch (...) {
        // Out of memory for the text itself: the error goes out without a description.
      }
    }
    // A failing abort vote inside the handler reaches the caller as it arose.
    HRESULT hr = com::Boundary([] { VoteAbort(); });
    if (FAILED(hr)) return hr;
    return RaiseComponentError(std::move(description));
  });
}

// Guarded, vote first: the complete vote is the only one; any failure answers false.
template <class Object, class F>
HRESULT GuardedVoteFirst(Object& self, VARIANT_BOOL* answer, F&& work) noexcept {
  return detail::Enter(self, answer, [&]() noexcept {
    try {
      VoteComplete();
      work();
      *answer = VARIANT_TRUE;
    } catch (...) {
      *answer = VARIANT_FALSE;
    }
    SetErrorInfo(0, nullptr);
    return S_OK;
  });
}

// Unguarded, abort first: abort, work, complete; a failure leaves the abort vote standing.
template <class Object, class F>
HRESULT AbortFirst(Object& self, F&& work) noexcept {
  return detail::Enter(self, kNoOutPointer, [&] {
    return com::Boundary([&] {
      VoteAbort();
      work();
      VoteComplete();
    });
  });
}

// Unguarded, complete first.
template <class Object, class Out, class F>
HRESULT CompleteFirst(Object& self, Out* out, F&& work) noexcept {
  return detail::Enter(self, out, [&] {
    return com::Boundary([&] {
      VoteComplete();
      detail::Store(out, work());
    });
  });
}

// No vote and no handler.
template <class Object, class Out, class F>
HRESULT NoVote(Object& self, Out* out, F&& work) noexcept {
  return detail::Enter(self, out,
                       [&] { return com::Boundary([&] { detail::Store(out, work()); }); });
}

}  // namespace parvolin
