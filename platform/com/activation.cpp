#include "platform/com/activation.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/com/error.h"
#include "platform/com/registry.h"

namespace {

using com::ComError;
using com::ComPtr;
using com::DescriptionText;
using com::Throw;

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

// --- Apartments ---------------------------------------------------------------------------

// How often this thread has entered its apartment; the apartment's identity is
// com::CurrentApartment(), one per thread.
// Initial-exec: see error.cpp.
PARVOLIN_STATIC_TLS thread_local int t_apartment_entries = 0;

void RequireApartment() {
  if (t_apartment_entries == 0) Throw(CO_E_NOTINITIALIZED);
}

// --- Registry lookups ---------------------------------------------------------------------

std::mutex g_registry_path_mutex;
std::string g_registry_path_override;

std::string FindDefaultRegistryPath() {
  static const char anchor = 0;  // any address inside this library
  Dl_info info{};
  std::string dir = ".";
  if (::dladdr(&anchor, &info) != 0 && info.dli_fname) {
    std::string file = info.dli_fname;
    std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : file.substr(0, slash);
  }
  // Reached through a program's relative search path the folder reads "bin/../lib/..."; its
  // real name is the one to show.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(dir, ec);
  std::filesystem::path folder = ec ? std::filesystem::path(dir) : real;
#ifdef PARVOLIN_REGISTRY_FROM_LIBRARY
  // An installation that keeps its registry as state outside the library's folder (a package:
  // /var/lib/parvolin beside /usr), named relative to the library so that an installation into
  // another root finds its own.
  return (folder / PARVOLIN_REGISTRY_FROM_LIBRARY).lexically_normal().string();
#else
  return folder.string() + "/parvolin.reg";
#endif
}

// The library never moves while loaded, so the search runs once: it costs more than the rest
// of an activation.
const std::string& DefaultRegistryPath() {
  static const std::string path = FindDefaultRegistryPath();
  return path;
}

std::string ClassKey(REFCLSID clsid) {
  return "CLSID\\" + com::GuidToString(clsid);
}

std::string RegistryLocation() {
  return " in the registry " + com::RegistryPath();
}

// A ProgID names one key at the top of the registry; one with a separator would reach into
// another part of it, so such text is not a ProgID at all.
std::string ProgIdKey(LPCOLESTR progid) {
  std::u16string_view text(progid);
  std::string utf8;
  try {
    utf8 = com::Utf16ToUtf8(text);
  } catch (const ComError&) {
    Throw(CO_E_CLASSSTRING, u"Invalid class string: the ProgID is not valid text");
  }
  if (!com::IsKeyName(utf8))
    Throw(CO_E_CLASSSTRING, u"Invalid class string: '" + std::u16string(text) + u"'");
  return utf8;
}

// --- In-process class objects -------------------------------------------------------------

class ClassObjectTable {
 public:
  DWORD Add(REFCLSID clsid, ComPtr<IUnknown> object) {
    std::lock_guard lock(mutex_);
    DWORD cookie = next_cookie_++;
    entries_.push_back({cookie, clsid, std::move(object)});
    return cookie;
  }
  // The removed object, released by the caller outside the lock (its release may call back).
  std::optional<ComPtr<IUnknown>> Remove(DWORD cookie) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->cookie != cookie) continue;
      ComPtr<IUnknown> object = std::move(it->object);
      entries_.erase(it);
      return object;
    }
    return std::nullopt;
  }
  // The latest registration for the class, so that a test's double shadows an earlier one.
  ComPtr<IUnknown> Find(REFCLSID clsid) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->clsid == clsid) return it->object;
    return nullptr;
  }

 private:
  struct Entry {
    DWORD cookie;
    CLSID clsid;
    ComPtr<IUnknown> object;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  DWORD next_cookie_ = 1;
};

ClassObjectTable& ClassObjects() {
  static auto* table = new ClassObjectTable;  // never destroyed: modules may call in at exit
  return *table;
}

