/*
 * Puts a SQLite VFS in front of the default one and lets a derived class replace chosen calls at
 * compile time, by hiding static functions. register_once copies the default VFS and swaps in the
 * calls below. When SQLite opens a file, open makes a second file object for the default VFS and
 * keeps it in `real`, and the other file calls go through that pointer until close frees it.
 */
#pragma once
// A VFS over the default one that hands every call down, for the test and
// benchmark VFSs that change a few of them. `Derived` hides the calls it
// changes (write, truncate, sync, remove, opened, closed) and befriends this
// class; `File` begins with a ShimFile.

#include <cstring>

#include <sqlite3.h>

namespace ov_store::testing {

struct ShimFile {
    // Has to stay first: SQLite passes a pointer to this member, and the casts below take it for
    // the whole ShimFile.
    sqlite3_file base;
    sqlite3_file* real;
};

template <class Derived, class File = ShimFile>
class ShimVfs {
protected:
    // Registers the VFS once as `name`, as the default one when `as_default`.
    static void register_once(const char* name, bool as_default) {
        // Runs once per Derived; later calls change nothing, whatever name they pass.
        static bool done = [&] {
            // Looked up before registering: afterwards a VFS registered as default would find
            // itself and call itself without end.
            base() = sqlite3_vfs_find(nullptr);
            static sqlite3_vfs vfs = *base();
            vfs.zName = name;
            // SQLite allocates this many bytes per file, which makes room for the extra fields of
            // a larger File.
            vfs.szOsFile = sizeof(File);
            vfs.xOpen = open;
            vfs.xDelete = Derived::remove;
            vfs.pNext = nullptr;
            sqlite3_io_methods& m = methods();
            // Version 1 leaves out the shared-memory and mapping methods, so SQLite does not look
            // for them in this table.
            m.iVersion = 1;
            m.xClose = close;
            m.xRead = read;
            m.xWrite = Derived::write;
            m.xTruncate = Derived::truncate;
            m.xSync = Derived::sync;
            m.xFileSize = file_size;
            m.xLock = lock;
            m.xUnlock = unlock;
            m.xCheckReservedLock = check_reserved;
            m.xFileControl = control;
            m.xSectorSize = sector_size;
            m.xDeviceCharacteristics = characteristics;
            return sqlite3_vfs_register(&vfs, as_default ? 1 : 0) == SQLITE_OK;
        }();
        (void)done;
    }

    static sqlite3_vfs*& base() {
        static sqlite3_vfs* b = nullptr;
        return b;
    }
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }
    static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    // What a file of `Derived` learns once it is open, and once it is closed.
    static void opened(File*, const char*) {}
    static void closed(File*) {}

    static int remove(sqlite3_vfs*, const char* name, int sync_dir) { return base()->xDelete(base(), name, sync_dir); }
    static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xWrite(real(f), b, n, o);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
    static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }

private:
    static sqlite3_io_methods& methods() {
        static sqlite3_io_methods m{};
        return m;
    }
    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
        auto* w = reinterpret_cast<ShimFile*>(f);
        w->real = static_cast<sqlite3_file*>(sqlite3_malloc(base()->szOsFile));
        if (!w->real) return SQLITE_NOMEM;
        // Zeroed so that a null pMethods afterwards shows the default VFS never set it.
        std::memset(w->real, 0, base()->szOsFile);
        const int rc = base()->xOpen(base(), name, w->real, flags, out);
        if (rc != SQLITE_OK) {
            // A failed xOpen that did set pMethods still needs its xClose.
            if (w->real->pMethods) w->real->pMethods->xClose(w->real);
            sqlite3_free(w->real);
            // Null tells SQLite there is nothing to close.
            w->base.pMethods = nullptr;
            return rc;
        }
        w->base.pMethods = &methods();
        Derived::opened(file(f), name);
        return rc;
    }
    static int close(sqlite3_file* f) {
        const int rc = real(f)->pMethods->xClose(real(f));
        sqlite3_free(real(f));
        // The inner file is already freed here, so a hook must not call real().
        Derived::closed(file(f));
        return rc;
    }
    static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xRead(real(f), b, n, o);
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
