/*
 * Exercises activation against a real server module: lookup by ProgID and CLSID, creation, error
 * reports, in-process class objects, unloading and thread rules. The fixture enters an apartment,
 * takes a registry of its own and lets the module register itself there. Tests then change that
 * registry through RegisterByHand, the module's entry points or a forked child, and check what the
 * next lookup or creation makes of it. AddThroughActivation tells by its result which server
 * answered. The registry path, the loaded modules and the in-process class objects belong to the
 * whole process, so tests put them back before they end.
 */
#include "platform/com/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/com/dispatch.h"
#include "platform/com/registry.h"
#include "platform/com/testserver/test_server.h"
#include "platform/com/testserver/test_support.h"

namespace {

using com::ComError;
using com::ComPtr;
using test_server::ErrorDescription;
using test_server::kCalcClsid;
using test_server::kCalcProgId;
using testing::HasSubstr;

std::string Utf8(const ComError& e) {
  return com::Utf16ToUtf8(e.description());
}

// DllCanUnloadNow of the module as loaded now, without loading it.
HRESULT CanUnloadNow(const std::string& path) {
  return test_server::CallEntryPoint(path, "DllCanUnloadNow", RTLD_NOW | RTLD_NOLOAD);
}

// A registry of the test's own with the test server registered, in an apartment.
class ActivationTest : public testing::Test {
 protected:
  // The module writes its own entries, so the registry must already be redirected; registry_, a
  // member, is constructed before SetUp runs. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_FALSE(module_.empty()) << "the test server module was not found";
    ASSERT_EQ(test_server::CallEntryPoint(module_, "DllRegisterServer"), S_OK);
  }
  // Runs before the members are destroyed, so the apartment and the registry still exist while
  // modules are unloaded.
  void TearDown() override { CoFreeUnusedLibraries(); }

  // Registers `clsid` under `progid` as served by `module`, by hand.
  void RegisterByHand(const CLSID& clsid, const std::string& progid, const std::string& module) {
    // Writes the two links that activation follows, ProgID to CLSID and CLSID to module. The
    // module path is stored exactly as given, so a test can name a file that does not exist.
    com::UpdateRegistry(registry_.path(), [&](com::RegistryTree& t) {
      t.Set(progid + "\\CLSID", "", com::GuidToString(clsid));
      t.Set("CLSID\\" + com::GuidToString(clsid) + "\\InprocServer32", "", module);
    });
  }

  // Members are constructed in this order and destroyed in reverse, so the apartment outlives the
  // registry.
  com::Apartment apartment_;
  test_server::ScopedRegistry registry_;
  std::string module_ = test_server::ModulePath(test_server::kModuleFile);
};

// A class that SetUp leaves unregistered; tests attach it to a module or a class object of their
// own.
constexpr CLSID kOtherClsid{0x0badc0de, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST_F(ActivationTest, CreatesByProgIdAndByClsidAndCallsThroughBothPaths) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"testserver.calc", &clsid), S_OK);  // ProgIDs ignore case
  EXPECT_EQ(clsid, kCalcClsid);
  LPOLESTR progid = nullptr;
  // The string is allocated for the caller, hence the CoTaskMemFree once it has been compared.
  ASSERT_EQ(ProgIDFromCLSID(kCalcClsid, &progid), S_OK);
  EXPECT_EQ(std::u16string_view(progid), kCalcProgId);
  CoTaskMemFree(progid);

  ComPtr<IDispatch> late = com::CreateObject(kCalcProgId);
  EXPECT_EQ(com::CallMethod(late.Get(), u"Add", 2, 3).Raw().lVal, 5);
  ComPtr<ITestCalc> early = com::CreateInstance<ITestCalc>(kCalcClsid);
  LONG sum = 0;
  ASSERT_EQ(early->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  late.Reset();
  early.Reset();

  // The class has just been created successfully, so the failures below show that activation drops
  // what it remembered once the entries are gone.
  ASSERT_EQ(test_server::CallEntryPoint(module_, "DllUnregisterServer"), S_OK);
  ComPtr<ITestCalc> none;
  EXPECT_EQ(
      CoCreateInstance(kCalcClsid, nullptr, CLSCTX_INPROC_SERVER, ITestCalc::kIid, none.put_void()),
      REGDB_E_CLASSNOTREG);
  EXPECT_THAT(ErrorDescription(), HasSubstr(com::GuidToString(kCalcClsid)));
  EXPECT_FALSE(none);
  EXPECT_EQ(CLSIDFromProgID(kCalcProgId.data(), &clsid), CO_E_CLASSSTRING);
  // clsid still held kCalcClsid from the first lookup, so this proves that a failed lookup clears
  // its output.
  EXPECT_EQ(clsid, GUID_NULL);
}

