#pragma once
// Test builds only: the database's file system calls pass through named fault points, so that a test
// can end the process inside a commit (between the journal's flush, the database file's flush and
// the journal's removal), not only before or after it. "sqlite.sync" (a fault point and a test event)
// comes before every flush; scoped points (see FaultScope) come after: "<scope>.sync" at each flush,
// "<scope>.journal_deleted" once the journal is gone.
namespace quorvel::db {

#if defined(QUORVEL_TEST_HOOKS)
// Makes the fault-point file system the default for connections opened from now on; idempotent.
void install_fault_vfs();
#else
inline void install_fault_vfs() {}
#endif

}  // namespace quorvel::db
