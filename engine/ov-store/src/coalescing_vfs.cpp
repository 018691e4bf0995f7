/*
 * Sits between SQLite and the default file layer, gathering neighbouring journal writes in memory
 * and handing them down as one. SQLite's calls arrive through the x_ functions, which forward to
 * the inner file kept behind each File. A single file in the process can have bytes waiting,
 * tracked by holder under pending_mutex. Calls that could expose or reorder those bytes first
 * write them out, through settle_own or settle_all. coalescing_vfs has to run before a connection
 * names the layer, since it sets base_vfs and fills the table SQLite calls through.
 */
#include "coalescing_vfs.hpp"

#include <mutex>
#include <new>
#include <vector>

namespace ov_store {

namespace {

// Sixteen pages with their journal framing in one write; the default layer
// takes at most 128 KiB at a time.
constexpr std::size_t kPendingLimit = 64 * 1024;
constexpr const char* kName = "ov-coalescing";

// Set once by coalescing_vfs before the layer is registered, so the x_ functions read it without a
// lock.
sqlite3_vfs* base_vfs = nullptr;

// Lives in memory that SQLite allocates by szOsFile: x_open builds it with placement new, and
// x_close or a failed x_open ends it with an explicit destructor call and no delete.
struct File {
    sqlite3_file io;       // first: SQLite sees a File as its sqlite3_file
    sqlite3_file* inner;   // the default layer's file, right after this struct
    bool gathers = false;  // rollback journals only
    sqlite3_int64 start = 0;
    std::vector<char> pending;  // the bytes of [start, start + size) not yet written
};

// At most one file of the process holds pending bytes, and any change to
// another file writes them first: the system sees every change in the order
// SQLite made it, only with a journal's neighbouring writes joined.
std::mutex pending_mutex;
// Null when nothing waits; read and set only under pending_mutex.
File* holder = nullptr;

// Rounds the struct's size up to a multiple of 8 so that the inner file behind it starts aligned:
// 84 would give (84 + 7) & ~7 = 88. x_open and szOsFile both take the offset from here and must
// agree.
constexpr std::size_t inner_offset() { return (sizeof(File) + 7) & ~std::size_t(7); }

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Under pending_mutex.
int write_out(File* f) {
    if (holder != f) return SQLITE_OK;
    // Let go before the write, so a failed write is not tried again; its code goes to whichever
    // call forced the bytes out.
    holder = nullptr;
    const int rc = f->inner->pMethods->xWrite(f->inner, f->pending.data(), static_cast<int>(f->pending.size()),
                                              f->start);
    f->pending.clear();
    return rc;
}

// Before `f` is read or measured: its own pending bytes.
int settle_own(File* f) {
    std::lock_guard lock(pending_mutex);
    return write_out(f);
}

// Before any change to a file: whatever is pending, in whichever file.
int settle_all() {
    std::lock_guard lock(pending_mutex);
    return holder ? write_out(holder) : SQLITE_OK;
}

// The buffer is written while the inner file is still open, and the inner file is closed even if
// that write failed. The earlier error wins over the result of the close.
int x_close(sqlite3_file* io) {
    File* f = as_file(io);
    const int flushed = settle_all();
    const int closed = f->inner->pMethods->xClose(f->inner);
    f->~File();
    return flushed != SQLITE_OK ? flushed : closed;
}

int x_read(sqlite3_file* io, void* out, int amount, sqlite3_int64 offset) {
    File* f = as_file(io);
    if (int rc = settle_own(f); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xRead(f->inner, out, amount, offset);
}

// A write joins the buffer only when this file holds it, the offset is exactly where the buffer
// ends and the sum stays within kPendingLimit. With start 512 and pieces of 4, 4096 and 4 bytes,
// the buffer reaches 4104 bytes and the next write must come at 4616. Otherwise the holder is
// written out before this write goes on, which keeps the order across files.
int x_write(sqlite3_file* io, const void* data, int amount, sqlite3_int64 offset) {
    File* f = as_file(io);
    const auto size = static_cast<std::size_t>(amount);
    std::unique_lock lock(pending_mutex);
    const bool follows = holder == f && offset == f->start + static_cast<sqlite3_int64>(f->pending.size()) &&
                         f->pending.size() + size <= kPendingLimit;
    if (!follows && holder)
        if (int rc = write_out(holder); rc != SQLITE_OK) return rc;
    // Files that are not rollback journals, and pieces as large as the buffer, gain nothing from
    // gathering and go straight down, outside the mutex.
    if (!f->gathers || size >= kPendingLimit) {
        lock.unlock();
        return f->inner->pMethods->xWrite(f->inner, data, amount, offset);
    }
    // Only a new batch moves the start; its buffer is empty here, because the old batch was
    // written out above.
    if (!follows) f->start = offset;
    try {
        const char* bytes = static_cast<const char*>(data);
        f->pending.insert(f->pending.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        // Without memory to gather in, the earlier bytes go out first and then this piece, so the
        // order holds. For a new batch holder is null and write_out does nothing.
        if (int rc = write_out(f); rc != SQLITE_OK) return rc;
        lock.unlock();
        return f->inner->pMethods->xWrite(f->inner, data, amount, offset);
    }
    holder = f;
    return SQLITE_OK;
}

// Bytes written after the cut could make the file grow again, so they go first.
int x_truncate(sqlite3_file* io, sqlite3_int64 size) {
    File* f = as_file(io);
    if (int rc = settle_all(); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xTruncate(f->inner, size);
}

// A sync promises that earlier writes are durable, which bytes still in memory would not be.
int x_sync(sqlite3_file* io, int flags) {
    File* f = as_file(io);
    if (int rc = settle_all(); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xSync(f->inner, flags);
}

// The inner file does not know the waiting bytes: with 512 written and 1032 pending after them, it
// would answer 512 instead of 1544.
int x_file_size(sqlite3_file* io, sqlite3_int64* size) {
    File* f = as_file(io);
    if (int rc = settle_own(f); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xFileSize(f->inner, size);
}

// Another connection may read once a lock is let go or changed.
int x_lock(sqlite3_file* io, int level) {
    File* f = as_file(io);
    if (int rc = settle_all(); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xLock(f->inner, level);
}

int x_unlock(sqlite3_file* io, int level) {
    File* f = as_file(io);
    if (int rc = settle_all(); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xUnlock(f->inner, level);
}

int x_check_reserved_lock(sqlite3_file* io, int* out) {
    File* f = as_file(io);
    return f->inner->pMethods->xCheckReservedLock(f->inner, out);
}

// An operation may act on the inner file in ways this layer does not look into, so nothing is left
// waiting.
int x_file_control(sqlite3_file* io, int op, void* arg) {
    File* f = as_file(io);
    if (int rc = settle_all(); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xFileControl(f->inner, op, arg);
}

int x_sector_size(sqlite3_file* io) {
    File* f = as_file(io);
    return f->inner->pMethods->xSectorSize(f->inner);
}

int x_device_characteristics(sqlite3_file* io) {
    File* f = as_file(io);
    return f->inner->pMethods->xDeviceCharacteristics(f->inner);
}

// The shared-memory calls serve write-ahead logging; they carry no file bytes, so the buffer is
// left alone.
int x_shm_map(sqlite3_file* io, int region, int size, int extend, void volatile** out) {
    File* f = as_file(io);
    return f->inner->pMethods->xShmMap(f->inner, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* io, int offset, int n, int flags) {
    File* f = as_file(io);
    return f->inner->pMethods->xShmLock(f->inner, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* io) {
    File* f = as_file(io);
    f->inner->pMethods->xShmBarrier(f->inner);
}

int x_shm_unmap(sqlite3_file* io, int remove) {
    File* f = as_file(io);
    return f->inner->pMethods->xShmUnmap(f->inner, remove);
}

// A fetch is a read through mapped memory and needs the same settling as x_read.
int x_fetch(sqlite3_file* io, sqlite3_int64 offset, int amount, void** out) {
    File* f = as_file(io);
    if (int rc = settle_own(f); rc != SQLITE_OK) return rc;
    return f->inner->pMethods->xFetch(f->inner, offset, amount, out);
}

int x_unfetch(sqlite3_file* io, sqlite3_int64 offset, void* page) {
    File* f = as_file(io);
    return f->inner->pMethods->xUnfetch(f->inner, offset, page);
}

// One table per version of the inner file's methods, so SQLite never calls a
// method the inner file lacks.
sqlite3_io_methods methods_for(int version) {
    // Zeroed first, so methods beyond the given version stay null.
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}

const sqlite3_io_methods kMethods[3] = {methods_for(1), methods_for(2), methods_for(3)};

// On success SQLite holds a File whose method table matches the inner file's version. On failure
// both files are torn down here, and the null pMethods tells SQLite that there is nothing to
// close.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* io, int flags, int* out_flags) {
    File* f = new (io) File{};
    f->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(io) + inner_offset());
    // Cleared so that the test after the open shows whether the default layer set it; SQLite's
    // rule is that a file with methods must be closed even when its open failed.
    f->inner->pMethods = nullptr;
    const int rc = base_vfs->xOpen(base_vfs, name, f->inner, flags, out_flags);
    if (rc != SQLITE_OK || !f->inner->pMethods) {
        if (f->inner->pMethods) f->inner->pMethods->xClose(f->inner);
        f->~File();
        io->pMethods = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    // Only a main database's rollback journal gathers; the database itself, write-ahead logs and
    // temporary files pass through.
    f->gathers = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
    const int version = f->inner->pMethods->iVersion;
    // The table index is the version less one, held to 0..2: version 0 or 1 takes the first table,
    // 3 or later the last.
    f->io.pMethods = &kMethods[version < 1 ? 0 : version > 3 ? 2 : version - 1];
    return SQLITE_OK;
}

// The rest is the default layer's own.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return base_vfs->xDelete(base_vfs, name, sync_dir); }
// These forwarders pass base_vfs instead of their own first argument, because the default layer's
// methods expect their own structure.
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return base_vfs->xAccess(base_vfs, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base_vfs->xFullPathname(base_vfs, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { base_vfs->xDlError(base_vfs, size, out); }
// Takes a handle and a symbol name and returns a pointer to a function, as xDlSym is declared.
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return base_vfs->xDlSym(base_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { base_vfs->xDlClose(base_vfs, handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int x_sleep(sqlite3_vfs*, int micros) { return base_vfs->xSleep(base_vfs, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int size, char* out) { return base_vfs->xGetLastError(base_vfs, size, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

// SQLite keeps the pointer it is given at registration, so this must live as long as the process.
sqlite3_vfs layer{};

}  // namespace

// The first call does the work and concurrent callers wait for it. A failure is remembered too:
// later calls return nullptr without another attempt.
const char* coalescing_vfs() {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK) return;
        base_vfs = sqlite3_vfs_find(nullptr);
        // Version 2 at least: the clock in milliseconds is all it adds that
        // SQLite uses, and every default layer has it.
        if (!base_vfs || base_vfs->iVersion < 2) return;
        layer.iVersion = 2;
        // SQLite allocates this much per open file: the File, its padding and the default layer's
        // own file behind it.
        layer.szOsFile = static_cast<int>(inner_offset()) + base_vfs->szOsFile;
        layer.mxPathname = base_vfs->mxPathname;
        layer.zName = kName;
        layer.xOpen = x_open;
        layer.xDelete = x_delete;
        layer.xAccess = x_access;
        layer.xFullPathname = x_full_pathname;
        layer.xDlOpen = x_dl_open;
        layer.xDlError = x_dl_error;
        layer.xDlSym = x_dl_sym;
        layer.xDlClose = x_dl_close;
        layer.xRandomness = x_randomness;
        layer.xSleep = x_sleep;
        layer.xCurrentTime = x_current_time;
        layer.xGetLastError = x_get_last_error;
        layer.xCurrentTimeInt64 = x_current_time_int64;
        // The 0 leaves the default layer as the default, so only connections that name this one
        // use it.
        registered = sqlite3_vfs_register(&layer, 0) == SQLITE_OK;
    });
    return registered ? kName : nullptr;
}

}  // namespace ov_store
