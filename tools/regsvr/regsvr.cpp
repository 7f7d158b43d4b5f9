// parvolin-regsvr: registers in-process server modules into the registry file, or unregisters
// them, by calling their own DllRegisterServer / DllUnregisterServer; with --info it prints the
// type library and version information embedded in a module.
//
//   parvolin-regsvr [-u] [-q] [--registry FILE] MODULE...
//   parvolin-regsvr [--registry FILE] --info MODULE
//
// Exit status: 0 when every module succeeded, 1 when one failed (each failure is reported on
// stderr, naming the module and the HRESULT with its text), 2 for a usage error.
//
// The build registers every server as it is built, many at once under make -j: that is safe
// because each registration is one locked read-modify-write of the registry file.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/com/bstr.h"
#include "platform/com/error.h"
#include "platform/com/server.h"

namespace {

constexpr const char* kName = "parvolin-regsvr";

constexpr const char* kDescription =
    "Registers in-process server modules into the registry file, or unregisters them, through\n"
    "their own DllRegisterServer and DllUnregisterServer; with --info prints the type library\n"
    "and version information a module carries. A module in the registry file's folder, or\n"
    "below it, is registered relative to that folder, so the tree can move as a whole.\n"
    "\n"
    "Exit status: 0 every module succeeded, 1 one failed (each failure on stderr), 2 a usage\n"
    "error.";

enum class Action { Register, Unregister, Info };

// The defaults describe a plain run: register, report each success, and leave the registry path
// alone, which an empty string stands for.
struct Options {
  Action action = Action::Register;
  bool quiet = false;
  std::string registry;
  std::vector<std::string> modules;
};

// A failure of one module, reported and counted by the caller.
struct ModuleError {
  // This does not derive from std::exception, so main needs a separate catch for it. The message
  // already names the module.
  std::string message;
};

std::string Utf8(std::u16string_view text) {
  return com::Utf16ToUtf8(text);
}

// "0x80040201 (Registration of the classes failed): <what the module said>".
std::string DescribeFailure(HRESULT hr) {
  std::string text = com::HexText(hr) + " (" + com::Utf16ToUtf8(com::StandardText(hr)) + ")";
  com::ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, so the description is read
  // once, straight after the failed call. With no object, or an empty description, the text ends
  // after the standard one.
  if (GetErrorInfo(0, info.put()) == S_OK && info) {
    com::Bstr description;
    if (SUCCEEDED(info->GetDescription(description.put())) && description.Length() > 0)
      text += ": " + com::Utf16ToUtf8(description.View());
  }
  return text;
}

// A loaded module, closed again when done with.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& file) {
    // The absolute path, so that what the module registers as its own file is one that any
    // process can load.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(file.c_str(), nullptr), &std::free);
    // realpath allocates its result with malloc, hence the free deleter above; it returns null
    // when the path cannot be resolved.
    if (!real) throw ModuleError{file + ": no such module"};
    path_ = real.get();
    // RTLD_NOW resolves the module's symbols here, so a missing one is reported as a load failure
    // instead of ending the process in a later call. RTLD_LOCAL keeps the exports, which have the
    // same names in each server, out of the global lookup.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      // dlerror may return null, and adding a null pointer to a string would be undefined.
      const char* why = ::dlerror();
      throw ModuleError{file + ": cannot load: " + (why ? why : "unknown loader error")};
    }
  }
  // This runs only when the constructor finished, so handle_ is never null here; a constructor
  // that throws leaves nothing open.
  ~LoadedModule() { ::dlclose(handle_); }
  // A copy would close the same handle a second time.
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& path() const { return path_; }

  // Fn must match the export's real signature, as the cast cannot check it. The pointer may be
  // used only while this object lives.
  template <class Fn>
  Fn EntryPoint(const char* name) const {
    auto fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
    if (!fn) throw ModuleError{path_ + ": not a server module: it does not export " + name};
    return fn;
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

// Loads the module, calls one entry point and unloads it on return, whether normal or by
// exception. The next module therefore starts after this one is closed.
void RunRegistration(const Options& options, const std::string& file) {
  LoadedModule module(file);
  bool registering = options.action == Action::Register;
  const char* entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
  HRESULT hr = module.EntryPoint<HRESULT (*)()>(entry)();
  // The failure text is built while the module is still loaded, because the error object may be
  // implemented by the module's own code. Only the finished string leaves with the exception.
  if (FAILED(hr))
    throw ModuleError{module.path() + ": " + entry + " failed: " + DescribeFailure(hr)};
  // Quiet mode silences success alone; failures travel as exceptions and are printed by main
  // regardless.
  if (!options.quiet)
    std::cout << (registering ? "registered " : "unregistered ") << module.path()
              << (registering ? " in " : " from ") << com::RegistryPath() << "\n";
}

std::string Version(const WORD (&parts)[4]) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

// A declared type name wins, then the table, then the bare number.
std::string TypeName(const com::ParamDesc& p) {
  if (!p.type_name.empty()) return Utf8(p.type_name);
  static constexpr std::pair<VARTYPE, const char*> kNames[] = {{VT_I2, "short"},
                                                               {VT_I4, "long"},
                                                               {VT_R8, "double"},
                                                               {VT_BSTR, "BSTR"},
                                                               {VT_BOOL, "VARIANT_BOOL"},
                                                               {VT_VARIANT, "VARIANT"},
                                                               {VT_DISPATCH, "IDispatch*"},
                                                               {VT_UNKNOWN, "IUnknown*"}};
  // The by-reference bit is masked off for the lookup and comes back as a star: VT_I4 with
  // VT_BYREF prints "long*", and a by-reference VT_DISPATCH prints "IDispatch**".
  for (auto [vt, name] : kNames)
    if ((p.vt & ~VT_BYREF) == vt) return std::string(name) + (p.vt & VT_BYREF ? "*" : "");
  // The number is printed whole, so for a by-reference parameter it still includes the VT_BYREF
  // bit.
  return "vt " + std::to_string(p.vt);
}

void PrintInterface(const com::InterfaceDesc& iface) {
  // std::hex stays set on the stream, so each hexadecimal number here and in PrintInfo is followed
  // by std::dec; otherwise later decimal numbers would print in hexadecimal.
  std::cout << "  interface " << Utf8(iface.name) << " " << com::GuidToString(iface.iid)
            << " flags 0x" << std::hex << iface.flags << std::dec << " : " << Utf8(iface.base_name)
            << "\n";
  for (const com::MethodDesc& m : iface.methods) {
    std::cout << "    " << com::HexText(m.dispid) << " "
              << (m.kind == DISPATCH_PROPERTYGET ? "property " : "") << Utf8(m.name) << "(";
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      const com::ParamDesc& p = m.params[i];
      std::cout << (i ? ", " : "") << (p.optional ? "[optional] " : "")
                << (p.dir == com::ParamDir::InOut ? "[in, out] " : "") << TypeName(p) << " "
                << Utf8(p.name);
    }
    std::cout << ")";
    // VT_EMPTY as the result type means the method returns no value, so no arrow is printed.
    if (m.result.vt != VT_EMPTY) std::cout << " -> " << TypeName(m.result);
    std::cout << "\n";
  }
}

