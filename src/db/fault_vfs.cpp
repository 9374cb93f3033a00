#include "db/fault_vfs.hpp"

#if defined(QUORVEL_TEST_HOOKS)
#include <sqlite3.h>

#include <cstddef>
#include <mutex>

#include "support/fault_point.hpp"

namespace quorvel::db {
namespace {

sqlite3_vfs* real_vfs = nullptr;

// The engine's file handle for this layer, followed in the same allocation by the real one.
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file)->real; }

int layer_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int layer_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), out, n, at);
}
int layer_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xWrite(real_of(f), in, n, at);
}
int layer_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int layer_sync(sqlite3_file* f, int flags) {
  test_event("sqlite.sync");
  fault_point("sqlite.sync");
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int layer_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int layer_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int layer_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int layer_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int layer_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int layer_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int layer_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int layer_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int layer_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void layer_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int layer_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
int layer_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
int layer_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), at, page);
}

const sqlite3_io_methods kLayerMethods = {
    3,
    layer_close,
    layer_read,
    layer_write,
    layer_truncate,
    layer_sync,
    layer_file_size,
    layer_lock,
    layer_unlock,
    layer_check_reserved,
    layer_file_control,
    layer_sector_size,
    layer_device_characteristics,
    layer_shm_map,
    layer_shm_lock,
    layer_shm_barrier,
    layer_shm_unmap,
    layer_fetch,
    layer_unfetch,
};

int layer_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* layer = reinterpret_cast<LayerFile*>(file);
  layer->real = reinterpret_cast<sqlite3_file*>(layer + 1);
  layer->base.pMethods = nullptr;
  const int rc = real_vfs->xOpen(real_vfs, name, layer->real, flags, out_flags);
  // The engine closes a file only when it has methods; a real file that failed to open has none.
  if (layer->real->pMethods != nullptr) layer->base.pMethods = &kLayerMethods;
  return rc;
}

int layer_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int layer_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int layer_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* layer_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void layer_dl_error(sqlite3_vfs*, int size, char* out) { real_vfs->xDlError(real_vfs, size, out); }
void (*layer_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void layer_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int layer_randomness(sqlite3_vfs*, int size, char* out) { return real_vfs->xRandomness(real_vfs, size, out); }
int layer_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int layer_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int layer_last_error(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xGetLastError(real_vfs, size, out);
}
int layer_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

}  // namespace

void install_fault_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (real_vfs == nullptr) return;
    static sqlite3_vfs layer = {
        2,
        static_cast<int>(sizeof(LayerFile)) + real_vfs->szOsFile,
        real_vfs->mxPathname,
        nullptr,
        "quorvel-faults",
        nullptr,
        layer_open,
        layer_delete,
        layer_access,
        layer_full_pathname,
        layer_dl_open,
        layer_dl_error,
        layer_dl_sym,
        layer_dl_close,
        layer_randomness,
        layer_sleep,
        layer_current_time,
        layer_last_error,
        layer_current_time64,
        nullptr,
        nullptr,
        nullptr,
    };
    sqlite3_vfs_register(&layer, 1);
  });
}

}  // namespace quorvel::db
#else
namespace quorvel::db {
void install_fault_vfs() {}
}  // namespace quorvel::db
#endif
