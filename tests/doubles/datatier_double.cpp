/*
 * Plays the data tier over COM. Constructing a DataTier points the data-tier ProgIDs at class
 * factories; a factory makes doubles, and a double answers IDispatch calls from the scripts set by
 * On and Raise. DataTier, factories and doubles share one State, where method names, calls, counts
 * and outcomes collect. A call comes as GetIDsOfNames and then Invoke, which joins the
 * transaction, records the arguments and only then looks for a script.
 */
#include "tests/doubles/datatier_double.h"

#include "parvolin/contracts/datatier.h"
#include "platform/ado/recordset.h"
#include "platform/com/registry.h"
#include "platform/mts/context.h"
#include "records/record_interfaces.h"
#include "records/records.h"

namespace doubles {

namespace progid = parvolin::contracts::progid;

struct DataTier::State {
  std::vector<Call> calls;
  std::map<std::u16string, Behaviour> behaviours;  // "ProgID.Method"
  std::map<std::u16string, bool> refused;
  // The id is the index plus one and is shared by the doubles of every ProgID, so entries are only
  // appended: moving one would change ids already handed out.
  std::vector<std::u16string> names;  // dispatch id -> method name as first spelled
  int live = 0;
  int created = 0;
  std::vector<std::string> outcomes;
  std::uint64_t enlisted_in = 0;  // the transaction last enlisted in

