#pragma once
// An SQLite VFS over the default one whose writes fail on demand, as a full
// or failing disk makes them fail. A file opened as "file:PATH?vfs=" +
// kFailingVfs goes through it; every other file is left alone.
#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace drovek::testing {

inline constexpr const char* kFailingVfs = "drovek-test-failing";

class FailingVfs {
 public:
  // Registers the VFS (once per process; it is never the default).
  static void install() {
    static const bool installed = [] {
      sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
      static sqlite3_vfs vfs = *base;
      vfs.zName = kFailingVfs;
      vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
      vfs.pAppData = base;
      vfs.xOpen = &open;
      return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    (void)installed;
  }

  // From now on every write and truncation of a file fails with `code`
  // (SQLITE_FULL, SQLITE_IOERR_WRITE, ...); SQLITE_OK lets them through again.
  static void fail_writes_with(int code) { failure().store(code); }

 private:
  // The real file of the default VFS lives right behind this header.
  struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static std::atomic<int>& failure() {
    static std::atomic<int> code{SQLITE_OK};
    return code;
  }
  static File* self(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return self(file)->real(); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    std::memset(file, 0, sizeof(File));
    const int rc = base->xOpen(base, name, real(file), flags, out_flags);
    // Without methods the file is closed by nobody, the real one included.
    if (real(file)->pMethods != nullptr) file->pMethods = methods(real(file)->pMethods->iVersion);
    return rc;
  }

  static const sqlite3_io_methods* methods(int version) {
    static const sqlite3_io_methods table = {
        3,
        [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
          return real(f)->pMethods->xRead(real(f), out, amount, offset);
        },
        [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
          const int code = failure().load();
          if (code != SQLITE_OK) return code;
          return real(f)->pMethods->xWrite(real(f), data, amount, offset);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
          const int code = failure().load();
          if (code != SQLITE_OK) return code;
          return real(f)->pMethods->xTruncate(real(f), size);
        },
        [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
          return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int count, int flags) {
          return real(f)->pMethods->xShmLock(real(f), offset, count, flags);
        },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int delete_flag) { return real(f)->pMethods->xShmUnmap(real(f), delete_flag); },
        [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
          return real(f)->pMethods->xFetch(real(f), offset, amount, out);
        },
        [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
          return real(f)->pMethods->xUnfetch(real(f), offset, page);
        },
    };
    // The unix VFS gives its files methods of version 3; a file whose
    // methods are older does not offer shared memory or memory mapping.
    static const sqlite3_io_methods older = [] {
      sqlite3_io_methods copy = table;
      copy.iVersion = 1;
      copy.xShmMap = nullptr;
      copy.xShmLock = nullptr;
      copy.xShmBarrier = nullptr;
      copy.xShmUnmap = nullptr;
      copy.xFetch = nullptr;
      copy.xUnfetch = nullptr;
      return copy;
    }();
    return version >= 3 ? &table : &older;
  }
};

}  // namespace drovek::testing
