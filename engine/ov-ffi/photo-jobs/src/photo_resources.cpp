// Original resource streams and the bundle digest that proves exact copies.

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include <blake3.h>
#include <nlohmann/json.hpp>

#include <ov_base/hex.hpp>
#include <ov_ffi/photo_jobs.hpp>
#include <ov_store/error.hpp>
#include <ov_store/job.hpp>
#include <ov_store/photo.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "photo_common.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using namespace photo_common;

constexpr std::string_view kIncompleteBundle = "Incomplete resource bundle cannot prove an exact duplicate";
constexpr std::string_view kManifestChanged = "Resource manifest is incomplete or changed";

// A whole number written without fraction or exponent, as JSON reads it.
std::optional<std::uint64_t> manifest_index(const json& element) {
    auto it = element.find("index");
    if (it == element.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A number parsed from text without a minus sign is unsigned, but one set from a signed
    // integer in code stays signed even when it is 0 or more, so both forms are accepted.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    // Reached by -1, by 0.0 and by text such as "0", which the caller then treats like a missing
    // index.
    return std::nullopt;
}

// Unlike an index, a type may be negative. The full 64-bit value is kept, so that a type too large
// for the stream's 32 bits fails the comparison instead of being cut down to a matching one.
std::optional<std::int64_t> manifest_type(const json& element) {
    auto it = element.find("type");
    if (it == element.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // A larger value would turn negative in the cast below.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// Pairs manifest and streams one to one. The sizes are equal, the indices are distinct and each
// index must find a stream with its key, so no stream with a key of its own can be left over.
Outcome<void> check_manifest(const json& resources, const std::vector<FinishedResource>& streams) {
    if (resources.size() != streams.size()) return refuse("Resource set differs from fresh PhotoKit metadata");
    std::set<std::string> seen;
    for (const json& element : resources) {
        const auto index = element.is_object() ? manifest_index(element) : std::nullopt;
        if (!index) return refuse("Resource manifest index required");
        const auto type = manifest_type(element);
        if (!type) return refuse("Resource manifest type required");
        // Streams are keyed by text, so the index is compared in its plain decimal form: index 1
        // matches the key "1" but not "01".
        const std::string key = std::to_string(*index);
        if (!seen.insert(key).second) return refuse(kManifestChanged);
        auto stream = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.key == key; });
        // The stream's type is widened to 64 bits rather than the manifest's narrowed; 4294967297
        // would otherwise pass for type 1.
        if (stream == streams.end() || std::int64_t{stream->resource_type} != *type) return refuse(kManifestChanged);
    }
    return {};
}

// The longest 64-bit number takes 20 characters with its sign, so 24 are enough. The text has no
// terminator and does not depend on the locale, which keeps the hashed bundle the same everywhere.
void append_number(std::string& out, auto v) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

}  // namespace

// The status check and the change to the stream table happen under one engine lock, so the job
// cannot be paused through the engine between them.
Outcome<void> resource_begin(std::string_view job_id, std::string_view asset_id, std::string_view key,
                             std::int32_t resource_type) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    OV_TRY(running_photo_job(lock->engine().store, job_id));
    return lock->engine().photo_jobs.resources.begin(job_id, asset_id, key, resource_type);
}

Outcome<void> resource_chunk(std::string_view job_id, std::string_view asset_id, std::string_view key,
                             std::span<const std::uint8_t> chunk) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    OV_TRY(running_photo_job(lock->engine().store, job_id));
    return lock->engine().photo_jobs.resources.chunk(job_id, asset_id, key, chunk);
}

// Has no check for a running job, so a stream that was open when the job was paused can still be
// closed; it adds no bytes.
Outcome<void> resource_end(std::string_view job_id, std::string_view asset_id, std::string_view key) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    return lock->engine().photo_jobs.resources.end(job_id, asset_id, key);
}

// Works in any job status and reports success even if the asset has no streams, so a caller may
// abort without knowing how far it got.
Outcome<void> abort_resources(std::string_view job_id, std::string_view asset_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    lock->engine().photo_jobs.resources.drop_asset(job_id, asset_id);
    return {};
}

// Turns the ended streams of one asset into a single digest. It checks that the set is complete,
// pairs it with the staged manifest, hashes a canonical text of it, and stores the result in the
// member before the exact-copy preview and the event.
Outcome<void> finish_resources(std::string_view job_id, std::string_view asset_id, std::uint32_t expected_count) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    const ov_store::Store& store = engine.store;

    // Taking removes the streams from the table, so after any refusal below the asset has to be
    // streamed again from its first resource.
    auto streams = engine.photo_jobs.resources.take(job_id, asset_id);
    if (!streams) return refuse("Incomplete resource set");
    // Zero is refused even if no stream is there: every empty set would hash the same text "[]"
    // and look like a copy of every other.
    if (expected_count == 0 || expected_count != streams->size()) return refuse(kIncompleteBundle);
    if (std::any_of(streams->begin(), streams->end(), [](const auto& s) { return !s.completed; }))
        return refuse(kIncompleteBundle);

    // Two results are nested here: the outer one fails if the store cannot be read, the inner one
    // is empty if the asset was not staged.
    auto staged = store.photo_member(job_id, asset_id);
    if (!staged) return store_error(staged.error());
    if (!*staged) return refuse("Unknown asset");
    json& record = **staged;

    const auto resources = record.find("resources");
    if (resources != record.end() && resources->is_array()) {
        OV_TRY(check_manifest(*resources, *streams));
    } else {
        // Only a folder file has no manifest; a library asset without one
        // would let an unchecked set prove an exact copy.
        const auto source = record.find("source");
        if (source == record.end() || *source != "folder") return refuse("Resource manifest index required");
    }

    // Sorted by content and without the key, so two assets with the same resources under other
    // indices or in another order give the same text and the same digest.
    std::sort(streams->begin(), streams->end(), [](const auto& a, const auto& b) {
        return std::tie(a.resource_type, a.byte_count, a.digest) < std::tie(b.resource_type, b.byte_count, b.digest);
    });
    std::uint64_t total = 0;
    std::string bundle = "[";
    for (const auto& s : *streams) {
        if (__builtin_add_overflow(total, s.byte_count, &total)) return refuse("Resource bundle size overflow");
        // Only the opening bracket is there before the first resource, so it gets no comma. Two
        // 3-byte resources of type 1 and an empty one of type 2 become
        // [[1,3,"…"],[1,3,"…"],[2,0,"…"]], with a total of 6.
        if (bundle.size() > 1) bundle += ',';
        bundle += '[';
        append_number(bundle, s.resource_type);
        bundle += ',';
        append_number(bundle, s.byte_count);
        bundle += ",\"" + s.digest + "\"]";
    }
    bundle += ']';
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bundle.data(), bundle.size());
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    const std::string bundle_digest = ov_base::to_hex(digest);

    record["bundleDigest"] = bundle_digest;
    record["bundleComplete"] = true;
    record["bytes"] = total;
    record["bytesKnown"] = true;
    OV_TRY(photo_jobs::put(store, job_id, asset_id, record));
    // Gets only the digest and not the record, so the member must be stored by the line above
    // first.
    OV_TRY(photo_jobs::partial(store, job_id, ov_store::PhotoGroupKind::Exact, bundle_digest));
    const json event = {
        {"type", "photoResourceComplete"}, {"assetId", asset_id}, {"phase", "hashing"}, {"bytes", total}};
    OV_TRY(store.record_batch(job_id, event, {}, std::nullopt));
    return {};
}

}  // namespace ov_ffi::runtime
