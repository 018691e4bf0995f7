// The companion archive: the records of transfers and jobs, the folder they
// live in, and the operations a trusted phone sends.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>

#include "archive_files.hpp"
#include "companion_host/host.hpp"
#include "companion_protocol/wire.hpp"
#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "ov_json/value.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"

namespace orvane::companion {

using nlohmann::json;
using nlohmann::ordered_json;
namespace paths = ov_base::paths;
using wire::integer;
using wire::member;
using wire::text;

// ---- the table -------------------------------------------------------------------

json* ManifestTable::find(std::string_view id) {
    // index_ holds positions in entries_, so the pointer aims into the vector: an appending put,
    // keep_if or clear can leave it dangling. Use it at once, and never across a wait.
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}
const json* ManifestTable::find(std::string_view id) const {
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}
void ManifestTable::put(const std::string& id, json record) {
    // Replacing in place keeps the record's position, so index_ needs no change and the insertion
    // order stays as it was.
    if (json* existing = find(id)) {
        *existing = std::move(record);
        return;
    }
    // The size before the append is the new entry's position: with three entries stored, the
    // fourth is indexed as 3. Swapping these two lines would put every new index one too high.
    index_.emplace(id, entries_.size());
    entries_.emplace_back(id, std::move(record));
}
void ManifestTable::keep_if(const std::function<bool(const std::string&, const json&)>& keep) {
    std::vector<std::pair<std::string, json>> kept;
    // `keep` sees each entry before it is moved out, so its arguments are still whole.
    for (auto& entry : entries_)
        if (keep(entry.first, entry.second)) kept.push_back(std::move(entry));
    entries_ = std::move(kept);
    // Dropping an entry shifts those behind it, so all positions are counted again: keeping a and
    // c of a, b, c moves c from 2 to 1.
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}
void ManifestTable::clear() {
    entries_.clear();
    index_.clear();
}

// ---- construction ----------------------------------------------------------------

CompanionHost::CompanionHost(NativeSecretStore secrets, std::int64_t maxUploadBytes)
    : _maxUploadBytes(maxUploadBytes), _secrets(std::move(secrets)), _nowMs([] {
          // Wall-clock time, because it is compared with times the phone reports, such as
          // observedAt in device_storage. A steady clock would share no starting point with the
          // phone.
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
      }) {}

CompanionHost::~CompanionHost() {
    _alive.reset();  // work the server's threads posted finds no host
    if (_server) _server->stop();
}

namespace {

// The code and message are meant for the phone, while other exceptions become the request's
// generic failure. Being noreturn, it can also end a function that must answer a value, as in
// _dispatch.
[[noreturn]] void refuse(const char* code, const char* message) { throw CompanionException(code, message); }

// Exactly 64 characters of 0-9 and a-f. Upper case is refused because digests are later compared
// as text, where two spellings of one digest would differ.
bool is_digest(const json& value) {
    const std::string* t = text(value);
    if (t == nullptr || t->size() != 64) return false;
    return std::all_of(t->begin(), t->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Loading checks only that a record is an object with a usable id, so any other field may be
// absent or of the wrong type. That is a FormatException, not a refusal: the fault lies in the
// record, not in the phone's request.
std::int64_t field_integer(const json& record, std::string_view key) {
    auto value = integer(member(record, key));
    if (!value) throw FormatException("The record's " + std::string(key) + " is missing.");
    return *value;
}
std::string field_text(const json& record, std::string_view key) {
    const std::string* value = text(member(record, key));
    if (value == nullptr) throw FormatException("The record's " + std::string(key) + " is missing.");
    return *value;
}

std::string crypto_b64(const std::string& bytes) { return platform::crypto::base64url_encode(bytes, true); }

// The stated member order of a record and of the objects inside it. nlohmann's
// default objects sort their keys, so the order is laid on when a record is
// written out; a key no list names (from a file of another build) follows the
// named ones in byte order.
constexpr const char* kRecordOrder[] = {"id",     "owner",    "kind",     "name",   "size",     "sha256",
                                        "offset", "metadata", "state",    "sourceId", "preset", "progress",
                                        "label",  "result",   "resultId", "outputTransferId", "error"};
constexpr const char* kMetadataOrder[] = {"assetId",  "creationDate", "favorite",         "hidden",    "livePhoto",
                                          "location", "albums",       "originalFilename", "mediaType", "bundleId",
                                          "resourceIndex", "resourceCount", "resourceType", "resources"};
constexpr const char* kResourceOrder[] = {"type", "bytes", "sha256", "originalFilename", "uti"};
// Both kinds of a job's result: the facts, then "skipped" and the replacement;
// or "skipped" and its reason.
constexpr const char* kResultOrder[] = {"inputBytes", "inputSha256", "outputBytes", "sha256", "duration", "width",
                                        "height",     "engine",      "skipped",     "transferId", "reason"};

// Two passes: the listed keys that are present, in list order, then the rest in the source
// object's sorted order. With kResourceOrder, an object holding bytes, extra, type and uti comes
// out as type, bytes, uti, extra. `member_of` converts each value, which is how inner objects get
// an order of their own. A value that is no object passes through unchanged.
ordered_json in_order(const json& object, std::span<const char* const> order,
                      ordered_json (*member_of)(std::string_view, const json&)) {
    if (!object.is_object()) return ordered_json(object);
    ordered_json out = ordered_json::object();
    for (const char* key : order)
        if (auto found = object.find(key); found != object.end()) out[key] = member_of(key, *found);
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = member_of(it.key(), it.value());
    return out;
}

ordered_json as_is(std::string_view, const json& value) { return ordered_json(value); }

// Only an array under "resources" has an inner order to lay on; its elements that are not objects
// are kept as they are.
ordered_json metadata_member(std::string_view key, const json& value) {
    if (key != "resources" || !value.is_array()) return ordered_json(value);
    ordered_json resources = ordered_json::array();
    for (const json& element : value) resources.push_back(in_order(element, kResourceOrder, as_is));
    return resources;
}

// _persist and _publicManifest both convert members here, so metadata and results have the same
// inner order on disk and on the wire.
ordered_json record_member(std::string_view key, const json& value) {
    if (key == "metadata") return in_order(value, kMetadataOrder, metadata_member);
    if (key == "result") return in_order(value, kResultOrder, as_is);
    return ordered_json(value);
}

}  // namespace

// ---- records ------------------------------------------------------------------------

const json& CompanionHost::_owned(const json& id, std::string_view peerId) const {
    // An unknown id and another device's id get the same answer, so a phone cannot learn that
    // someone else's record exists. The reference points into the table: a caller that waits must
    // copy the record first, as the upload and download steps do.
    const std::string checked = _checkedId(id);
    const json* record = _manifests.find(checked);
    if (record == nullptr || member(*record, "owner") != json(peerId)) refuse("not_found", "Transfer or job not found.");
    return *record;
}

// The id becomes a file name, so it is checked here even when the caller has already done so.
std::string CompanionHost::_dataFile(const json& id) const {
    return paths::join(paths::join(archive_folder(), "data"), _checkedId(id));
}

platform::ui::Task<> CompanionHost::_persist(json record, bool settled) const {
    const std::string id = _checkedId(member(record, "id"));
    // Everything the worker needs is copied or built here on the interface thread, so the save
    // touches neither the host nor the table while the loop goes on. The table is left to the
    // callers, who update it only after this completes; a failed save therefore leaves the old
    // record in memory.
    std::function<void()> save = [archive = archive_folder(), id, record = in_order(record, kRecordOrder, record_member),
                                  settled] {
        archive_files::save_manifest(archive, id, record, settled);
    };
    co_await on_worker<void>(std::move(save));
}

ordered_json CompanionHost::_publicManifest(const json& record) {
    // A list of what may go out: `owner`, `sourceId` and any key not named here stay on the
    // computer. A new record member reaches the phone only once it is added to this list.
    static const char* const keys[] = {"id",     "name",  "size",     "sha256",   "offset",
                                       "state",  "resultId", "outputTransferId", "result", "preset",
                                       "error",  "metadata", "progress", "label",    "kind"};
    // A member-by-member copy: nothing of it is shared with the table.
    ordered_json out = ordered_json::object();
    // Members the record lacks are left out rather than sent as null.
    for (const char* key : keys)
        if (auto found = record.find(key); found != record.end()) out[key] = record_member(key, *found);
    return out;
}

// ---- opening ------------------------------------------------------------------------

platform::ui::Task<> CompanionHost::openArchive(std::string directory) {
    // _archivePath holds the same normalised form, so the comparisons below can be made on plain
    // text.
    const std::string path = normalized_absolute(directory);
    // While the server runs, opening the current folder again does nothing at all: trust and
    // records are not reread either.
    if (_serving) {
        if (path != _archivePath) throw StateError("Stop the host before changing archive directories.");
        co_return;
    }
    if (path == _archivePath) {
        // Records of running jobs stay, since memory may be ahead of their files; load_manifests
        // skips the same ids so that a file cannot overwrite them. All others are dropped and read
        // again.
        _manifests.keep_if([this](const std::string& id, const json&) { return _running.contains(id); });
    } else {
        // Checked before anything is cleared, so a refused switch leaves the open archive
        // untouched. The first open also comes this way, as an unset _archivePath equals no path.
        if (!_running.empty()) throw StateError("Wait for native jobs before changing archive directories.");
        _manifests.clear();
    }
    // Digests of data files are taken again after every open.
    _uploadDigests.clear();
    _archivePath = path;
    _directory = path;
    _privateDirectory(path);
    // The loop can run other work during this wait, and that work finds only the running jobs'
    // records in the table. The folder's records appear when load_manifests runs, which does not
    // wait in between.
    co_await _loadTrust();
    archive_files::make_folder(path, "manifests");
    load_manifests();
}

void CompanionHost::load_manifests() {
    // Unreadable, undecodable and id-less files are skipped without a word.
    for (auto& [name, content] : archive_files::read_manifest_files(archive_folder())) {
        // The byte limit is the file's own length, so no file is skipped merely for being large.
        auto value = ov_json::parse_value(content, {.max_bytes = content.size()});
        if (!value || !value->is_object()) continue;
        const std::string* id = text(member(*value, "id"));
        if (id == nullptr || !is_opaque_id(*id) || _running.contains(*id)) continue;
        // Copied because `id` points into the value that is moved into the table below.
        const std::string key = *id;
        // A job no process runs any more; the file keeps "processing".
        if (member(*value, "state") == json("processing")) (*value)["state"] = "interrupted";
        // The key is the id inside the file, not the file's name. If two files carry the same id,
        // the one listed later replaces the record but keeps the first one's place.
        _manifests.put(key, std::move(*value));
    }
}

// ---- operations ---------------------------------------------------------------------

platform::ui::Task<ordered_json> CompanionHost::_dispatch(std::string op, json args, std::string peerId) {
    // Arguments of the wrong type count as empty, so each operation refuses them through its own
    // checks for missing members.
    if (!args.is_object()) args = json::object();
    if (op == "deviceStorage") co_return device_storage(args, peerId);
    if (op == "list") co_return list(args, peerId);
    if (op == "status") co_return _publicManifest(_owned(member(args, "id"), peerId));
    if (op == "uploadBegin" || op == "uploadChunk" || op == "uploadFinish") {
        // The id is checked before the operation waits for its chain.
        std::string id = _checkedId(member(args, "id"));
        // Steps on one id run one after another, so a chunk and a finish never work on the same
        // transfer at once, while other ids proceed in parallel. Each lambda holds its own copy of
        // the id, because the original is moved away as the chain's key.
        std::function<platform::ui::Task<ordered_json>()> action;
        // The action runs once: its arguments, a chunk's text among them, move on.
        if (op == "uploadBegin")
            action = [this, id, args = std::move(args), peerId]() mutable { return upload_begin(id, std::move(args), peerId); };
        else if (op == "uploadChunk")
            action = [this, id, args = std::move(args), peerId]() mutable { return upload_chunk(id, std::move(args), peerId); };
        else
            action = [this, id, peerId] { return upload_finish(id, peerId); };
        co_return co_await _locked<ordered_json>(std::move(id), std::move(action));
    }
    if (op == "compress") co_return co_await compress(std::move(args), std::move(peerId));
    // Needs no chain: it only reads, and only from a transfer whose state is already "ready".
    if (op == "downloadChunk") {
        std::string id = _checkedId(member(args, "id"));
        co_return co_await download_chunk(std::move(id), std::move(args), std::move(peerId));
    }
    refuse("operation", "Unsupported operation.");
}

ordered_json CompanionHost::device_storage(const json& args, const std::string& peerId) {
    const auto total = integer(member(args, "totalBytes"));
    const auto free = integer(member(args, "freeBytes"));
    const auto observed = integer(member(args, "observedAt"));
    const std::int64_t now = _nowMs();
    // The presence tests come first because the rest dereferences the values. The time may lie
    // five minutes to either side: with now at 1,000,000, anything from 700,000 to 1,300,000
    // passes. Free space may be zero or equal to the total, never more.
    const bool valid = total && free && observed && *total >= 1 && *total <= 1'000'000'000'000'000 && *free >= 0 &&
                       *free <= *total && *observed >= now - 300'000 && *observed <= now + 300'000;
    if (!valid) refuse("storage", "Invalid measured device storage.");
    _phoneStorage[peerId] = json{{"totalBytes", *total}, {"freeBytes", *free}, {"observedAt", *observed}};
    _events.add(CompanionEvent{"storage", "", 0, 0, "Phone storage measurement updated"});
    return ordered_json{{"received", true}};
}

ordered_json CompanionHost::list(const json& args, const std::string& peerId) const {
    const json& limit_value = member(args, "limit");
    // Only an absent or null limit becomes 20; a limit of another type is refused, not replaced by
    // the default.
    const auto limit = limit_value.is_null() ? std::optional<std::int64_t>(20) : integer(limit_value);
    if (!limit || *limit < 1 || *limit > 20) refuse("pagination", "Page size must be 1 to 20.");
    const json& after_value = member(args, "after");
    const std::optional<std::string> after =
        after_value.is_null() ? std::nullopt : std::optional<std::string>(_checkedId(after_value));

    // Pointers into the table are fine here because this function never waits, so nothing can
    // change the table before it returns.
    std::vector<const std::pair<std::string, json>*> mine;
    for (const auto& entry : _manifests.entries())
        if (member(entry.second, "owner") == json(peerId) && (!after || entry.first > *after)) mine.push_back(&entry);
    // The cursor is an id and the filter above takes ids greater than it, so pages must follow id
    // order. In the table's insertion order, records would be skipped or repeated.
    std::sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    // The reply, its result and the list hold each entry three levels down:
    // a record nested deeper cannot be written there and is left out alone.
    constexpr std::size_t kEntryNesting = ov_json::kMaxNesting - 4;
    ordered_json jobs = ordered_json::array();
    const std::size_t count = std::min<std::size_t>(mine.size(), static_cast<std::size_t>(*limit));
    for (std::size_t i = 0; i < count; ++i) {
        ordered_json entry = _publicManifest(mine[i]->second);
        // A record left out here still counts towards the page, so the reply may hold fewer than
        // `limit` entries, yet the cursor moves past the record.
        if (nesting_levels(entry, kEntryNesting) <= kEntryNesting) jobs.push_back(std::move(entry));
    }
    // With 25 records and a limit of 20, the cursor is the 20th id; the next page brings the other
    // five and null. Exactly 20 records give null at once.
    const ordered_json cursor = mine.size() > count ? ordered_json(mine[count - 1]->first) : ordered_json(nullptr);
    return ordered_json{{"jobs", std::move(jobs)}, {"nextCursor", cursor}};
}

platform::ui::Task<ordered_json> CompanionHost::upload_begin(std::string id, json args, std::string peerId) {
    json metadata = _metadata(member(args, "metadata"));
    const auto size = integer(member(args, "size"));
    const json& digest = member(args, "sha256");
    const std::string* name = text(member(args, "name"));
    // Size zero is refused, but an empty name is accepted. The name's length counts UTF-16 units,
    // so a character outside the basic plane counts as two.
    if (!size || *size < 1 || *size > _maxUploadBytes || !is_digest(digest) || name == nullptr ||
        utf16_length(*name) > 255 || (!name->empty() && !plain_name(*name)))
        refuse("invalid_manifest", "Invalid transfer manifest.");

    // An id held by another device ends in _owned as not_found. For the owner, the stored record
    // tells the phone the offset to go on from, or that the transfer is already "ready".
    if (_manifests.find(id) != nullptr) {
        const json& record = _owned(json(id), peerId);
        // A resume: the same file answers its record, metadata as stored.
        if (member(record, "size") == json(*size) && member(record, "sha256") == digest &&
            member(record, "name") == json(*name))
            co_return _publicManifest(record);
        refuse("conflict", "Transfer identity does not match.");
    }

    json record = {{"id", id},       {"owner", peerId},  {"size", *size},         {"sha256", digest},
                   {"name", *name},  {"metadata", std::move(metadata)}, {"offset", 0}, {"state", "uploading"},
                   {"kind", "original"}};
    const std::string archive = archive_folder();
    std::function<void()> create = [archive, id] { archive_files::create_data_file(archive, id); };
    // The data file is made before the record is saved, so a saved record has its file from the
    // start. If either step fails, the table never learns the id.
    co_await on_worker<void>(std::move(create));
    co_await _persist(record);
    // Whatever happened while we waited, the saved record is the one kept.
    _uploadDigests.erase(id);
    _manifests.put(id, record);
    co_return _publicManifest(record);
}

platform::ui::Task<ordered_json> CompanionHost::upload_chunk(std::string id, json args, std::string peerId) {
    // A copy, because the table may change during the waits below and a reference into it could
    // dangle.
    const json record = _owned(json(id), peerId);
    const auto offset = integer(member(args, "offset"));
    const auto bytes_field = args.find("bytes");
    // A mutable pointer, so that the chunk's text can be moved out of the arguments instead of
    // copied.
    std::string* encoded = bytes_field != args.end() && bytes_field->is_string() ? bytes_field->get_ptr<std::string*>() : nullptr;
    // The length of the text is checked before decoding, so oversized input costs no worker time.
    if (!offset || *offset < 0 || encoded == nullptr || encoded->size() > kMaxChunkText)
        refuse("invalid_chunk", "Invalid transfer chunk.");
    // Decoding and the digest of up to 256 KiB run on a worker; the text
    // moves there, as the chunk moves on to the write.
    std::function<std::pair<std::string, std::string>()> decode = [encoded = std::move(*encoded)] {
        const Bytes decoded = _unb64(encoded);  // not base64url: the generic failure
        std::string bytes(decoded.begin(), decoded.end());
        auto digest = platform::crypto::sha256(bytes);
        if (!digest) throw std::runtime_error(digest.error().message);
        return std::pair{std::move(bytes), ov_base::to_hex(*digest)};
    };
    auto [chunk, chunk_digest] = co_await on_worker<std::pair<std::string, std::string>>(std::move(decode));
    const std::int64_t size = field_integer(record, "size");
    const std::int64_t recorded = field_integer(record, "offset");
    const std::string* wanted = text(member(args, "sha256"));
    // Subtracting from the size avoids adding to an offset the phone chose, which could overflow.
    // With a size of 1000 and a chunk of 300 bytes, offset 700 passes and 701 is refused.
    if (chunk.empty() || chunk.size() > kMaxChunkBytes || *offset > size - static_cast<std::int64_t>(chunk.size()) ||
        wanted == nullptr || !_constantEqual(chunk_digest, *wanted))
        refuse("invalid_chunk", "Chunk size or digest is incorrect.");

    const std::string archive = archive_folder();
    // This lets a phone that missed an answer send the chunk again. The reply is the recorded
    // offset, not the end of the repeat: with 900 recorded, a repeat of 300 bytes at 300 answers
    // 900. The state is not consulted, so repeats are also answered after the upload has finished.
    if (*offset < recorded) {
        // A repeat of a stored chunk: the stored bytes must be the same.
        const std::uint64_t at = static_cast<std::uint64_t>(*offset);
        const std::size_t length = chunk.size();
        std::function<std::string()> read = [archive, id, at, length] {
            return archive_files::read_chunk(archive, id, at, length);
        };
        const std::string stored = co_await on_worker<std::string>(std::move(read));
        if (stored != chunk) refuse("conflict", "Repeated chunk does not match.");
        co_return ordered_json{{"offset", recorded}};
    }
    // Past the repeats, only the exact next offset is accepted, so the file grows without holes.
    if (*offset != recorded || member(record, "state") != json("uploading"))
        refuse("offset", "Resume from the recorded offset.");

    auto& slot = _uploadDigests[id];
    if (!slot) slot = std::make_shared<UploadDigest>();
    // The worker shares ownership, so the digest outlives the write even if the map's entry is
    // erased or cleared meanwhile.
    std::shared_ptr<UploadDigest> digest = slot;
    const std::uint64_t at = static_cast<std::uint64_t>(recorded);
    // Taken now because the chunk is moved into the lambda below, and the new offset still needs
    // its length.
    const std::size_t length = chunk.size();
    std::function<void()> write = [archive, id, at, chunk = std::move(chunk), digest] {
        archive_files::write_chunk(archive, id, at, chunk, *digest);
    };
    // The bytes are written before the record moves on, so the recorded offset never covers data
    // that was not written. If the write fails, the offset stays and the phone can send the same
    // chunk again.
    co_await on_worker<void>(std::move(write));

    json updated = record;
    const std::int64_t next = recorded + static_cast<std::int64_t>(length);
    updated["offset"] = next;
    // The chunk's bytes are on disk already; a lost rename brings back the
    // previous offset, from which the phone resumes and the next chunk
    // cuts what lies beyond.
    co_await _persist(updated, false);
    _manifests.put(id, updated);
    _events.add(CompanionEvent{"upload", id, next, size, "upload"});
    co_return ordered_json{{"offset", next}};
}

platform::ui::Task<ordered_json> CompanionHost::upload_finish(std::string id, std::string peerId) {
    const json record = _owned(json(id), peerId);
    const std::int64_t size = field_integer(record, "size");
    const std::string sha256 = field_text(record, "sha256");
    // A short upload, a wrong length and a wrong digest give the same answer, and each leaves the
    // record and its state as they were.
    const auto failed = [] { refuse("digest", "Uploaded original failed verification."); };
    // An incomplete upload is turned away before the data file is touched.
    if (field_integer(record, "offset") != size) failed();

    // The same digest the chunks' writes used, or an empty one if there were none since the
    // archive was opened. This step shares the id's chain with the chunks, so none of them is
    // changing it now.
    auto& slot = _uploadDigests[id];
    if (!slot) slot = std::make_shared<UploadDigest>();
    std::shared_ptr<UploadDigest> digest = slot;
    const std::string archive = archive_folder();
    std::function<std::pair<std::string, std::uint64_t>()> verify = [archive, id, digest] { return archive_files::data_digest(archive, id, *digest); };
    const auto [actual, length] = co_await on_worker<std::pair<std::string, std::uint64_t>>(std::move(verify));
    // The file itself must have the promised length and digest; the recorded offset alone proves
    // neither.
    if (length != static_cast<std::uint64_t>(size) || !_constantEqual(actual, sha256)) failed();

    json updated = record;
    updated["state"] = "ready";
    // Saved with `settled` at its default of true, unlike a chunk's offset. Table and listeners
    // see "ready" only after the save, so a failed save leaves the upload to be finished again.
    co_await _persist(updated);
    _manifests.put(id, updated);
    _events.add(CompanionEvent{"uploaded", id, size, size, "uploaded"});
    co_return _publicManifest(updated);
}

platform::ui::Task<ordered_json> CompanionHost::download_chunk(std::string id, json args, std::string peerId) {
    const json record = _owned(json(id), peerId);
    if (member(record, "state") != json("ready")) refuse("not_ready", "The file is not verified and ready.");
    const std::int64_t size = field_integer(record, "size");
    const auto offset = integer(member(args, "offset"));
    // An offset equal to the size is allowed and asks for zero bytes.
    if (!offset || *offset < 0 || *offset > size) refuse("offset", "Invalid download offset.");
    const std::string archive = archive_folder();
    const std::uint64_t at = static_cast<std::uint64_t>(*offset);
    // The last chunk is cut to what remains: with a size of 1000 and an offset of 800, at most 200
    // bytes are read. The check above keeps the difference from going negative before the cast.
    const std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(size - *offset, kMaxChunkBytes));
    const std::int64_t from = *offset;
    // Reading, hashing and encoding all run on the worker, away from the interface loop. The
    // digest covers the raw bytes, not their base64url text, so the phone must decode before
    // comparing.
    std::function<ordered_json()> read = [archive, id, at, length, from] {
        const std::string bytes = archive_files::read_chunk(archive, id, at, length);
        auto digest = platform::crypto::sha256(bytes);
        if (!digest) throw std::runtime_error(digest.error().message);
        return ordered_json{{"bytes", crypto_b64(bytes)}, {"offset", from}, {"sha256", ov_base::to_hex(*digest)}};
    };
    co_return co_await on_worker<ordered_json>(std::move(read));
}

}  // namespace orvane::companion
