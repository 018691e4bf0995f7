#pragma once
// The running counts of each cleanup job's entries, kept by triggers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store_impl.hpp"

namespace ov_store {

// What a job's summary counts, over all of its entries.
struct CleanupTally {
    std::uint64_t entries = 0;
    std::uint64_t attention = 0;
    std::uint64_t restored = 0;
    std::uint64_t trashed = 0;
    std::uint64_t pending = 0;
};

// The counts table and its triggers, made and filled from the stored entries
// when missing.
Result<void> create_cleanup_tally(sqlite3* db);

// The job's counts; nothing when they cannot be trusted (no row, or an entry
// whose text the counts could not classify): the caller then counts the
// decoded entries itself.
Result<std::optional<CleanupTally>> cleanup_tally(Store::Impl& s, std::string_view job_id);

}  // namespace ov_store
