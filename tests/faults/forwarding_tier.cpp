/*
 * Puts a counting layer between a client and the data-tier components. The redirected ProgIDs lead
 * to a ForwarderFactory, which creates the real object by its own CLSID and hands out a Forwarder
 * around it. Factories and forwarders share one State, where creations and Invokes are counted and
 * compared with the number Arm has set. Arm comes before the run whose steps are to be counted.
 */
#include "tests/faults/forwarding_tier.h"

#include <dlfcn.h>

#include <map>
#include <set>

#include "parvolin/contracts/datatier.h"
#include "platform/com/dispatch.h"
#include "platform/com/registry.h"

namespace faults {

namespace progid = parvolin::contracts::progid;

// Held through shared_ptr by the tier, the factories and the forwarders, so a forwarder that
// outlives the tier still has counters its destructor can write to.
struct ForwardingTier::State {
  FaultKind kind = FaultKind::kFailCallInstead;
  int fail_at = 0;  // 0: nothing armed
  int calls = 0;
  int creations = 0;
  bool injected = false;
  std::u16string injected_description;
  int live = 0;
  int kept_alive = 0;

  // Counts one call or one creation; true when it is the one the armed fault picks, which
  // then carries a description naming `what`.
  bool Strikes(bool creation, std::u16string_view what) {
    int count = creation ? ++creations : ++calls;
    // Both counters advance whatever kind is armed, but only the one matching the kind can strike.
    // With kFailCallAfter and k = 3, creations and two Invokes pass, then the third Invoke brings
    // `calls` to 3 and strikes. Counts begin at 1, so a fail_at of 0 never matches.
    bool armed_for = creation == (kind == FaultKind::kRefuseCreation);
    if (!armed_for || count != fail_at) return false;
    injected = true;
    injected_description = u"injected fault at " + std::u16string(what) + u" (#" +
                           com::Utf8ToUtf16(std::to_string(count)) + u")";
    return true;
  }
};

namespace {

// Must give the same CLSID for the same index, because the redirection asks once for the registry
// entry and again for the class object. Index 2 gives a first field of 0x5fa0be02.
CLSID ForwarderClsid(std::size_t index) {
  return CLSID{0x5fa0be00u + static_cast<unsigned>(index),
               0x2b1d,
               0x4c3e,
               {0x8d, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
}

HRESULT RaiseInto(EXCEPINFO* excep, std::u16string_view source, const std::u16string& text) {
  // Invoke's caller may pass no EXCEPINFO and then gets the bare DISP_E_EXCEPTION. Otherwise the
  // two strings become the caller's to free.
  if (excep) {
    *excep = EXCEPINFO{};
    excep->scode = kInjectedError;
    excep->bstrSource = com::AllocBstr(source);
    excep->bstrDescription = com::AllocBstr(text);
  }
  return DISP_E_EXCEPTION;
}

class Forwarder final : public com::Object<Forwarder, IDispatch> {
 public:
  Forwarder(std::u16string progid, com::ComPtr<IDispatch> real,
            std::shared_ptr<ForwardingTier::State> state)
      : progid_(std::move(progid)), real_(std::move(real)), state_(std::move(state)) {
    ++state_->live;
  }
  ~Forwarder() override {
    // Detach takes the pointer out of the ComPtr, so that the count Release returns can be read
    // and the member's destructor does not release a second time. Any count above 0 adds one
    // object to kept_alive, however many references are left.
    if (real_.Detach()->Release() != 0) ++state_->kept_alive;
    --state_->live;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    return real_->GetTypeInfoCount(count);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    return real_->GetTypeInfo(index, lcid, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override {
    HRESULT hr = real_->GetIDsOfNames(riid, names, count, lcid, ids);
    // Invoke receives a bare DISPID, so the name is noted here for the fault's description.
    // names[0] is the member; further names would be its parameters.
    if (SUCCEEDED(hr) && count > 0) names_[ids[0]] = names[0];
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                   UINT* arg_err) override {
    std::u16string what = progid_ + u"." + names_[id];
    bool strikes = state_->Strikes(false, what);
    if (strikes && state_->kind == FaultKind::kFailCallInstead)
      return RaiseInto(excep, progid_, state_->injected_description);
    HRESULT hr = real_->Invoke(id, riid, lcid, flags, params, result, excep, arg_err);
    // A failure of the real call's own goes back unchanged; the injected error replaces a success.
    if (!strikes || FAILED(hr)) return hr;
    // The real call has done its work; what it answered is dropped as a failing call's would be.
    if (result) VariantClear(result);
    return RaiseInto(excep, progid_, state_->injected_description);
  }

 private:
  std::u16string progid_;
  com::ComPtr<IDispatch> real_;
  std::shared_ptr<ForwardingTier::State> state_;
  std::map<DISPID, std::u16string> names_;
};

class ForwarderFactory final : public com::Object<ForwarderFactory, IClassFactory> {
 public:
  ForwarderFactory(std::u16string progid, CLSID real, std::shared_ptr<ForwardingTier::State> state)
      : progid_(std::move(progid)), real_(real), state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return com::Boundary([&] {
      *ppv = nullptr;
      if (outer) com::Throw(CLASS_E_NOAGGREGATION);
      // Strikes before CoCreateInstance, so a refused creation leaves neither a real object nor a
      // Forwarder behind.
      if (state_->Strikes(true, u"creating " + progid_))
        throw com::ComError(kInjectedError, state_->injected_description, progid_);
      com::ComPtr<IDispatch> real;
      // Goes by CLSID, since the ProgID now leads back to this factory.
      com::Check(
          CoCreateInstance(real_, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, real.put_void()));
      com::ComPtr<Forwarder> forwarder = Forwarder::Make(progid_, std::move(real), state_);
      com::Check(forwarder->QueryInterface(riid, ppv));
    });
  }
  HRESULT STDMETHODCALLTYPE LockServer(int) override { return S_OK; }

 private:
  std::u16string progid_;
  CLSID real_;
  std::shared_ptr<ForwardingTier::State> state_;
};

CLSID RealClsid(const com::RegistryTree& tree, std::u16string_view progid) {
  std::string key = com::Utf16ToUtf8(progid) + "\\CLSID";
  std::optional<std::string> text = tree.Get(key);
  CLSID clsid{};
  // A missing key and a malformed CLSID end alike. This runs before the redirection is set up, so
  // the throw leaves nothing to undo.
  if (!text || !com::GuidFromString(*text, &clsid))
    com::Throw(REGDB_E_CLASSNOTREG, u"the build tree's registry lacks " + com::Utf8ToUtf16(key));
  return clsid;
}

// The CLSIDs the build tree's registry gives the data-tier ProgIDs, in the order of kAll.
std::vector<CLSID> RealClsids() {
  std::shared_ptr<const com::RegistryTree> base = com::ReadRegistry(com::RegistryPath());
  std::vector<CLSID> real;
  for (std::u16string_view id : progid::kAll) real.push_back(RealClsid(*base, id));
  return real;
}

}  // namespace

std::string FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kFailCallInstead:
      return "CallFailsInstead";
    case FaultKind::kFailCallAfter:
      return "CallFailsAfterItsWork";
    case FaultKind::kRefuseCreation:
      return "CreationFails";
  }
  return "?";
}

// The real CLSIDs are read before the redirection replaces the ProgIDs that lead to them.
ForwardingTier::ForwardingTier()
    : state_(std::make_shared<State>()),
      redirection_("faults", ForwarderClsid, [this, real = RealClsids()](std::size_t index) {
        // state_ is declared before redirection_, so it exists when the redirection's constructor
        // calls this lambda, and it is destroyed only after the factories have been revoked.
        return com::ComPtr<IClassFactory>(
            ForwarderFactory::Make(std::u16string(progid::kAll[index]), real[index], state_));
      }) {}

ForwardingTier::~ForwardingTier() = default;

// `live` and `kept_alive` are left as they are: an object that survived an earlier run must stay
// visible in later ones.
void ForwardingTier::Arm(FaultKind kind, int k) {
  state_->kind = kind;
  state_->fail_at = k;
  state_->calls = 0;
  state_->creations = 0;
  state_->injected = false;
  state_->injected_description.clear();
}

bool ForwardingTier::injected() const {
  return state_->injected;
}
std::u16string ForwardingTier::injected_description() const {
  return state_->injected_description;
}
int ForwardingTier::calls() const {
  return state_->calls;
}
int ForwardingTier::creations() const {
  return state_->creations;
}
int ForwardingTier::live_forwarders() const {
  return state_->live;
}
int ForwardingTier::real_objects_kept_alive() const {
  return state_->kept_alive;
}

std::vector<std::string> BusyServerModules() {
  std::shared_ptr<const com::RegistryTree> tree = com::ReadRegistry(com::RegistryPath());
  // Several classes can share one module; the set has it asked once.
  std::set<std::string> modules;
  for (const std::string& key : tree->SubKeys("CLSID"))
    if (std::optional<std::string> path = tree->Get("CLSID\\" + key + "\\InprocServer32"))
      modules.insert(com::FileOfRegistryEntry(*path));
  std::vector<std::string> busy;
  for (const std::string& path : modules) {
    // RTLD_NOLOAD finds a module already in the process and never loads one. The handle still adds
    // a reference, which dlclose gives back.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) continue;  // not loaded: nothing of it can be alive
    using CanUnloadNowFn = HRESULT (*)();
    auto can_unload_now = reinterpret_cast<CanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    if (can_unload_now && can_unload_now() != S_OK) busy.push_back(path);
    ::dlclose(handle);
  }
  return busy;
}

}  // namespace faults
