// Module MData: reading the caller's properties string, and making one for a client.
//
// A properties string is a sequence of entries `key=value;` (the last ";" may be missing). Keys
// are trimmed and compared exactly (case-sensitive). A value beginning with "{" (after blanks)
// runs to the next "}" and may hold ";" and "="; what follows the "}" up to the next ";" is
// passed over. The first entry with a key wins, and an empty key ends the search. Only the
// blank U+0020 is trimmed: a tab or line break belongs to the key or value it touches.
//
// Every call scans from the start; nothing is cached. Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace MData {

// The value of "ConnectString", or empty.
std::u16string GetConnectString(std::u16string_view properties);
// The value of "UserID" as a signed 32-bit integer (halves to even). Empty or non-numeric text
// throws type mismatch, a value beyond the range overflow.
LONG GetUserID(std::u16string_view properties);
// The value of the first entry with `key`, or empty.
std::u16string GetProperty(std::u16string_view properties, std::u16string_view key);

// The properties string of a client's call, in the UTF-8 a client holds its settings in:
// "ConnectString={CONNECT}", then ";UserID=N" when `user_id` is given. The connection string is
// braced so that its ";" and "=" stay inside it, and GetConnectString and GetUserID read back
// exactly what was given. std::invalid_argument for a connection string holding "}", which would
// end the braced value early and hand the component another string.
std::string MakeProperties(std::string_view connect, std::optional<LONG> user_id);

// The scanning steps. `rest` is the unread text; each step consumes from its front.
// The next key, trimmed; rest keeps what follows its "=" (untrimmed).
std::u16string_view TakeKey(std::u16string_view& rest);
// The next value, trimmed: braced up to "}" (then the text up to and including the next ";" is
// passed over), else up to the next ";".
std::u16string_view TakeValue(std::u16string_view& rest);
// The text before the first `delimiter` (compared as text, case-insensitively); rest keeps what
// follows it. Without a delimiter the whole rest, and rest becomes empty.
std::u16string_view TakeToken(std::u16string_view& rest, std::u16string_view delimiter);

}  // namespace MData
