#pragma once
// A VFS over the default one whose writes, syncs, truncations and deletions fail
// while `failing` is set: an I/O error at COMMIT, after which SQLite has ended
// the transaction itself. With `room` at or above zero it is a disk with that
// many bytes left: writes that would make a file longer fail with
// SQLITE_FULL once it is used up, as on a disk another program filled, while
// writes inside a file's length still land; with `full` set every write
// fails so. Open it with
// "file:<path>?vfs=tw_fault".

#include <atomic>
#include <cstring>

#include <sqlite3.h>

namespace ov_store::testing {

struct FaultVfs {
    static inline std::atomic<bool> failing{false};
    // Syncs still to refuse as busy: a COMMIT that SQLite keeps open.
    static inline std::atomic<int> busy_syncs{0};
    // Bytes the files may still grow by; below zero, no limit.
    static inline std::atomic<long long> room{-1};
    static inline std::atomic<bool> full{false};

    // For stores opened by path, as the engine opens its own.
    static void install_as_default() {
        install();
        sqlite3_vfs_register(sqlite3_vfs_find("tw_fault"), 1);
    }

    static void install() {
        static bool done = [] {
            base() = sqlite3_vfs_find(nullptr);
            static sqlite3_vfs vfs = *base();
            vfs.zName = "tw_fault";
            vfs.szOsFile = sizeof(File);
            vfs.xOpen = open;
            vfs.xDelete = remove;
            vfs.pNext = nullptr;
            sqlite3_io_methods& m = methods();
            m.iVersion = 1;
            m.xClose = close;
            m.xRead = read;
            m.xWrite = write;
            m.xTruncate = truncate;
            m.xSync = sync;
            m.xFileSize = file_size;
            m.xLock = lock;
            m.xUnlock = unlock;
            m.xCheckReservedLock = check_reserved;
            m.xFileControl = control;
            m.xSectorSize = sector_size;
            m.xDeviceCharacteristics = characteristics;
            return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
        }();
        (void)done;
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };
    static sqlite3_vfs*& base() {
        static sqlite3_vfs* b = nullptr;
        return b;
    }
    static sqlite3_io_methods& methods() {
        static sqlite3_io_methods m{};
        return m;
    }
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
        auto* w = reinterpret_cast<File*>(f);
        w->real = static_cast<sqlite3_file*>(sqlite3_malloc(base()->szOsFile));
        if (!w->real) return SQLITE_NOMEM;
        std::memset(w->real, 0, base()->szOsFile);
        const int rc = base()->xOpen(base(), name, w->real, flags, out);
        if (rc != SQLITE_OK) {
            if (w->real->pMethods) w->real->pMethods->xClose(w->real);
            sqlite3_free(w->real);
            w->base.pMethods = nullptr;
            return rc;
        }
        w->base.pMethods = &methods();
        return rc;
    }
    static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
        return failing ? SQLITE_IOERR_DELETE : base()->xDelete(base(), name, sync_dir);
    }
    static int close(sqlite3_file* f) {
        const int rc = real(f)->pMethods->xClose(real(f));
        sqlite3_free(real(f));
        return rc;
    }
    static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xRead(real(f), b, n, o);
    }
    static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        if (failing) return SQLITE_IOERR_WRITE;
        if (full) return SQLITE_FULL;
        if (room >= 0) {
            sqlite3_int64 size = 0;
            if (real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK) return SQLITE_IOERR_FSTAT;
            const long long growth = o + n > size ? o + n - size : 0;
            if (growth > room) return SQLITE_FULL;
            room -= growth;
        }
        return real(f)->pMethods->xWrite(real(f), b, n, o);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) {
        return failing ? SQLITE_IOERR_TRUNCATE : real(f)->pMethods->xTruncate(real(f), size);
    }
    static int sync(sqlite3_file* f, int flags) {
        if (busy_syncs > 0) {
            --busy_syncs;
            return SQLITE_BUSY;
        }
        return failing ? SQLITE_IOERR_FSYNC : real(f)->pMethods->xSync(real(f), flags);
    }
    static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
    static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
    static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
    static int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
    static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
    static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
    static int characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
};

}  // namespace ov_store::testing
