#pragma once
// A VFS over the default one that follows the size of every named file
// SQLite keeps (the database and its rollback journal) as it writes,
// truncates and deletes them, and counts the bytes it hands down. The
// largest the files were together during an operation is the room that
// operation needs free; statx after the fact sees only where they ended.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "ov_store/testing/shim_vfs.hpp"

namespace ov_bench {

struct SizeTrackedFile {
    ov_store::testing::ShimFile shim;
    std::string* name;  // null for files without a name
};

class SizeTrackingVfs : ov_store::testing::ShimVfs<SizeTrackingVfs, SizeTrackedFile> {
public:
    // What one stretch of work did to the files, from its mark to now.
    struct Stretch {
        std::int64_t start = 0;    // the files' total size at the mark
        std::int64_t peak = 0;     // their largest total since
        std::int64_t end = 0;      // their total now
        std::int64_t journal = 0;  // the journal's largest size since
        std::int64_t written = 0;  // bytes handed to the files since
        // the largest growth within one transaction (between two writes of
        // the journal's header) over the total at its start
        std::int64_t transaction_peak = 0;
        // the growth of the last transaction that wrote anything, and of
        // the one before it
        std::int64_t last_transaction = 0;
        std::int64_t previous_transaction = 0;
        // as `peak` had the journal started empty, as it does when the
        // engine opens its database (it keeps its largest size while open):
        // the database's growth plus the journal one transaction fills
        std::int64_t start_database = 0;
        std::int64_t cold_peak = 0;
        std::int64_t transaction_cold_peak = 0;  // the same for one transaction
    };

    // Makes it the default VFS, for stores opened by path.
    static void install_as_default() { register_once("tw_size_tracking", true); }

    // Starts a new stretch.
    static void mark() {
        std::lock_guard lock(state().mutex);
        State& s = state();
        s.stretch = {};
        s.stretch.start = s.stretch.peak = s.stretch.end = total(s);
        s.stretch.journal = journal_size(s);
        s.stretch.start_database = s.stretch.start - s.stretch.journal;
        s.transaction_start = s.stretch.start;
        s.transaction_start_database = s.stretch.start_database;
        s.transaction_journal = 0;
        s.transaction_growth = 0;
        s.transaction_wrote = false;
    }

    static Stretch stretch() {
        std::lock_guard lock(state().mutex);
        Stretch now = state().stretch;
        if (state().transaction_wrote) {
            now.previous_transaction = now.last_transaction;
            now.last_transaction = state().transaction_growth;
        }
        return now;
    }

private:
    friend class ov_store::testing::ShimVfs<SizeTrackingVfs, SizeTrackedFile>;
    using File = SizeTrackedFile;
    struct State {
        std::mutex mutex;
        std::map<std::string, std::int64_t> sizes;  // by path, while on disk
        Stretch stretch;
        std::int64_t transaction_start = 0;
        std::int64_t transaction_growth = 0;
        std::int64_t transaction_journal = 0;  // the journal's extent it wrote
        std::int64_t transaction_start_database = 0;
        bool transaction_wrote = false;        // past its header
    };
    static State& state() {
        static State s;
        return s;
    }

    static std::int64_t total(const State& s) {
        std::int64_t sum = 0;
        for (const auto& [name, size] : s.sizes) sum += size;
        return sum;
    }
    static std::int64_t journal_size(const State& s) {
        std::int64_t size = 0;
        for (const auto& [name, bytes] : s.sizes)
            if (name.ends_with("-journal")) size = std::max(size, bytes);
        return size;
    }
    static bool is_journal(const File* f) { return f->name && f->name->ends_with("-journal"); }

    // After a file's size changed: the peaks of the stretch and of the
    // current transaction.
    // `extent`: the end of what was written (the new size for a truncation).
    static void grew(State& s, const File* f, std::int64_t size, std::int64_t extent, bool header) {
        if (header) {
            // a journal header opens (or, zeroed, closes) a transaction
            if (s.transaction_wrote) {
                s.stretch.previous_transaction = s.stretch.last_transaction;
                s.stretch.last_transaction = s.transaction_growth;
            }
            s.transaction_start = total(s);
            s.transaction_start_database = s.transaction_start - journal_size(s);
            s.transaction_growth = 0;
            s.transaction_journal = 0;
            s.transaction_wrote = false;
        } else {
            s.transaction_wrote = true;
        }
        s.sizes[*f->name] = size;
        const std::int64_t now = total(s);
        s.stretch.end = now;
        s.stretch.peak = std::max(s.stretch.peak, now);
        if (is_journal(f)) s.stretch.journal = std::max(s.stretch.journal, size);
        s.transaction_growth = std::max(s.transaction_growth, now - s.transaction_start);
        if (is_journal(f)) s.transaction_journal = std::max(s.transaction_journal, extent);
        const std::int64_t database = now - journal_size(s);
        s.stretch.cold_peak =
            std::max(s.stretch.cold_peak, database - s.stretch.start_database + s.transaction_journal);
        s.stretch.transaction_cold_peak = std::max(
            s.stretch.transaction_cold_peak, database - s.transaction_start_database + s.transaction_journal);
        s.stretch.transaction_peak = std::max(s.stretch.transaction_peak, s.transaction_growth);
    }

    static void opened(File* w, const char* name) {
        w->name = nullptr;
        if (!name) return;
        w->name = new std::string(name);
        sqlite3_int64 size = 0;
        w->shim.real->pMethods->xFileSize(w->shim.real, &size);
        std::lock_guard lock(state().mutex);
        state().sizes[*w->name] = size;
    }
    static void closed(File* w) { delete w->name; }
    static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
        const int rc = base()->xDelete(base(), name, sync_dir);
        if (rc == SQLITE_OK) {
            std::lock_guard lock(state().mutex);
            state().sizes.erase(name);
            state().stretch.end = total(state());
        }
        return rc;
    }
    static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        const int rc = real(f)->pMethods->xWrite(real(f), b, n, o);
        File* w = file(f);
        if (rc == SQLITE_OK && w->name) {
            std::lock_guard lock(state().mutex);
            State& s = state();
            s.stretch.written += n;
            const std::int64_t was = s.sizes[*w->name];
            grew(s, w, std::max<std::int64_t>(was, o + n), o + n, is_journal(w) && o == 0);
        }
        return rc;
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) {
        const int rc = real(f)->pMethods->xTruncate(real(f), size);
        File* w = file(f);
        if (rc == SQLITE_OK && w->name) {
            std::lock_guard lock(state().mutex);
            grew(state(), w, size, size, false);
        }
        return rc;
    }
};

}  // namespace ov_bench