// Prints the descriptions that the module returns by pointer. The local module object keeps the
// library loaded until the last line is written, which pointers into the module's own data depend
// on.
void PrintInfo(const std::string& file) {
  LoadedModule module(file);
  using TypeLibFn = const com::TypeLibDesc* (*)();
  using VersionFn = const com::VersionInfo* (*)();
  const com::TypeLibDesc* lib = module.EntryPoint<TypeLibFn>("DllGetTypeLib")();
  const com::VersionInfo* version = module.EntryPoint<VersionFn>("DllGetVersionInfo")();
  // Both exports are fetched and checked before the first line is printed, so a module that lacks
  // one leaves no partial listing on stdout.
  if (!lib || !version) throw ModuleError{module.path() + ": the module describes itself as null"};

  std::cout << "module " << module.path() << "\n";
  std::cout << "type library " << Utf8(lib->name) << " " << com::GuidToString(lib->libid)
            << " version " << lib->major << "." << lib->minor << " lcid 0x" << std::hex << lib->lcid
            << " flags 0x" << lib->flags << std::dec << "\n";
  std::cout << "  help string \"" << Utf8(lib->help_string) << "\"\n";
  for (std::u16string_view import : lib->imports) std::cout << "  imports " << Utf8(import) << "\n";
  // Entries in the interface list are pointers and may be null; such entries are skipped.
  for (const com::InterfaceDesc* iface : lib->interfaces)
    if (iface) PrintInterface(*iface);
  for (const com::CoClassDesc& cls : lib->classes) {
    std::cout << "  class " << Utf8(cls.name) << " " << com::GuidToString(cls.clsid) << " progid "
              << Utf8(cls.progid) << " flags 0x" << std::hex << cls.flags << std::dec
              << " threading " << Utf8(cls.threading_model)
              << (cls.transaction_required ? " transaction required" : "") << "\n";
    if (cls.default_interface)
      std::cout << "    default interface " << Utf8(cls.default_interface->name) << "\n";
  }

  char translation[16];
  // Language and code page are joined as four hexadecimal digits each: 1033 and 1200 give
  // 040904B0.
  std::snprintf(translation, sizeof translation, "%04X%04X", version->language, version->code_page);
  std::cout << "version information\n"
            << "  FileVersion      " << Version(version->file_version) << " \""
            << Utf8(version->file_version_text) << "\"\n"
            << "  ProductVersion   " << Version(version->product_version) << " \""
            << Utf8(version->product_version_text) << "\"\n"
            << "  ProductName      " << Utf8(version->product_name) << "\n"
            << "  InternalName     " << Utf8(version->internal_name) << "\n"
            << "  OriginalFilename " << Utf8(version->original_filename) << "\n"
            << "  Translation      " << translation << "\n"
            << "  OLESelfRegister  " << (version->ole_self_register ? "yes" : "no") << "\n";
}

