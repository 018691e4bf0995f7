#pragma once
// A VFS over the default one whose writes, syncs, truncations and deletions fail
// while `failing` is set: an I/O error at COMMIT, after which SQLite has ended
// the transaction itself. With `room` at or above zero it is a disk with that
// many bytes left: writes that would make a file longer fail with
// SQLITE_FULL once it is used up, as on a disk another program filled, while
// writes inside a file's length still land; with `full` set every write
// fails so, and the next `full_writes` writes fail so, one count each: a
// disk that refuses one transaction and then has room; with
// `writes_before_full` at or above zero that many writes land, the next one
// fails so, and the count goes back to -1; with `full_holding` set every
// write whose bytes hold that text fails so: a disk that refuses one
// transaction, known by what it writes, and takes every other. `refused_full`
// counts the writes `full` and `full_holding` refused. Open it with
// "file:<path>?vfs=tw_fault".

#include <atomic>
#include <cstddef>
#include <string_view>

#include <sqlite3.h>

#include "ov_store/testing/shim_vfs.hpp"

namespace ov_store::testing {

struct FaultVfs : ShimVfs<FaultVfs> {
    static inline std::atomic<bool> failing{false};
    // Syncs still to refuse as busy: a COMMIT that SQLite keeps open.
    static inline std::atomic<int> busy_syncs{0};
    // Bytes the files may still grow by; below zero, no limit.
    static inline std::atomic<long long> room{-1};
    static inline std::atomic<bool> full{false};
    static inline std::atomic<int> full_writes{0};
    static inline std::atomic<int> refused_full{0};
    static inline std::atomic<int> writes_before_full{-1};
    static inline std::atomic<const char*> full_holding{nullptr};

    // For stores opened by path, as the engine opens its own.
    static void install_as_default() {
        install();
        sqlite3_vfs_register(sqlite3_vfs_find("tw_fault"), 1);
    }

    static void install() { register_once("tw_fault", false); }

private:
    friend class ShimVfs<FaultVfs>;

    static bool holds(const void* b, int n, const char* text) {
        return text && std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(n)).find(text) !=
                           std::string_view::npos;
    }

    static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
        return failing ? SQLITE_IOERR_DELETE : base()->xDelete(base(), name, sync_dir);
    }
    static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        if (failing) return SQLITE_IOERR_WRITE;
        if (full || holds(b, n, full_holding)) {
            ++refused_full;
            return SQLITE_FULL;
        }
        for (int left = full_writes; left > 0;)
            if (full_writes.compare_exchange_weak(left, left - 1)) return SQLITE_FULL;
        for (int left = writes_before_full; left >= 0;) {
            if (!writes_before_full.compare_exchange_weak(left, left - 1)) continue;
            if (left == 0) return SQLITE_FULL;
            break;
        }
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
};

}  // namespace ov_store::testing