  // Enlists the outcome recorder in the current transaction, once per transaction.
  void JoinTransaction(const std::shared_ptr<State>& self);
};

namespace {

// The index goes into the first field, giving each ProgID its own CLSID: index 2 yields
// 0x5e1f0002.
CLSID DoubleClsid(std::size_t index) {
  return CLSID{0x5e1f0000u + static_cast<unsigned>(index),
               0x7a11,
               0x4d0b,
               {0x9e, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
}

// Folds A to Z in the method only; the ProgID keeps its case, so scripts must spell it exactly.
// "P.Q" with "GetRow" gives "P.Q.getrow"; an empty ProgID gives ".getrow", which serves to compare
// method names alone.
std::u16string Key(std::u16string_view progid, std::u16string_view method) {
  std::u16string key(progid);
  key += u'.';
  for (char16_t c : method) key += (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  return key;
}

// Holds the state weakly, so a transaction that outlives the DataTier and its doubles ends without
// recording anything.
class OutcomeRecorder final : public mts::TransactionResource {
 public:
  explicit OutcomeRecorder(std::weak_ptr<DataTier::State> state) : state_(std::move(state)) {}
  void Commit() override { Record("commit"); }
  void Rollback() noexcept override { Record("rollback"); }

 private:
  void Record(const char* outcome) noexcept {
    if (auto state = state_.lock()) state->outcomes.push_back(outcome);
  }
  std::weak_ptr<DataTier::State> state_;
};

class Double final : public com::Object<Double, IDispatch> {
 public:
  Double(std::u16string progid, std::shared_ptr<DataTier::State> state)
      : progid_(std::move(progid)), state_(std::move(state)) {
    ++state_->live;
    ++state_->created;
  }
  ~Double() override { --state_->live; }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  // Any name is a method: the double answers whatever the component asks.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) {
      std::u16string name(names[i]);
      std::u16string folded = Key(u"", name);
      DISPID id = -1;
      for (std::size_t k = 0; k < state_->names.size(); ++k)
        if (Key(u"", state_->names[k]) == folded) id = static_cast<DISPID>(k + 1);
      // A name not met before gets the next id; one that differs only in case gets the existing
      // id, and calls report the first spelling.
      if (id < 0) {
        state_->names.push_back(name);
        id = static_cast<DISPID>(state_->names.size());
      }
      ids[i] = id;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excep, UINT*) override {
    if (id < 1 || static_cast<std::size_t>(id) > state_->names.size()) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    state_->JoinTransaction(state_);
    Call call{progid_, state_->names[id - 1], {}};
    std::vector<VARIANT*> args;
    // DISPPARAMS holds arguments last first: of three, i = 0 takes rgvarg[2]. The script gets
    // pointers to the caller's own VARIANTs, so it can write through references.
    for (UINT i = 0; i < params->cArgs; ++i) {
      VARIANT* arg = &params->rgvarg[params->cArgs - 1 - i];
      args.push_back(arg);
      // The type is noted before VariantCopyInd follows the reference: VT_BYREF|VT_I4 stays in vt
      // while the copied value is a plain VT_I4.
      Arg recorded{arg->vt, {}};
      VariantCopyInd(recorded.value.put(), arg);
      call.args.push_back(std::move(recorded));
    }
    // Recorded before the script runs, so a call that raises is still listed, and with the values
    // it arrived with.
    state_->calls.push_back(std::move(call));
    auto behaviour = state_->behaviours.find(Key(progid_, state_->names[id - 1]));
    try {
      com::Variant answer;
      if (behaviour != state_->behaviours.end()) answer = behaviour->second(args);
      // Detach hands the answer over to the caller; when no result is wanted, the Variant frees it
      // here.
      if (result) answer.Detach(result);
      return S_OK;
    } catch (const com::ComError& error) {
      // The error's own number travels in scode, while Invoke itself returns DISP_E_EXCEPTION; the
      // source names the ProgID.
      if (excep) {
        *excep = EXCEPINFO{};
        excep->scode = error.hr();
        excep->bstrSource = com::AllocBstr(progid_);
        excep->bstrDescription = com::AllocBstr(error.description());
      }
      return DISP_E_EXCEPTION;
    }
  }

 private:
  std::u16string progid_;
  std::shared_ptr<DataTier::State> state_;
};

class DoubleFactory final : public com::Object<DoubleFactory, IClassFactory> {
 public:
  DoubleFactory(std::u16string progid, std::shared_ptr<DataTier::State> state)
      : progid_(std::move(progid)), state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Joined before the refusal is checked, so that a transaction whose only contact was a refused
    // creation still reports its outcome.
    state_->JoinTransaction(state_);
    if (state_->refused[progid_]) return E_OUTOFMEMORY;
    com::ComPtr<Double> object = Double::Make(progid_, state_);
    return object->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::u16string progid_;
  std::shared_ptr<DataTier::State> state_;
};

}  // namespace

void DataTier::State::JoinTransaction(const std::shared_ptr<State>& self) {
  std::shared_ptr<mts::Transaction> transaction = mts::CurrentTransaction();
  // A second recorder in the same transaction would list its outcome twice; outside a transaction
  // there is nothing to record.
  if (!transaction || transaction->Find("doubles")) return;
  transaction->Enlist("doubles", std::make_shared<OutcomeRecorder>(self));
}

std::u16string Arg::Text() const {
  return com::ToText(value.Raw());
}

// The build tree's registry (the component, the record library), with the data-tier ProgIDs
// naming the doubles.
DataTier::DataTier()
    : state_(std::make_shared<State>()),
      redirection_("doubles", DoubleClsid, [this](std::size_t index) {
        // Reads state_ through `this`, so state_ has to be declared, and thus initialised, ahead
        // of redirection_.
        return com::ComPtr<IClassFactory>(
            DoubleFactory::Make(std::u16string(progid::kAll[index]), state_));
      }) {}

DataTier::~DataTier() = default;

// A later script for the same method replaces the earlier one, including one set by Raise.
void DataTier::On(std::u16string_view progid, std::u16string_view method, Behaviour behaviour) {
  state_->behaviours[Key(progid, method)] = std::move(behaviour);
}

void DataTier::Raise(std::u16string_view progid, std::u16string_view method, HRESULT hr,
                     std::u16string description, int nth) {
  // Kept on the heap because copies of the behaviour must share one count. With nth = 2 the first
  // call returns Empty, the second throws, and the third returns Empty again.
  auto count = std::make_shared<int>(0);
  On(progid, method, [=](std::span<VARIANT* const>) -> com::Variant {
    if (nth == 0 || ++*count == nth) throw com::ComError(hr, description);
    return {};
  });
}

// Looked up at each CreateInstance, so it also applies to factories already handed out.
void DataTier::RefuseCreation(std::u16string_view progid) {
  state_->refused[std::u16string(progid)] = true;
}

void DataTier::Unregister(std::u16string_view progid) {
  com::UpdateRegistry(redirection_.registry_path(),
                      [&](com::RegistryTree& tree) { tree.DeleteTree(com::Utf16ToUtf8(progid)); });
}

const std::vector<Call>& DataTier::calls() const {
  return state_->calls;
}
int DataTier::live() const {
  return state_->live;
}
int DataTier::created() const {
  return state_->created;
}
const std::vector<std::string>& DataTier::outcomes() const {
  return state_->outcomes;
}

// Matches the method under any ProgID, ignoring case, and returns copies in call order.
std::vector<Call> DataTier::CallsTo(std::u16string_view method) const {
  std::vector<Call> found;
  for (const Call& call : state_->calls)
    if (Key(u"", call.method) == Key(u"", method)) found.push_back(call);
  return found;
}

com::Variant Rows(std::vector<std::u16string> columns,
                  std::vector<std::vector<com::Variant>> rows) {
  std::vector<ado::Column> described;
  for (const std::u16string& name : columns) described.push_back({name, adVariant});
  std::vector<com::Variant> cells;
  // Flattens row by row: two columns and three rows give six cells, row 0 first. Each row needs
  // one cell per column. Only the cells are moved out, so rows.size() still counts the rows below.
  for (auto& row : rows)
    for (auto& cell : row) cells.push_back(std::move(cell));
  com::ComPtr<_Recordset> recordset =
      ado::MakeRecordset(std::move(described), std::move(cells), rows.size());
  return com::Variant(static_cast<IDispatch*>(recordset.Get()));
}

// Strict: an item that is Nothing or not a record raises CTL_E_TYPEMISMATCH.
std::vector<com::ComPtr<_KeyedRecord>> RecordsOf(IDispatch* vector) {
  return records::RecordsOf(com::ObjectAs<_RecordVector>(com::Variant(vector).Raw()).Get());
}

// A key the record lacks gives Empty, not an error.
com::Variant ValueOf(const VARIANT& record, std::u16string_view key) {
  return records::GetValue(com::ObjectAs<_KeyedRecord>(record).Get(), key);
}

}  // namespace doubles
