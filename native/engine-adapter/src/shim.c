/* Nothing is cached: the lookup is repeated on every call, so an engine that
 * comes or goes with the process image is always seen as it is. */
#define _GNU_SOURCE
#include "engine_adapter/shim.h"

#include <dlfcn.h>

#include "ov_ffi/c_entry_points.h"

/* The engine entry point of that name in the process, or null. */
#define ENTRY(name) ((__typeof__(&name))dlsym(RTLD_DEFAULT, #name))

/* Every function here follows one pattern: look the engine's function up by name, call it with the
   arguments as they came, or answer OVP_STATUS_ABSENT. The operand of `__typeof__` is not
   evaluated, so the header supplies only the type and this file links without the engine. Pointers
   and lengths are neither checked nor copied, so each range must stay valid for the whole call. */
int32_t ovp_abort_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len) {
    __typeof__(&ov_abort_asset_resources) found = ENTRY(ov_abort_asset_resources);
    return found ? found(job, job_len, asset, asset_len) : OVP_STATUS_ABSENT;
}

int32_t ovp_begin_photo_job(const uint8_t* job, size_t job_len) {
    /* The address is kept in a local so that the test and the call use the same lookup. */
    __typeof__(&ov_begin_photo_job) found = ENTRY(ov_begin_photo_job);
    return found ? found(job, job_len) : OVP_STATUS_ABSENT;
}

/* The push sink passes the number of manifest entries, or 0 where none was remembered; a 0 is
   forwarded like any other count. */
int32_t ovp_finish_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, uint32_t expected_count) {
    __typeof__(&ov_finish_asset_resources) found = ENTRY(ov_finish_asset_resources);
    return found ? found(job, job_len, asset, asset_len, expected_count) : OVP_STATUS_ABSENT;
}

int32_t ovp_finish_observations(const uint8_t* job, size_t job_len) {
    __typeof__(&ov_finish_observations) found = ENTRY(ov_finish_observations);
    return found ? found(job, job_len) : OVP_STATUS_ABSENT;
}

/* Called for the manifest's entries in their order, up to the first that fails. The type is signed
   and may be negative. */
int32_t ovp_resource_begin(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key, size_t key_len, int32_t resource_type) {
    __typeof__(&ov_resource_begin) found = ENTRY(ov_resource_begin);
    return found ? found(job, job_len, asset, asset_len, key, key_len, resource_type) : OVP_STATUS_ABSENT;
}

/* An empty chunk is passed on too, as a length of 0. */
int32_t ovp_resource_chunk(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key, size_t key_len, const uint8_t* bytes, size_t bytes_len) {
    __typeof__(&ov_resource_chunk) found = ENTRY(ov_resource_chunk);
    return found ? found(job, job_len, asset, asset_len, key, key_len, bytes, bytes_len) : OVP_STATUS_ABSENT;
}

/* The push sink hands this function itself to a helper that supplies job, asset and key, so a
   changed parameter list breaks that call as well. */
int32_t ovp_resource_end(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key, size_t key_len) {
    __typeof__(&ov_resource_end) found = ENTRY(ov_resource_end);
    return found ? found(job, job_len, asset, asset_len, key, key_len) : OVP_STATUS_ABSENT;
}

int32_t ovp_submit_cleanup_status(const uint8_t* entry, size_t entry_len, const uint8_t* phase, size_t phase_len) {
    __typeof__(&ov_submit_cleanup_status) found = ENTRY(ov_submit_cleanup_status);
    return found ? found(entry, entry_len, phase, phase_len) : OVP_STATUS_ABSENT;
}

/* Takes one asset id a call, or "*" when the whole library has changed. */
int32_t ovp_submit_invalidation(const uint8_t* invalidation, size_t invalidation_len) {
    __typeof__(&ov_submit_invalidation) found = ENTRY(ov_submit_invalidation);
    return found ? found(invalidation, invalidation_len) : OVP_STATUS_ABSENT;
}

/* The engine's code must come back unaltered: sinkMetadata tells 0 from 4 to decide whether a
   cached analysis may be reused. */
int32_t ovp_submit_metadata(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* metadata, size_t metadata_len) {
    __typeof__(&ov_submit_metadata) found = ENTRY(ov_submit_metadata);
    return found ? found(job, job_len, asset, asset_len, metadata, metadata_len) : OVP_STATUS_ABSENT;
}

/* Nothing here compares the sides with `pixels_len`. The push sink has already made sure that it
   equals width × height × 4, and passes 4 as `components`. */
int32_t ovp_submit_observation(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* pixels, size_t pixels_len, uint32_t width, uint32_t height, uint32_t components, const uint8_t* observation, size_t observation_len) {
    __typeof__(&ov_submit_observation) found = ENTRY(ov_submit_observation);
    return found ? found(job, job_len, asset, asset_len, pixels, pixels_len, width, height, components, observation, observation_len) : OVP_STATUS_ABSENT;
}

int32_t ovp_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len) {
    __typeof__(&ov_submit_pause) found = ENTRY(ov_submit_pause);
    return found ? found(job, job_len, reason, reason_len) : OVP_STATUS_ABSENT;
}

int32_t ovp_submit_photo_delete_status(const uint8_t* job, size_t job_len, uint32_t success, const uint8_t* status, size_t status_len) {
    __typeof__(&ov_submit_photo_delete_status) found = ENTRY(ov_submit_photo_delete_status);
    return found ? found(job, job_len, success, status, status_len) : OVP_STATUS_ABSENT;
}

/* The list travels as one range of bytes whose end is known only from the length; no closing zero
   is added here. */
int32_t ovp_submit_running_owners(const uint8_t* owners, size_t owners_len) {
    __typeof__(&ov_submit_running_owners) found = ENTRY(ov_submit_running_owners);
    return found ? found(owners, owners_len) : OVP_STATUS_ABSENT;
}

int32_t ovp_validate_cleanup_plan(const uint8_t* entry, size_t entry_len) {
    __typeof__(&ov_validate_cleanup_plan) found = ENTRY(ov_validate_cleanup_plan);
    return found ? found(entry, entry_len) : OVP_STATUS_ABSENT;
}

/* The four ranges have the same types, so swapping two of them would still compile. The order is
   job, selected, current, keeps, here and in the engine's function. */
int32_t ovp_validate_photo_cleanup(const uint8_t* job, size_t job_len, const uint8_t* selected, size_t selected_len, const uint8_t* current, size_t current_len, const uint8_t* keeps, size_t keeps_len) {
    __typeof__(&ov_validate_photo_cleanup) found = ENTRY(ov_validate_photo_cleanup);
    return found ? found(job, job_len, selected, selected_len, current, current_len, keeps, keeps_len) : OVP_STATUS_ABSENT;
}
