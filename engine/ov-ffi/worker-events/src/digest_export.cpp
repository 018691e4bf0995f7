// The digest-cache export into the next scan request.
#include <limits>

#include <nlohmann/json.hpp>

#include "ov_base/saturating.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_json/record.hpp"
#include "ov_store/cache_keys.hpp"
#include "ov_store/error.hpp"

namespace ov_ffi::worker_events {

namespace {

// Goes out as the `scope` of the coverage: the counts describe records exported from the whole
// store, not how well they cover the roots of the next scan.
constexpr std::string_view kScope =
    "newest compatible global identity records; actual root cache coverage is measured by worker hits";

// Seconds by floor division, nanoseconds the non-negative remainder.
bool split_ns(__int128 ns, std::int64_t& seconds, std::int64_t& nanos) {
    constexpr __int128 kBillion = 1'000'000'000;
    __int128 s = ns / kBillion;
    __int128 r = ns % kBillion;
    // Division truncates toward zero, so a negative remainder borrows one second: -1 ns first
    // gives 0 and -1, then becomes second -1 with 999999999 nanoseconds.
    if (r < 0) {
        r += kBillion;
        --s;
    }
    // The 128-bit input can hold more seconds than the record's 64-bit field. Both outputs stay
    // untouched on failure.
    if (s < std::numeric_limits<std::int64_t>::min() || s > std::numeric_limits<std::int64_t>::max()) return false;
    seconds = static_cast<std::int64_t>(s);
    nanos = static_cast<std::int64_t>(r);
    return true;
}

}  // namespace

std::expected<std::pair<std::vector<ov_scan::DigestCacheEntry>, DigestCacheCoverage>, std::string> bounded_cache_export(
    const ov_store::Store& store, std::uint32_t entry_limit, std::uint64_t byte_budget) {
    // The empty array `[]` alone takes two bytes, which is also where the running size starts.
    if (byte_budget < 2) return std::unexpected(std::string("Cache budget cannot encode an empty JSON array"));
    const std::string full_version(ov_scan::kDigestVersion);
    const std::string partial_version = full_version + ":sample-only";

    DigestCacheCoverage coverage{.scope = std::string(kScope), .byte_budget = byte_budget, .entry_limit = entry_limit};
    auto available = store.digest_entry_count(partial_version);
    if (!available) return store_error(available.error());
    coverage.available_entries = static_cast<std::uint64_t>(std::max<std::int64_t>(*available, 0));
    coverage.encoded_bytes = 2;

    std::vector<ov_scan::DigestCacheEntry> entries;
    // A damaged row is passed over, so that it cannot fail every later scan start.
    auto walked = store.export_digest_pairs(
        partial_version, full_version, entry_limit,
        [&](const ov_store::DigestKey* key, std::string_view partial_digest,
            std::optional<std::string_view> full_digest) {
            ov_scan::DigestCacheEntry entry;
            // Returning true keeps the walk going, so a row with no key or an unrepresentable time
            // costs only itself.
            if (!key || !split_ns(key->identity.modified_ns, entry.identity.modified, entry.identity.nanos) ||
                !split_ns(key->identity.changed_ns, entry.identity.changed, entry.identity.change_nanos)) {
                ++coverage.skipped_entries;
                return true;
            }
            entry.identity.device = key->identity.device;
            entry.identity.inode = key->identity.inode;
            entry.identity.mode = key->identity.mode;
            entry.identity.links = key->identity.links;
            entry.identity.size = key->identity.size;
            entry.partial_digest = std::string(partial_digest);
            if (full_digest) entry.full_digest = std::string(*full_digest);
            entry.digest_version = full_version;
            auto encoded = ov_json::write(entry);
            if (!encoded) {
                ++coverage.skipped_entries;
                return true;
            }
            // From the second entry on, a comma is counted too. With entries of 300 bytes the size
            // runs 2, 302, 603.
            std::uint64_t cost = encoded->size() + (entries.empty() ? 0 : 1);
            const std::uint64_t total = ov_base::saturating_add(coverage.encoded_bytes, cost);
            // Tested before the entry is added, so the list stays within the budget; the first
            // entry that does not fit ends the walk, even if a later one would be smaller.
            if (total > byte_budget) return false;
            coverage.encoded_bytes = total;
            entries.push_back(std::move(entry));
            return true;
        });
    if (!walked) return store_error(walked.error());
    coverage.exported_entries = entries.size();
    // Only the two counts are compared, so the flag does not tell whether the entry limit, the
    // byte budget or a skipped row kept records out.
    coverage.truncated = coverage.exported_entries < coverage.available_entries;
    return std::pair{std::move(entries), std::move(coverage)};
}

}  // namespace ov_ffi::worker_events
