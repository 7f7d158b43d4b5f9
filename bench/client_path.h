// The whole client path as a client program meets it: DataObject created by its ProgID in the
// calling thread's apartment, every method called late-bound by name through IDispatch, with
// real records, the transaction server and the data tier behind it.
//
// Thread safety: apartment-bound; one Client per thread, made after the thread entered its
// apartment.
#pragma once

#include <string>
#include <vector>

#include "bench/handwritten.h"
#include "bench/template_shape.h"
#include "platform/com/dispatch.h"
#include "records/record_interfaces.h"

namespace bench {

class Client {
 public:
  // REQUIRES: the calling thread is in an apartment.
  explicit Client(const std::u16string& connect_string);

  // `t` as the client hands it to SaveTemplate: the header keys (FID -1, FBillerID -1 for the
  // current user) and the entries, each with FID -1, under "Entry".
  static com::ComPtr<_KeyedRecord> Records(const PlainTemplate& t);
  // SaveTemplate late-bound; the header identifier.
  LONG Save(_KeyedRecord* datas);

  // GetTplData late-bound, the recordset then read to its end field by field as a client
  // reads it; the number of rows.
  long ReadHeadersToEnd(int class_id);
  // The same read into plain rows, and GetAllItems' records as plain rows: what the read gave,
  // for the comparison with the hand-written read after a timed loop.
  std::vector<HeaderRow> Headers(int class_id);
  std::vector<ItemRow> Items();
  // GetAllItems late-bound: the vector of records it returns.
  com::ComPtr<_RecordVector> GetAllItems();
  // GetItemClass late-bound for `account`; the number of records.
  long ItemClassCount(LONG account);

 private:
  com::Variant Call(std::u16string_view method, com::Variant argument);

  std::u16string properties_;
  com::ComPtr<IDispatch> object_;
};

}  // namespace bench
