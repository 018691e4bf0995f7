// Uploads and downloads: each chunk verified by its SHA-256, the whole file
// by the manifest's, every step checked against the transfer generation.
// File work runs on worker threads so the user interface never waits on a
// disk; the coroutine itself stays on the main thread.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "companion_protocol/transfer.hpp"
#include "orvane_companion/client.hpp"
#include "ov_base/hex.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/fs.hpp"

namespace orvane::companion {

using nlohmann::json;
using platform::ui::Task;
namespace fs = platform::fs;

namespace {

// 1 MiB, the amount read and hashed in one worker hop.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;

const json& transfer_member(const json& object, const char* name) {
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

// Accepts integers only; a float such as 5.0 gives none. Callers treat none as an invalid answer.
std::optional<std::int64_t> integer_of(const json& value) {
    // Tested first because the library counts unsigned values as integers too. Without the limit
    // below, 2^63 would turn into a negative number.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::string sha_hex(std::string_view bytes) {
    auto digest = platform::crypto::sha256(bytes);
    if (!digest) throw std::runtime_error(digest.error().message);
    return ov_base::to_hex(*digest);
}

CompanionException bad_offset() { return CompanionException("offset", "Computer returned an invalid transfer offset."); }
CompanionException bad_chunk() { return CompanionException("digest", "Downloaded chunk failed verification."); }

using SharedFd = std::shared_ptr<fs::UniqueFd>;

// The folder and the name of a path.
std::pair<std::string, std::string> split(const std::string& path) {
    // "a/b.jpg" gives "a" and "b.jpg", "/b.jpg" gives "/" and "b.jpg", and a bare "b.jpg" gives
    // the current folder. A trailing slash leaves the name empty, which download refuses.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Hashes an open file from its start in blocks, one worker hop a block;
// `after_block` runs on the main thread with the running total and may
// throw to stop.
Task<std::string> digest_open_file(SharedFd fd, std::string path, std::function<void(std::int64_t)> after_block) {
    // The hash and the buffer are shared with the worker's function, so they stay alive as long as
    // either side uses them. Blocks run one after another, so the two are not used by two workers
    // at once.
    auto hash = std::make_shared<platform::crypto::Sha256>();
    auto buffer = std::make_shared<std::vector<char>>(kHashBlock);
    std::int64_t total = 0;
    for (;;) {
        // The position is passed with each read, so the result does not depend on where the
        // descriptor's own offset stands.
        std::function<std::size_t()> block = [fd, hash, buffer, path, at = total]() -> std::size_t {
            auto got = fs::read_at(fd->get(), *buffer, static_cast<std::uint64_t>(at));
            if (!got) throw FileSystemException("Cannot read file", path, got.error().value);
            if (auto fed = hash->update(std::string_view(buffer->data(), *got)); !fed)
                throw std::runtime_error(fed.error().message);
            return *got;
        };
        const std::size_t got = co_await on_worker<std::size_t>(std::move(block));
        // Ends a file whose size is an exact multiple of the block, and an empty one: 2 MiB is
        // read as two full blocks and then nothing.
        if (got == 0) break;
        total += static_cast<std::int64_t>(got);
        if (after_block) after_block(total);
        // A short block is taken as the end, which saves a last empty read: 2.5 MiB needs three
        // hops, not four.
        if (got < kHashBlock) break;
    }
    auto digest = hash->finish();
    if (!digest) throw std::runtime_error(digest.error().message);
    co_return ov_base::to_hex(*digest);
}

// One piece of an upload, read, encoded and hashed in a single worker hop. A length of 0 means
// that the file ended.
struct Chunk {
    std::size_t length = 0;
    std::string text;    // base64url with padding
    std::string sha256;  // of the bytes
};

}  // namespace

// For "/d/a.jpg" and the id x1 this gives "/d/a.jpg.x1.part". download builds the same name
// relative to the folder, so the two forms must change together.
std::string partial_path(const std::string& destination, const std::string& id) { return destination + "." + id + ".part"; }
std::string resume_record_path(const std::string& destination, const std::string& id) {
    return partial_path(destination, id) + ".json";
}

// ---- upload ---------------------------------------------------------------------------

Task<std::string> CompanionClient::upload(std::string file, std::string id, json metadata) {
    // Saved before the first wait, so a cancellation at any later moment makes the checks below
    // fail. The upload hashes the whole file, announces it, sends chunks from the offset the
    // computer names and then asks it to finish.
    const std::int64_t generation = _generation;
    if (_disposed) throw CompanionException("cancelled", "Transfer paused; original retained.");
    id = _checkedId(json(id));

    // The user chose this file: links in its path are theirs to follow.
    std::function<SharedFd()> open = [file] {
        // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. The test for
        // a regular file then refuses the pipe.
        auto fd = fs::open_following(file, O_RDONLY | O_NONBLOCK);
        if (!fd) throw FileSystemException("Cannot open file", file, fd.error().value);
        auto status = fs::status_fd(fd->get());
        if (!status) throw FileSystemException("Cannot read file", file, status.error().value);
        if (!S_ISREG(status->mode)) throw FileSystemException("Cannot read file", file, EINVAL);
        return std::make_shared<fs::UniqueFd>(std::move(*fd));
    };
    const SharedFd fd = co_await on_worker<SharedFd>(std::move(open));
    // The size comes from the open descriptor, as do the hash and the chunks, so they concern one
    // file even if the path is replaced meanwhile.
    auto status = fs::status_fd(fd->get());
    if (!status) throw FileSystemException("Cannot read file", file, status.error().value);
    const std::int64_t size = static_cast<std::int64_t>(status->size);
    report("verifying", id, 0, size, "verifying");

    // Temporaries in a co_await's arguments are destroyed twice by g++ 12: named.
    std::function<void(std::int64_t)> hashed = [this, generation, id, size](std::int64_t done) {
        // Throwing here stops the hashing after the current block, so cancelling a large file does
        // not wait for all of it.
        check(generation);
        report("verifying", id, done, size, "Verifying original before transfer");
    };
    const std::string digest = co_await digest_open_file(fd, file, std::move(hashed));
    check(generation);

    const json kept = photo_metadata(metadata);
    // Only the file's last path component is sent, not the folder it lies in.
    json begin = {{"id", id}, {"name", split(file).second}, {"size", size}, {"sha256", digest}, {"metadata", kept}};
    const json begun = co_await _request("uploadBegin", std::move(begin));
    check(generation);
    // The computer decides where to start, which is how an upload resumes. With 600000 bytes and
    // an offset of 262144, chunks of 262144 and 75712 bytes remain if each is taken whole. An
    // offset equal to the size goes straight to the finish.
    const auto first = integer_of(transfer_member(begun, "offset"));
    if (!first || *first < 0 || *first > size) throw bad_offset();
    std::int64_t offset = *first;

    while (offset < size) {
        check(generation);
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, kClientChunkBytes));
        // Captures by value, so the worker uses nothing of the coroutine's own variables.
        std::function<Chunk()> read = [fd, file, want, at = offset] {
            std::string bytes(want, '\0');
            auto got = fs::read_at(fd->get(), bytes, static_cast<std::uint64_t>(at));
            if (!got) throw FileSystemException("Cannot read file", file, got.error().value);
            // A short read shrinks the chunk to what was really there, so the digest covers
            // exactly the bytes that are sent.
            bytes.resize(*got);
            return Chunk{*got, platform::crypto::base64url_encode(bytes), bytes.empty() ? std::string() : sha_hex(bytes)};
        };
        Chunk chunk = co_await on_worker<Chunk>(std::move(read));
        // The loop runs only below the size measured at the start, so an empty read means that the
        // file has become shorter.
        if (chunk.length == 0) throw CompanionException("changed", "Source file changed during transfer.");
        const json args = {{"id", id}, {"offset", offset}, {"bytes", std::move(chunk.text)}, {"sha256", chunk.sha256}};
        // Each attempt sends the same bytes at the same offset without reading the file again,
        // while _request gives it a new request id and time.
        std::function<Task<json>()> send = [this, args] { return _request("uploadChunk", args); };
        const json answer = co_await _retry(std::move(send), generation);
        check(generation);
        const auto next = integer_of(transfer_member(answer, "offset"));
        // The offset must grow, or the loop could go on for ever. It need not be the old offset
        // plus the chunk's length: the next read simply starts where the computer says.
        if (!next || *next <= offset || *next > size) throw bad_offset();
        offset = *next;
        report("upload", id, offset, size, "upload");
    }

