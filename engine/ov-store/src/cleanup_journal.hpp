#pragma once
// Journal steps that run inside a caller's transaction.

#include <string_view>

#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "store_impl.hpp"

namespace ov_store {

// Statements the journal and the restores share.
inline constexpr std::string_view kEntryById = "SELECT data FROM cleanup WHERE id=?1";
inline constexpr std::string_view kJobEntriesOrdered = "SELECT data FROM cleanup WHERE job_id=?1 ORDER BY rowid";

// Rewrites the entry's row with its current text.
Result<void> persist_entry(Store::Impl& s, const CleanupEntry& entry);

// Finishes a running or paused cleanup job once every entry is resolved, with
// its summary event; any other job comes back unchanged.
Result<Job> finalize_cleanup_tx(Store::Impl& s, std::string_view job_id);

}  // namespace ov_store
