/* The native layer's road to the engine: one function per engine entry
 * point, same arguments, looked up by name in the running process on every
 * call. An engine that is not there answers OVP_STATUS_ABSENT at call time
 * instead of failing to load. */
#ifndef ORVANE_ENGINE_SHIM_H
#define ORVANE_ENGINE_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OrvaneEngineCalls::status takes 0 as the one success and turns this or any other code into a
   refusal error. */
enum { OVP_STATUS_ABSENT = 3 };

/* These calls pass each text or byte run as a pointer with its length, so nothing relies on a
   terminating zero. */
int32_t ovp_abort_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len);
int32_t ovp_begin_photo_job(const uint8_t* job, size_t job_len);
int32_t ovp_finish_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, uint32_t expected_count);
int32_t ovp_finish_observations(const uint8_t* job, size_t job_len);
int32_t ovp_resource_begin(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key, size_t key_len, int32_t resource_type);
int32_t ovp_resource_chunk(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key, size_t key_len, const uint8_t* bytes, size_t bytes_len);
int32_t ovp_resource_end(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key, size_t key_len);
/* The executor passes just the entry's id here, with willMove, didMove, willRestore, didRestore or
   failed as the phase. */
int32_t ovp_submit_cleanup_status(const uint8_t* entry, size_t entry_len, const uint8_t* phase, size_t phase_len);
int32_t ovp_submit_invalidation(const uint8_t* invalidation, size_t invalidation_len);
int32_t ovp_submit_metadata(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* metadata, size_t metadata_len);
int32_t ovp_submit_observation(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* pixels, size_t pixels_len, uint32_t width, uint32_t height, uint32_t components, const uint8_t* observation, size_t observation_len);
int32_t ovp_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len);
/* `success` is 1 when the library reported success and no error was recorded, otherwise 0;
   `status` then carries the error text or outcome word. */
int32_t ovp_submit_photo_delete_status(const uint8_t* job, size_t job_len, uint32_t success, const uint8_t* status, size_t status_len);
int32_t ovp_submit_running_owners(const uint8_t* owners, size_t owners_len);
/* Takes the whole entry as compact JSON, unlike ovp_submit_cleanup_status, which gets its id. */
int32_t ovp_validate_cleanup_plan(const uint8_t* entry, size_t entry_len);
/* `selected` and `keeps` are JSON arrays of ids; `current` is a JSON object of freshly read proofs
   keyed by asset id. */
int32_t ovp_validate_photo_cleanup(const uint8_t* job, size_t job_len, const uint8_t* selected, size_t selected_len, const uint8_t* current, size_t current_len, const uint8_t* keeps, size_t keeps_len);

#ifdef __cplusplus
}
#endif

#endif
