#pragma once
// A file layer over the platform's default SQLite file layer that joins the
// back-to-back writes of a rollback journal into one write. A journal record
// is three writes (page number, page, checksum) and a transaction's records
// follow one another, so without it a batch pays a system call per few bytes.
// Nothing is held across a sync, a lock change, a read or size question of
// the same file, or a change to any other file: each writes what is pending
// first, so the order and durability SQLite relies on are the plain layer's.

#include <sqlite3.h>

namespace ov_store {

// The layer's registered name ("ov-coalescing"), registered on first use;
// nullptr when registration failed (the caller then opens with the default).
const char* coalescing_vfs();

}  // namespace ov_store
