/*
 * Puts a second SQLite file system in front of the default one, so that flushes and journal
 * deletions raise fault points while the real work is still done by the original.
 * install_fault_vfs copies the default, replaces its open and delete functions and registers the
 * copy as the new default. A file opened through it carries fault_methods, whose functions find
 * the real file stored behind the wrapper and pass the call on with its result unchanged.
 */
#include "db/fault_vfs.hpp"

#if defined(QUORVEL_TEST_HOOKS)
#include <sqlite3.h>

#include <cstring>
#include <mutex>

#include "support/fault_point.hpp"

namespace quorvel::db {
namespace {

sqlite3_vfs* real_vfs = nullptr;

// The wrapper's file: its own methods first, then the real file right behind it.
struct FaultFile {
  // Has to stay the first member: SQLite passes a sqlite3_file pointer, which real_of casts
  // straight back to the wrapper.
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real(); }

int fault_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int fault_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buffer, amount, offset);
}
int fault_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xWrite(real_of(f), buffer, amount, offset);
}
int fault_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int fault_sync(sqlite3_file* f, int flags) {
  // Before the flush: a kill between a journal's flush and the database file's; after it: one
  // between the flush and what the commit does next.
  test_event("sqlite.sync");
  fault_point("sqlite.sync");
  const int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  // Reached whatever rc holds, so a failed flush passes this point too.
  scoped_fault_point("sync");
  return rc;
}
int fault_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int fault_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int fault_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int fault_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int fault_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int fault_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int fault_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int fault_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int fault_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void fault_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int fault_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}

// Version 2 methods only: no memory-mapped reads, so every read goes through xRead.
const sqlite3_io_methods fault_methods = {
    2,
    fault_close,
    fault_read,
    fault_write,
    fault_truncate,
    fault_sync,
    fault_file_size,
    fault_lock,
    fault_unlock,
    fault_check_reserved,
    fault_file_control,
    fault_sector_size,
    fault_device_characteristics,
    fault_shm_map,
    fault_shm_lock,
    fault_shm_barrier,
    fault_shm_unmap,
    nullptr,
    nullptr,
};

int fault_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* wrapper = reinterpret_cast<FaultFile*>(file);
  wrapper->base.pMethods = nullptr;
  const int rc = real_vfs->xOpen(real_vfs, name, wrapper->real(), flags, out_flags);
  // SQLite calls xClose even after a failed open if pMethods is set. Following the real file's
  // pointer instead of rc means its close runs exactly when it is due.
  if (wrapper->real()->pMethods != nullptr) wrapper->base.pMethods = &fault_methods;
  return rc;
}

int fault_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int rc = real_vfs->xDelete(real_vfs, name, sync_dir);
  const std::size_t length = std::strlen(name);
  constexpr const char suffix[] = "-journal";
  // The array's size counts the terminating zero, hence the minus 1. For "documents.db-journal",
  // 20 characters, the comparison starts at 12; the length test keeps a shorter name from being
  // read before its start.
  if (rc == SQLITE_OK && length >= sizeof suffix - 1 &&
      std::strcmp(name + length - (sizeof suffix - 1), suffix) == 0) {
    scoped_fault_point("journal_deleted");
  }
  return rc;
}

}  // namespace

void install_fault_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Looked up before registration: afterwards the default would be the wrapper, and fault_open
    // would call itself without end.
    real_vfs = sqlite3_vfs_find(nullptr);
    // Static because SQLite keeps the pointer it is given.
    static sqlite3_vfs vfs = *real_vfs;
    vfs.zName = "quorvel-fault";
    // SQLite allocates this many bytes per file, so both the wrapper and the real file behind it
    // must fit.
    vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_vfs->szOsFile;
    vfs.pNext = nullptr;
    vfs.xOpen = fault_open;
    vfs.xDelete = fault_delete;
    sqlite3_vfs_register(&vfs, 1);
  });
}

}  // namespace quorvel::db
#endif
