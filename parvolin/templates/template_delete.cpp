/*
 * Deletes a template with two commands sent through one runner, first the head row and then its
 * entries. For lFID 7 the conditions end in FID= 7 and FParentID= 7. If the first command throws,
 * the second is not sent.
 */
#include "parvolin/contracts/datatier.h"
#include "parvolin/contracts/sql.h"
#include "parvolin/templates/templates.h"
#include "platform/com/activation.h"

namespace parvolin::templates {

void DelTemplate(std::u16string_view sProsString, LONG lFID) {
  com::ComPtr<IDispatch> runner = com::CreateObject(contracts::progid::kSqlRunner);
  // One command variable, passed by reference and then overwritten with the second command.
  com::Bstr command(u"Delete QXVoucherTpl where FID= " + contracts::Decimal(lFID));
  contracts::TierCall(runner, contracts::method::kExecSql, sProsString,
                      com::Variant::Ref(command.Address()));
  // Overwritten only after the first call has returned, because that call works on a reference to
  // this same variable.
  command = com::Bstr(u"Delete QXVoucherTplEntry where FParentID= " + contracts::Decimal(lFID));
  contracts::TierCall(runner, contracts::method::kExecSql, sProsString,
                      com::Variant::Ref(command.Address()));
}

}  // namespace parvolin::templates
