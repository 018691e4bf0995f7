#pragma once
// The running counts of each cleanup job's entries, kept by this connection's
// triggers.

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

// The connection's SQL function that classifies one entry's stored value
// for the counts; 0 is an unresolved entry.
inline constexpr const char* kEntryClassFunction = "ov_cleanup_entry_class";

// The connection's counts table and its triggers, filled from the stored
// entries of the jobs that can still finish.
Result<void> create_cleanup_tally(sqlite3* db);

// The job's counts; nothing when they cannot be trusted (no row, or an entry
// whose text the counts could not classify): the caller then counts the
// decoded entries itself.
Result<std::optional<CleanupTally>> cleanup_tally(Store::Impl& s, std::string_view job_id);

// How many of the job's entries are pending without a terminal error; nothing
// when the count cannot be trusted.
Result<std::optional<std::uint64_t>> unresolved_entries(Store::Impl& s, std::string_view job_id);

}  // namespace ov_store
