// Transcripts of the whole-stack suite: every call a test makes through StackTest::Call, one line
// each with what the component answered, written per engine (under the build tree's
// `transcripts/<engine>/`, one file per test), so that one test can compare what SQLite and
// PostgreSQL answered to the same calls, value by value.
//
// A line is the method and its answer as Show writes values, a recordset or a vector with every
// row, a failure as its number (error texts are each database's own). The last lines are what
// the test left in every table, as the data tier reads it back. Two values are written
// in a form that leaves out what the engines may rightly differ in, as the README lists:
//   - identifiers (results of SaveTemplate, columns FID and FParentID) as "id:TABLE:N", which
//     the comparison reads up to a renaming within each table: a server database keeps
//     identifiers issued in a transaction that rolled back, SQLite issues them again;
//   - a DATE within two days of the test's clock as "DATE (clock)": the time the clock told.
//
// Thread safety: pure functions, but TranscriptLine reads a recordset, which is bound to its
// apartment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "datatier/db/connection.h"
#include "datatier/testing/test_database.h"
#include "platform/com/variant.h"

namespace wholestack {

// The folder of the transcripts of `engine`.
std::filesystem::path TranscriptFolder(datatier::testing::Engine engine);
// The file of the running test's transcript in `folder` (the test's full name).
std::filesystem::path TranscriptFile(const std::filesystem::path& folder);

// The answer of `method` as the transcript writes it; a recordset is read whole and moved back
// to its first row, so that the caller still reads all of it.
std::string TranscriptLine(std::u16string_view method, const VARIANT& result);

// Every table's rows as the data tier reads them (its select path and the schema's types), one
// line per table; the identifier counters and the schema's versions are left out (the first
// is the identifiers' difference above, the second no data of the users').
std::vector<std::string> TranscriptState(datatier::db::Connection& connection);

// What differs between two transcripts of the same test, one line per difference (empty when
// they read alike), with identifiers renamed in each in the order they first appear.
std::string TranscriptDifferences(const std::vector<std::string>& sqlite,
                                  const std::vector<std::string>& postgresql);

}  // namespace wholestack
