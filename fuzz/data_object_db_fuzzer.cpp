// The component's methods on the real data tier: DataObject by ProgID, the record library, the
// transaction server and the data-tier components on a SQLite database that holds the demo set
// afresh for every input. The input picks up to three calls, each with a properties string and
// arguments of the method's own types: numbers around the demo set's identifiers, texts,
// templates whose header and entry keys carry values of every kind (an "Entry" vector of
// records, or something else), item-class vectors. So a save runs its whole path (checks,
// identifiers, the header and entry inserts, the data tier's SQL), and the reads run the
// recordset conversion and the record library.
//
// After every call the database must be whole:
//   - a call that failed, and every call of a method that only reads, left it exactly as it was;
//   - no entry is without its header;
//   - a save that succeeded stored its header with exactly the entries it was given, and a
//     delete that succeeded left nothing of its template.
// And no call keeps a reference on DataObject or on a record it was given.
//
// At exit it prints how far the saves went (how many reached the entry loop, issued entry
// identifiers, committed), to show what the corpus reaches.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/testing/test_database.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzzed_call.h"
#include "platform/com/activation.h"
#include "platform/com/registry.h"
#include "platform/testing/temp_directory.h"
#include "records/records.h"
#include "tools/callkit/values.h"

namespace {

namespace db = datatier::db;
namespace fs = std::filesystem;
namespace testdb = datatier::testing;

// The working copy of the demo database, restored before every input.
class WorkingCopy final : public testdb::TestDatabase {
 public:
  WorkingCopy()
      : pristine_(testdb::SQLiteTestDatabase::Contents::kDemoData),
        path_(directory_.File("work.db")),
        connect_string_("Provider=SQLite;Data Source=" + path_.string()) {
    // The pristine file whole, its log folded in by closing its connections.
    db::Pool::Instance().Drop(db::Resolve(pristine_.ConnectString()).key);
  }
  ~WorkingCopy() override { db::Pool::Instance().Drop(db::Resolve(connect_string_).key); }

  // Closes every connection to the copy and puts the demo set back.
  void Restore() {
    db::Pool::Instance().Drop(db::Resolve(connect_string_).key);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path_.string() + suffix);
    fs::copy_file(pristine_.path(), path_, fs::copy_options::overwrite_existing);
  }

  const std::string& ConnectString() const override { return connect_string_; }
  testdb::Counters CountersAfterRollback() const override { return testdb::Counters::kUnchanged; }
  std::string ConnectStringFor(const std::string&) const override {
    fuzz::Fail("the fuzzer works on its one copy");
  }
  // The fuzzed calls issue identifiers as they come; nothing here sets the counter.
  void SetLastIssued(std::string_view, std::int64_t) const override {
    fuzz::Fail("the fuzzer does not set the identifier counter");
  }

 private:
  testdb::SQLiteTestDatabase pristine_;
  support::TempDirectory directory_{"parvolin-dbfuzz"};
  fs::path path_;
  std::string connect_string_;
};

WorkingCopy* g_db = nullptr;
const bool g_verbose = std::getenv("PARVOLIN_FUZZ_VERBOSE") != nullptr;  // each call's outcome
std::u16string g_connect;

struct Reach {
  long calls = 0, saves = 0, entry_loop = 0, entry_ids = 0, saved = 0;
} g_reach;

void PrintReach() {
  std::fprintf(stderr,
               "data_object_db_fuzzer: %ld calls; %ld saves, %ld reached the entry loop, %ld "
               "issued entry identifiers, %ld committed\n",
               g_reach.calls, g_reach.saves, g_reach.entry_loop, g_reach.entry_ids, g_reach.saved);
}

// Around the demo set's identifiers (templates, classes, items, accounts), now and then any.
LONG Number(fuzz::Reader& in) {
  std::uint8_t b = in.Byte();
  return b < 224 ? static_cast<LONG>(b % 16) - 2 : in.Raw<LONG>();
}

std::u16string NumberText(LONG n) {
  return com::Utf8ToUtf16(std::to_string(n));
}

// Texts that the conversions and comparisons treat each in their own way.
std::u16string Text(fuzz::Reader& in) {
  static const std::u16string kTexts[] = {
      u"-1", u" -1", u"-01", u"",       u"0",
      u"25", u"1e3", u"abc", u"O'Neil", std::u16string(u"U4\0x", 4)};
  std::uint8_t b = in.Byte();
  if (b < 128) return kTexts[b % std::size(kTexts)];
  if (b < 192) return NumberText(Number(in));
  return in.Text(24);
}

