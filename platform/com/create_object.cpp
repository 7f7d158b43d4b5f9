// Creation by ProgID and the apartment holder: the same over the stand-in and the real platform.
#include "platform/com/activation.h"

namespace com {

ComPtr<IDispatch> CreateObject(std::u16string_view progid) {
  std::u16string text(progid);
  try {
    CLSID clsid;
    Check(CLSIDFromProgID(Ole(text.c_str()), &clsid));
    ComPtr<IDispatch> object;
    Check(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, object.put_void()));
    return object;
  } catch (const ComError& e) {
    Throw(CTL_E_CANTCREATEOBJECT,
          u"ActiveX component can't create object '" + text + u"': " + e.description());
  }
}

Apartment::Apartment() {
  CoInitialize(nullptr);
}
Apartment::~Apartment() {
  CoUninitialize();
}

}  // namespace com