// Declared ahead because the next test needs it, while its definition stands below beside the
// classes it is used with.
LONG AddThroughActivation(const CLSID& clsid);

// Runs `change` in a child process of its own and waits for it; the child's exit status.
template <class F>
int InAnotherProcess(F&& change) {
  pid_t child = ::fork();
  // _exit skips destructors and exit handlers, so the child cannot tear down the fixture it shares
  // with the parent by way of the fork.
  if (child == 0) ::_exit(change());
  // If waitpid stores nothing, status stays -1; its low seven bits are set, so WIFEXITED is false
  // and the result is -1. A child ended by a signal also gives -1, so 0 means that the change ran
  // and reported success.
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ActivationTest, ARegistrationByAnotherProcessIsSeenAtTheNextCreation) {
  // Activation keeps what it learnt of the registry: the class and its ProgID are known now.
  EXPECT_EQ(AddThroughActivation(kCalcClsid), 5);
  ASSERT_TRUE(com::CreateObject(kCalcProgId));
  const std::string module = module_;
  auto entry_point = [&module](const char* name) {
    // An exit status keeps only the low eight bits, so a failure such as 0x80040100 would arrive
    // as 0; hence the mapping to 0 or 1. The name is captured by value because the outer lambda's
    // parameter is gone when this one runs.
    return [&module, name] { return test_server::CallEntryPoint(module, name) == S_OK ? 0 : 1; };
  };

  ASSERT_EQ(InAnotherProcess(entry_point("DllUnregisterServer")), 0);
  ComPtr<ITestCalc> none;
  EXPECT_EQ(
      CoCreateInstance(kCalcClsid, nullptr, CLSCTX_INPROC_SERVER, ITestCalc::kIid, none.put_void()),
      REGDB_E_CLASSNOTREG);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(kCalcProgId.data(), &clsid), CO_E_CLASSSTRING);

  ASSERT_EQ(InAnotherProcess(entry_point("DllRegisterServer")), 0);
  EXPECT_EQ(AddThroughActivation(kCalcClsid), 5);
  EXPECT_EQ(CLSIDFromProgID(kCalcProgId.data(), &clsid), S_OK);

  // Another process's registration under a new ProgID, and one by this process.
  ASSERT_EQ(InAnotherProcess([&] {
              // The module need not exist: looking up a ProgID reads only its CLSID entry and
              // loads nothing.
              RegisterByHand(kOtherClsid, "Test.Elsewhere", registry_.dir() + "/Missing.so");
              return 0;
            }),
            0);
  EXPECT_EQ(CLSIDFromProgID(u"Test.Elsewhere", &clsid), S_OK);
  EXPECT_EQ(clsid, kOtherClsid);
  // A write by this very process must be noticed too, though the registry was read only a moment
  // ago.
  RegisterByHand(kOtherClsid, "Test.Here", module_);
  EXPECT_EQ(CLSIDFromProgID(u"Test.Here", &clsid), S_OK);
}

