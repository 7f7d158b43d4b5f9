/*
 * Checks how a type library description becomes registry entries, class factories and module entry
 * points. The registration tests use a registry file of their own, seeded with foreign entries:
 * they register or unregister SampleLibrary, read the file again through Now() and compare it with
 * a table of entries or with the before_ snapshot. The factory test hands the same library and its
 * own ModuleCounts straight to ServerGetClassObject, without a registry. The last test loads the
 * separate TestServer.so and calls the functions it finds there by name.
 */
#include "platform/com/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/com/registry.h"
#include "platform/com/testserver/test_server.h"
#include "platform/com/testserver/test_support.h"

namespace {

struct ISrvSample : IDispatch {
  static constexpr IID kIid{0x3c9e1a10, 0x77aa, 0x4d21, {0x80, 0x01, 0, 0, 0, 0, 0, 0x01}};
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Echo(LONG value, LONG* result) = 0;
};

// A custom (not automation) interface: the type-library marshaler cannot carry it.
struct ISrvCustom : IUnknown {
  static constexpr IID kIid{0x3c9e1a10, 0x77aa, 0x4d21, {0x80, 0x01, 0, 0, 0, 0, 0, 0x02}};
  using Base = IUnknown;
  virtual HRESULT STDMETHODCALLTYPE Ping() = 0;
};

}  // namespace

