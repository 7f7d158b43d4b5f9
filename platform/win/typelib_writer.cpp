// The build step that gives a server module its type library and version resource, from the
// very descriptions the module serves: linked with the module's own code, run under Wine (or
// Windows) at build time, it writes NAME.tlb with the platform's own type-library writer and
// NAME.rc, which embeds it as TYPELIB 1 beside a VERSIONINFO.
//
//   typelib_writer OUT.tlb OUT.rc MODULE.dll [IMPORTED.dll...]
//
// An object parameter or result whose interface one of the IMPORTED modules' type libraries
// describes is typed as that interface there (as a reference to the other library), so that an
// early-bound client's compiler and the marshaler see the interface itself; any other object
// is IDispatch or IUnknown.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/server.h"

// The module's descriptions: a server's from its entry points; the platform's own module,
// which has none, names its functions (PARVOLIN_WRITER_OF_PLATFORM).
#ifdef PARVOLIN_WRITER_OF_PLATFORM
namespace com {
const TypeLibDesc& PlatformTypeLib();
const VersionInfo& PlatformVersion();
}  // namespace com
namespace {
// Same names and signatures as a server's entry points, so that main calls them alike in both
// builds.
const com::TypeLibDesc* DllGetTypeLib() {
  return &com::PlatformTypeLib();
}
const com::VersionInfo* DllGetVersionInfo() {
  return &com::PlatformVersion();
}
}  // namespace
#else
extern "C" const com::TypeLibDesc* DllGetTypeLib();
extern "C" const com::VersionInfo* DllGetVersionInfo();
#endif

namespace {

using com::Check;
using com::ComPtr;
using com::OleString;

// The interfaces of the imported modules' type libraries, by name.
class ImportedTypes {
 public:
  // REGKIND_NONE loads the library without registering it, so a build leaves the registry as it
  // was. A module whose library can't be loaded throws, since its interfaces would otherwise be
  // typed silently as plain objects.
  void Add(const std::wstring& module) {
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibEx(module.c_str(), REGKIND_NONE, lib.put());
    if (FAILED(hr))
      com::Throw(hr,
                 u"cannot load the type library of " + std::u16string(com::Units(module.c_str())));
    libs_.push_back(std::move(lib));
  }
  // The interface named `name`, or null.
  ComPtr<ITypeInfo> Find(std::u16string_view name) const {
    // A parameter without a type name has nothing to look up; null makes AddMethod keep its plain
    // type.
    if (name.empty()) return nullptr;
    // Libraries are searched in the order they were added and the first exact match wins, so the
    // order of the IMPORTED arguments decides between two types of one name. An entry whose name
    // or type info can't be read is passed over.
    for (const ComPtr<ITypeLib>& lib : libs_) {
      for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        com::Bstr found;
        if (FAILED(lib->GetDocumentation(static_cast<INT>(i), found.put(), nullptr, nullptr,
                                         nullptr)) ||
            found.View() != name)
          continue;
        ComPtr<ITypeInfo> info;
        if (SUCCEEDED(lib->GetTypeInfo(i, info.put()))) return info;
      }
    }
    return nullptr;
  }

 private:
  std::vector<ComPtr<ITypeLib>> libs_;
};

// The type-library form of a parameter or result type: by-reference types as a pointer, an
// object of an imported interface as a pointer to that interface.
struct TypeDesc {
  // Set links `outer` to these by address, so a TypeDesc must stay alive and in place while a
  // description built from it is in use. Set takes at most two: one for VT_BYREF, one for the
  // pointer to an imported interface.
  TYPEDESC levels[3]{};
  TYPEDESC outer{};
  // `at` moves one level down with every pointer and the final type lands where it stops. VT_BYREF
  // | VT_DISPATCH with an imported interface gives VT_PTR in outer, VT_PTR in levels[0] and
  // VT_USERDEFINED in levels[1]; VT_BYREF | VT_I4 gives VT_PTR, then VT_I4; a plain VT_BSTR is
  // outer alone.
  void Set(VARTYPE vt, HREFTYPE imported, bool is_imported) {
    std::size_t depth = 0;
    TYPEDESC* at = &outer;
    auto point = [&] {
      at->vt = VT_PTR;
      at->lptdesc = &levels[depth++];
      at = at->lptdesc;
    };
    if (vt & VT_BYREF) point();
    const auto base = static_cast<VARTYPE>(vt & ~VT_BYREF);
    // The imported interface replaces object types only; any other base keeps its own VARTYPE even
    // if its type name was found.
    if (is_imported && (base == VT_DISPATCH || base == VT_UNKNOWN)) {
      point();
      at->vt = VT_USERDEFINED;
      at->hreftype = imported;
    } else {
      at->vt = base;
    }
  }
};

