#pragma once
// Test builds only: the database engine's file access passes through a thin layer that reaches the
// fault point "sqlite.sync" (and the test event of the same name) each time the engine flushes a
// file, so that a test can kill a process, or act, inside a commit: after its journal is flushed
// and before the database file is, or between the two flushes of the journal.
namespace quorvel::db {

// Makes the layer the engine's default file access, once. Does nothing outside test builds.
void install_fault_vfs();

}  // namespace quorvel::db