// The specialization must sit in a namespace that encloses com, hence the break in the unnamed
// one, and must come before Sample and SampleLibrary use it.
template <>
const com::InterfaceDesc& com::Describe<ISrvSample>() {
  static const InterfaceDesc desc = InterfaceBuilder<ISrvSample>(u"ISrvSample")
                                        .Method<&ISrvSample::Echo, kRetval>(u"Echo", 1, {u"value"})
                                        .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<ISrvCustom>() {
  // Described with neither the dual nor the automation flag, so TypeLibEntries skips it and writes
  // no Interface key.
  static const InterfaceDesc desc = InterfaceBuilder<ISrvCustom>(u"ISrvCustom", 0, u"IUnknown")
                                        .Method<&ISrvCustom::Ping>(u"Ping", 1)
                                        .Build();
  return desc;
}

namespace {

using com::ComPtr;
using test_server::ErrorDescription;
using testing::HasSubstr;

class Sample final : public com::Dispatch<Sample, ISrvSample> {
 public:
  HRESULT STDMETHODCALLTYPE Echo(LONG value, LONG* result) override {
    *result = value;
    return S_OK;
  }
};

constexpr GUID kLibId{0x3c9e1a10, 0x77aa, 0x4d21, {0x80, 0x01, 0, 0, 0, 0, 0, 0x10}};
constexpr CLSID kSampleClsid{0x3c9e1a10, 0x77aa, 0x4d21, {0x80, 0x01, 0, 0, 0, 0, 0, 0x20}};
constexpr CLSID kHelperClsid{0x3c9e1a10, 0x77aa, 0x4d21, {0x80, 0x01, 0, 0, 0, 0, 0, 0x21}};
constexpr CLSID kForeignClsid{0x3c9e1a10, 0x77aa, 0x4d21, {0x80, 0x01, 0, 0, 0, 0, 0, 0x99}};

com::CoClassDesc SampleClass() {
  return {u"Sample",
          kSampleClsid,
          u"ServerTest.Sample",
          com::TYPEFLAG_FCANCREATE,
          &com::Describe<ISrvSample>(),
          true,
          u"Apartment",
          &com::CreateObjectOf<Sample>};
}

// A class the library describes but does not let anyone create.
com::CoClassDesc HelperClass() {
  // Flags of 0 lack TYPEFLAG_FCANCREATE. The creation function is set all the same, so only the
  // flag can be the reason that this class is left out.
  return {u"Helper", kHelperClsid, u"ServerTest.Helper",        0, &com::Describe<ISrvSample>(),
          false,     u"Apartment", &com::CreateObjectOf<Sample>};
}

// Version 2 with minor 10 shows that the key is written in hex: it becomes "2.a", and the locale
// 0x0409 becomes the subkey "409".
com::TypeLibDesc SampleLibrary() {
  return {u"ServerTest",
          kLibId,
          2,
          10,
          LOCALE_EN_US,
          u"Server test library",
          0,
          {u"stdole"},
          {&com::Describe<ISrvSample>(), &com::Describe<ISrvCustom>()},
          {SampleClass(), HelperClass()}};
}

const void* Anchor() {
  // Any address inside this program will do: ModuleFile asks dladdr which file holds it, so the
  // registered module is the test executable itself.
  return reinterpret_cast<const void*>(&SampleLibrary);
}

class ServerRegistration : public testing::Test {
 protected:
  void SetUp() override {
    // Entries of others, some under the same top keys, that must survive our unregistration.
    com::UpdateRegistry(registry_.path(), [](com::RegistryTree& t) {
      t.Set("CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32", "", "/other.so");
      t.Set("Other.Thing\\CLSID", "", "{00000000-0000-0000-0000-000000000001}");
      // Registration adds the ISrvSample key below this one; the snapshot taken next requires it
      // to be unchanged after unregistration.
      t.CreateKey("Interface");
    });
    // A copy taken after the seeding, so later updates of the file do not alter it.
    before_ = *com::ReadRegistry(registry_.path());
  }
  std::shared_ptr<const com::RegistryTree> Now() { return com::ReadRegistry(registry_.path()); }

  // Points the whole process at its file on construction and resets the path on destruction, which
  // also undoes a path that a test sets itself.
  test_server::ScopedRegistry registry_;
  com::RegistryTree before_;
};

TEST_F(ServerRegistration, WritesEveryEntryFromTheTypeLibrary) {
  ASSERT_EQ(com::ServerRegister(SampleLibrary(), Anchor()), S_OK) << ErrorDescription();
  auto tree = Now();
  // Canonical, because ModuleFile stores the realpath result; a path through a symbolic link would
  // not compare equal.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string lib = "TypeLib\\" + com::GuidToString(kLibId) + "\\2.a";  // versions are hex
  std::string cls = "CLSID\\" + com::GuidToString(kSampleClsid);
  std::string iface = "Interface\\" + com::GuidToString(ISrvSample::kIid);
  struct Expected {
    std::string key, name, data;
  } expected[] = {
      {lib, "", "Server test library"},
      {lib + "\\409\\linux64", "", self},
      {lib + "\\0\\linux64", "", self},
      {lib + "\\FLAGS", "", "0"},
      {lib + "\\HELPDIR", "", std::filesystem::path(self).parent_path().string()},
      {iface, "", "ISrvSample"},
      {iface + "\\ProxyStubClsid32", "", "{00020424-0000-0000-C000-000000000046}"},
      {iface + "\\TypeLib", "", com::GuidToString(kLibId)},
      {iface + "\\TypeLib", "Version", "2.a"},
      {cls, "", "Sample"},
      {cls + "\\ProgID", "", "ServerTest.Sample"},
      {cls + "\\InprocServer32", "", self},
      {cls + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {cls + "\\TypeLib", "", com::GuidToString(kLibId)},
      {"ServerTest.Sample", "", "Sample"},
      {"ServerTest.Sample\\CLSID", "", com::GuidToString(kSampleClsid)},
  };
  for (const Expected& e : expected) EXPECT_EQ(tree->Get(e.key, e.name), e.data) << e.key;
  // The transaction attribute belongs to the type information, not to a component category.
  EXPECT_FALSE(tree->Exists(cls + "\\Implemented Categories"));
  // The three absent keys cover both filters: an interface the type-library marshaler cannot
  // carry, and a class without the create flag, which gets neither a CLSID nor a ProgID key.
  EXPECT_FALSE(tree->Exists("Interface\\" + com::GuidToString(ISrvCustom::kIid)));
  EXPECT_FALSE(tree->Exists("CLSID\\" + com::GuidToString(kHelperClsid)));
  EXPECT_FALSE(tree->Exists("ServerTest.Helper"));
}

TEST_F(ServerRegistration, UnregistrationRemovesExactlyWhatRegistrationWrote) {
  ASSERT_EQ(com::ServerRegister(SampleLibrary(), Anchor()), S_OK);
  ASSERT_EQ(com::ServerRegister(SampleLibrary(), Anchor()), S_OK);  // again: no duplicates
  // One unregistration undoes both registrations, since the second only set the same values again
  // and nothing counts them.
  ASSERT_EQ(com::ServerUnregister(SampleLibrary(), Anchor()), S_OK);
  EXPECT_EQ(*Now(), before_) << Now()->Serialize();

  // What someone else put below our keys stays, and keeps its parents.
  std::string extra = "CLSID\\" + com::GuidToString(kSampleClsid) + "\\Extra";
  ASSERT_EQ(com::ServerRegister(SampleLibrary(), Anchor()), S_OK);
  com::UpdateRegistry(registry_.path(), [&](com::RegistryTree& t) { t.Set(extra, "", "kept"); });
  ASSERT_EQ(com::ServerUnregister(SampleLibrary(), Anchor()), S_OK);
  // Built from the first snapshot rather than from the current tree, so any entry of ours left
  // beside the extra key makes the comparison fail.
  com::RegistryTree expected = before_;
  expected.Set(extra, "", "kept");
  EXPECT_EQ(*Now(), expected) << Now()->Serialize();

  // Unregistering what is not there succeeds and changes nothing.
  EXPECT_EQ(com::ServerUnregister(SampleLibrary(), Anchor()), S_OK);
  EXPECT_EQ(*Now(), expected);
}

TEST_F(ServerRegistration, AFailureReturnsItsHresultAndWritesNothing) {
  com::TypeLibDesc bad = SampleLibrary();
  // The bad class comes after a valid one. RegistrationEntries builds the whole list before
  // UpdateRegistry is called, so the valid class must not reach the file either.
  bad.classes.push_back(SampleClass());
  // The backslash separates keys, so this ProgID would name two of them and CheckedProgId refuses
  // it.
  bad.classes.back().progid = u"Bad\\ProgID";
  EXPECT_EQ(com::ServerRegister(bad, Anchor()), SELFREG_E_CLASS);
  EXPECT_THAT(ErrorDescription(), HasSubstr("invalid ProgID 'Bad\\ProgID'"));
  EXPECT_EQ(*Now(), before_);

  // Here the entries are valid and the failure comes from the registry update, because the
  // directory does not exist.
  com::SetRegistryPath(registry_.dir() + "/missing/parvolin.reg");
  EXPECT_EQ(com::ServerRegister(SampleLibrary(), Anchor()), REGDB_E_WRITEREGDB);
  EXPECT_THAT(ErrorDescription(), HasSubstr("missing/parvolin.reg"));
}

TEST(ServerClassFactory, ServesItsCreatableClassesOnly) {
  com::TypeLibDesc lib = SampleLibrary();
  com::ModuleCounts counts;
  // One class is unknown to the library, the other is described but not creatable; both must give
  // the same answer.
  for (const CLSID& clsid : {kForeignClsid, kHelperClsid}) {
    void* factory = &counts;  // must be cleared
    EXPECT_EQ(com::ServerGetClassObject(lib, counts, clsid, IID_IClassFactory, &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    EXPECT_THAT(ErrorDescription(), HasSubstr(com::GuidToString(clsid)));
  }

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(
      com::ServerGetClassObject(lib, counts, kSampleClsid, IID_IClassFactory, factory.put_void()),
      S_OK);
  EXPECT_EQ(counts.objects, 1);  // the factory itself
  EXPECT_EQ(com::ServerCanUnloadNow(counts), S_FALSE);

  ComPtr<ISrvSample> object;
  // Any non-null outer object asks for aggregation, so the factory serves as its own. The extra
  // reference must go before the factory can be destroyed below.
  ComPtr<IUnknown> outer = factory.TryAs<IUnknown>();
  EXPECT_EQ(factory->CreateInstance(outer.Get(), ISrvSample::kIid, object.put_void()),
            CLASS_E_NOAGGREGATION);
  outer.Reset();
  EXPECT_FALSE(object);
  ASSERT_EQ(factory->CreateInstance(nullptr, ISrvSample::kIid, object.put_void()), S_OK);
  LONG echoed = 0;
  ASSERT_EQ(object->Echo(7, &echoed), S_OK);
  EXPECT_EQ(echoed, 7);
  ComPtr<ISrvCustom> unsupported;
  EXPECT_EQ(factory->CreateInstance(nullptr, ISrvCustom::kIid, unsupported.put_void()),
            E_NOINTERFACE);

  EXPECT_EQ(factory->LockServer(0), E_UNEXPECTED);  // no lock to release
  EXPECT_EQ(counts.locks, 0);
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory.Reset();
  // The Sample is still held by `object`, yet zero is expected: these counts follow the factory
  // and its locks, not that object.
  EXPECT_EQ(counts.objects, 0);
  EXPECT_EQ(counts.locks, 1);
  // A lock outlives the factory that took it and alone keeps the module loaded.
  EXPECT_EQ(com::ServerCanUnloadNow(counts), S_FALSE);
  // Cleared by hand, since the factory that could release the lock is gone.
  counts.locks = 0;
  EXPECT_EQ(com::ServerCanUnloadNow(counts), S_OK);
}

TEST(ServerModule, TheModulesEntryPointsServeOnlyItsOwnClass) {
  std::string path = test_server::ModulePath(test_server::kModuleFile);
  ASSERT_FALSE(path.empty());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto get_class_object =
      reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(::dlsym(handle, "DllGetClassObject"));
  auto get_version =
      reinterpret_cast<const com::VersionInfo* (*)()>(::dlsym(handle, "DllGetVersionInfo"));
  ASSERT_NE(get_class_object, nullptr);
  ASSERT_NE(get_version, nullptr);
  {
    // The inner scope releases the factory before dlclose; its code lives in the module, so a
    // later release could call unmapped code.
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(get_class_object(kForeignClsid, IID_IClassFactory, factory.put_void()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(get_class_object(test_server::kCalcClsid, IID_IClassFactory, factory.put_void()),
              S_OK);
    // The module's Version() does not set this field, so the value comes from the default in
    // VersionInfo.
    EXPECT_TRUE(get_version()->ole_self_register);
    EXPECT_EQ(get_version()->original_filename, u"TestServer.so");
  }
  ::dlclose(handle);
}

}  // namespace
