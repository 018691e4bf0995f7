/* The engine's entry points for the native layer, found by name in the
 * running process. Every buffer is a (pointer, length) pair the caller keeps;
 * nothing is NUL-terminated. Each answers one status below. */
#ifndef OV_FFI_C_ENTRY_POINTS_H
#define OV_FFI_C_ENTRY_POINTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default visibility keeps the symbol in the dynamic symbol table even in a build that hides
   symbols, and extern "C" keeps its name unmangled; a lookup by name needs both. */
#define OV_EXPORT __attribute__((visibility("default")))

/* The numbers are part of the contract with callers, so existing values must not be renumbered.
   Status 1 covers unreadable buffers and engine refusals alike, and no text comes with it. */
enum {
    OV_STATUS_DONE = 0,
    OV_STATUS_REFUSED = 1,         /* a buffer could not be read, or the engine refused */
    OV_STATUS_INTERNAL = 2,        /* an internal failure, caught at the boundary */
    OV_STATUS_CACHED_ANALYSIS = 4, /* ov_submit_metadata only: a cached analysis was reused */
};

/* Identifiers here and below must be valid UTF-8 of at most 4096 bytes; a null pointer is accepted
   only with length 0. */
OV_EXPORT int32_t ov_abort_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len);
OV_EXPORT int32_t ov_begin_photo_job(const uint8_t* job, size_t job_len);
OV_EXPORT int32_t ov_finish_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                            uint32_t expected_count);
OV_EXPORT int32_t ov_finish_observations(const uint8_t* job, size_t job_len);
OV_EXPORT int32_t ov_resource_begin(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                    const uint8_t* key, size_t key_len, int32_t resource_type);
/* One call carries at most 16 MiB of bytes, so a larger resource has to arrive in several chunks. */
OV_EXPORT int32_t ov_resource_chunk(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                    const uint8_t* key, size_t key_len, const uint8_t* bytes, size_t bytes_len);
OV_EXPORT int32_t ov_resource_end(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                  const uint8_t* key, size_t key_len);
OV_EXPORT int32_t ov_submit_cleanup_status(const uint8_t* entry, size_t entry_len, const uint8_t* phase,
                                           size_t phase_len);
OV_EXPORT int32_t ov_submit_invalidation(const uint8_t* invalidation, size_t invalidation_len);
/* Success has two codes here, 0 and 4, so a caller that treats every nonzero status as a failure
   misreads a reused analysis. */
OV_EXPORT int32_t ov_submit_metadata(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                     const uint8_t* metadata, size_t metadata_len);
/* Pixels share the 16 MiB limit: at one byte per component, 2048 x 2048 x 4 is 16,777,216 bytes
   and just fits. */
OV_EXPORT int32_t ov_submit_observation(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                        const uint8_t* pixels, size_t pixels_len, uint32_t width, uint32_t height,
                                        uint32_t components, const uint8_t* observation, size_t observation_len);
OV_EXPORT int32_t ov_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len);
OV_EXPORT int32_t ov_submit_photo_delete_status(const uint8_t* job, size_t job_len, uint32_t success,
                                                const uint8_t* status, size_t status_len);
OV_EXPORT int32_t ov_submit_running_owners(const uint8_t* owners, size_t owners_len);
OV_EXPORT int32_t ov_validate_cleanup_plan(const uint8_t* entry, size_t entry_len);
/* The three buffers after job are JSON texts, each with its own 16 MiB limit; a repeated key is
   refused in current only. */
OV_EXPORT int32_t ov_validate_photo_cleanup(const uint8_t* job, size_t job_len, const uint8_t* selected,
                                            size_t selected_len, const uint8_t* current, size_t current_len,
                                            const uint8_t* keeps, size_t keeps_len);

#ifdef __cplusplus
}
#endif

#endif