// --- Server modules -----------------------------------------------------------------------

// Every server module loaded, by the path the registry names. A module is loaded once and
// stays loaded until CoFreeUnusedLibraries finds it idle: no call into its DllGetClassObject in
// flight (the module cannot count a class object it has not yet made) and DllCanUnloadNow
// answering S_OK.
class ModuleCache {
 public:
  struct Module {
    void* handle = nullptr;
    GetClassObjectFn get_class_object = nullptr;
    CanUnloadNowFn can_unload_now = nullptr;  // optional: without it the module stays
    int calls_in_flight = 0;
  };

  // Asks the module at `path` (loading it if needed) for a class object.
  HRESULT GetClassObject(const std::string& path, REFCLSID clsid, REFIID riid, void** ppv) {
    GetClassObjectFn get_class_object = Enter(path);
    struct Leave {
      ModuleCache& cache;
      const std::string& path;
      ~Leave() { cache.Exit(path); }
    } leave{*this, path};
    return get_class_object(clsid, riid, ppv);
  }

  void FreeUnused() {
    std::lock_guard lock(mutex_);
    for (auto it = modules_.begin(); it != modules_.end();) {
      Module& m = it->second;
      if (m.calls_in_flight == 0 && m.can_unload_now && m.can_unload_now() == S_OK) {
        ::dlclose(m.handle);
        it = modules_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  GetClassObjectFn Enter(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = modules_.find(path);
    if (it == modules_.end()) it = modules_.emplace(path, Load(path)).first;
    ++it->second.calls_in_flight;
    return it->second.get_class_object;
  }
  void Exit(const std::string& path) {
    std::lock_guard lock(mutex_);
    --modules_.at(path).calls_in_flight;
  }

  static Module Load(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      Throw(CO_E_DLLNOTFOUND, DescriptionText("DLL for class not found: " + path + ": " +
                                              (why ? why : "cannot be loaded")));
    }
    Module m;
    m.handle = handle;
    m.get_class_object = reinterpret_cast<GetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    m.can_unload_now = reinterpret_cast<CanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    if (!m.get_class_object) {
      ::dlclose(handle);
      Throw(CO_E_ERRORINDLL,
            DescriptionText("Error in the DLL: " + path + " does not export DllGetClassObject"));
    }
    return m;
  }

  // Recursive: a module's static initialisers or DllCanUnloadNow may themselves activate.
  std::recursive_mutex mutex_;
  std::map<std::string, Module> modules_;
};

ModuleCache& Modules() {
  static auto* cache = new ModuleCache;  // never destroyed: unloading at exit gains nothing
  return *cache;
}

// --- Lookups, kept per registry generation ------------------------------------------------

// Whether `path` is the registry in use now (RegistryPath, without making a copy of it).
bool IsRegistryPath(std::string_view path) {
  {
    std::lock_guard lock(g_registry_path_mutex);
    if (!g_registry_path_override.empty()) return path == g_registry_path_override;
  }
  const char* env = std::getenv("PARVOLIN_REGISTRY");
  if (env && *env) return path == env;
  return path == DefaultRegistryPath();
}

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// ProgIDs as the registry compares them: without regard to (ASCII) case, so that spellings of
// one ProgID share one entry.
struct ProgIdLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return com::AsciiLower(x) < com::AsciiLower(y); });
  }
};

// What activation learnt from one version of the registry: the server module of each class
// and the class of each ProgID asked for. Entries are only added, under the cache's mutex, and
// a std::map never moves them, so a reference to one stays valid while the Answers live.
struct Answers {
  std::map<CLSID, std::string, GuidLess> servers;
  std::map<std::u16string, CLSID, ProgIdLess> progids;
};