// The flags say only that a default exists; AddMethod attaches its value. An optional In parameter
// with a default gives FIN | FOPT | FHASDEFAULT.
USHORT ParamFlags(const com::ParamDesc& p) {
  USHORT flags = 0;
  switch (p.dir) {
    case com::ParamDir::In:
      flags = PARAMFLAG_FIN;
      break;
    case com::ParamDir::InOut:
      flags = PARAMFLAG_FIN | PARAMFLAG_FOUT;
      break;
    case com::ParamDir::Retval:
      flags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
      break;
  }
  if (p.optional) flags |= PARAMFLAG_FOPT;
  if (p.has_default) flags |= PARAMFLAG_FHASDEFAULT;
  return flags;
}

// Describes one method as the vtable has it: it returns an HRESULT, and its logical result, if
// any, becomes a last by-reference parameter. `index` is both the function's place in the type
// info and its vtable place after IDispatch, so index 2 is slot 9, and the described methods must
// stand in vtable order.
void AddMethod(ICreateTypeInfo* info, UINT index, const com::MethodDesc& m,
               const ImportedTypes& imports) {
  const bool has_result = m.result.vt != VT_EMPTY;
  std::vector<com::ParamDesc> params = m.params;
  if (has_result) {
    params.push_back(m.result);
    // A VT_BSTR result is described as VT_BSTR | VT_BYREF, the BSTR* the caller passes in.
    params.back().vt = static_cast<VARTYPE>(params.back().vt | VT_BYREF);
  }
  // Sized once and filled in place: elems points into types and defaults, and desc points at
  // elems, so none of them may reallocate or go away before AddFuncDesc has read them.
  std::vector<TypeDesc> types(params.size());
  std::vector<ELEMDESC> elems(params.size());
  std::vector<PARAMDESCEX> defaults(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    HREFTYPE href = 0;
    ComPtr<ITypeInfo> imported = imports.Find(params[i].type_name);
    // A reference handle has meaning only inside the type info that issued it, so it is asked of
    // `info`, which holds the function.
    if (imported) Check(info->AddRefTypeInfo(imported.Get(), &href));
    types[i].Set(params[i].vt, href, static_cast<bool>(imported));
    elems[i].tdesc = types[i].outer;
    elems[i].paramdesc.wParamFlags = ParamFlags(params[i]);
    if (params[i].has_default) {
      defaults[i].cBytes = sizeof(PARAMDESCEX);
      VariantInit(&defaults[i].varDefaultValue);
      defaults[i].varDefaultValue.vt = VT_I4;
      defaults[i].varDefaultValue.lVal = params[i].default_value;
      elems[i].paramdesc.pparamdescex = &defaults[i];
    }
  }
  FUNCDESC desc{};
  desc.memid = m.dispid;
  desc.funckind = FUNC_PUREVIRTUAL;
  // Any kind but the three property ones is written as a plain method.
  desc.invkind = m.kind == DISPATCH_PROPERTYGET      ? INVOKE_PROPERTYGET
                 : m.kind == DISPATCH_PROPERTYPUT    ? INVOKE_PROPERTYPUT
                 : m.kind == DISPATCH_PROPERTYPUTREF ? INVOKE_PROPERTYPUTREF
                                                     : INVOKE_FUNC;
  desc.callconv = CC_STDCALL;
  desc.cParams = static_cast<SHORT>(params.size());
  desc.lprgelemdescParam = elems.data();
  desc.elemdescFunc.tdesc.vt = VT_HRESULT;
  // Past the seven methods of IDispatch.
  desc.oVft = static_cast<SHORT>((7 + index) * sizeof(void*));
  Check(info->AddFuncDesc(index, &desc));
  // A property getter's result and a setter's value keep no name of their own; a method's
  // names all its parameters.
  std::vector<std::wstring> names{OleString(m.name)};
  const bool setter = m.kind == DISPATCH_PROPERTYPUT || m.kind == DISPATCH_PROPERTYPUTREF;
  // A setter of (key, value) passes its own name and "key" only. The check for empty params keeps
  // the unsigned subtraction from wrapping.
  const std::size_t named = setter && !m.params.empty() ? m.params.size() - 1 : m.params.size();
  for (std::size_t i = 0; i < named; ++i) names.push_back(OleString(m.params[i].name));
  if (has_result && m.kind != DISPATCH_PROPERTYGET) names.push_back(L"retval");
  std::vector<LPOLESTR> pointers;
  // Taken only once `names` is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  for (std::wstring& n : names) pointers.push_back(n.data());
  Check(info->SetFuncAndParamNames(index, pointers.data(), static_cast<UINT>(pointers.size())));
}

