#pragma once
// A job's end that the disk refused to store is held in memory: the queries
// read the job as ended, and the end is stored at the next engine call, or
// by a timer when no call comes, once the disk takes writes again.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/engine_state.hpp"

namespace ov_ffi::runtime {

// The timer's first wait and its longest one: a held end reaches the store
// within about the longest wait after the disk takes writes again.
inline constexpr std::chrono::milliseconds kHeldEndFirstWait{100};
inline constexpr std::chrono::milliseconds kHeldEndLongestWait{400};
// How long the timer keeps trying; after that the next engine call does.
inline constexpr std::chrono::minutes kHeldEndTimerBound{10};

// Ends the running job `job_id` with `events` (its final one last) and
// `findings`, in one store transaction. When the disk refuses it (full, or an
// I/O error) the end is held and the answer is success all the same. A job
// that no longer runs is refused as not accepting observations, and any
// other refusal is answered as the store gave it; neither holds anything.
ov_store::Result<void> end_running_job(Engine& engine, std::string_view job_id, ov_store::JobStatus status,
                                       const std::vector<nlohmann::json>& events,
                                       const std::vector<ov_store::FindingWrite>& findings);

// Stores the held ends that the store takes now, and drops those of jobs that
// no longer run (another operation ended them). The caller holds the lock.
void store_held_ends(Engine& engine);

// Stores the held end of `job_id` now when the store takes it, or drops it
// when another operation ended the job. Success when it is not held any
// more (or never was); the store's refusal while it stays held. The caller
// holds the lock.
ov_store::Result<void> store_held_end(Engine& engine, std::string_view job_id);

// The job's held end, nullptr when it has none.
const HeldEnd* held_end(const Engine& engine, std::string_view job_id);

// The job's visible findings with its held end's over them, in id order.
std::vector<nlohmann::json> with_held_findings(std::vector<nlohmann::json> stored, const HeldEnd& end);

}  // namespace ov_ffi::runtime