TEST_F(ActivationTest, UnknownOrMalformedProgIdsAreInvalidClassStrings) {
  // In turn: unknown, empty, holding the key separator, and holding a control character. The third
  // spells the path of a key below a real ProgID, which must not pass for a ProgID.
  for (std::u16string progid : {u"No.Such.Thing", u"", u"TestServer.Calc\\CLSID", u"Tab\tbed"}) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(progid.c_str(), &clsid), CO_E_CLASSSTRING);
    try {
      com::CreateObject(progid);
      ADD_FAILURE() << "created " << com::Utf16ToUtf8(progid);
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), CTL_E_CANTCREATEOBJECT);
      EXPECT_THAT(Utf8(e), HasSubstr("ActiveX component can't create object '" +
                                     com::Utf16ToUtf8(progid) + "'"));
      EXPECT_THAT(Utf8(e), HasSubstr("Invalid class string"));
    }
  }
  // A ProgID whose CLSID entry is no CLSID.
  com::UpdateRegistry(registry_.path(),
                      [](com::RegistryTree& t) { t.Set("Bad.Entry\\CLSID", "", "{nope}"); });
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Bad.Entry", &clsid), CO_E_CLASSSTRING);
  // The message quotes the faulty entry, which sets it apart from a ProgID that is merely unknown.
  EXPECT_THAT(ErrorDescription(), HasSubstr("'{nope}'"));
}

TEST_F(ActivationTest, AMissingModuleReportsTheLoadersMessage) {
  std::string missing = registry_.dir() + "/Missing.so";
  RegisterByHand(kOtherClsid, "Test.Missing", missing);
  ComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(kOtherClsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()),
            CO_E_DLLNOTFOUND);
  std::string description = ErrorDescription();
  EXPECT_THAT(description, HasSubstr(missing));
  // This wording comes from the system's loader, so the underlying cause reaches the caller and
  // not just the HRESULT.
  EXPECT_THAT(description, HasSubstr("No such file"));
  try {
    com::CreateObject(u"Test.Missing");
    ADD_FAILURE();
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), CTL_E_CANTCREATEOBJECT);
    // CreateObject replaces the HRESULT with its own, so the original reason survives only in the
    // description, after the ProgID.
    EXPECT_THAT(Utf8(e), HasSubstr("'Test.Missing': DLL for class not found: " + missing));
  }
}

// An installed tree (registry and servers) is unpacked or moved as a whole: what lies in the
// registry's folder is named relative to it, and still found after the move.
TEST_F(ActivationTest, AServerInTheRegistrysFolderIsNamedRelativeToItAndMovesWithIt) {
  namespace fs = std::filesystem;
  fs::path tree = fs::path(registry_.dir()) / "tree";
  fs::create_directories(tree / "servers");
  fs::copy_file(module_, tree / "servers" / test_server::kModuleFile);
  // Must come before DllRegisterServer: the entries go to the registry in use and are made
  // relative to its folder.
  com::SetRegistryPath((tree / "parvolin.reg").string());
  ASSERT_EQ(test_server::CallEntryPoint((tree / "servers" / test_server::kModuleFile).string(),
                                        "DllRegisterServer"),
            S_OK);
  auto entries = com::ReadRegistry(com::RegistryPath());
  std::string cls = "CLSID\\" + com::GuidToString(kCalcClsid);
  std::string lib = "TypeLib\\" + com::GuidToString(test_server::kLibId) + "\\1.0";
  EXPECT_EQ(entries->Get(cls + "\\InprocServer32"), "servers/TestServer.so");
  EXPECT_EQ(entries->Get(lib + "\\HELPDIR"), "servers");
  EXPECT_EQ(entries->Get(lib + "\\409\\linux64"), "servers/TestServer.so");
  // Searches the whole file, so an absolute path in an entry not checked above would show up as
  // well.
  EXPECT_EQ(entries->Serialize().find(tree.string()), std::string::npos) << entries->Serialize();

  fs::path moved = fs::path(registry_.dir()) / "moved";
  // After the rename the old path no longer exists, so creation can succeed only by resolving the
  // entry against the new folder.
  fs::rename(tree, moved);
  com::SetRegistryPath((moved / "parvolin.reg").string());
  ComPtr<IDispatch> calc = com::CreateObject(kCalcProgId);
  EXPECT_EQ(com::CallMethod(calc.Get(), u"Add", 2, 3).Raw().lVal, 5);
  // The object goes first, since a live one would keep the copied module loaded; only then is the
  // fixture's registry put back.
  calc.Reset();
  CoFreeUnusedLibraries();
  com::SetRegistryPath(registry_.path());
}