// A value of any kind a client may put into a record.
com::Variant AnyValue(fuzz::Reader& in) {
  switch (in.Pick(11)) {
    case 0:
      return com::Variant(Number(in));
    case 1:
      return com::Variant(Text(in));
    case 2:
      return com::Variant();
    case 3:
      return com::Variant(com::kNull);
    case 4:
      return com::Variant(static_cast<double>(Number(in)) + in.Byte() / 4.0);
    case 5:
      return com::Variant::Currency(in.Raw<std::int32_t>());
    case 6:
      return com::Variant(in.Byte() % 2 == 0);
    case 7:
      return com::Variant::Date(in.Raw<std::int16_t>());
    case 8:
      return com::Variant(static_cast<SHORT>(Number(in)));
    case 9:
      return com::Variant(in.Raw<LONG>());
    default:
      return com::Variant(static_cast<LONGLONG>(Number(in)));
  }
}

using Typical = com::Variant (*)(fuzz::Reader& in);

// `typical` mostly, any value now and then, or no key at all.
void Put(fuzz::Reader& in, _KeyedRecord* record, std::u16string_view key, Typical typical) {
  std::uint8_t mode = in.Byte();
  if (mode >= 240) return;
  records::SetValue(record, key, mode < 176 ? typical(in) : AnyValue(in));
}

com::Variant NewId(fuzz::Reader& in) {
  return in.Byte() < 160 ? com::Variant(LONG{-1}) : com::Variant(Number(in));
}
com::Variant ClassId(fuzz::Reader& in) {
  return com::Variant(static_cast<LONG>(1 + in.Pick(3)));
}
com::Variant TextValue(fuzz::Reader& in) {
  return com::Variant(Text(in));
}
com::Variant Small(fuzz::Reader& in) {
  return com::Variant(Number(in));
}
com::Variant Amount(fuzz::Reader& in) {
  return com::Variant::Currency(static_cast<LONGLONG>(Number(in)) * 5000);
}

com::ComPtr<_KeyedRecord> Entry(fuzz::Reader& in) {
  com::ComPtr<_KeyedRecord> entry = records::NewKeyedRecord();
  Put(in, entry.Get(), u"FID", NewId);
  Put(in, entry.Get(), u"FEntryID", Small);
  Put(in, entry.Get(), u"FExplanation", TextValue);
  Put(in, entry.Get(), u"FAccountID", Small);
  Put(in, entry.Get(), u"FDC", Small);
  Put(in, entry.Get(), u"FAmount", Amount);
  Put(in, entry.Get(), u"FAmountExp", TextValue);
  Put(in, entry.Get(), u"FCurrencyID", Small);
  Put(in, entry.Get(), u"FItemClassID", Small);
  if (in.Byte() >= 248) records::SetValue(entry.Get(), u"FNoSuchColumn", AnyValue(in));
  return entry;
}

struct Template {
  com::ComPtr<_KeyedRecord> datas;
  std::vector<com::ComPtr<_KeyedRecord>> entries;  // the records of "Entry", when a vector
  bool entry_vector = false;
};

Template TemplateFrom(fuzz::Reader& in) {
  Template t;
  t.datas = records::NewKeyedRecord();
  Put(in, t.datas.Get(), u"FParentID", ClassId);
  Put(in, t.datas.Get(), u"FID", [](fuzz::Reader& r) {
    return r.Byte() < 128 ? com::Variant(LONG{-1}) : com::Variant(static_cast<LONG>(1 + r.Pick(4)));
  });
  Put(in, t.datas.Get(), u"FNumber", TextValue);
  Put(in, t.datas.Get(), u"FName", TextValue);
  Put(in, t.datas.Get(), u"FVoucherID", Small);
  Put(in, t.datas.Get(), u"FBillerID", NewId);
  std::uint8_t mode = in.Byte();
  if (mode < 208) {
    com::ComPtr<_RecordVector> vector = records::NewRecordVector();
    for (std::size_t n = in.Pick(6); n > 0; --n) {
      t.entries.push_back(Entry(in));
      records::Add(vector.Get(), com::Variant(static_cast<IDispatch*>(t.entries.back().Get())));
    }
    if (in.Byte() >= 248) records::Add(vector.Get(), AnyValue(in));  // an item that is no record
    records::SetValue(t.datas.Get(), u"Entry", com::Variant(static_cast<IDispatch*>(vector.Get())));
    t.entry_vector = true;
  } else if (mode < 240) {
    records::SetValue(t.datas.Get(), u"Entry", AnyValue(in));
  }
  return t;
}

