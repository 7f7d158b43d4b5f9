// A recording data tier for the component's tests: one late-bound double per data-tier ProgID,
// registered in-process for the life of a `DataTier`. Every call is recorded with its
// arguments as they arrived (type, by value or by reference, value); each method answers as the
// test scripts it (Empty by default) or raises the error the test names.
//
// The doubles take part in the transaction of the calling object: the first creation or call
// inside a transaction enlists a recorder, so `outcomes` tells how each transaction ended and
// thereby how the component voted.
//
// The ProgIDs resolve through a registry of the test's own: a copy of the build tree's
// registry in which the data-tier ProgIDs name the doubles (support::ProgIdRedirection).
//
// Thread safety: one DataTier per test, used on the test's thread (its apartment).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "records/record_interfaces.h"
#include "tests/support/progid_redirection.h"

namespace doubles {

struct Arg {
  VARTYPE vt;          // as passed: VT_BYREF set for a reference
  com::Variant value;  // a copy of the value, through the reference
  bool ByRef() const { return (vt & VT_BYREF) != 0; }
  VARTYPE Type() const { return static_cast<VARTYPE>(vt & ~VT_BYREF); }
  std::u16string Text() const;
};

struct Call {
  std::u16string progid;
  std::u16string method;
  std::vector<Arg> args;
};

// A scripted method: sees the arguments as passed (in order, references writable), returns the
// result or throws com::ComError to raise it.
using Behaviour = std::function<com::Variant(std::span<VARIANT* const> args)>;

class DataTier {
 public:
  DataTier();
  ~DataTier();
  DataTier(const DataTier&) = delete;
  DataTier& operator=(const DataTier&) = delete;

  void On(std::u16string_view progid, std::u16string_view method, Behaviour behaviour);
  // The method raises `hr` with `description` on its `nth` call (1-based; 0: every call).
  void Raise(std::u16string_view progid, std::u16string_view method, HRESULT hr,
             std::u16string description, int nth = 0);
  // Creating `progid` fails (after the transaction saw the attempt).
  void RefuseCreation(std::u16string_view progid);
  // The ProgID no longer resolves at all.
  void Unregister(std::u16string_view progid);

  const std::vector<Call>& calls() const;
  std::vector<Call> CallsTo(std::u16string_view method) const;
  // Doubles alive now, and created so far.
  int live() const;
  int created() const;
  // "commit" or "rollback", per transaction the doubles took part in, in order.
  const std::vector<std::string>& outcomes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  support::ProgIdRedirection redirection_;
};

// Helpers for scripting answers.
// A recordset with `columns` and `rows` (cells row by row).
com::Variant Rows(std::vector<std::u16string> columns, std::vector<std::vector<com::Variant>> rows);
// The records of a vector (or the recordset-like result of a list), in order.
std::vector<com::ComPtr<_KeyedRecord>> RecordsOf(IDispatch* vector);
// A record's value, read through the record library.
com::Variant ValueOf(const VARIANT& record, std::u16string_view key);

}  // namespace doubles