TEST_F(ActivationTest, AModuleWithoutEntryPointsIsAnErrorInTheDll) {
  std::string module = test_server::ModulePath(test_server::kModuleWithoutEntryPointsFile);
  ASSERT_FALSE(module.empty());
  RegisterByHand(kOtherClsid, "Test.NoEntry", module);
  ComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(kOtherClsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()),
            CO_E_ERRORINDLL);
  EXPECT_THAT(ErrorDescription(), HasSubstr(module + " does not export DllGetClassObject"));
  // The load itself succeeded, so the rejected module has to be released again and not left in the
  // process.
  EXPECT_FALSE(test_server::IsLoaded(module));
}

TEST_F(ActivationTest, ADamagedRegistryIsReportedNotIgnored) {
  {
    // Appending leaves the valid entries for kCalcClsid in place, so a reader that skipped bad
    // lines would still create the object. The inner block closes the stream, and so writes the
    // line out, before activation reads the file.
    std::ofstream out(registry_.path(), std::ios::app);
    out << "not a registry line\n";
  }
  ComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()),
            REGDB_E_READREGDB);
  EXPECT_THAT(ErrorDescription(), HasSubstr(registry_.path() + ":"));
}

// A stand-in for the test server's class that multiplies instead of adding.
class Double final : public com::Object<Double, ITestCalc> {
 public:
  HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
    *sum = a * b;
    return S_OK;
  }
  // The tests reach this class only through the vtable call to Add, so the rest of the interface
  // may decline.
  HRESULT STDMETHODCALLTYPE get_LiveObjects(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
};

class DoubleFactory final : public com::Object<DoubleFactory, IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    // The temporary from Make holds the object until the statement ends; QueryInterface adds the
    // caller's own reference. If riid is refused, the object dies with the temporary.
    return Double::Make()->QueryInterface(riid, ppv);
  }
  // The factory is compiled into the test program, so there is no module for a lock to keep
  // loaded.
  HRESULT STDMETHODCALLTYPE LockServer(int) override { return S_OK; }
};

// Returns 2 + 3 = 5 from the real server and 2 * 3 = 6 from Double; operands 2 and 2 would give 4
// for both. A failed creation or call throws ComError.
LONG AddThroughActivation(const CLSID& clsid) {
  LONG sum = 0;
  com::Check(com::CreateInstance<ITestCalc>(clsid)->Add(2, 3, &sum));
  return sum;
}

TEST_F(ActivationTest, AClassObjectRegisteredInProcessWinsOverTheRegistry) {
  DWORD cookie = 0, other_cookie = 0;
  // The factory's only other holder is a temporary that ends with this statement, so the
  // registration must keep its own reference for the creations below to work.
  ASSERT_EQ(CoRegisterClassObject(kCalcClsid, DoubleFactory::Make().Get(), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  ASSERT_EQ(CoRegisterClassObject(kOtherClsid, DoubleFactory::Make().Get(), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &other_cookie),
            S_OK);
  EXPECT_NE(cookie, other_cookie);
  EXPECT_EQ(AddThroughActivation(kCalcClsid), 6);
  EXPECT_EQ(AddThroughActivation(kOtherClsid), 6);  // needs no registry entry at all

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(AddThroughActivation(kCalcClsid), 5);  // the registered server again
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(CoRevokeClassObject(other_cookie), S_OK);
  // With its class object revoked, this class has no registry entry to fall back on, unlike
  // kCalcClsid above.
  EXPECT_THROW(AddThroughActivation(kOtherClsid), ComError);
}

TEST_F(ActivationTest, ModulesUnloadOnlyWithoutObjectsAndLocks) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(kCalcClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.put_void()),
            S_OK);
  EXPECT_EQ(CanUnloadNow(module_), S_FALSE);  // a held class factory keeps the module
  // Taken through the factory but counted for the module, so the lock outlasts the factory
  // released on the next line.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory.Reset();
  EXPECT_EQ(CanUnloadNow(module_), S_FALSE);  // the lock does
  CoFreeUnusedLibraries();
  ASSERT_TRUE(test_server::IsLoaded(module_));

  // The first factory is gone, so a second one is fetched to undo the lock; the two LockServer
  // calls need not come from the same object.
  ASSERT_EQ(CoGetClassObject(kCalcClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.put_void()),
            S_OK);
  ASSERT_EQ(factory->LockServer(0), S_OK);
  factory.Reset();
  // Being ready to unload does not unload anything; the module stays until CoFreeUnusedLibraries
  // asks it.
  EXPECT_EQ(CanUnloadNow(module_), S_OK);

  ComPtr<IDispatch> object = com::CreateObject(kCalcProgId);
  // Counts this object alone: the factories used above have left nothing behind.
  EXPECT_EQ(com::CallMethod(object.Get(), u"LiveObjects").Raw().lVal, 1);
  EXPECT_EQ(CanUnloadNow(module_), S_FALSE);  // the object does
  CoFreeUnusedLibraries();
  EXPECT_EQ(com::CallMethod(object.Get(), u"Add", 1, 1).Raw().lVal, 2);  // still there
  object.Reset();
  EXPECT_EQ(CanUnloadNow(module_), S_OK);

  CoFreeUnusedLibraries();
  EXPECT_FALSE(test_server::IsLoaded(module_));
  EXPECT_EQ(AddThroughActivation(kCalcClsid), 5);  // loads again on demand
}

