// Where a data-tier call gets its connection, and which transaction its work belongs to.
//
//  1. Inside a transaction of the transaction server (one is current on the thread during the
//     calling object's call), the first call that writes takes a connection from the pool,
//     begins a write transaction on it and enlists it in that transaction under the
//     database's key. Every later call of that transaction on the same database, reading or
//     writing and from whichever data-tier server, runs on that connection, so it sees the
//     transaction's own work and nothing of it is durable before the transaction commits.
//     The transaction's outcome commits or rolls back the database transaction, exactly once,
//     and the connection goes back to the pool.
//  2. A call that only reads, in a transaction that has enlisted nothing yet, runs as a short
//     read transaction of its own and enlists nothing. This is why enlistment waits for the
//     first write rather than the first use: a transaction that only reads (the list methods
//     leave theirs open until the client lets go) never holds the database's write lock.
//     The unique constraints of the schema, not those early reads, keep two concurrent
//     transactions from storing the same template number or name.
//  3. Outside a transaction, each call is a transaction of its own: committed when its work
//     returns, rolled back when it throws.
//  4. An enlisted connection whose database transaction ended by itself (some errors make the
//     database roll back) refuses further work, since that work would be committed at once.
//  5. Work under a transaction of the transaction server runs to that transaction's deadline
//     (its timeout): a statement still running then is stopped, and none starts after it
//     (db::Connection::SetDeadline), so that a transaction past its time fails while it
//     works instead of running on to be rolled back at its end.
//
// Thread safety: the functions are thread-safe; a transaction belongs to one apartment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "datatier/db/connection.h"
#include "datatier/db/provider.h"
#include "platform/mts/context.h"

namespace datatier {

enum class Access { kRead, kWrite };

using Work = std::function<void(db::Connection&)>;

// Resolves the connection string (UTF-16 from the caller); throws db::Error(kConnectString).
// The result is shared: a text resolved before gives the same object again.
std::shared_ptr<const db::Target> ResolveConnectString(std::u16string_view connect_string);

// Runs `work` for the database `connect_string` names, as described above. The schema is
// checked (and created on an empty database) the first time this process opens it.
void RunWork(std::u16string_view connect_string, Access access, const Work& work);

// How long a check (db::Connection::Check) may run: PARVOLIN_CHECK_TIMEOUT seconds, else 5 s.
// Throws db::Error naming a value of PARVOLIN_CHECK_TIMEOUT that is not a whole number of
// seconds from 1 to 3600.
std::chrono::milliseconds CheckTimeLimit();
// Overrides the setting (tests); zero returns to it.
void SetCheckTimeLimit(std::chrono::milliseconds limit);

// Where the current transaction comes from; tests put a fake transaction here. Null restores
// mts::CurrentTransaction.
using TransactionSource = std::shared_ptr<mts::Transaction> (*)();
void SetTransactionSourceForTesting(TransactionSource source);

}  // namespace datatier
