// Voucher templates: reading headers and entries, saving a whole template, deleting one. Each
// function is the work of one DataObject method; the method's frame supplies votes and error
// form.
#pragma once

#include <string_view>

#include "platform/ado/recordset.h"
#include "records/record_interfaces.h"

namespace parvolin::templates {

// The header rows of class `lClassID`, as the header store returns them; a null recordset
// fails with "Recordset is nothing".
com::ComPtr<_Recordset> GetTplData(std::u16string_view sProsString, LONG lClassID);
// The entry rows of the template whose header FID is `lClassID`.
com::ComPtr<_Recordset> GetTlpEntrysData(std::u16string_view sProsString, LONG lClassID);
// Stores the template `Datas` (header keys and its "Entry" vector); returns the header FID.
LONG SaveTemplate(std::u16string_view sProsString, _KeyedRecord* Datas);
// Removes the header `lFID` and then its entries, with two commands to the SQL runner.
void DelTemplate(std::u16string_view sProsString, LONG lFID);

}  // namespace parvolin::templates
