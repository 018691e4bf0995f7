/*
 * Supplies the C photo entry points a test program links against and keeps what they were called
 * with. Each one turns its pointer and length pairs into strings and hands a Call to record(),
 * which picks the status, logs the call and runs the hook. The log, the statuses and the hook are
 * shared by the whole program, so a test calls reset() before setting its own. The entry points
 * are ordinary definitions, not inline ones, so only one source file of a program may include this
 * header.
 */
#pragma once
// A fake engine for the plugin's photo work: every photo entry point records
// its call as one line and answers the status the test set for it (0 when
// none). `inside` runs within each call, as the engine's own work would.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake_engine {

struct Call {
    std::string name;
    std::vector<std::string> texts;  // the text and body arguments, in order
    // Sizes, flags and other integer arguments in the order the entry point lists them, all
    // widened to 64 bits so that one type holds them.
    std::vector<std::uint64_t> numbers;
};

inline std::mutex mutex;
inline std::vector<Call> calls;
// Keyed by the short name given to record(), such as "chunk", and not by the C function's name.
inline std::map<std::string, std::vector<int>> statuses;  // answered in turn; the last one repeats
inline std::function<void(const std::string& name)> inside;

inline void reset() {
    std::lock_guard guard(mutex);
    calls.clear();
    statuses.clear();
    inside = nullptr;
}

// Empties the log as it reads it, so a second take() shows only what came after the first.
// Statuses and the hook stay as they are.
inline std::vector<Call> take() {
    std::lock_guard guard(mutex);
    return std::exchange(calls, {});
}

inline std::vector<std::string> names(const std::vector<Call>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
}

inline int record(Call call) {
    int status = 0;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard guard(mutex);
        if (auto found = statuses.find(call.name); found != statuses.end() && !found->second.empty()) {
            status = found->second.front();
            // The last status is never removed. With {1, 0} the first call answers 1 and all later
            // ones 0; an empty list answers 0, as if none were set.
            if (found->second.size() > 1) found->second.erase(found->second.begin());
        }
        hook = inside;
        calls.push_back(call);
    }
    // Called on a copy and outside the lock, so the hook may itself call take() or another entry
    // point without deadlocking. The current call is already in the log by then.
    if (hook) hook(call.name);
    return status;
}

// Copies by length, so the text needs no terminating zero and the record stays valid after the
// caller reuses its buffer.
inline std::string text(const uint8_t* bytes, size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace fake_engine

// Relies on the parameter naming: a pointer called job must have its length beside it as job_len.
#define FAKE_TEXT(p) fake_engine::text(p, p##_len)

extern "C" {
int32_t ov_begin_photo_job(const uint8_t* job, size_t job_len) {
    return fake_engine::record({"begin", {FAKE_TEXT(job)}, {}});
}
int32_t ov_submit_metadata(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                           const uint8_t* metadata, size_t metadata_len) {
    return fake_engine::record({"metadata", {FAKE_TEXT(job), FAKE_TEXT(asset), FAKE_TEXT(metadata)}, {}});
}
int32_t ov_submit_observation(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                              const uint8_t* pixels, size_t pixels_len, uint32_t width, uint32_t height,
                              uint32_t components, const uint8_t* observation, size_t observation_len) {
    (void)pixels;
    // The pixels themselves are not kept, only their byte count, which comes first in the numbers,
    // before width, height and components.
    return fake_engine::record({"observation",
                                {FAKE_TEXT(job), FAKE_TEXT(asset), FAKE_TEXT(observation)},
                                {pixels_len, width, height, components}});
}
int32_t ov_resource_begin(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                          const uint8_t* key, size_t key_len, int32_t resource_type) {
    // The type is signed, so a negative one would wrap when widened: -1 is recorded as
    // 18446744073709551615.
    return fake_engine::record(
        {"begin_resource", {FAKE_TEXT(job), FAKE_TEXT(asset), FAKE_TEXT(key)}, {std::uint64_t(resource_type)}});
}
int32_t ov_resource_chunk(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                          const uint8_t* key, size_t key_len, const uint8_t* bytes, size_t bytes_len) {
    // The chunk's bytes are stored as the fourth text, so a test can join the chunks of one key
    // and compare the whole content.
    return fake_engine::record({"chunk", {FAKE_TEXT(job), FAKE_TEXT(asset), FAKE_TEXT(key), FAKE_TEXT(bytes)}, {}});
}
int32_t ov_resource_end(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key,
                        size_t key_len) {
    return fake_engine::record({"end_resource", {FAKE_TEXT(job), FAKE_TEXT(asset), FAKE_TEXT(key)}, {}});
}
int32_t ov_abort_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len) {
    return fake_engine::record({"abort", {FAKE_TEXT(job), FAKE_TEXT(asset)}, {}});
}
int32_t ov_finish_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                  uint32_t expected_count) {
    return fake_engine::record({"finish_resources", {FAKE_TEXT(job), FAKE_TEXT(asset)}, {expected_count}});
}
int32_t ov_submit_invalidation(const uint8_t* invalidation, size_t invalidation_len) {
    return fake_engine::record({"invalidate", {FAKE_TEXT(invalidation)}, {}});
}
int32_t ov_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len) {
    return fake_engine::record({"pause", {FAKE_TEXT(job), FAKE_TEXT(reason)}, {}});
}
int32_t ov_finish_observations(const uint8_t* job, size_t job_len) {
    return fake_engine::record({"finish_observations", {FAKE_TEXT(job)}, {}});
}
int32_t ov_validate_photo_cleanup(const uint8_t* job, size_t job_len, const uint8_t* selected, size_t selected_len,
                                  const uint8_t* current, size_t current_len, const uint8_t* keeps, size_t keeps_len) {
    return fake_engine::record(
        {"validate", {FAKE_TEXT(job), FAKE_TEXT(selected), FAKE_TEXT(current), FAKE_TEXT(keeps)}, {}});
}
int32_t ov_submit_photo_delete_status(const uint8_t* job, size_t job_len, uint32_t success, const uint8_t* status,
                                      size_t status_len) {
    // The success flag goes into the numbers and the status into the texts, so the two are checked
    // separately.
    return fake_engine::record({"delete_status", {FAKE_TEXT(job), FAKE_TEXT(status)}, {success}});
}
}
