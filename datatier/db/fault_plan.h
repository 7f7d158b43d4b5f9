// Faults injected where a connection meets its database, for the tests that show what the data
// tier and its callers make of a database that fails in the middle of their work: a statement
// that fails, a commit that fails, a connection lost in the middle of a transaction.
//
// Nothing of it is in force until a test calls EnableFaultPlans; from then on every connection
// Open hands out is watched: while a plan is armed, it counts the connections opened and the
// statements (Execute, Query, LockUntilEnd, TableNames, CurrentTimestamp) and commits of every
// watched connection, in the order they come, and makes the plan's one point fail:
//   kFails           the connection cannot be opened (as when the database is out of reach),
//                    or the statement or commit fails with a database error before it reaches
//                    the database, as one the database refused would (nothing of it is done;
//                    a failed commit leaves the transaction open for its caller's rollback).
//   kConnectionLost  (statements and commits) the connection is lost just before the
//                    statement or commit, which then
//                    meets the lost connection. With the plan's `lose` (a server database:
//                    ends the connection's session on the server for real) the provider meets
//                    a real loss; without it, the loss shows as a file database's I/O error
//                    does: the operation fails and the database has rolled back the open
//                    transaction.
//   kHeld            (statements and commits) nothing fails: the plan's `hold` runs first, and
//                    then the operation goes on as it would have; so a test can act at one exact
//                    step of a method, say pass its transaction's deadline there.
//
// Thread safety: all functions are thread-safe. `lose` and `hold` run on the thread of the
// struck connection, with the plan suspended (its own statements are not counted).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datatier/db/connection.h"

namespace datatier::db {

enum class FaultPoint { kConnect, kStatement, kCommit };
enum class FaultKind { kFails, kConnectionLost, kHeld };

struct FaultPlan {
  FaultPoint point = FaultPoint::kStatement;
  FaultKind kind = FaultKind::kFails;
  int at = 0;  // the at-th point of its kind since ArmFaultPlan, 1-based; 0 strikes none
  // Ends the database's session of `connection` (the provider's own connection) for real.
  std::function<void(Connection& connection)> lose;
  // What a kHeld plan runs before the operation it holds, with the provider's own connection
  // (a test may move its deadline, say).
  std::function<void(Connection& connection)> hold;
};

// Since the last ArmFaultPlan: the points seen, and where the plan struck (empty: nowhere).
struct FaultReport {
  int connects = 0;
  int statements = 0;
  int commits = 0;
  std::string struck;
};

// For tests only: watches every connection opened from now on, for the life of the process.
void EnableFaultPlans();
// Starts counting afresh under `plan`.
void ArmFaultPlan(FaultPlan plan);
// Stops counting; the report stays until the next ArmFaultPlan.
void DisarmFaultPlan();
FaultReport FaultPlanReport();

// `connection` watched by the fault plans once they are enabled, else itself (Open's hook).
std::unique_ptr<Connection> WatchedByFaultPlans(std::unique_ptr<Connection> connection);

}  // namespace datatier::db
