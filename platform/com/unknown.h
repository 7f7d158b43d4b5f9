// IUnknown, the reference-counting smart pointer `com::ComPtr`, and `com::Object`, the one
// implementation of reference counting and QueryInterface that every object of the system uses.
//
// Every interface is a struct of pure virtual functions deriving from its base interface, with
// `static constexpr IID kIid` and `using Base = ...` so that QueryInterface can walk the chain.
//
// Thread safety: reference counts are atomic; everything else follows the apartment rules of
// the object concerned.
#pragma once

#include <atomic>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/types.h"

#ifndef _WIN32  // the SDK declares it
struct IUnknown {
  static constexpr IID kIid{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using Base = void;
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;  // lifetime goes through Release()
};
inline constexpr IID IID_IUnknown = IUnknown::kIid;
#endif

namespace com {

// What QueryInterface needs to know of an interface type: its IID and the interface it derives
// from (void for IUnknown). Our interfaces say so themselves (`kIid`, `Base`); the platform's
// own, which do not, are specialised where their declarations come from.
template <class I>
struct InterfaceTraits {
  static const IID& Iid() { return I::kIid; }
  using Base = typename I::Base;
};

#ifdef _WIN32
// The platform's own interfaces carry no kIid or Base of their own.
#define PARVOLIN_SDK_INTERFACE(I, B)                \
  template <>                                       \
  struct InterfaceTraits<I> {                       \
    static const IID& Iid() { return __uuidof(I); } \
    using Base = B;                                 \
  };
PARVOLIN_SDK_INTERFACE(IUnknown, void)
#endif

// The IID of an interface type, for QueryInterface in templates.
template <class I>
const IID& IidOf() {
  return InterfaceTraits<I>::Iid();
}

// Holds one reference. put() releases the old pointer before handing out its address, so
// reuse as an out-parameter cannot leak.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference on p.
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Adopts an existing reference without adding one.
  static ComPtr Adopt(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T** put() {
    Reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // The address of the held pointer for an in/out argument: the callee may replace it,
  // releasing the old reference and leaving a new one, which this holder then owns.
  T** Address() { return &p_; }
  // Gives the reference away to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }

  // QueryInterface; a null pointer or a missing interface gives a null result.
  template <class U>
  ComPtr<U> TryAs() const {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(IidOf<U>(), r.put_void());
    return r;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.Get() == b.Get();
}

// The object and lock counts of one module (an executable or a server module), which
// DllCanUnloadNow answers from. Each module has its own: ThisModule() has hidden visibility
// and is linked into every module from the `platform_module` library.
struct ModuleCounts {
  std::atomic<long> objects{0};
  std::atomic<long> locks{0};
};
PARVOLIN_MODULE_LOCAL ModuleCounts& ThisModule();

// Identifies the apartment (thread) that created an object.
using ApartmentId = unsigned long long;
ApartmentId CurrentApartment();

namespace detail {
template <class I>
bool ChainHas(REFIID iid) {
  if constexpr (std::is_void_v<I>) {
    return false;
  } else {
    return iid == IidOf<I>() || ChainHas<typename InterfaceTraits<I>::Base>(iid);
  }
}
template <class First, class... Rest>
struct FirstOf {
  using type = First;
};
}  // namespace detail

// Reference counting and QueryInterface for an object implementing `Interfaces...`; the first
// one answers for IUnknown. Objects are created with `Make`, which hands out the first
// reference. The object counts in its module's object count while it lives and remembers its
// apartment.
template <class Derived, class... Interfaces>
class Object : public Interfaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<typename detail::FirstOf<Interfaces...>::type*>(this);
    } else {
      ((*ppv == nullptr && detail::ChainHas<Interfaces>(riid)
            ? (void)(*ppv = static_cast<Interfaces*>(this))
            : (void)0),
       ...);
    }
    if (!*ppv && !static_cast<Derived*>(this)->QueryExtra(riid, ppv)) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

  // Creates an object and returns its first reference.
  template <class... Args>
  static ComPtr<Derived> Make(Args&&... args) {
    return ComPtr<Derived>::Adopt(new Derived(std::forward<Args>(args)...));
  }

  ApartmentId Apartment() const { return apartment_; }
  // Throws RPC_E_WRONG_THREAD when called from a thread other than the creating one.
  void CheckApartment() const;

 protected:
  Object() : refs_(1), apartment_(CurrentApartment()) { ++ThisModule().objects; }
  virtual ~Object() { --ThisModule().objects; }
  // Hook for interfaces answered outside the list (tear-offs, aggregates); sets *ppv unAddRef'd.
  bool QueryExtra(REFIID, void**) { return false; }

 private:
  std::atomic<ULONG> refs_;
  ApartmentId apartment_;
};

void ThrowWrongThread();

template <class Derived, class... Interfaces>
void Object<Derived, Interfaces...>::CheckApartment() const {
  if (apartment_ != CurrentApartment()) ThrowWrongThread();
}

}  // namespace com