// One reading of the registry with the answers it gave; a new reading of an unchanged file
// keeps the same answers.
struct Lookups {
  Lookups(com::RegistrySnapshot snapshot, std::shared_ptr<Answers> known)
      : registry(std::move(snapshot)), answers(std::move(known)) {}
  com::RegistrySnapshot registry;
  std::shared_ptr<Answers> answers;
};

// Activation asks the registry the same few questions over and over (a conversion creates a
// record per row): the answers are kept for as long as the registry is the same. Whether it is
// costs one memory read (RegistrySnapshot), where asking the file would cost a stat.
class LookupCache {
 public:
  // The lookups of the registry in use now; it is read anew when it may have changed, and the
  // answers carry over when it did not.
  std::shared_ptr<Lookups> Current() {
    std::lock_guard lock(mutex_);
    if (current_ && !current_->registry.MayBeStale() && IsRegistryPath(current_->registry.path()))
      return current_;
    com::RegistrySnapshot registry(com::RegistryPath());
    const bool unchanged = current_ && current_->registry.tree() == registry.tree() &&
                           current_->registry.path() == registry.path();
    current_ = std::make_shared<Lookups>(
        std::move(registry), unchanged ? current_->answers : std::make_shared<Answers>());
    return current_;
  }

  // The module the registry names as the class's in-process server.
  const std::string& ServerOf(Lookups& lookups, REFCLSID clsid) {
    std::lock_guard lock(mutex_);
    auto found = lookups.answers->servers.find(clsid);
    if (found != lookups.answers->servers.end()) return found->second;
    std::string key = ClassKey(clsid) + "\\InprocServer32";
    std::optional<std::string> path = lookups.registry.tree()->Get(key);
    if (!path || path->empty())
      Throw(REGDB_E_CLASSNOTREG,
            DescriptionText("Class not registered: " + com::GuidToString(clsid) + " has no " + key +
                            RegistryLocation()));
    return lookups.answers->servers.emplace(clsid, com::FileOfRegistryEntry(*path)).first->second;
  }

  std::optional<CLSID> FindProgId(Lookups& lookups, std::u16string_view progid) {
    std::lock_guard lock(mutex_);
    auto found = lookups.answers->progids.find(progid);
    if (found == lookups.answers->progids.end()) return std::nullopt;
    return found->second;
  }
  void RememberProgId(Lookups& lookups, std::u16string_view progid, REFCLSID clsid) {
    std::lock_guard lock(mutex_);
    lookups.answers->progids.emplace(std::u16string(progid), clsid);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Lookups> current_;
};

LookupCache& Lookup() {
  static auto* cache = new LookupCache;  // never destroyed: modules may activate at exit
  return *cache;
}

}  // namespace

// --- Apartments ---------------------------------------------------------------------------

HRESULT CoInitialize(void*) {
  return t_apartment_entries++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_apartment_entries > 0) --t_apartment_entries;
}

// --- ProgIDs ------------------------------------------------------------------------------

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
  return com::Boundary([&] {
    if (!progid) Throw(E_INVALIDARG, u"CLSIDFromProgID: no ProgID given");
    com::CheckOut(clsid);
    *clsid = GUID_NULL;
    std::shared_ptr<Lookups> lookups = Lookup().Current();
    if (std::optional<CLSID> known = Lookup().FindProgId(*lookups, progid)) {
      *clsid = *known;
      return;
    }
    const std::string name = ProgIdKey(progid);
    const std::string key = name + "\\CLSID";
    std::optional<std::string> text = lookups->registry.tree()->Get(key);
    if (!text)
      Throw(CO_E_CLASSSTRING,
            DescriptionText("Invalid class string: no ProgID '" + name + "'" + RegistryLocation()));
    if (!com::GuidFromString(*text, clsid))
      Throw(CO_E_CLASSSTRING, DescriptionText("Invalid class string: " + key + " holds '" + *text +
                                              "', not a CLSID" + RegistryLocation()));
    Lookup().RememberProgId(*lookups, progid, *clsid);
  });
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid) {
  return com::Boundary([&] {
    com::CheckOut(progid);
    *progid = nullptr;
    std::string key = ClassKey(clsid) + "\\ProgID";
    std::optional<std::string> text = Lookup().Current()->registry.tree()->Get(key);
    if (!text || text->empty())
      Throw(REGDB_E_CLASSNOTREG,
            DescriptionText("Class not registered: no " + key + RegistryLocation()));
    std::u16string wide = com::Utf8ToUtf16(*text);
    auto* out = static_cast<LPOLESTR>(std::malloc((wide.size() + 1) * sizeof(OLECHAR)));
    if (!out) throw std::bad_alloc();
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
    *progid = out;
  });
}

