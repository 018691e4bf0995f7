#pragma once
/* The engine call bridge's entry points, exported from the engine process. */

#include <stdint.h>

#include "platform/bridge_runtime/c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the arguments of function `function_id` from the transfer buffer
 * (which passes to the engine and is freed here), queues the call and
 * returns; exactly one reply reaches `port`. */
OV_BRIDGE_EXPORT void ov_bridge_dispatch(int32_t function_id, int64_t port, uint8_t* buffer, int32_t buffer_length,
                                         int32_t data_length);
/* The interface hash; creates nothing. */
OV_BRIDGE_EXPORT int32_t ov_bridge_content_hash(void);
/* Output of a user-interface callback for the call waiting under `call_id`;
 * no call ever waits, so the buffer is freed. */
OV_BRIDGE_EXPORT void ov_bridge_deliver_output(int32_t call_id, uint8_t* buffer, int32_t buffer_length,
                                               int32_t data_length);
/* No function answers on the calling thread: frees the buffer and answers a
 * failure reply, which the caller releases through the message's hook. */
OV_BRIDGE_EXPORT ov_bridge_message ov_bridge_dispatch_sync(int32_t function_id, uint8_t* buffer, int32_t buffer_length,
                                                           int32_t data_length);

#ifdef __cplusplus
}
#endif
