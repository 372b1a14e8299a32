/* The kernel-call registry: each zubo API family registers one contiguous
 * range of request ids with one handler, which loaded applications reach
 * through the module manager's kernel-call entry. */
#ifndef ZUBO_REGISTRY_H
#define ZUBO_REGISTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_ID_BASE 0x10000u
#define ZUBO_SLOTS 1255u
#define ZUBO_ID_END (ZUBO_ID_BASE + ZUBO_SLOTS) /* 0x104E7, first id past the registry */
#define ZUBO_NIMB_REQUEST_ID 0x50000u
#define ZUBO_NO_ARGS_MARKER 0x4E415247u
#define ZUBO_STATUS_NOT_REGISTERED 29

/* The argument block of a request: ten words in the module's memory. */
typedef struct {
  uint32_t w[10];
} zubo_request_args;

typedef int32_t (*zubo_handler)(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                uint32_t w9);

void zubo_registry_init(void);
int zubo_register_handler_range(uint32_t start_id, uint32_t count, zubo_handler handler);
/* The module manager's hook for ids from 0x10000 up (relative id = id - 0x10000). */
int32_t zubo_module_request_hook(uint32_t relative_id, uint32_t a1, uint32_t a2, const zubo_request_args *args);
int32_t zubo_dispatch_request(uint32_t index, uint32_t a1, uint32_t a2, const zubo_request_args *args);
/* Bit n set when row n of the static table failed to register. */
uint32_t zubo_registry_startup_failures(void);

#ifdef __cplusplus
}
#endif

#endif
