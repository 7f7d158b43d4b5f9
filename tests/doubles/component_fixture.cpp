/*
 * Brings a test its component through COM and copies the thread's COM error into a plain struct.
 */
#include "tests/doubles/component_fixture.h"

namespace doubles {

ErrorSeen LastError(HRESULT hr) {
  ErrorSeen seen{hr, {}, {}};
  com::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) == S_OK && info) {
    com::Bstr text;
    info->GetDescription(text.put());
    seen.description = std::u16string(text.View());
    com::Bstr source;
    info->GetSource(source.put());
    seen.source = std::u16string(source.View());
  }
  return seen;
}

ComponentTest::ComponentTest() {
  com::ComPtr<IDispatch> created = com::CreateObject(u"Parvolin.DataObject");
  object = created.TryAs<_DataObject>();
  EXPECT_TRUE(object) << "Parvolin.DataObject lacks _DataObject";
}

ComponentTest::~ComponentTest() {
  // Releasing the component first lets go of the doubles it holds, so whatever is still counted in
  // live() is a leaked reference.
  object.Reset();
  EXPECT_EQ(tier.live(), 0) << "data-tier objects left alive";
}

}  // namespace doubles
