// The OpenAPI 3.0 description of the host's API, made from the component's type information,
// so that it names every method and parameter the host really serves.
//
// Thread safety: a pure function.
#pragma once

#include "platform/com/dispatch.h"
#include "tools/callkit/values.h"

namespace serve {

callkit::Json OpenApiDocument(const com::InterfaceDesc& component);

}  // namespace serve