com::ComPtr<_RecordVector> LinksFrom(fuzz::Reader& in) {
  com::ComPtr<_RecordVector> vector = records::NewRecordVector();
  for (std::size_t n = in.Pick(5); n > 0; --n) {
    com::ComPtr<_KeyedRecord> link = records::NewKeyedRecord();
    Put(in, link.Get(), u"FID", Small);
    Put(in, link.Get(), u"FItemClassID", Small);
    records::Add(vector.Get(), com::Variant(static_cast<IDispatch*>(link.Get())));
  }
  return vector;
}

// The properties string: the working copy's connection string always (a fuzzed one could name
// any file), with a user identifier of any form, or none.
std::u16string Properties(fuzz::Reader& in) {
  std::u16string props = u"ConnectString={" + g_connect + u"}";
  std::uint8_t b = in.Byte();
  if (b >= 240) return props;
  std::u16string user = b < 200 ? NumberText(Number(in)) : Text(in);
  std::erase_if(user, [](char16_t c) { return c == u';' || c == u'{' || c == u'}'; });
  return u"UserID=" + user + u";" + props;
}

std::int64_t Count(const std::string& table, const std::string& where) {
  return g_db->Count(table, where);
}

// The value under `key` of `record` as text, for comparing before and after a call.
std::string TypeAndText(_KeyedRecord* record, std::u16string_view key) {
  com::Variant value = records::GetValue(record, key);
  return std::to_string(value.Raw().vt) + ":" + callkit::CellText(value.Raw());
}