// Writes a dual interface deriving from `dispatch`, the type info of IDispatch, and returns its
// readable side, which AddClass needs in order to refer to it.
ComPtr<ITypeInfo> AddInterface(ICreateTypeLib2* lib, const com::InterfaceDesc& iface,
                               ITypeInfo* dispatch, const ImportedTypes& imports) {
  ComPtr<ICreateTypeInfo> info;
  Check(lib->CreateTypeInfo(const_cast<LPOLESTR>(OleString(iface.name).c_str()), TKIND_INTERFACE,
                            info.put()));
  Check(info->SetGuid(iface.iid));
  Check(info->SetTypeFlags(iface.flags));
  HREFTYPE base = 0;
  Check(info->AddRefTypeInfo(dispatch, &base));
  Check(info->AddImplType(0, base));
  // The position in iface.methods becomes the function index, from which AddMethod works out the
  // vtable offset.
  for (std::size_t i = 0; i < iface.methods.size(); ++i)
    AddMethod(info.Get(), static_cast<UINT>(i), iface.methods[i], imports);
  // Comes after the last function, as it lays out the finished set.
  Check(info->LayOut());
  ComPtr<ITypeInfo> done;
  Check(info->QueryInterface(IID_ITypeInfo, done.put_void()));
  return done;
}

void AddClass(ICreateTypeLib2* lib, const com::CoClassDesc& cls, ITypeInfo* default_interface) {
  ComPtr<ICreateTypeInfo> info;
  Check(lib->CreateTypeInfo(const_cast<LPOLESTR>(OleString(cls.name).c_str()), TKIND_COCLASS,
                            info.put()));
  Check(info->SetGuid(cls.clsid));
  Check(info->SetTypeFlags(cls.flags));
  // Without a default interface the class is written with no implemented interface at all.
  if (default_interface) {
    HREFTYPE ref = 0;
    Check(info->AddRefTypeInfo(default_interface, &ref));
    Check(info->AddImplType(0, ref));
    Check(info->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT));
  }
  // Custom data can be set only through ICreateTypeInfo2, hence the query.
  if (cls.transaction_required) {
    ComPtr<ICreateTypeInfo2> info2;
    Check(info->QueryInterface(IID_ICreateTypeInfo2, info2.put_void()));
    VARIANT zero;
    VariantInit(&zero);
    zero.vt = VT_I4;
    zero.lVal = 0;
    Check(info2->SetCustData(com::kTransactionRequiredAttribute, &zero));
  }
  Check(info->LayOut());
}

// Interfaces are written before classes, because a class refers to the type info of its default
// interface.
void WriteTypeLib(const com::TypeLibDesc& desc, const std::wstring& path,
                  const ImportedTypes& imports) {
  ComPtr<ICreateTypeLib2> lib;
  Check(CreateTypeLib2(kSysKind, path.c_str(), lib.put()));
  Check(lib->SetGuid(desc.libid));
  Check(lib->SetName(const_cast<LPOLESTR>(OleString(desc.name).c_str())));
  Check(lib->SetVersion(desc.major, desc.minor));
  Check(lib->SetLcid(desc.lcid));
  if (!desc.help_string.empty())
    Check(lib->SetDocString(const_cast<LPOLESTR>(OleString(desc.help_string).c_str())));
  Check(lib->SetLibFlags(desc.flags));

  // The base interface is a reference into the standard OLE library, so IDispatch isn't described
  // again in this one.
  ComPtr<ITypeLib> stdole;
  Check(LoadTypeLib(L"stdole2.tlb", stdole.put()));
  ComPtr<ITypeInfo> dispatch;
  Check(stdole->GetTypeInfoOfGuid(IID_IDispatch, dispatch.put()));

  // Keeps each finished type info alive, beside the description it came from, until the classes
  // have been written.
  std::vector<std::pair<const com::InterfaceDesc*, ComPtr<ITypeInfo>>> written;
  for (const com::InterfaceDesc* iface : desc.interfaces)
    written.emplace_back(iface, AddInterface(lib.Get(), *iface, dispatch.Get(), imports));
  for (const com::CoClassDesc& cls : desc.classes) {
    // Matched by the description's address, not by name or IID: a class gets its default interface
    // only if it points at the very object listed in desc.interfaces.
    ITypeInfo* default_interface = nullptr;
    for (auto& [iface, info] : written)
      if (iface == cls.default_interface) default_interface = info.Get();
    AddClass(lib.Get(), cls, default_interface);
  }
  // CreateTypeLib2 only names the file; this call writes it.
  Check(lib->SaveAllChanges());
}

