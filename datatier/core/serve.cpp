/*
 * Turns the exceptions a data-tier method body throws into COM errors that say where they arose. A
 * database error gets its number from its kind and its text from its message, while a COM error
 * keeps its number and only gains the prefix. Both paths build the text with the same helper and
 * return the new error instead of throwing it, so the throw is left to the caller's catch block.
 */
#include "datatier/core/serve.h"

#include "datatier/core/values.h"

namespace datatier {
namespace {

HRESULT CodeOf(db::Error::Kind kind) {
  switch (kind) {
    case db::Error::Kind::kConnectString:
      return kConnectStringError;
    case db::Error::Kind::kRefused:
      return kRefusedStatement;
    case db::Error::Kind::kConstraint:
      return kConstraintError;
    case db::Error::Kind::kTimeout:
    case db::Error::Kind::kDatabase:
      break;
  }
  return kDatabaseError;
}

std::u16string WithPlace(std::u16string_view where, std::u16string_view description) {
  std::u16string text(where);
  text += u": ";
  text += description;
  return text;
}

}  // namespace

std::u16string PlaceOf(std::u16string_view progid, std::u16string_view method) {
  // Only the first dot cuts: "A.B.C" with "Insert" gives "B.C.Insert", and a progid without a dot
  // is kept whole.
  std::size_t dot = progid.find(u'.');
  std::u16string place(dot == std::u16string_view::npos ? progid : progid.substr(dot + 1));
  place += u'.';
  place += method;
  return place;
}

com::ComError TranslateDbError(const db::Error& error, std::u16string_view where,
                               std::u16string_view source) {
  std::u16string message;
  try {
    // The conversion can itself throw. Letting that escape would lose the number chosen from the
    // error's kind, so a fixed text takes the message's place.
    message = FromDb(error.what());
  } catch (const com::ComError&) {
    message = u"the database reported an error that is not valid text";
  }
  return com::ComError(CodeOf(error.kind()), WithPlace(where, message), std::u16string(source));
}

com::ComError Prefixed(const com::ComError& error, std::u16string_view where,
                       std::u16string_view source) {
  std::u16string description =
      error.description().empty() ? com::StandardText(error.hr()) : error.description();
  return com::ComError(error.hr(), WithPlace(where, description), std::u16string(source));
}

}  // namespace datatier
