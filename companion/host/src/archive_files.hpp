#pragma once
// The archive's file work, blocking: each call runs on a worker thread.
// Everything inside the archive folder is reached without following a link.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/crypto/crypto.hpp"

namespace orvane::companion {

// What a data file was after our last write: device, inode, size and
// change time. Any other write to it changes one of them.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changed = 0;
    std::uint32_t changed_nanos = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The running SHA-256 of a data file's first `offset` bytes, valid while
// the file's identity is still `identity`.
struct UploadDigest {
    platform::crypto::Sha256 hash;
    std::uint64_t offset = 0;
    FileIdentity identity;
};

namespace archive_files {

// Makes `name` in `folder` with mode 0700; a folder that exists is fine, a
// link there is refused.
void make_folder(const std::string& folder, const std::string& name);

// Replaces manifests/<id>.json with the record's JSON text, the folder
// reached without following a link (made when missing). Without
// `sync_folder` the rename is left to the file system's next commit: for a
// record whose previous version is as safe to come back to.
void save_manifest(const std::string& archive, const std::string& id, const nlohmann::ordered_json& record,
                   bool sync_folder = true);

// Makes work/<jobId> below the archive, no link followed on the way; a
// folder made now is set to exactly 0700, one that was there keeps its
// mode. Answers its path.
std::string make_job_folder(const std::string& archive, const std::string& jobId);

// The files of `manifests` whose names end in ".json": name and text. A file
// that cannot be read is left out.
std::vector<std::pair<std::string, std::string>> read_manifest_files(const std::string& archive);

// Creates data/<id> empty (O_EXCL, no link followed, 0600) and flushes it.
// A file already there is moved aside to a name no id can take, never
// truncated.
void create_data_file(const std::string& archive, const std::string& id);

// Appends one chunk at `offset`: cuts what lies beyond it first, writes,
// flushes. `digest` is brought to `offset` first (from the file when it
// does not hold the file's state), then over the chunk.
void write_chunk(const std::string& archive, const std::string& id, std::uint64_t offset, const std::string& chunk,
                 UploadDigest& digest);

// The SHA-256 of the whole data file (hex) and its length: from `digest`
// when it still describes the file, else read again, leaving `digest`
// describing it.
std::pair<std::string, std::uint64_t> data_digest(const std::string& archive, const std::string& id, UploadDigest& digest);

// Up to `length` bytes at `offset`.
std::string read_chunk(const std::string& archive, const std::string& id, std::uint64_t offset, std::size_t length);

// The checks of a ready transfer's data file, links followed: its resolved
// path and the SHA-256 of what it holds.
struct Resolved {
    enum class Outcome { ok, unavailable, outside } outcome = Outcome::ok;
    std::string path;
    std::uint64_t size = 0;
    std::string digest;
};
Resolved resolve_data_file(const std::string& archive, const std::string& id);

// The checks of a compression's output, links followed: its resolved path
// when it is a regular file strictly inside work/<jobId> of the archive's
// resolved path (a link at `work` or the job's folder leads elsewhere, so
// nothing is inside), and its length.
struct Output {
    bool inside = false;
    std::string path;
    std::uint64_t size = 0;
};
Output check_output(const std::string& archive, const std::string& jobId, const std::string& output);

// Copies the first `length` bytes of `source` into a new data/<id> (O_EXCL,
// no link followed, 0600) and flushes it; fails unless all of them came.
void copy_into_data(const std::string& archive, const std::string& id, const std::string& source, std::uint64_t length);

// Whether a file is at `destination` and, when one is, whether it holds
// exactly the bytes of `digest`.
enum class Destination { absent, same, other };
Destination destination_state(const std::string& destination, const std::string& digest);

// Copies `source` to a new temporary beside `destination` (O_EXCL, 0600),
// verifies the copy's length and digest, and moves it into place without
// ever replacing a file. The temporary is gone afterwards in every case.
enum class Export { done, unverified, appeared };
Export copy_verified(const std::string& source, const std::string& destination, std::uint64_t size,
                     const std::string& digest);

}  // namespace archive_files
}  // namespace orvane::companion
