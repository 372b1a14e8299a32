/* The exports of tessera that a trusted application calls: start-up and
 * release, heap, logging and fatal errors. */
#ifndef TESSERA_H
#define TESSERA_H

#include <stdarg.h>
#include <stdint.h>

#include "koru_object.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESSERA_VERSION_MAJOR_WORD 0x20000u

/* The application's exported properties, as copied into the start record. */
typedef struct ta_properties {
  uint32_t image_start;
  uint32_t ro_end;
  uint32_t rw_start;
  uint32_t rw_end;
  uint32_t ta_stackSize;
  uint32_t ta_heapSize;
  uint32_t ta_stackAddr;
  uint32_t ta_heapAddr;
  const uint8_t *ta_uuid;
  uint8_t ta_multiSession;
  uint8_t pad0[3];
  const char *ta_version;
  const char *ta_description;
  const void *ta_customProperties;
  uint32_t TA_CUSTOM_PROPERTIES_NUM;
  uint8_t ta_filesNoPersist;
  uint8_t pad1[3];
  uint32_t TA_MAX_STORAGE_FILES;
  uint8_t ta_cryptoSelfTest;
  uint8_t pad2[3];
  const char *TA_APP_NAME;
  uint32_t ta_minExecTimeout;
  uint32_t ta_minWaitTimeout;
} ta_properties;

/* The heap's cookie table: five identity words and five slot indices. */
typedef struct koru_heap_cookies {
  uint32_t *ids;
  uint16_t *indices;
  uint16_t next;
} koru_heap_cookies;

/* The 364-byte heap control record lives in the application's data. */
typedef struct koru_heap_ctl {
  uint8_t bytes[364];
} __attribute__((aligned(4))) koru_heap_ctl;

typedef struct tessera_start_record {
  uint32_t version;
  koru_heap_ctl *heap;
  koru_heap_cookies *heap_cookies;
  Object env;
  Object app;
  ta_properties props;
} tessera_start_record;

uint32_t tessera_init(tessera_start_record *rec);
uint32_t tessera_release(void);

/* Heap */
typedef struct koru_heap_info {
  uint32_t total;
  uint32_t allocated;
  uint32_t free;
  uint32_t headers;
  uint32_t padding;
  uint32_t largest_free;
} koru_heap_info;

void *koru_malloc(uint32_t n);
void *koru_realloc(void *p, uint32_t n);
void koru_free(void *p);
int32_t koru_query_heap_info(koru_heap_info *out);

/* Logging and fatal errors */
#define KORU_LOG_TRACE 1u
#define KORU_LOG_RESULT 2u
#define KORU_LOG_PROGRESS 4u
#define KORU_LOG_ERROR 8u
#define KORU_LOG_FAILURE 16u

uint32_t koru_log_set_mask(uint32_t mask);
uint32_t koru_log_get_mask(void);
int32_t koru_log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int32_t koru_vlog(uint32_t level, const char *format, va_list ap);
int32_t koru_vlog_error(const char *format, va_list ap);
int32_t koru_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Takes whatever arguments its callers pass and ignores them. */
#ifdef __cplusplus
void koru_err_fatal(...) __attribute__((noreturn));
#else
void koru_err_fatal() __attribute__((noreturn));
#endif
void TEE_Panic(uint32_t code) __attribute__((noreturn));
void koru_abort(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
