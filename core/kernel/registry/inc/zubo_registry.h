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
/* The application layer's entry of request 0x50000: (operation,
 * descriptor, record), the call's three words unchanged. Until it is set
 * the request answers 29. */
typedef int32_t (*zubo_nimb_hook)(uint32_t operation, uint32_t descriptor, uint32_t record);
void zubo_nimb_request_hook_set(zubo_nimb_hook hook);
/* The same entry through another family's id (the file system's 0x10150),
 * whose block the registry has read: the record's words. */
typedef int32_t (*zubo_nimb_words_hook)(uint32_t operation, uint32_t descriptor, const uint32_t *record_words);
void zubo_nimb_words_hook_set(zubo_nimb_words_hook hook);
int32_t zubo_nimb_request_words(uint32_t operation, uint32_t descriptor, const uint32_t *record_words);
/* Run at a module's stop with the other families' releases. */
void zubo_nimb_stop_hook_set(void (*stopped)(const void *module));
/* A kernel-call family as the image lists it: its range, its handler (null
 * for a family that registers its own at its start) and the release of what
 * a stopped module still holds in it (null for a family that keeps nothing
 * per module). */
typedef struct {
  uint32_t start;
  uint32_t count;
  zubo_handler handler;
  void (*module_stopped)(const void *module);
} zubo_family;
/* The image hands its families over before the boot: zubo_registry_init
 * registers their handlers and a module's stop runs their releases. */
void zubo_registry_families_set(const zubo_family *families, uint32_t count);
/* Bit n set when row n of the families failed to register. */
uint32_t zubo_registry_startup_failures(void);

/* Callbacks from kernel code into the calling module. A handle is a kernel
 * function of up to eight words: calling it queues the call to the module's
 * callback thread; the completion then runs with the module's result. */
#define ZUBO_CALLBACK_TYPE_MIN 32u
#define ZUBO_CALLBACK_TYPE_MAX 127u
#define ZUBO_CALLBACK_KIND 0x4B584342u
#define ZUBO_CALLBACK_ID_BASE 0x104DDu
#define ZUBO_CALLBACK_ID_COUNT 10u
#define ZUBO_CALLBACK_REFUSED (-7) /* the module manager would not bind it */

typedef void (*zubo_callback_fn)(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
                                 unsigned long a5, unsigned long a6, unsigned long a7, unsigned long a8);
typedef void (*zubo_callback_done_fn)(unsigned long result);

/* 0; -1 for a type outside 32 to 127, a null handle pointer or function; 3
 * for a function or context outside the calling module's code, or a handle
 * pointer in the module's memory; -7 when the module manager refuses (the
 * caller is not a thread of a started module, or no slot is free). */
int32_t zubo_callback_create(uint32_t type, uint32_t identity, uint32_t reserved, void *context, void *function,
                             zubo_callback_fn *handle, zubo_callback_done_fn completion);
/* The test and demonstration service of the callback path, ids 0x104DD to
 * 0x104E6. */
int32_t zubo_callback_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                              uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                              uint32_t w9);

#ifdef __cplusplus
}
#endif

#endif
