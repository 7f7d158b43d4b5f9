#include <atomic>

#include "platform/com/error.h"

namespace com {

ApartmentId CurrentApartment() {
  static std::atomic<ApartmentId> next{1};
  // Read by every object made and every call checked (initial-exec: see error.cpp).
  PARVOLIN_STATIC_TLS thread_local ApartmentId id = next++;
  return id;
}

void ThrowWrongThread() {
  Throw(RPC_E_WRONG_THREAD);
}

}  // namespace com