TEST_F(ActivationTest, AnObjectIsEnteredOnlyFromItsOwnThread) {
  ComPtr<IDispatch> object = com::CreateObject(kCalcProgId);
  std::u16string name = u"Add";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  // The id is resolved on the owning thread, so Invoke is the one call made from the foreign
  // thread.
  ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  // Starts as success, so the check below fails if Invoke is not reached; join makes the read
  // after it well ordered.
  HRESULT foreign = S_OK;
  std::thread([&] {
    // The second thread has an apartment of its own, so the refusal is due to the wrong apartment
    // and not to a missing one.
    com::Apartment apartment;
    com::Variant args[2] = {LONG{1}, LONG{2}};
    // Arguments run last to first, so args[0] is the second operand. The cast relies on
    // com::Variant being laid out as a VARIANT.
    DISPPARAMS params{reinterpret_cast<VARIANT*>(args), nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    foreign = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                             nullptr, nullptr);
    VariantClear(&result);
  }).join();
  EXPECT_EQ(foreign, RPC_E_WRONG_THREAD);
  // The refused call must leave the object usable on its own thread.
  EXPECT_EQ(com::CallMethod(object.Get(), u"Add", 1, 2).Raw().lVal, 3);
}

TEST_F(ActivationTest, CreationNeedsAnApartmentOnTheCallingThread) {
  // The fixture has already entered an apartment on the main thread, so only a new thread starts
  // without one.
  std::thread([] {
    ComPtr<IUnknown> object;
    EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);  // nests
    // The S_FALSE call counts as well: two entries need two exits, so after this one the thread is
    // still in its apartment.
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()),
              S_OK);
    // Released while the apartment still exists, before the exit that ends it.
    object.Reset();
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()),
              CO_E_NOTINITIALIZED);
  }).join();
}

TEST(RegistryPath, TheOverrideThenTheEnvironmentThenBesideThePlatformLibrary) {
  const char* saved = std::getenv("PARVOLIN_REGISTRY");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";

  ::setenv("PARVOLIN_REGISTRY", "from-env.reg", 1);
  // Both sources are set now, so the result shows which has precedence; clearing the override then
  // uncovers the environment's value.
  com::SetRegistryPath("override.reg");
  EXPECT_EQ(com::RegistryPath(), "override.reg");
  com::SetRegistryPath({});
  EXPECT_EQ(com::RegistryPath(), "from-env.reg");
  ::unsetenv("PARVOLIN_REGISTRY");
  std::filesystem::path fallback = com::RegistryPath();
  EXPECT_EQ(fallback.filename(), "parvolin.reg");
  // The registry file itself may be absent; only its folder is checked, by the platform library
  // lying in it.
  EXPECT_TRUE(std::filesystem::exists(fallback.parent_path() / "libplatform.so")) << fallback;

  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("PARVOLIN_REGISTRY", saved_value.c_str(), 1);
}

}  // namespace
