// The one error model: inside C++ code a failure travels as `com::ComError` (an HRESULT and a
// description); at every interface boundary it becomes an HRESULT plus the thread's error info
// (IErrorInfo), and a caller's helper turns a failed call back into a ComError carrying the
// callee's number and description.
//
// Thread safety: error info is per thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/com/automation.h"

#ifndef _WIN32  // the SDK declares these
// The thread's error object: SetErrorInfo replaces it (null clears); GetErrorInfo hands it over
// and clears it, S_FALSE with a null result when there is none.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
HRESULT CreateErrorInfo(ICreateErrorInfo** info);
#endif

namespace com {

class ComError : public std::exception {
 public:
  ComError(HRESULT hr, std::u16string description, std::u16string source = {});
  HRESULT hr() const { return hr_; }
  const std::u16string& description() const { return description_; }
  const std::u16string& source() const { return source_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  HRESULT hr_;
  std::u16string description_;
  std::u16string source_;
  std::string what_;  // "0x80040000: description", UTF-8
};

// The platform's text for a standard HRESULT (reference sheet), or a generic text naming it.
std::u16string StandardText(HRESULT hr);

// Throws ComError(hr, description); an empty description takes the standard text.
[[noreturn]] void Throw(HRESULT hr, std::u16string_view description = {});

// The one mapping of the exception in flight to the error it reports: ComError -> itself;
// std::bad_alloc -> E_OUTOFMEMORY with its standard text; another std::exception ->
// E_UNEXPECTED, "Unexpected failure: " and its what() read as UTF-8 (bytes that are not
// UTF-8 become U+FFFD); anything else -> E_UNEXPECTED with its standard text. Call only inside
// a catch block. Throws std::bad_alloc when the text itself cannot be built.
ComError CurrentExceptionAsError();

// Turns the exception in flight into an HRESULT and sets the thread's error info from it, by
// CurrentExceptionAsError. Call only inside a catch block.
HRESULT ReportCurrentException() noexcept;

// Runs `body` at an interface boundary: clears the thread's error info, then returns S_OK, or
// the mapped HRESULT with error info set when body throws. No exception leaves it.
#ifndef _WIN32
namespace detail {
// The thread's error info (error.cpp), which Boundary tests before it calls to clear it.
extern PARVOLIN_STATIC_TLS thread_local IErrorInfo* t_error_info;
}  // namespace detail
#endif

template <class F>
HRESULT Boundary(F&& body) noexcept {
  try {
#ifdef _WIN32
    SetErrorInfo(0, nullptr);
#else
    if (detail::t_error_info) SetErrorInfo(0, nullptr);  // nearly always clear already
#endif
    body();
    return S_OK;
  } catch (...) {
    return ReportCurrentException();
  }
}

// After a call returned `hr`: does nothing on success; otherwise throws ComError with the
// callee's number and, from the thread's error info, its description and source (the standard
// text where the callee left none).
void Check(HRESULT hr);

// "0x800A000D": the form in which error numbers, and dispatch identifiers, are written.
std::string HexText(HRESULT value);

// Throws E_POINTER when an out pointer is null.
template <class T>
void CheckOut(T* out) {
  if (!out) Throw(E_POINTER);
}

}  // namespace com
