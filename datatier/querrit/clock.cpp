/*
 * Answers a COM call with the database's time rather than the host's. The timestamp is fetched as
 * text in read-only work, then parsed into a DATE once that work is over; text that does not parse
 * becomes a database error quoting it.
 */
#include "datatier/core/serve.h"
#include "datatier/core/session.h"
#include "datatier/core/values.h"
#include "datatier/querrit/querrit.h"

namespace querrit {
namespace {

namespace db = datatier::db;

constexpr std::u16string_view kProgId = kClockProgId;

class Clock final : public com::Dispatch<Clock, _Clock> {
 public:
  HRESULT STDMETHODCALLTYPE CurrentDate(BSTR connect_string, VARIANT* now) override {
    return datatier::Serve(kProgId, u"CurrentDate", [&] {
      com::CheckOut(now);
      std::string text;
      datatier::RunWork(com::View(connect_string), datatier::Access::kRead,
                        [&](db::Connection& c) { text = c.CurrentTimestamp(); });
      auto date = datatier::ParseDateText(text);
      if (!date)
        throw com::ComError(datatier::kDatabaseError,
                            datatier::FromDb("the database's clock gave '" + text + "'"));
      // Detach hands the value over to the caller's VARIANT, which is filled only after parsing
      // has succeeded.
      com::Variant::Date(*date).Detach(now);
    });
  }
};

}  // namespace

HRESULT CreateClock(REFIID riid, void** ppv) {
  return com::CreateObjectOf<Clock>(riid, ppv);
}

}  // namespace querrit

template <>
const com::InterfaceDesc& com::Describe<_Clock>() {
  // Built on the first call and shared by later ones.
  static const InterfaceDesc desc = InterfaceBuilder<_Clock>()
                                        .DispIdsFrom(1)
                                        .Method<&_Clock::CurrentDate, kRetval>({u"sConnectString"})
                                        .Build();
  return desc;
}
