#include "platform/com/server.h"

namespace com {
namespace {

// --- Class factory ------------------------------------------------------------------------

// The class object of one class. It counts as an object of the class's module while it lives:
// its `create` points into that module, which must stay loaded for as long as anyone can call
// it.
class ClassFactory final : public Object<ClassFactory, IClassFactory> {
 public:
  ClassFactory(const CoClassDesc& cls, ModuleCounts& counts) : class_(cls), counts_(counts) {
    ++counts_.objects;
  }
  ~ClassFactory() override { --counts_.objects; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) {
      return Boundary([&] {
        Throw(CLASS_E_NOAGGREGATION,
              u"Class does not support aggregation: " + std::u16string(class_.name));
      });
    }
    return class_.create(riid, ppv);
  }

  HRESULT STDMETHODCALLTYPE LockServer(int lock) override {
    if (lock) {
      ++counts_.locks;
      return S_OK;
    }
    // An unlock without a lock would drive the count below zero and keep the module loaded
    // for good, or later let it go while a real lock is held.
    long held = counts_.locks.load();
    while (held > 0 && !counts_.locks.compare_exchange_weak(held, held - 1)) {
    }
    if (held > 0) return S_OK;
    return Boundary([] { Throw(E_UNEXPECTED, u"LockServer(FALSE) without a matching lock"); });
  }

 private:
  const CoClassDesc& class_;
  ModuleCounts& counts_;
};

const CoClassDesc* FindClass(const TypeLibDesc& lib, REFCLSID clsid) {
  for (const CoClassDesc& cls : lib.classes)
    if (cls.clsid == clsid) return &cls;
  return nullptr;
}

}  // namespace

HRESULT ServerGetClassObject(const TypeLibDesc& lib, ModuleCounts& counts, REFCLSID clsid,
                             REFIID riid, void** ppv) {
  return Boundary([&] {
    CheckOut(ppv);
    *ppv = nullptr;
    const CoClassDesc* cls = FindClass(lib, clsid);
    if (!cls || !(cls->flags & TYPEFLAG_FCANCREATE) || !cls->create)
      Throw(CLASS_E_CLASSNOTAVAILABLE, u"ClassFactory cannot supply requested class: " +
                                           std::u16string(lib.name) + u" has no creatable class " +
                                           Widen(GuidToString(clsid)));
    ComPtr<ClassFactory> factory = ClassFactory::Make(*cls, counts);
    Check(factory->QueryInterface(riid, ppv));
  });
}

HRESULT ServerCanUnloadNow(const ModuleCounts& counts) {
  return counts.objects.load() == 0 && counts.locks.load() == 0 ? S_OK : S_FALSE;
}

}  // namespace com