// The options, or the exit status when the command line asks for help or a version (0) or
// is wrong (2, with the reason on stderr).
std::variant<Options, int> ParseArguments(int argc, char** argv) {
  // The options below are bound by reference to these locals, which hold their defaults until
  // parse fills them in.
  CLI::App app{kDescription, kName};
  Options options;
  bool unregister = false, info = false;
  CLI::Option* unregister_flag =
      app.add_flag("-u,--unregister", unregister, "Unregister instead of register");
  app.add_flag("-q,--quiet", options.quiet, "Print nothing on success");
  app.add_option("--registry", options.registry,
                 "The registry file (default: $PARVOLIN_REGISTRY, else parvolin.reg beside the "
                 "platform library)");
  app.add_flag("--info", info, "Print the module's type library and version information")
      ->excludes(unregister_flag);
  app.add_option("MODULE", options.modules, "The server modules' files")->required();
  // The version macro is joined to the preceding literal by the compiler, so it must expand to a
  // string literal.
  app.set_version_flag("--version", std::string(kName) + " " PARVOLIN_VERSION);
  try {
    app.parse(argc, argv);
    // Thrown inside the try block on purpose, so that this rule is reported in the same way as the
    // parser's own errors.
    if (info && options.modules.size() != 1)
      throw CLI::ValidationError(
          "--info", "takes exactly one module, not " + std::to_string(options.modules.size()));
  } catch (const CLI::ParseError& e) {
    // exit prints the help, the version or the error and returns the library's own code. That is 0
    // for help and version; the various error codes are folded into 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // The order of the two tests does not matter, because the parser has already refused --info
  // together with --unregister.
  options.action = info ? Action::Info : unregister ? Action::Unregister : Action::Register;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::variant<Options, int> parsed = ParseArguments(argc, argv);
  // An int in the variant means that parsing has settled the outcome and its message is already
  // printed.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  // The path has to be set before the first module is called, so that every registration of this
  // run goes to the same file.
  if (!options.registry.empty()) com::SetRegistryPath(options.registry);
  // Declared outside the loop, so the apartment exists before any module is loaded and ends after
  // the last one is closed.
  com::Apartment apartment;
  int failures = 0;
  for (const std::string& module : options.modules) {
    // The try sits inside the loop so that one failing module does not keep the rest from being
    // processed.
    try {
      if (options.action == Action::Info)
        PrintInfo(module);
      else
        RunRegistration(options, module);
    } catch (const ModuleError& e) {
      std::cerr << kName << ": " << e.message << "\n";
      ++failures;
    } catch (const std::exception& e) {
      // Exceptions of other types need not name the module, so its name is added here.
      std::cerr << kName << ": " << module << ": " << e.what() << "\n";
      ++failures;
    }
  }
  // The count itself would be a poor exit status: 2 would read as a usage error, and 256 would be
  // cut down to 0.
  return failures == 0 ? 0 : 1;
}
