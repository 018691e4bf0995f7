#pragma once
/* The call bridge's runtime services as the user interface binds them: the
 * transfer buffers it fills with arguments, the posting operation through
 * which replies reach its ports, and its runtime's start and end. Exported
 * from the engine process. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OV_BRIDGE_EXPORT __attribute__((visibility("default")))

/* One posted byte block. Once delivered it belongs to the receiver, which
 * calls `release` with the same data and length when it drops the message. */
typedef struct ov_bridge_message {
    uint8_t* data;
    size_t length;
    void (*release)(uint8_t* data, size_t length);
} ov_bridge_message;

/* Delivers the message to the port's owner; false when it was not delivered
 * (the block then still belongs to the sender). */
typedef bool (*ov_bridge_post_fn)(int64_t port, ov_bridge_message* message);

/* A zero-filled block of `length` bytes from the engine's allocator; null for
 * a negative length or when memory runs out. */
OV_BRIDGE_EXPORT uint8_t* ov_bridge_buffer_new(int32_t length);
/* The block at `new_length`, possibly moved, the added bytes zeroed. Null when
 * the lengths are negative or memory runs out; the old block is then untouched
 * and still the caller's. */
OV_BRIDGE_EXPORT uint8_t* ov_bridge_buffer_resize(uint8_t* block, int32_t old_length, int32_t new_length);
OV_BRIDGE_EXPORT void ov_bridge_buffer_free(uint8_t* block, int32_t length);

/* Registers the user interface's posting operation; each registration counts
 * one bound runtime. */
OV_BRIDGE_EXPORT void ov_bridge_store_post(ov_bridge_post_fn post);
/* The runtime's interface table; nothing to set up on this platform. */
OV_BRIDGE_EXPORT intptr_t ov_bridge_init_ui_runtime(void* api);
/* One bound runtime has ended; after the last, replies are discarded as if
 * delivered. */
OV_BRIDGE_EXPORT void ov_bridge_shutdown_callback(void);

#ifdef __cplusplus
}
#endif
