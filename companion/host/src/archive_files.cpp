/*
 * Does the blocking file work of a transfer archive, which holds its content in `data`, its JSON
 * records in `manifests` and a folder for each job in `work`. Functions keep no state between
 * calls: they reopen the folder they need and go on from its descriptor or from a resolved path.
 * An upload starts with an empty data file, grows chunk by chunk and is then asked for its digest;
 * the caller's UploadDigest links these calls, so that stored bytes are read again only when the
 * file and the digest no longer agree. Outcomes a caller has to tell apart come back as values,
 * while other failures throw with the path and error number.
 */
#include "archive_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "companion_protocol/shared.hpp"
#include "companion_protocol/testing.hpp"
#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/fs.hpp"
#include "platform/ui/services.hpp"

namespace orvane::companion {
namespace testing {
// A non-zero answer is thrown as the error number of the step that would come next, so that step
// does not run.
int injected(SaveStep step, const std::string& temporary);
}

namespace archive_files {
namespace {

namespace fs = platform::fs;
namespace paths = ov_base::paths;

constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// Size of the buffer in hash_range, which bounds its memory however long the file is.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// Being noreturn, it lets callers use a result straight after the check that calls it.
[[noreturn]] void fail(const char* what, const std::string& path, int error) { throw FileSystemException(what, path, error); }

// Links in the given path itself are followed, and O_DIRECTORY turns down anything but a folder.
// Callers reach what lies below through the returned descriptor, so they stay in the same folder
// even if its path is renamed meanwhile.
fs::UniqueFd open_archive(const std::string& archive) {
    auto dir = fs::open_following(archive, O_RDONLY | O_DIRECTORY);
    if (!dir) fail("Cannot open folder", archive, dir.error().value);
    return std::move(*dir);
}

// Asks the open descriptor, not the path, so the answer describes the very file the caller reads
// or writes.
FileIdentity identity_of(int fd, const std::string& path) {
    auto status = fs::status_fd(fd);
    if (!status) fail("Cannot read file", path, status.error().value);
    return FileIdentity{status->device, status->inode, status->size, status->changed, status->changed_nanos};
}

std::string data_name(const std::string& id) { return "data/" + id; }

// Feeds `hash` with the file's bytes from `from` up to `to`.
void hash_range(int fd, std::uint64_t from, std::uint64_t to, platform::crypto::Sha256& hash, const std::string& path) {
    std::vector<char> buffer(kBlock);
    while (from < to) {
        // With 2.5 MiB left to hash, the passes ask for 1 MiB, 1 MiB and 0.5 MiB.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, buffer.size()));
        auto got = fs::read_at(fd, std::span(buffer.data(), want), from);
        if (!got) fail("Cannot read file", path, got.error().value);
        // The file ended before `to`. Without this stop `from` would no longer advance and the
        // loop would not end.
        if (*got == 0) break;
        if (auto fed = hash.update(std::string_view(buffer.data(), *got)); !fed) throw std::runtime_error(fed.error().message);
        from += *got;
    }
}

// The folder below the archive that `names` lead to, one name at a time
// and never through a link; each missing one is made with 0700. `made`
// tells whether the last one was made now.
fs::UniqueFd open_below(const std::string& archive, std::initializer_list<std::string> names, bool* made = nullptr) {
    fs::UniqueFd current = open_archive(archive);
    std::string path = archive;
    for (const std::string& name : names) {
        path = paths::join(path, name);
        // Creating first and accepting EEXIST leaves no gap between a check and the creation.
        // EEXIST does not say what is there; the open below decides whether it is a folder that
        // can be entered.
        auto created = fs::make_directory_at(current.get(), name, 0700);
        if (!created && created.error().value != EEXIST) fail("Cannot create folder", path, created.error().value);
        auto next = fs::open_directory_at(current.get(), name);
        if (!next) fail("Cannot open folder", path, next.error().value);
        current = std::move(*next);
        // Overwritten on each pass, so the last name decides: for work/j1 with `work` new and `j1`
        // already there, the answer is false.
        if (made != nullptr) *made = created.has_value();
    }
    return current;
}

}  // namespace

void make_folder(const std::string& folder, const std::string& name) { (void)open_below(folder, {name}); }

void save_manifest(const std::string& archive, const std::string& id, const nlohmann::ordered_json& record,
                   bool sync_folder) {
    auto dir = open_below(archive, {"manifests"});
    save_json_in(dir.get(), paths::join(archive, "manifests"), id + ".json", record, sync_folder);
}

std::string make_job_folder(const std::string& archive, const std::string& jobId) {
    const std::string path = paths::join(paths::join(archive, "work"), jobId);
    bool made = false;
    auto dir = open_below(archive, {"work", jobId}, &made);
    // The mode given at creation is narrowed by the process umask: 0200 there would leave 0500.
    // Setting it on the descriptor gives exactly 0700, whatever the umask.
    if (made)
        if (auto done = fs::change_mode_fd(dir.get(), 0700); !done)
            fail("Cannot protect local companion storage.", path, done.error().value);
    return path;
}

// Lists the whole folder first and opens the files afterwards. A missing `manifests` folder is an
// error here, as nothing on this path creates it.
std::vector<std::pair<std::string, std::string>> read_manifest_files(const std::string& archive) {
    std::vector<std::pair<std::string, std::string>> files;
    auto archive_fd = open_archive(archive);
    auto dir = fs::open_directory_at(archive_fd.get(), "manifests");
    if (!dir) fail("Cannot open folder", paths::join(archive, "manifests"), dir.error().value);
    std::vector<std::byte> batch(std::size_t{64} << 10);
    std::vector<std::string> names;
    for (;;) {
        auto filled = fs::read_directory_records(dir->get(), batch);
        if (!filled) fail("Cannot list folder", paths::join(archive, "manifests"), filled.error().value);
        if (*filled == 0) break;
        fs::decode_directory_records(std::span(batch.data(), *filled), names);
    }
    for (const auto& name : names) {
        // A name of five characters or fewer has nothing in front of ".json", so no id could be
        // taken from it.
        if (name.size() <= 5 || !name.ends_with(".json")) continue;
        // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the
        // regular-file check below then drops it.
        auto fd = fs::open_no_follow(dir->get(), name, O_RDONLY | O_NONBLOCK);
        // One unreadable entry is skipped here and in the checks below, so it does not keep the
        // other records from loading.
        if (!fd) continue;
        auto status = fs::status_fd(fd->get());
        if (!status || !S_ISREG(status->mode)) continue;
        auto text = fs::read_to_end(fd->get(), kMaxManifestBytes);
        if (!text) continue;
        files.emplace_back(name, std::move(*text));
    }
    return files;
}

void create_data_file(const std::string& archive, const std::string& id) {
    make_folder(archive, "data");
    auto dir = open_archive(archive);
    const std::string name = data_name(id);
    const std::string path = paths::join(archive, name);
    auto file = fs::open_no_follow(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // For id `ab` the old file becomes data/ab.<uuid>.kept. The second open is exclusive again, so
    // a file that takes the name in between leads to an error and is not opened.
    if (!file && file.error().value == EEXIST) {
        // Bytes a lost record pointed at: kept under a name with a ".",
        // which no id holds.
        const std::string aside = name + "." + platform::ui::uuid_v4() + ".kept";
        if (auto moved = fs::rename_no_replace(dir.get(), name, dir.get(), aside); !moved)
            fail("Cannot move file", path, moved.error().value);
        file = fs::open_no_follow(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    if (!file) fail("Cannot create file", path, file.error().value);
    if (auto synced = fs::sync_fd(file->get()); !synced) fail("Cannot flush file", path, synced.error().value);
}

void write_chunk(const std::string& archive, const std::string& id, std::uint64_t offset, const std::string& chunk,
                 UploadDigest& digest) {
    auto dir = open_archive(archive);
    const std::string path = paths::join(archive, data_name(id));
    // Read access is needed as well as write access, because the stored prefix may have to be
    // hashed through this descriptor.
    auto file = fs::open_no_follow(dir.get(), data_name(id), O_RDWR | O_CREAT, 0600);
    if (!file) fail("Cannot open file", path, file.error().value);
    const FileIdentity before = identity_of(file->get(), path);
    // After 100 bytes written at 0 the digest stands at 100, so a chunk at 100 goes on without
    // reading. If the caller sends 0 again, the offsets differ and the hash starts afresh over an
    // empty prefix.
    if (digest.offset != offset || digest.identity != before) {
        // After a restart, or a change we did not make: the stored prefix once.
        digest.hash = platform::crypto::Sha256();
        digest.offset = 0;
        hash_range(file->get(), 0, offset, digest.hash, path);
        digest.offset = offset;
    }
    // If a step below throws, the identity stays cleared, so the next call finds a mismatch and
    // hashes the prefix from the file again.
    digest.identity = {};  // until the write below is complete
    // A write that broke off may have left bytes past the offset: a file of 130 bytes is cut to
    // 100 before the chunk at 100 is repeated, so no old tail outlives a shorter chunk.
    if (auto cut = fs::truncate_fd(file->get(), offset); !cut) fail("Cannot write file", path, cut.error().value);
    if (int error = testing::injected(testing::SaveStep::chunk_write, path); error != 0) fail("Cannot write file", path, error);
    if (auto put = fs::write_all_at(file->get(), chunk, offset); !put) fail("Cannot write file", path, put.error().value);
    if (int error = testing::injected(testing::SaveStep::chunk_sync, path); error != 0) fail("Cannot flush file", path, error);
    if (auto synced = fs::sync_fd(file->get()); !synced) fail("Cannot flush file", path, synced.error().value);
    // Fed only after the flush has succeeded, so the running hash does not get ahead of the stored
    // bytes.
    if (auto fed = digest.hash.update(chunk); !fed) throw std::runtime_error(fed.error().message);
    digest.offset = offset + chunk.size();
    // Taken last, since the cut and the write change the file's size and change time; an earlier
    // identity would fail the comparison on the next call.
    digest.identity = identity_of(file->get(), path);
}

std::pair<std::string, std::uint64_t> data_digest(const std::string& archive, const std::string& id, UploadDigest& digest) {
    auto dir = open_archive(archive);
    const std::string path = paths::join(archive, data_name(id));
    auto file = fs::open_no_follow(dir.get(), data_name(id), O_RDONLY | O_NONBLOCK);
    if (!file) fail("Cannot open file", path, file.error().value);
    const FileIdentity now = identity_of(file->get(), path);
    // The offset must equal the size too, as a hash over only part of the file is no digest of the
    // whole.
    if (digest.identity != now || digest.offset != now.size) {
        digest.hash = platform::crypto::Sha256();
        // Cleared before reading, so a read error does not leave a half-fed hash that looks valid.
        digest.identity = {};
        hash_range(file->get(), 0, now.size, digest.hash, path);
        digest.offset = now.size;
        digest.identity = now;
    }
    // Finishing ends a hash. Working on a copy keeps the running one open, so later chunks can
    // still be added to `digest`.
    auto fork = digest.hash.copy();
    if (!fork) throw std::runtime_error(fork.error().message);
    auto value = fork->finish();
    if (!value) throw std::runtime_error(value.error().message);
    return {ov_base::to_hex(*value), now.size};
}

std::string read_chunk(const std::string& archive, const std::string& id, std::uint64_t offset, std::size_t length) {
    auto dir = open_archive(archive);
    const std::string path = paths::join(archive, data_name(id));
    auto file = fs::open_no_follow(dir.get(), data_name(id), O_RDONLY | O_NONBLOCK);
    if (!file) fail("Cannot open file", path, file.error().value);
    std::string bytes(length, '\0');
    auto got = fs::read_at(file->get(), std::span(bytes.data(), bytes.size()), offset);
    if (!got) fail("Cannot read file", path, got.error().value);
    // Shrinks the string to what was read: 4 bytes asked at offset 8 of a 10-byte file give 2, and
    // an offset at the end gives an empty string.
    bytes.resize(*got);
    return bytes;
}

namespace {

// Finishes the hash it is given, so the caller must not feed it afterwards.
std::string hex_digest(platform::crypto::Sha256& hash) {
    auto value = hash.finish();
    if (!value) throw std::runtime_error(value.error().message);
    return ov_base::to_hex(*value);
}

}  // namespace

// Unavailable and outside are answered through `outcome`; once the file is open, a failure to read
// it throws.
Resolved resolve_data_file(const std::string& archive, const std::string& id) {
    Resolved resolved;
    const std::string path = paths::join(archive, data_name(id));
    auto status = fs::status_followed(path);
    if (!status || !S_ISREG(status->mode)) {
        resolved.outcome = Resolved::Outcome::unavailable;
        return resolved;
    }
    auto real = fs::canonical_path(path);
    auto real_archive = fs::canonical_path(archive);
    if (!real || !real_archive) {
        resolved.outcome = Resolved::Outcome::unavailable;
        return resolved;
    }
    // The closing slash makes this a test of whole path parts: for /srv/arc it rejects
    // /srv/arc2/f. An archive at the root is a case of its own, because adding a slash would give
    // "//", which no resolved path starts with.
    if (!real->starts_with(*real_archive == "/" ? std::string("/") : *real_archive + "/") || *real == *real_archive) {
        resolved.outcome = Resolved::Outcome::outside;
        return resolved;
    }
    auto file = fs::open_following(*real, O_RDONLY | O_NONBLOCK);
    if (!file) {
        resolved.outcome = Resolved::Outcome::unavailable;
        return resolved;
    }
    // Size and digest both come from this one descriptor, so they describe the same file even if
    // the path is replaced meanwhile.
    const FileIdentity identity = identity_of(file->get(), *real);
    platform::crypto::Sha256 hash;
    hash_range(file->get(), 0, identity.size, hash, *real);
    resolved.path = std::move(*real);
    resolved.size = identity.size;
    resolved.digest = hex_digest(hash);
    return resolved;
}

// `inside` starts as false and is set only after the last check, so each early return means the
// output is not accepted.
Output check_output(const std::string& archive, const std::string& jobId, const std::string& output) {
    Output checked;
    auto real_archive = fs::canonical_path(archive);
    auto real = fs::canonical_path(output);
    if (!real_archive || !real) return checked;
    // Only the archive's own path is resolved: below it nothing is a link.
    const std::string prefix = paths::join(*real_archive, "work/" + jobId) + "/";
    if (!real->starts_with(prefix) || real->size() == prefix.size()) return checked;
    auto status = fs::status_followed(*real);
    if (!status || !S_ISREG(status->mode)) return checked;
    checked.inside = true;
    checked.path = std::move(*real);
    checked.size = status->size;
    return checked;
}

void copy_into_data(const std::string& archive, const std::string& id, const std::string& source, std::uint64_t length) {
    make_folder(archive, "data");
    auto dir = open_archive(archive);
    const std::string name = data_name(id);
    const std::string path = paths::join(archive, name);
    auto in = fs::open_following(source, O_RDONLY | O_NONBLOCK);
    if (!in) fail("Cannot open file", source, in.error().value);
    // A data file that already exists makes this fail; unlike create_data_file, nothing is moved
    // aside.
    auto out = fs::open_no_follow(dir.get(), name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out) fail("Cannot create file", path, out.error().value);
    if (auto copied = fs::copy_file(in->get(), out->get(), length); !copied) fail("Cannot copy file", path, copied.error().value);
    if (auto synced = fs::sync_fd(out->get()); !synced) fail("Cannot flush file", path, synced.error().value);
    // Catches a source that held fewer than `length` bytes. No system call failed in that case, so
    // EIO stands in as the error number.
    if (identity_of(out->get(), path).size != length) fail("Cannot copy file", path, EIO);
}

Destination destination_state(const std::string& destination, const std::string& digest) {
    auto present = fs::status_at(AT_FDCWD, destination);
    if (!present) {
        // Only ENOENT counts as a free place. Another error, such as a denied folder, throws, so
        // it is not mistaken for an absent file.
        if (present.error().value == ENOENT) return Destination::absent;
        fail("Cannot read file", destination, present.error().value);
    }
    auto file = fs::open_following(destination, O_RDONLY | O_NONBLOCK);
    // Something has the name but cannot be opened, so it cannot be shown to hold the wanted bytes
    // and counts as different.
    if (!file) return Destination::other;
    auto status = fs::status_fd(file->get());
    if (!status || !S_ISREG(status->mode)) return Destination::other;
    platform::crypto::Sha256 hash;
    hash_range(file->get(), 0, status->size, hash, destination);
    return hex_digest(hash) == digest ? Destination::same : Destination::other;
}

// Writes and checks the copy under a temporary name, so `destination` appears only once its
// content has matched `size` and `digest`.
Export copy_verified(const std::string& source, const std::string& destination, std::uint64_t size,
                     const std::string& digest) {
    const auto parent = paths::lexical_parent(destination);
    // /out/b.bin splits into /out and b.bin; without a parent part the root is used.
    const std::string folder = parent && !parent->empty() ? std::string(*parent) : std::string("/");
    const std::string name(paths::last_component(destination));
    make_folders(folder, 0777);
    auto dir = open_archive(folder);
    // Kept in the destination's own folder, because a rename cannot cross file systems. The random
    // part keeps two exports of the same name apart.
    const std::string temporary = name + "." + platform::ui::uuid_v4() + ".export";
    const std::string temporary_path = paths::join(folder, temporary);
    auto out = fs::open_no_follow(dir.get(), temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out) fail("Cannot create file", temporary_path, out.error().value);
    // Removes the temporary on each way out, by return or by exception, while armed. It borrows
    // the descriptor and the name, so it must be declared after `dir` and `temporary` in order to
    // be destroyed before them.
    struct Cleanup {
        int dir;
        const std::string& name;
        bool armed = true;
        ~Cleanup() {
            if (armed) (void)fs::unlink_at(dir, name);
        }
    } cleanup{dir.get(), temporary};

    auto in = fs::open_following(source, O_RDONLY | O_NONBLOCK);
    if (!in) fail("Cannot open file", source, in.error().value);
    if (auto copied = fs::copy_file(in->get(), out->get(), size); !copied) fail("Cannot copy file", temporary_path, copied.error().value);
    if (auto synced = fs::sync_fd(out->get()); !synced) fail("Cannot flush file", temporary_path, synced.error().value);
    const FileIdentity copy = identity_of(out->get(), temporary_path);
    platform::crypto::Sha256 hash;
    // Reads back the copy and not the source, so an error made while copying shows up too.
    hash_range(out->get(), 0, copy.size, hash, temporary_path);
    if (copy.size != size || hex_digest(hash) != digest) return Export::unverified;
    out->reset();
    if (int error = testing::injected(testing::SaveStep::export_move, temporary_path); error != 0)
        fail("Cannot move file", destination, error);
    // A file that came to the destination since the caller last looked is left alone and reported
    // as `appeared`; the guard then removes the temporary.
    auto moved = fs::rename_no_replace(dir.get(), temporary, dir.get(), name);
    if (!moved) {
        if (moved.error().value == EEXIST) return Export::appeared;
        fail("Cannot move file", destination, moved.error().value);
    }
    // The temporary name is gone after the move, so there is nothing left to remove.
    cleanup.armed = false;
    return Export::done;
}

}  // namespace archive_files
}  // namespace orvane::companion
