// The computer's own uses of the archive: the list of archived originals,
// a verified data file's location, verified exports and the phones'
// storage reports.

#include <cstdint>
#include <unordered_map>

#include "archive_files.hpp"
#include "companion_host/host.hpp"
#include "companion_protocol/wire.hpp"

namespace orvane::companion {

using nlohmann::json;
using wire::integer;
using wire::member;

namespace {

// Both sides are compared as JSON values, so a record with no "state" or one of another type is
// left out instead of throwing. The replacements that _compress files as ready transfers carry the
// kind "replacement" and are filtered here, so the computer's list shows originals.
bool listed(const json& record) {
    return member(record, "state") == json("ready") && member(record, "kind") != json("replacement");
}

}  // namespace

// Two passes over the manifests: the first gathers which resource indices of each bundle are
// present, the second writes the entries. They can't be merged, because an entry's
// "bundleComplete" may depend on a record that comes later in the iteration.
json CompanionHost::listLocalArchives() const {
    // The indices of each (owner, bundle) among the listed records, built
    // once per call; a bundle has at most 32, so one bit each.
    std::unordered_map<std::string, std::uint32_t> bundles;
    // The zero byte keeps the two parts apart: without it, owner "ab" with bundle "c" and owner
    // "a" with bundle "bc" would share one key. get_ref throws on a value that is not a string, so
    // both callers test is_string first.
    const auto bundle_key = [](const json& owner, const json& bundle) {
        return owner.get_ref<const std::string&>() + '\0' + bundle.get_ref<const std::string&>();
    };
    for (const auto& [id, record] : _manifests.entries()) {
        if (!listed(record)) continue;
        const json& metadata = member(record, "metadata");
        const json& owner = member(record, "owner");
        const json& bundle = member(metadata, "bundleId");
        const auto index = integer(member(metadata, "resourceIndex"));
        // The range test must come before the shift, since shifting a 32-bit value by a negative
        // amount or by 32 and more is undefined. Records that fail it are still listed below; they
        // just add nothing to a bundle.
        if (owner.is_string() && bundle.is_string() && index && *index >= 0 && *index < 32)
            bundles[bundle_key(owner, bundle)] |= std::uint32_t{1} << *index;
    }

    json out = json::array();
    for (const auto& [id, record] : _manifests.entries()) {
        if (!listed(record)) continue;
        const json& metadata = member(record, "metadata");
        const auto declared = integer(member(metadata, "resourceCount"));
        // A declared resourceCount wins. Without one, a live photo counts as two resources and
        // anything else as one.
        const std::int64_t count = declared ? *declared : member(metadata, "livePhoto") == json(true) ? 2 : 1;
        // A single resource is complete by itself and needs no bundle id. A count of 0, a negative
        // one or one above 32 passes neither this test nor the next, so it is reported incomplete.
        bool complete = count == 1;
        const json& bundle = member(metadata, "bundleId");
        const json& owner = member(record, "owner");
        if (!complete && bundle.is_string() && owner.is_string() && count >= 2 && count <= 32) {
            // One bit for each expected index: a count of 3 gives 0b111. With indices 0 and 2
            // present the found bits are 0b101, so the bundle is incomplete until index 1 arrives.
            // A count of 32 has its own case because a 32-bit shift by 32 is undefined.
            const std::uint32_t all = count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
            auto found = bundles.find(bundle_key(owner, bundle));
            // Masking with the expected bits means an index at or above this record's own count
            // neither helps nor harms.
            complete = found != bundles.end() && (found->second & all) == all;
        }
        json entry = _publicManifest(record);
        entry["deviceId"] = owner;
        entry["bundleComplete"] = complete;
        out.push_back(std::move(entry));
    }
    return out;
}

// Looks the record up on the calling side, then has a worker resolve the data file and compare its
// size and digest with the record. Both exportArchive and _compress go through here before they
// read an original.
platform::ui::Task<std::string> CompanionHost::resolveArchivePath(std::string id) {
    const std::string checked = _checkedId(json(id));
    const json* record = _manifests.find(checked);
    if (record == nullptr || member(*record, "state") != json("ready"))
        throw CompanionException("not_ready", "Archive is unavailable or incomplete.");
    const auto size = integer(member(*record, "size"));
    const json& sha256 = member(*record, "sha256");
    const std::string archive = archive_folder();
    std::function<archive_files::Resolved()> resolve = [archive, checked] { return archive_files::resolve_data_file(archive, checked); };
    const auto resolved = co_await on_worker<archive_files::Resolved>(std::move(resolve));
    using Outcome = archive_files::Resolved::Outcome;
    if (resolved.outcome == Outcome::unavailable) throw CompanionException("archive", "Archive file is unavailable.");
    // A path outside the archive, a record without a size or digest, and a mismatch all give the
    // same "digest" error; a file that cannot be had was reported separately just above.
    if (resolved.outcome == Outcome::outside || !size || resolved.size != static_cast<std::uint64_t>(*size) ||
        !sha256.is_string() || !_constantEqual(resolved.digest, sha256.get_ref<const std::string&>()))
        throw CompanionException("digest", "Archive verification failed.");
    co_return resolved.path;
}

// Verifies the source, looks at the destination, then copies, each on a worker. An existing file
// that differs is refused, not replaced.
platform::ui::Task<std::string> CompanionHost::exportArchive(std::string id, std::string destination) {
    const std::string source = co_await resolveArchivePath(id);
    // Looked up again because resolveArchivePath waited, and the record may have gone meanwhile.
    const json* record = _manifests.find(id);
    if (record == nullptr) throw CompanionException("not_ready", "Archive is unavailable or incomplete.");
    const std::int64_t size = integer(member(*record, "size")).value_or(0);
    const std::string sha256 = member(*record, "sha256").get<std::string>();
    const std::string target = normalized_absolute(destination);

    std::function<archive_files::Destination()> look = [target, sha256] { return archive_files::destination_state(target, sha256); };
    const auto state = co_await on_worker<archive_files::Destination>(std::move(look));
    // Repeating a finished export succeeds without a second copy and without another "exported"
    // event. The caller gets back the path as it was passed in, not the normalized target.
    if (state == archive_files::Destination::same) co_return destination;
    if (state == archive_files::Destination::other) throw CompanionException("destination", "Destination already exists.");

    std::function<archive_files::Export()> copy = [source, target, size, sha256] {
        return archive_files::copy_verified(source, target, static_cast<std::uint64_t>(size), sha256);
    };
    const auto outcome = co_await on_worker<archive_files::Export>(std::move(copy));
    if (outcome == archive_files::Export::unverified)
        throw CompanionException("digest", "Archive export failed verification.");
    // The earlier look at the destination and this copy are separate worker calls, so another
    // program can create the file between them; that outcome has its own message.
    if (outcome == archive_files::Export::appeared)
        throw CompanionException("destination", "Destination was created during export.");
    _events.add(CompanionEvent{"exported", id, size, size, "Archive copy verified."});
    co_return destination;
}

// Trust is tested at the time of reading, so the report of a phone that is no longer trusted stays
// out of the view even while _phoneStorage still holds it.
json CompanionHost::deviceStorage() const {
    json view = json::object();
    for (const auto& [peer, record] : _phoneStorage)
        if (is_trusted(peer)) view[peer] = record;
    return view;
}

}  // namespace orvane::companion
