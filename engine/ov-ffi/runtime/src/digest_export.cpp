// The digest-cache export into the next scan request.
#include <limits>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_base/saturating.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_json/record.hpp"
#include "ov_store/cache_keys.hpp"
#include "ov_store/error.hpp"

namespace ov_ffi::worker_events {

namespace {

constexpr std::string_view kScope =
    "newest compatible global identity records; actual root cache coverage is measured by worker hits";

// The store's pair query, run here so that one unreadable row can be passed
// over instead of failing every later scan start.
constexpr const char* kPairs =
    "\n    SELECT partial.key,partial.digest,full.digest FROM digest_cache AS partial"
    "\n    LEFT JOIN digest_cache AS full ON full.key=json_set(partial.key,'$.digest_version',?2)"
    "\n    WHERE json_extract(partial.key,'$.digest_version')=?1"
    "\n    ORDER BY partial.rowid DESC LIMIT ?3";

// SQLite replaces this message on later calls on the same connection, so it is copied into a
// string at once.
std::string db_error(sqlite3* db) { return "database: " + std::string(sqlite3_errmsg(db)); }

// Releases the statement on every return path. A statement that was never prepared stays null, and
// sqlite3_finalize accepts null as a no-op.
struct Finalizer {
    sqlite3_stmt* st = nullptr;
    ~Finalizer() { sqlite3_finalize(st); }
};

// Seconds by floor division, nanoseconds the non-negative remainder.
bool split_ns(__int128 ns, std::int64_t& seconds, std::int64_t& nanos) {
    constexpr __int128 kBillion = 1'000'000'000;
    __int128 s = ns / kBillion;
    __int128 r = ns % kBillion;
    // C++ division rounds toward zero, so a time before the epoch needs a correction: -1 ns
    // divides into 0 s and -1 ns, which becomes -1 s and 999999999 ns.
    if (r < 0) {
        r += kBillion;
        --s;
    }
    // The 128-bit input can hold more seconds than 64 bits can. Answering false makes the export
    // skip that row instead of storing a wrapped time.
    if (s < std::numeric_limits<std::int64_t>::min() || s > std::numeric_limits<std::int64_t>::max()) return false;
    seconds = static_cast<std::int64_t>(s);
    nanos = static_cast<std::int64_t>(r);
    return true;
}

std::string text_column(sqlite3_stmt* st, int col) {
    // The text is fetched before its length, because sqlite3_column_text may convert the value and
    // sqlite3_column_bytes then reports the converted size. SQL NULL becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

}  // namespace

// Walks the cached digests from the highest rowid down and stops at the row limit or the byte
// budget, whichever comes first. Skipped rows still count toward the row limit, because the query
// itself applies it.
std::expected<std::pair<std::vector<ov_scan::DigestCacheEntry>, DigestCacheCoverage>, std::string>
bounded_cache_export(const ov_store::Store& store, std::uint32_t entry_limit, std::uint64_t byte_budget) {
    if (byte_budget < 2) return std::unexpected(std::string("Cache budget cannot encode an empty JSON array"));
    const std::string full_version(ov_scan::kDigestVersion);
    const std::string partial_version = full_version + ":sample-only";

    DigestCacheCoverage coverage{.scope = std::string(kScope), .byte_budget = byte_budget, .entry_limit = entry_limit};
    auto available = store.digest_entry_count(partial_version);
    if (!available) return std::unexpected(available.error().display());
    coverage.available_entries = static_cast<std::uint64_t>(std::max<std::int64_t>(*available, 0));
    // The two brackets of the JSON array are paid for up front, which is why a budget below 2 is
    // refused above.
    coverage.encoded_bytes = 2;

    std::vector<ov_scan::DigestCacheEntry> entries;
    sqlite3* db = store.connection();
    Finalizer st;
    if (sqlite3_prepare_v3(db, kPairs, -1, SQLITE_PREPARE_PERSISTENT, &st.st, nullptr) != SQLITE_OK)
        return std::unexpected(db_error(db));
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them. Both version strings
    // are declared before the statement holder, so they outlive the statement.
    if (sqlite3_bind_text(st.st, 1, partial_version.data(), static_cast<int>(partial_version.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_bind_text(st.st, 2, full_version.data(), static_cast<int>(full_version.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_bind_int64(st.st, 3, static_cast<sqlite3_int64>(entry_limit)) != SQLITE_OK)
        return std::unexpected(db_error(db));

    while (true) {
        const int rc = sqlite3_step(st.st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(db_error(db));
        auto key = ov_json::read<ov_store::DigestKey>(text_column(st.st, 0));
        ov_scan::DigestCacheEntry entry;
        // The key test must stay first, since the time conversions read through the key. A row
        // that fails here is counted and passed over.
        if (!key || !split_ns(key->identity.modified_ns, entry.identity.modified, entry.identity.nanos) ||
            !split_ns(key->identity.changed_ns, entry.identity.changed, entry.identity.change_nanos)) {
            ++coverage.skipped_entries;
            continue;
        }
        entry.identity.device = key->identity.device;
        entry.identity.inode = key->identity.inode;
        entry.identity.mode = key->identity.mode;
        entry.identity.links = key->identity.links;
        entry.identity.size = key->identity.size;
        entry.partial_digest = text_column(st.st, 1);
        // The outer join gives NULL when no full digest is stored under the matching key; the
        // entry then carries only its partial digest.
        if (sqlite3_column_type(st.st, 2) != SQLITE_NULL) entry.full_digest = text_column(st.st, 2);
        entry.digest_version = full_version;
        auto encoded = ov_json::write(entry);
        if (!encoded) {
            ++coverage.skipped_entries;
            continue;
        }
        // Each entry after the first also pays for a comma. Entries of 100 and 120 bytes bring the
        // total to 2 + 100 = 102 and then to 102 + 121 = 223, so a budget of 222 keeps only the
        // first.
        std::uint64_t cost = encoded->size() + (entries.empty() ? 0 : 1);
        const std::uint64_t total = ov_base::saturating_add(coverage.encoded_bytes, cost);
        // Stops at the first entry that does not fit rather than trying smaller, older ones, so no
        // older entry is exported in place of a newer one.
        if (total > byte_budget) break;
        coverage.encoded_bytes = total;
        entries.push_back(std::move(entry));
    }
    coverage.exported_entries = entries.size();
    // Skipped rows make this true as well, not only the row limit or the byte budget.
    coverage.truncated = coverage.exported_entries < coverage.available_entries;
    return std::pair{std::move(entries), std::move(coverage)};
}

}  // namespace ov_ffi::worker_events
