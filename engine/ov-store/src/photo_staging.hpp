#pragma once
// Shared pieces of the photo staging files: the on-demand schema and the small
// SQLite helpers the other store files don't need (real numbers, JSON columns).

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_json/value.hpp"
#include "ov_store/photo.hpp"
#include "store_impl.hpp"

namespace ov_store::photo {

// Created on demand, outside the schema version.
inline constexpr const char* kStagingSchema =
    "CREATE TABLE IF NOT EXISTS photo_members(job TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, asset TEXT NOT "
    "NULL, data TEXT NOT NULL, evidence TEXT NOT NULL, review TEXT NOT NULL, capture REAL, provider TEXT, revision "
    "INTEGER, bundle TEXT, quality INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(job,asset)); "
    "CREATE INDEX IF NOT EXISTS photo_order ON photo_members(job,(capture IS NULL),capture,asset) WHERE provider IS "
    "NOT "
    "NULL; "
    "CREATE INDEX IF NOT EXISTS photo_bundles ON photo_members(job,bundle,asset); "
    "CREATE TABLE IF NOT EXISTS photo_nodes(job TEXT NOT NULL,asset TEXT NOT NULL,ordinal INTEGER NOT NULL,parent TEXT "
    "NOT NULL,rank INTEGER NOT NULL DEFAULT 0,cluster TEXT,PRIMARY KEY(job,asset)); "
    "CREATE INDEX IF NOT EXISTS photo_node_clusters ON photo_nodes(job,cluster,asset); "
    "CREATE INDEX IF NOT EXISTS photo_quality ON photo_members(job,quality,asset); "
    "CREATE TABLE IF NOT EXISTS photo_utility(job TEXT NOT NULL,asset TEXT NOT NULL,PRIMARY KEY(job,asset)); "
    "CREATE TABLE IF NOT EXISTS photo_progress(job TEXT NOT NULL,key TEXT NOT NULL,count INTEGER NOT NULL,PRIMARY "
    "KEY(job,key)); "
    "CREATE TABLE IF NOT EXISTS photo_candidates(job TEXT NOT NULL,bucket TEXT NOT NULL,asset TEXT NOT NULL,ordinal "
    "INTEGER NOT NULL,PRIMARY KEY(job,bucket,asset)); "
    "CREATE INDEX IF NOT EXISTS photo_candidate_order ON photo_candidates(job,bucket,ordinal DESC);";

inline Result<void> bind_real(sql::Statement& st, int index, double value) {
    if (sqlite3_bind_double(st.get(), index, value) != SQLITE_OK)
        return std::unexpected(sql::failure(sqlite3_db_handle(st.get())));
    return {};
}

// Rewinds a statement taken once for a loop; bindings are set again each round.
inline void rewind(sql::Statement& st) { sqlite3_reset(st.get()); }

inline StoreError no_row() { return StoreError::database("query returned no rows"); }

// A REAL column that may hold NULL; a stored integer counts as a real number.
inline Result<std::optional<double>> optional_real(const sql::Statement& st, int column) {
    switch (sqlite3_column_type(st.get(), column)) {
        case SQLITE_NULL: return std::optional<double>{};
        case SQLITE_FLOAT:
        case SQLITE_INTEGER: return std::optional<double>{sqlite3_column_double(st.get(), column)};
        default:
            return std::unexpected(
                StoreError::database("invalid column type at index " + std::to_string(column) + ": expected real"));
    }
}

// Parses a JSON text the store wrote itself; its length was bounded on the way in.
inline Result<nlohmann::json> parse_stored(std::string_view text) {
    auto value = ov_json::parse_value(text, {.max_bytes = text.size()});
    if (!value) return std::unexpected(StoreError::serialization(value.error()));
    return std::move(*value);
}

// Reads (asset, review) rows to the end.
inline Result<std::vector<PhotoMemberEntry>> member_entries(sql::Statement& st) {
    return sql::collect_rows<PhotoMemberEntry>(st, [](const sql::Statement& row) -> Result<PhotoMemberEntry> {
        auto asset = row.text(0);
        if (!asset) return std::unexpected(asset.error());
        auto review = row.text(1);
        if (!review) return std::unexpected(review.error());
        auto value = parse_stored(*review);
        if (!value) return std::unexpected(value.error());
        return PhotoMemberEntry{std::string(*asset), std::move(*value)};
    });
}

// The first column's text, as a string of its own.
inline Result<std::string> first_text(const sql::Statement& row) {
    auto text = row.text(0);
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
}

}  // namespace ov_store::photo