void CoTaskMemFree(void* p) {
  std::free(p);
}

// --- Class objects and creation -----------------------------------------------------------

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
  HRESULT result = S_OK;
  HRESULT hr = com::Boundary([&] {
    com::CheckOut(ppv);
    *ppv = nullptr;
    RequireApartment();
    if (ComPtr<IUnknown> local = ClassObjects().Find(clsid)) {
      result = local->QueryInterface(riid, ppv);
      return;
    }
    if (!(context & CLSCTX_INPROC_SERVER))
      Throw(REGDB_E_CLASSNOTREG,
            DescriptionText("Class not registered: " + com::GuidToString(clsid) +
                            " has only in-process servers, and none was asked for"));
    // The module's own HRESULT and error info pass to the caller unchanged.
    std::shared_ptr<Lookups> lookups = Lookup().Current();
    result = Modules().GetClassObject(Lookup().ServerOf(*lookups, clsid), clsid, riid, ppv);
  });
  return FAILED(hr) ? hr : result;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, riid, ppv);
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD, DWORD, DWORD* cookie) {
  return com::Boundary([&] {
    com::CheckOut(cookie);
    *cookie = 0;
    if (!factory) Throw(E_INVALIDARG, u"CoRegisterClassObject: no class object given");
    *cookie = ClassObjects().Add(clsid, ComPtr<IUnknown>(factory));
  });
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  return com::Boundary([&] {
    std::optional<ComPtr<IUnknown>> removed = ClassObjects().Remove(cookie);
    if (!removed)
      Throw(CO_E_OBJNOTREG, u"Object is not registered: no class object has cookie " +
                                DescriptionText(std::to_string(cookie)));
  });
}

void CoFreeUnusedLibraries() {
  Modules().FreeUnused();
}

namespace com {

std::string RegistryPath() {
  {
    std::lock_guard lock(g_registry_path_mutex);
    if (!g_registry_path_override.empty()) return g_registry_path_override;
  }
  const char* env = std::getenv("PARVOLIN_REGISTRY");
  if (env && *env) return env;
  return DefaultRegistryPath();
}

void SetRegistryPath(const std::string& path) {
  std::lock_guard lock(g_registry_path_mutex);
  g_registry_path_override = path;
}

namespace {

std::filesystem::path RegistryFolder() {
  std::filesystem::path folder = std::filesystem::path(RegistryPath()).parent_path();
  return folder.empty() ? "." : folder;
}

}  // namespace

std::string RegistryEntryForFile(const std::string& file) {
  std::error_code ec;
  // Both sides without symbolic links, so that a folder reached by another name still counts.
  std::filesystem::path folder = std::filesystem::canonical(RegistryFolder(), ec);
  if (ec) return file;
  std::filesystem::path relative = std::filesystem::path(file).lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return file;
  return relative.string();
}

std::string FileOfRegistryEntry(std::string_view entry) {
  std::filesystem::path path(entry);
  if (path.is_absolute()) return std::string(entry);
  // Absolute, so that the loader takes it as a file and never searches its library path.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(RegistryFolder(), ec);
  return ((ec ? RegistryFolder() : folder) / path).lexically_normal().string();
}

}  // namespace com
