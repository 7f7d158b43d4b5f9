#include "platform/com/unknown.h"

namespace com {

// One per module: this library is linked statically into each of them.
ModuleCounts& ThisModule() {
  static ModuleCounts counts;
  return counts;
}

}  // namespace com