// A resource-script string: quotes doubled, backslashes doubled.
std::string RcText(std::u16string_view text) {
  std::string out = "\"";
  // Going byte by byte is sound in UTF-8, where no byte of a multibyte character equals a quote or
  // a backslash. The text a"b\c comes out as "a""b\\c".
  for (char c : com::Utf16ToUtf8(text)) {
    if (c == '"') out += '"';
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Version(const WORD (&v)[4]) {
  return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
         std::to_string(v[3]);
}

void WriteResourceScript(const com::VersionInfo& v, const std::string& tlb_name,
                         const std::u16string& module_name, const std::string& path) {
  char block[16];
  // The block name is language and code page in hexadecimal, and Translation below repeats the
  // same pair in decimal; readers use the pair to find the block, so the two must agree. Language
  // 0x0409 with code page 1200 gives 040904B0 here and 1033, 1200 there.
  std::snprintf(block, sizeof block, "%04X%04X", v.language, v.code_page);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "// Written by the type-library writer from the module's descriptions.\n"
      << "1 TYPELIB \"" << tlb_name << "\"\n"
      << "1 VERSIONINFO\n"
      << "FILEVERSION " << Version(v.file_version) << "\n"
      << "PRODUCTVERSION " << Version(v.product_version) << "\n"
      << "FILEOS 0x40004\nFILETYPE 0x2\n"
      << "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"" << block << "\"\n    BEGIN\n"
      << "      VALUE \"FileVersion\", " << RcText(v.file_version_text) << "\n"
      << "      VALUE \"ProductVersion\", " << RcText(v.product_version_text) << "\n"
      << "      VALUE \"ProductName\", " << RcText(v.product_name) << "\n"
      << "      VALUE \"InternalName\", " << RcText(v.internal_name) << "\n"
      << "      VALUE \"OriginalFilename\", " << RcText(module_name) << "\n";
  if (v.ole_self_register) out << "      VALUE \"OLESelfRegister\", \"\"\n";
  out << "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n"
      << "    VALUE \"Translation\", " << v.language << ", " << v.code_page << "\n"
      << "  END\nEND\n";
  // A failed open or write leaves the stream in a failed state, so this one check covers
  // everything above.
  if (!out.flush()) com::Throw(E_FAIL, u"cannot write " + com::DescriptionText(path));
}

}  // namespace

// Exits with 2 for wrong usage, 1 for a reported COM error and 0 on success. MODULE.dll isn't
// opened: its descriptions are linked in, and the argument only supplies OriginalFilename.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT.tlb OUT.rc MODULE.dll [IMPORTED.dll...]\n", argv[0]);
    return 2;
  }
  CoInitialize(nullptr);
  try {
    // Filled before WriteTypeLib, which looks names up in it, and scoped to the try block so that
    // its libraries are released before CoUninitialize.
    ImportedTypes imports;
    for (int i = 4; i < argc; ++i) imports.Add(OleString(com::Utf8ToUtf16(argv[i])));
    std::string tlb = argv[1];
    std::u16string tlb16 = com::Utf8ToUtf16(tlb);
    WriteTypeLib(*DllGetTypeLib(), OleString(tlb16), imports);
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name; out/a.tlb gives a.tlb.
    std::string tlb_name = tlb.substr(tlb.find_last_of("/\\") + 1);
    WriteResourceScript(*DllGetVersionInfo(), tlb_name, com::Utf8ToUtf16(argv[3]), argv[2]);
  } catch (const com::ComError& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  CoUninitialize();
  return 0;
}