// One call of the method the input picks; checks what it did to the database.
void OneCall(fuzz::Reader& in, IDispatch* object) {
  static const char16_t* const kMethods[] = {u"GetTplData",   u"DelTemplate",   u"GetTlpEntrysData",
                                             u"SaveTemplate", u"CheckExp",      u"CheckFilter",
                                             u"UpdateOption", u"SaveItemClass", u"GetAdds",
                                             u"GetAllItems",  u"GetItemClass"};
  static const char16_t* const kTables[] = {u"Item", u"QXVoucherTpl", u"QXVoucherTplEntry",
                                            u"ItemClass", u"qxtranstables"};
  const std::u16string method = kMethods[in.Pick(std::size(kMethods))];
  const std::u16string props = Properties(in);
  std::vector<com::Variant> args{com::Variant(props)};
  Template t;
  com::ComPtr<_RecordVector> links;
  LONG by_ref = 0;
  LONG id = 0;
  if (method == u"SaveTemplate") {
    t = TemplateFrom(in);
    args.emplace_back(static_cast<IDispatch*>(t.datas.Get()));
  } else if (method == u"CheckExp") {
    args.emplace_back(Text(in));
  } else if (method == u"CheckFilter") {
    args.emplace_back(Text(in));
    args.emplace_back(in.Byte() < 200 ? std::u16string(kTables[in.Pick(std::size(kTables))])
                                      : in.Text(16));
  } else if (method == u"UpdateOption") {
    args.emplace_back(Text(in));
    args.emplace_back(Number(in));
  } else if (method == u"SaveItemClass") {
    links = LinksFrom(in);
    args.emplace_back(static_cast<IDispatch*>(links.Get()));
  } else if (method == u"GetItemClass") {
    by_ref = Number(in);
    args.push_back(com::Variant::Ref(&by_ref));
  } else if (method != u"GetAllItems") {
    id = Number(in);
    args.emplace_back(id);
  }

  std::vector<std::string> parents_before, ids_before;
  for (const auto& entry : t.entries) {
    parents_before.push_back(TypeAndText(entry.Get(), u"FParentID"));
    ids_before.push_back(TypeAndText(entry.Get(), u"FID"));
  }
  // Every object argument and record the call is given, with the references on it now.
  std::vector<std::pair<IUnknown*, ULONG>> given;
  auto hold = [&](IUnknown* object) { given.emplace_back(object, fuzz::ReferencesOf(object)); };
  if (t.datas) hold(t.datas.Get());
  for (const auto& entry : t.entries) hold(entry.Get());
  if (links) hold(links.Get());
  const testdb::Snapshot before = g_db->TakeSnapshot();
  bool failed = false;
  LONG result = 0;
  try {
    com::Variant answer = com::CallMethodV(object, method, args.data(), args.size());
    callkit::VariantToJson(answer.Raw());  // every row and record read through
    if (answer.Raw().vt == VT_I4) result = answer.Raw().lVal;
  } catch (const com::ComError& e) {
    failed = true;
    if (g_verbose) std::fprintf(stderr, "  %s: %s\n", com::Utf16ToUtf8(method).c_str(), e.what());
  }
  if (g_verbose && !failed)
    std::fprintf(stderr, "  %s: succeeded\n", com::Utf16ToUtf8(method).c_str());
  ++g_reach.calls;

  const bool writes = method == u"SaveTemplate" || method == u"DelTemplate" ||
                      method == u"UpdateOption" || method == u"SaveItemClass";
  const std::string change =
      testdb::Differences(before, g_db->TakeSnapshot(), testdb::Counters::kUnchanged);
  const std::string what = com::Utf16ToUtf8(method) + (failed ? " failed" : " succeeded");
  if (failed || !writes)
    fuzz::Require(change.empty(), "a call changed what it must not", what + ":\n" + change);
  fuzz::Require(Count("QXVoucherTplEntry", "FParentID NOT IN (SELECT FID FROM QXVoucherTpl)") == 0,
                "an entry without its header", what);
  if (method == u"SaveTemplate") {
    ++g_reach.saves;
    bool loop = false, issued = false;
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      loop = loop || TypeAndText(t.entries[i].Get(), u"FParentID") != parents_before[i];
      issued = issued || TypeAndText(t.entries[i].Get(), u"FID") != ids_before[i];
    }
    g_reach.entry_loop += loop;
    g_reach.entry_ids += issued;
    if (!failed) {
      ++g_reach.saved;
      const std::string parent = "FParentID = " + std::to_string(result);
      fuzz::Require(Count("QXVoucherTpl", "FID = " + std::to_string(result)) == 1,
                    "a saved template has no header", what);
      fuzz::Require(t.entry_vector, "a save without an entry vector succeeded", what);
      fuzz::Require(
          Count("QXVoucherTplEntry", parent) == static_cast<std::int64_t>(t.entries.size()),
          "a saved template lacks entries or has others", what);
    }
  }
  if (method == u"DelTemplate" && !failed) {
    fuzz::Require(Count("QXVoucherTpl", "FID = " + std::to_string(id)) == 0 &&
                      Count("QXVoucherTplEntry", "FParentID = " + std::to_string(id)) == 0,
                  "a deleted template is still there", what);
  }
  for (const auto& [object, references] : given)
    fuzz::Require(fuzz::ReferencesOf(object) == references,
                  "a call kept or dropped references on a record it was given", what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::SetRegistryPath(PARVOLIN_FUZZ_REGISTRY);
  static std::unique_ptr<WorkingCopy> db = std::make_unique<WorkingCopy>();
  g_db = db.get();
  g_connect = com::Utf8ToUtf16(g_db->ConnectString());
  std::atexit(PrintReach);
  // Every server module loaded before the fuzzing starts, so that libFuzzer counts their
  // coverage from the first input on (none is unloaded afterwards).
  com::Apartment apartment;
  for (std::u16string_view progid :
       {u"Parvolin.DataObject", u"Rowvane.HeadStore", u"Querrit.Clock", u"Idrell.IdIssuer"})
    com::CreateObject(progid);
  records::NewKeyedRecord();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_db->Restore();
  com::Apartment apartment;
  fuzz::Reader in(data, size);
  com::ComPtr<IDispatch> object = com::CreateObject(u"Parvolin.DataObject");
  for (int call = 0; call < 3 && !in.Empty(); ++call) OneCall(in, object.Get());
  fuzz::Require(fuzz::ReferencesOf(object.Get()) == 1, "a call left references on DataObject");
  return 0;
}