    check(generation);
    const json finish = {{"id", id}};
    // The finish is retried like a chunk, whereas `uploadBegin` above is sent once.
    std::function<Task<json>()> finishing = [this, finish] { return _request("uploadFinish", finish); };
    co_await _retry(std::move(finishing), generation);
    check(generation);
    report("uploaded", id, size, size, "uploaded");
    co_return id;
}

// ---- download -------------------------------------------------------------------------

namespace {

// The destination's folder, opened (links in the path the user gave are
// theirs); none when it does not exist yet.
std::optional<SharedFd> open_folder(const std::string& folder) {
    auto fd = fs::open_following(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        // A missing folder is no error here: before the download it just means that no destination
        // can exist yet.
        if (fd.error().value == ENOENT) return std::nullopt;
        throw FileSystemException("Cannot open folder", folder, fd.error().value);
    }
    return std::make_shared<fs::UniqueFd>(std::move(*fd));
}

// `name` in the folder for reading, no link followed; none when absent.
std::optional<SharedFd> open_existing(int dir, const std::string& name, const std::string& path) {
    // O_NONBLOCK serves the same purpose as in upload: a named pipe under this name must not hang
    // the caller.
    auto fd = fs::open_at(dir, name.c_str(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error().value == ENOENT) return std::nullopt;
        // ELOOP means that the name itself is a link. It counts as an occupied destination,
        // whatever the link points to.
        if (fd.error().value == ELOOP) throw CompanionException("destination", "Destination already exists.");
        throw FileSystemException("Cannot open file", path, fd.error().value);
    }
    return std::make_shared<fs::UniqueFd>(std::move(*fd));
}

// The outcome of checking and storing one chunk on a worker. A failed check comes back as a value
// that the coroutine turns into a `digest` error; a failed write throws.
enum class Stored { ok, bad_chunk };

}  // namespace

Task<std::string> CompanionClient::download(std::string id, std::string destination) {
    // Goes from the manifest to an existing destination, the resume record, the missing chunks,
    // the digest of the whole and the final rename. The destination's name appears only in that
    // last step, so an unfinished file never stands under it.
    const std::int64_t generation = _generation;
    if (_disposed) throw CompanionException("cancelled", "Transfer paused; original retained.");
    id = _checkedId(json(id));

    const json manifest = co_await status(id);
    check(generation);
    if (transfer_member(manifest, "state") != json("ready")) throw CompanionException("not_ready", "This file is not ready for download.");
    const auto size = integer_of(transfer_member(manifest, "size"));
    const json& expected_json = transfer_member(manifest, "sha256");
    // The size bounds the loop and the digest decides about the finished file, so nothing is
    // written to disk before both are known to be well formed.
    if (!size || *size < 0 || !expected_json.is_string() || !ov_base::is_hex_digest(expected_json.get<std::string>()))
        throw CompanionException("not_ready", "This file is not ready for download.");
    const std::string expected = expected_json.get<std::string>();

    const auto [folder, name] = split(destination);
    // The name is used relative to the opened folder, where an empty name or a dot name would not
    // denote a file.
    if (name.empty() || name == "." || name == "..") throw FileSystemException("Invalid destination", destination, EINVAL);
    const std::string part_name = name + "." + id + ".part";
    const std::string record_name = part_name + ".json";

    // A file already there is complete only when it is the very file.
    if (auto dir = open_folder(folder)) {
        auto existing = open_existing((*dir)->get(), name, destination);
        if (!existing) {
            // The open found nothing, but an entry may have appeared since, so the name is looked
            // up once more.
            auto status = fs::status_at((*dir)->get(), name);
            if (status) throw CompanionException("destination", "Destination already exists.");
        } else {
            auto status = fs::status_fd((**existing).get());
            if (!status || !S_ISREG(status->mode)) throw CompanionException("destination", "Destination already exists.");
            // An empty callback: hashing the existing file reports no progress.
            std::function<void(std::int64_t)> none;
            const std::string present = co_await digest_open_file(*existing, destination, std::move(none));
            // The same content is already in place, so the call succeeds without fetching a chunk.
            // Any other content is left alone and refused below.
            if (present == expected) co_return destination;
            throw CompanionException("destination", "Destination already exists.");
        }
    }

    make_folders(folder, 0777);
    auto opened = open_folder(folder);
    if (!opened) throw FileSystemException("Cannot open folder", folder, ENOENT);
    // The part file, the unlinks and the rename all work through this descriptor, so they stay in
    // one folder even if its path comes to name another.
    const SharedFd dir = *opened;

    if (std::optional<json> record = read_json_file(folder, record_name)) {
        // The record says which content the partial file belongs to. With another digest or size,
        // new chunks would be appended to the bytes of a different file.
        if (transfer_member(*record, "sha256") != json(expected) || integer_of(transfer_member(*record, "size")) != size)
            throw CompanionException("conflict", "Download resume identity does not match.");
    } else {
        // A part without a record cannot be matched to any content, so it is deleted. This must
        // come before the new record is saved: a stop between the two would otherwise leave a
        // record that vouches for old bytes.
        if (auto removed = fs::unlink_at(dir->get(), part_name); !removed && removed.error().value != ENOENT)
            throw FileSystemException("Cannot delete file", partial_path(destination, id), removed.error().value);
        const json fresh = {{"id", id}, {"sha256", expected}, {"size", *size}};
        _saveJson(resume_record_path(destination, id), fresh);
    }

    // Never a link, never another user's: O_NOFOLLOW, and 0600 when made.
    const std::string part = partial_path(destination, id);
    // O_APPEND puts each write at the end, which is where `offset` stands, so no seek is needed.
    // Reading is allowed as well, because the finished part is hashed through this descriptor.
    auto part_fd = fs::open_no_follow(dir->get(), part_name, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, 0600);
    if (!part_fd) throw FileSystemException("Cannot open file", part, part_fd.error().value);
    const SharedFd partial = std::make_shared<fs::UniqueFd>(std::move(*part_fd));
    auto part_status = fs::status_fd(partial->get());
    if (!part_status) throw FileSystemException("Cannot read file", part, part_status.error().value);
    if (!S_ISREG(part_status->mode)) throw FileSystemException("Cannot open file", part, EINVAL);
    // The part's size is the resume point: with 262144 bytes present, the next request asks for
    // offset 262144. A size equal to the manifest's skips the loop and goes on to the whole
    // digest.
    std::int64_t offset = static_cast<std::int64_t>(part_status->size);
    if (offset > *size) throw CompanionException("digest", "Invalid partial download size.");

    while (offset < *size) {
        check(generation);
        const json args = {{"id", id}, {"offset", offset}};
        std::function<Task<json>()> fetch = [this, args] { return _request("downloadChunk", args); };
        json answer = co_await _retry(std::move(fetch), generation);
        check(generation);
        // The bytes are appended without a position of their own, so an answer for another offset
        // would land in the wrong place.
        if (integer_of(transfer_member(answer, "offset")) != offset || !transfer_member(answer, "bytes").is_string() ||
            !transfer_member(answer, "sha256").is_string())
            throw bad_chunk();
        // Decoding, checking and writing share one worker hop, and the checks come first, so a
        // chunk that fails them leaves the part file as it was.
        std::function<std::pair<Stored, std::size_t>()> store = [partial, part, answer = std::move(answer), offset,
                                                                 limit = *size]() -> std::pair<Stored, std::size_t> {
            Bytes bytes;
            try {
                bytes = _unb64(answer["bytes"].get<std::string>());
            } catch (const FormatException&) {
                return {Stored::bad_chunk, 0};
            }
            const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // An empty chunk would never advance the loop, and one past the limit would make the
            // file too long. With a size of 600000 and an offset of 524288, at most 75712 bytes
            // are accepted.
            if (bytes.empty() || bytes.size() > kClientChunkBytes ||
                offset + static_cast<std::int64_t>(bytes.size()) > limit || sha_hex(view) != answer["sha256"].get<std::string>())
                return {Stored::bad_chunk, 0};
            if (auto written = fs::write_all(partial->get(), view); !written)
                throw FileSystemException("Cannot write file", part, written.error().value);
            // Synced before the coroutine raises the offset and reports it, so the progress shown
            // does not run ahead of what was flushed.
            if (auto synced = fs::sync_fd(partial->get()); !synced)
                throw FileSystemException("Cannot write file", part, synced.error().value);
            return {Stored::ok, bytes.size()};
        };
        const auto [stored, length] = co_await on_worker<std::pair<Stored, std::size_t>>(std::move(store));
        if (stored != Stored::ok) throw bad_chunk();
        offset += static_cast<std::int64_t>(length);
        report("download", id, offset, *size, "download");
    }

    check(generation);
    // Hashing reports no progress here, but it still stops after the current block when the
    // transfers are cancelled.
    std::function<void(std::int64_t)> checked = [this, generation](std::int64_t) { check(generation); };
    // The chunk digests cover only what this call fetched. Bytes left by an earlier run are
    // verified here, together with the order of the whole.
    const std::string whole = co_await digest_open_file(partial, part, std::move(checked));
    // Both files go, so the next attempt starts from zero; if the part stayed at full size, each
    // later call would skip the loop and fail here again.
    if (whole != expected) {
        (void)fs::unlink_at(dir->get(), part_name);
        (void)fs::unlink_at(dir->get(), record_name);
        throw CompanionException("digest", "Downloaded file failed complete verification.");
    }

    // The rename comes before the record is removed. A stop between the two leaves a stray record
    // but a complete destination, which the next call recognises by its digest.
    check(generation);
    // The move itself refuses to replace: a file that appeared meanwhile stays.
    if (auto moved = fs::rename_no_replace(dir->get(), part_name, dir->get(), name); !moved) {
        // The part and its record stay on disk in this case, as the verified bytes have not been
        // moved anywhere.
        if (moved.error().value == EEXIST)
            throw CompanionException("destination", "Destination was created during download.");
        throw FileSystemException("Cannot rename file", part, moved.error().value);
    }
    (void)fs::unlink_at(dir->get(), record_name);
    report("downloaded", id, *size, *size, "downloaded");
    co_return destination;
}

}  // namespace orvane::companion
