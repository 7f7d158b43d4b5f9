// The SQLite provider of the database seam.
//
// A connection opens its file in WAL mode (readers never block the writer, nor it them), with
// the durability asked for (Synchronous; FULL unless the connection string says
// "Synchronous=NORMAL", whatever the library's own default), foreign keys enforced and a busy
// timeout of 10 s, so that a writer waits for another writer's transaction instead of failing
// at once (but never past its own transaction's deadline). A file that cannot be switched to
// WAL mode because it cannot be written here (a read-only file, or a directory the user may
// not write) is opened for reading only: BeginWrite then fails saying so. (A file already in
// WAL mode cannot be read at all where SQLite can neither find nor create its -shm and -wal
// files.)
//
// Opening a connection ignores SIGXFSZ unless the host program handles it, so that a write past
// the process's file-size limit fails as an error instead of ending the program.
//
// BeginWrite is `BEGIN IMMEDIATE`: a
// transaction that may write takes the write lock before it reads anything, since in WAL mode
// a reader that later tries to write after another writer committed cannot upgrade at all.
//
// An authorizer refuses, in every statement passed to Execute and Query, transaction control
// (BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE), ATTACH and DETACH, and PRAGMA. The connection
// runs its own such statements with the authorizer lifted. While a check runs (Check) it allows
// reading alone: selecting, reading columns, calling functions.
//
// A progress handler stops a statement that runs past the transaction's deadline or a check's
// limit (SetDeadline, Check), with the statement's work undone.
//
// Thread safety: one thread at a time per connection.
#pragma once

#include <memory>
#include <string>

#include "datatier/db/connection.h"
#include "datatier/db/sqlite_rules.h"

namespace datatier::db {

inline constexpr int kSqliteBusyTimeoutMs = SqliteRules::kBusyTimeoutMs;

// How a commit reaches the disk (PRAGMA synchronous): kFull syncs the log at every commit, so
// a committed transaction survives a power loss; kNormal syncs it only at checkpoints, so the
// last commits before a power loss may be lost (never the database's consistency).
enum class Synchronous { kFull, kNormal };

// Opens the database file `path`, creating it when absent if `create`. `description` names it
// in messages.
//
// A connection whose file is no longer the file at its path (removed, or replaced by another)
// fails its next transaction, and its next statement outside one, saying so, and is not in its
// known state (so the pool closes it).
std::unique_ptr<Connection> OpenSqlite(const std::string& path, const std::string& description,
                                       Synchronous synchronous = Synchronous::kFull,
                                       bool create = true);

}  // namespace datatier::db
