#include "parvolin/frame/frame.h"

#include "platform/mts/context.h"

namespace parvolin {
namespace {

using VoteFn = HRESULT (STDMETHODCALLTYPE IObjectContext::*)();

void Vote(VoteFn vote) {
  com::ComPtr<IObjectContext> context;
  GetObjectContext(context.put());
  // The component votes without testing for a context, as a call on a missing object.
  if (!context) com::Throw(CTL_E_OBJECTNOTSET);
  com::Check((context.Get()->*vote)());
}

}  // namespace

void VoteComplete() {
  Vote(&IObjectContext::SetComplete);
}
void VoteAbort() {
  Vote(&IObjectContext::SetAbort);
}

HRESULT RaiseComponentError(std::u16string description) noexcept {
  return com::Boundary([&] { throw com::ComError(kComponentError, std::move(description)); });
}

std::u16string DescribeCurrentException() {
  try {
    throw;
  } catch (const com::ComError& e) {
    return e.description();  // without a copy of the whole error
  } catch (...) {
    return com::CurrentExceptionAsError().description();
  }
}

}  // namespace parvolin
