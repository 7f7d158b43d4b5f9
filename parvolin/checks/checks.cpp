/*
 * Builds SQL commands from the caller's text and sends each to a newly created SQL runner through
 * `TierCall`. The two checks share `RunCheck`, which passes the command by value, while
 * `UpdateOption` passes its string by reference. Results are dropped and nothing is caught here,
 * so a normal return means that the runner raised no error.
 */
#include "parvolin/checks/checks.h"

#include <string>

#include "parvolin/contracts/datatier.h"
#include "parvolin/contracts/sql.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"

namespace parvolin::checks {
namespace {

// One runner, one command by value: what both checks do.
void RunCheck(std::u16string_view sProsString, const std::u16string& command_prefix,
              std::u16string_view tail) {
  com::ComPtr<IDispatch> runner = com::CreateObject(contracts::progid::kSqlRunner);
  std::u16string command = command_prefix;
  command += tail;
  contracts::TierCall(runner, contracts::method::kExecSql, sProsString, command);
}

}  // namespace

void CheckExp(std::u16string_view sProsString, std::u16string_view sExp) {
  RunCheck(sProsString, u"select ", sExp);
}

void CheckFilter(std::u16string_view sProsString, std::u16string_view sExp,
                 std::u16string_view sTableName) {
  RunCheck(sProsString, u"select * From " + std::u16string(sTableName) + u" Where ", sExp);
}

void UpdateOption(std::u16string_view sProsString, std::u16string_view sOption, LONG lngFID) {
  com::ComPtr<IDispatch> runner = com::CreateObject(contracts::progid::kSqlRunner);
  // `QuoteLiteral` supplies the enclosing quotes too, so an empty option gives `FFilter=''`.
  com::Bstr command(u"Update qxtranstables Set FFilter=" + contracts::QuoteLiteral(sOption) +
                    u" Where FID=" + contracts::Decimal(lngFID));
  // The runner receives a reference to `command` itself, which must therefore outlive the call.
  contracts::TierCall(runner, contracts::method::kExecSql, sProsString,
                      com::Variant::Ref(command.Address()));
}

}  // namespace parvolin::checks
