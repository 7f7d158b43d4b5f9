#include "platform/com/error.h"

#include <cstdio>
#include <new>
#include <utility>

namespace com {
namespace {

struct StandardEntry {
  HRESULT hr;
  const char16_t* text;
};

constexpr StandardEntry kStandardTexts[] = {
    {E_NOTIMPL, u"Not implemented"},
    {E_NOINTERFACE, u"No such interface supported"},
    {E_POINTER, u"Invalid pointer"},
    {E_FAIL, u"Unspecified error"},
    {E_UNEXPECTED, u"Catastrophic failure"},
    {E_OUTOFMEMORY, u"Ran out of memory"},
    {E_INVALIDARG, u"One or more arguments are invalid"},
    {E_ACCESSDENIED, u"Access is denied"},
    {CLASS_E_NOAGGREGATION, u"Class does not support aggregation"},
    {CLASS_E_CLASSNOTAVAILABLE, u"ClassFactory cannot supply requested class"},
    {REGDB_E_CLASSNOTREG, u"Class not registered"},
    {REGDB_E_READREGDB, u"Could not read key from registry"},
    {REGDB_E_WRITEREGDB, u"Could not write key to registry"},
    {CO_E_CLASSSTRING, u"Invalid class string"},
    {CO_E_NOTINITIALIZED, u"CoInitialize has not been called."},
    {CO_E_DLLNOTFOUND, u"DLL for class not found"},
    {CO_E_ERRORINDLL, u"Error in the DLL"},
    {RPC_E_WRONG_THREAD,
     u"The application called an interface that was marshalled for a different thread"},
    {DISP_E_UNKNOWNINTERFACE, u"Unknown interface"},
    {DISP_E_MEMBERNOTFOUND, u"Member not found"},
    {DISP_E_PARAMNOTFOUND, u"Parameter not found"},
    {DISP_E_TYPEMISMATCH, u"Type mismatch"},
    {DISP_E_UNKNOWNNAME, u"Unknown name"},
    {DISP_E_NONAMEDARGS, u"No named arguments"},
    {DISP_E_BADVARTYPE, u"Bad variable type"},
    {DISP_E_EXCEPTION, u"Exception occurred"},
    {DISP_E_OVERFLOW, u"Out of present range"},
    {DISP_E_BADINDEX, u"Invalid index"},
    {DISP_E_BADPARAMCOUNT, u"Invalid number of parameters"},
    {DISP_E_PARAMNOTOPTIONAL, u"Parameter not optional"},
    {SELFREG_E_TYPELIB, u"Registration of the type library failed"},
    {SELFREG_E_CLASS, u"Registration of the classes failed"},
    {TYPE_E_REGISTRYACCESS, u"Error accessing the OLE registry"},
    {TYPE_E_LIBNOTREGISTERED, u"Library not registered"},
    {TYPE_E_CANTLOADLIBRARY, u"Error loading type library/DLL"},
    {CONTEXT_E_ABORTED, u"The root transaction wanted to commit, but transaction aborted"},
    {CONTEXT_E_ABORTING, u"The transaction is aborting"},
    {CONTEXT_E_NOCONTEXT, u"There is no object context"},
    {CONTEXT_E_NOTRANSACTION, u"There is no transaction"},
    {CTL_E_ILLEGALFUNCTIONCALL, u"Invalid procedure call or argument"},
    {CTL_E_OVERFLOW, u"Overflow"},
    {CTL_E_TYPEMISMATCH, u"Type mismatch"},
    {CTL_E_OBJECTNOTSET, u"Object variable or With block variable not set"},
    {CTL_E_INVALIDUSEOFNULL, u"Invalid use of Null"},
    {CTL_E_CANTCREATEOBJECT, u"ActiveX component can't create object"},
    {CTL_E_OBJECTDOESNTSUPPORT, u"Object doesn't support this property or method"},
    {CTL_E_ARGUMENTNOTOPTIONAL, u"Argument not optional"},
    {CTL_E_WRONGARGCOUNT, u"Wrong number of arguments or invalid property assignment"},
    {ADODB_E_NOCURRENTRECORD,
     u"Either BOF or EOF is True, or the current record has been deleted. Requested operation "
     u"requires a current record."},
    {ADODB_E_ITEMNOTFOUND,
     u"Item cannot be found in the collection corresponding to the requested name or ordinal."},
    {ADODB_E_INVALIDARGUMENT,
     u"Arguments are of the wrong type, are out of acceptable range, or are in conflict with one "
     u"another."},
    {ADODB_E_FEATURENOTAVAILABLE,
     u"Object or provider is not capable of performing requested operation."},
    {ADODB_E_OBJECTCLOSED, u"Operation is not allowed when the object is closed."},
};

#ifndef _WIN32  // the platform has its own error object
// The thread's error object; the one implementation of IErrorInfo and ICreateErrorInfo.
class ErrorInfo final : public Object<ErrorInfo, IErrorInfo, ICreateErrorInfo> {
 public:
  HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = guid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Give(source_, out); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Give(description_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Give(help_file_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
    if (!out) return E_POINTER;
    *out = help_context_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Take(source_, s); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Take(description_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Take(help_file_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
    help_context_ = c;
    return S_OK;
  }

 private:
  // Hands out a new BSTR, which the caller must free. A null from the allocation is reported as
  // out of memory, so an empty text has to come back as an empty but non-null BSTR.
  static HRESULT Give(const std::u16string& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // Copies up to the first null character, since the pointer carries no length. A null pointer
  // stores an empty text.
  static HRESULT Take(std::u16string& field, LPOLESTR s) {
    field = s ? s : u"";
    return S_OK;
  }
  // All zero until SetGUID is called; SetThreadErrorInfo sets just the description and the source.
  GUID guid_{};
  std::u16string source_, description_, help_file_;
  DWORD help_context_ = 0;
};

// Every interface call clears it on entry: initial-exec, since the platform library is loaded
// with the program, spares each access a call to find the thread's storage. A plain pointer
// (the thread's one reference), since a thread_local with a destructor is reached through a
// guard of the general model on every access; the reference left at the thread's end is let
// go by t_error_info_owner, which is touched only when an error info is set.
}  // namespace
namespace detail {
PARVOLIN_STATIC_TLS thread_local IErrorInfo* t_error_info = nullptr;
}  // namespace detail
namespace {
using detail::t_error_info;
struct ErrorInfoOwner {
  bool armed = false;
  ~ErrorInfoOwner() {
    if (IErrorInfo* left = std::exchange(t_error_info, nullptr)) left->Release();
  }
};
thread_local ErrorInfoOwner t_error_info_owner;
#endif

// Fills a new object for each report instead of changing the current one, which SetErrorInfo then
// replaces. The casts are there because the setters take a non-const pointer.
void SetThreadErrorInfo(const ComError& e) {
  ComPtr<ICreateErrorInfo> info;
  if (FAILED(CreateErrorInfo(info.put()))) throw std::bad_alloc();
  info->SetDescription(const_cast<LPOLESTR>(Ole(e.description().c_str())));
  info->SetSource(const_cast<LPOLESTR>(Ole(e.source().c_str())));
  // The temporary from TryAs lives to the end of the statement, so its pointer stays valid
  // throughout the call.
  SetErrorInfo(0, info.TryAs<IErrorInfo>().Get());
}

// The getter is passed as a member pointer so that one helper reads either text. A failed getter
// gives an empty string, which Check treats as a text the callee did not supply.
std::u16string ReadBstr(IErrorInfo* info, HRESULT (STDMETHODCALLTYPE IErrorInfo::*get)(BSTR*)) {
  Bstr text;
  if (FAILED((info->*get)(text.put()))) return {};
  return std::u16string(text.View());
}

}  // namespace

std::string HexText(HRESULT value) {
  char buf[16];
  // The cast makes the signed HRESULT print as its bit pattern: E_FAIL becomes "0x80004005". Ten
  // characters and the terminator fit in the buffer.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
  return buf;
}

ComError::ComError(HRESULT hr, std::u16string description, std::u16string source)
    : hr_(hr), description_(std::move(description)), source_(std::move(source)) {
  // Built from the members, because the parameters have already been moved from.
  what_ = HexText(hr_) + ": ";
  // UTF-16 with an unpaired surrogate has no UTF-8 form. The failed conversion is caught here so
  // that the original error still gets thrown, and what_ keeps its number because the conversion
  // runs before anything is appended.
  try {
    what_ += Utf16ToUtf8(description_);
  } catch (...) {
    what_ += "(description not representable)";
  }
}

std::u16string StandardText(HRESULT hr) {
  for (const auto& e : kStandardTexts)
    if (e.hr == hr) return e.text;
  return u"Error " + Utf8ToUtf16(HexText(hr));
}

void Throw(HRESULT hr, std::u16string_view description) {
  // The source stays empty; code that wants to name one constructs the ComError itself.
  throw ComError(hr, description.empty() ? StandardText(hr) : std::u16string(description));
}

ComError CurrentExceptionAsError() {
  try {
    // Rethrows the exception being handled so that its type picks a handler below. With none in
    // flight, a bare throw ends in std::terminate. ComError and std::bad_alloc both derive from
    // std::exception, so their handlers must stand before the general one.
    throw;
  } catch (const ComError& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return ComError(E_OUTOFMEMORY, StandardText(E_OUTOFMEMORY));
  } catch (const std::exception& e) {
    return ComError(E_UNEXPECTED, u"Unexpected failure: " + DescriptionText(e.what()));
  } catch (...) {
    return ComError(E_UNEXPECTED, StandardText(E_UNEXPECTED));
  }
}

HRESULT ReportCurrentException() noexcept {
  try {
    // Two levels are needed: an exception thrown inside a handler is not caught by the other
    // handlers of the same try, and both handlers here can throw while building texts or the error
    // object.
    try {
      throw;
    } catch (const ComError& e) {
      // Reported as it is, without a copy.
      SetThreadErrorInfo(e);
      return e.hr();
    } catch (...) {
      ComError error = CurrentExceptionAsError();
      SetThreadErrorInfo(error);
      return error.hr();
    }
  } catch (...) {
    // Setting the error info itself failed (out of memory): the code still reaches the caller.
    return E_OUTOFMEMORY;
  }
}

// Success codes other than S_OK, such as S_FALSE, pass as well. On failure the thread's error info
// is taken to belong to hr, so call this directly after the failed call.
void Check(HRESULT hr) {
  if (SUCCEEDED(hr)) return;
  ComPtr<IErrorInfo> info;
  std::u16string description, source;
  // Compared with S_OK because the "nothing there" answer, S_FALSE, is also a success code. The
  // call empties the slot, so a second Check on the same hr would find the standard text instead.
  if (GetErrorInfo(0, info.put()) == S_OK && info) {
    description = ReadBstr(info.Get(), &IErrorInfo::GetDescription);
    source = ReadBstr(info.Get(), &IErrorInfo::GetSource);
  }
  if (description.empty()) description = StandardText(hr);
  throw ComError(hr, std::move(description), std::move(source));
}

}  // namespace com

#ifndef _WIN32  // the platform has its own
HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  // Every interface boundary clears it on entry, nearly always when it is clear already.
  if (!info && !com::detail::t_error_info) return S_OK;
  if (info) {
    com::t_error_info_owner.armed = true;
    info->AddRef();
  }
  if (IErrorInfo* old = std::exchange(com::detail::t_error_info, info)) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (!info) return E_POINTER;
  *info = std::exchange(com::detail::t_error_info, nullptr);
  return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  if (!info) return E_POINTER;
  // Boundary clears the thread's error info before the new object is made, so creating one
  // discards any error still waiting to be read. Detach passes the reference to the caller.
  return com::Boundary([&] { *info = com::ErrorInfo::Make().Detach(); });
}
#endif
