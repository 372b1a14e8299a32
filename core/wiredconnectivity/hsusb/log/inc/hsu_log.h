/* The USB stack's logging: its ULog channels with printf-style records
 * (function names and enum values printed by name from one table), the
 * single-record event rings, the numbered bus-event counters with the last
 * eight time stamps of each, the serial data capture ring and the context
 * bytes. Every writer masks interrupts for one record, so any context may
 * log. */
#ifndef HSU_LOG_H
#define HSU_LOG_H

#include <stdint.h>

#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channels (hsu_log_type). 0-15 belong to the interfaces and are created
 * by the function that owns each one. */
#define HSU_LOG_IFACE_0 0u
#define HSU_LOG_BAM 16u
#define HSU_LOG_BUS 17u
#define HSU_LOG_DATA 18u
#define HSU_LOG_SNPS_CTRL 19u
#define HSU_LOG_SNPS 20u
#define HSU_LOG_SER4 21u
#define HSU_LOG_REG 22u
#define HSU_LOG_AUDIO 23u
#define HSU_LOG_DBG_E 24u
#define HSU_LOG_ENG 25u
#define HSU_LOG_TYPES 26u

/* Bases of the enums in the name table (the name of v is entry base + v). */
#define HSU_LOG_ENUM_NOTIFY 0u /* bus notification + 1 */
#define HSU_LOG_ENUM_BAM_SM_EVT 11u
#define HSU_LOG_ENUM_BAM_SM_STATE 21u
#define HSU_LOG_ENUM_SPEED 31u
#define HSU_LOG_ENUM_IFACE 36u
#define HSU_LOG_ENUM_CLK_STATE 61u
#define HSU_LOG_ENUM_NPA_STATE 63u
#define HSU_LOG_ENUM_CORE 65u
#define HSU_LOG_ENUM_LPM_KIND 67u
#define HSU_LOG_ENUM_CHP9_REQ 73u
#define HSU_LOG_ENUM_DESC 87u
#define HSU_LOG_ENUM_CDC 105u
#define HSU_LOG_ENUM_SNPS_CTRL 111u
#define HSU_LOG_ENUM_NAMES 116u

#define HSU_BUS_EVENT_MAX 64u
#define HSU_BUS_EVENT_STAMPS 8u
#define HSU_DUN_LOG_RECORDS 64u
#define HSU_DUN_LOG_COPY 128u

/* One bus-event record (88 bytes): counted per id 1-64 of core 0. */
typedef struct {
  uint32_t cleared; /* cleared on each event */
  uint32_t count;
  uint8_t id;
  uint8_t ring_index; /* 0-7: where the next stamp goes */
  uint8_t pad[2];
  uint64_t last;
  uint32_t spare;
  struct {
    uint64_t stamp;
    uint32_t zero;
  } __attribute__((packed)) ring[HSU_BUS_EVENT_STAMPS];
  uint8_t pad2[4];
} hsu_bus_event_record;

/* One data-capture record (24 bytes). */
typedef struct {
  uint64_t stamp;
  uint8_t direction;
  uint8_t pad[3];
  uint32_t length; /* the length passed, not the bytes kept */
  uint8_t *copy;   /* at most 128 bytes, from the USB heap */
  uint32_t pad2;
} hsu_dun_log_record;

/* Start: channels 16-22, 24 and 25 (23 only with audio), the rings, the
 * bus-event table and the capture ring; dun_log_enabled picks the capture
 * directions. */
void hsu_log_init(uint32_t with_audio, uint32_t dun_log_enabled);
/* Creates one channel: a RAM ULog of its size and name. */
void hsu_log_ulog_init(uint32_t type);
ULogHandle hsu_log_handle(uint32_t type);
const char *hsu_log_channel_name(uint32_t type);
uint32_t hsu_log_total_ulog_bytes(void);

/* Record writers: count numbers follow the fixed arguments. */
void hsu_ulog(uint32_t type, const char *format, uint32_t count, ...);
void hsu_ulog_fn(uint32_t type, const char *format, const char *function, uint32_t count, ...);
void hsu_ulog_enum(uint32_t type, const char *format, uint32_t value, uint32_t base, uint32_t count, ...);
void hsu_ulog_enum2(uint32_t type, const char *format, uint32_t value1, uint32_t base1, uint32_t value2,
                    uint32_t base2, uint32_t count, ...);
/* The name of value v of the enum at base; fatal at or past the table's end. */
const char *hsu_log_enum_name(uint32_t value, uint32_t base);

/* Bus events: id 1-64, core 0 (other cores are ignored). */
void hsu_bus_event_log(uint32_t id, uint32_t core);
uint32_t hsu_bus_event_count(uint32_t id, uint32_t core);
const hsu_bus_event_record *hsu_bus_event_get(uint32_t id);

/* The event rings; each holds its latest record. */
void hsu_log_code_event(uint8_t code, uint32_t value);
void hsu_log_id_event(uint16_t id, uint32_t value);
void hsu_log_id_byte_event(uint16_t id, uint32_t flag, uint8_t value);
void hsu_log_sync_event(uint16_t id, uint32_t value);
void hsu_log_dma_event(uint16_t id, uint32_t a, uint32_t b);
void hsu_log_timer_event(uint32_t timer);
typedef struct {
  uint64_t stamp;
  uint32_t id, a, b;
  uint32_t thread;
} hsu_log_ring_record;
/* The latest record of a ring: 0 code, 1 id, 2 id-byte, 3 sync, 4 DMA,
 * 5 timer (a = ms since the previous timer event). */
hsu_log_ring_record hsu_log_ring_last(uint32_t ring);

/* Data capture: direction 2 needs flag 0, direction 1 flag 1. */
void hsu_dun_log(uint8_t direction, const void *data, uint32_t length);
const hsu_dun_log_record *hsu_dun_log_get(uint32_t index);
uint32_t hsu_dun_log_next(void);

/* Context bytes: the first rests at 255, the others at 0. */
void hsu_log_context_set(uint32_t index, uint8_t value);
void hsu_log_context_clear(uint32_t index);
void hsu_log_context_snapshot(uint8_t *out5);
uint8_t hsu_log_context_get(uint32_t index);

/* Two arm-and-cancel watchdogs (USB timers 7 and 8): arming an armed one
 * and an expiry are fatal. */
void hsu_log_watchdog_arm(uint32_t which, uint32_t ms);
void hsu_log_watchdog_disarm(uint32_t which);
/* Platform kind and byte, time and, for core 0, the core state and bus
 * event 3's count and last time, as diagnostic messages. */
void hsu_log_status_report(uint8_t platform_kind, uint8_t platform_byte, uint32_t core_state);
/* The device core's per-module debug levels (241 modules). */
#define JOS_DEBUG_MODULES 241u
void jos_debug_levels_init(void);
uint8_t jos_debug_level(uint32_t module);

/* The 64-bit system-timer count. */
uint64_t hsu_log_timestamp(void);

/* Test boots: drops the channels' handles and every ring. */
void hsu_log_reset(void);

#ifdef __cplusplus
}
#endif

/* The common form: "%s, ..." with the calling function's name. */
#define HSU_LOG_NARGS_(_0, _1, _2, _3, _4, _5, _6, N, ...) N
#define HSU_LOG_NARGS(...) HSU_LOG_NARGS_(0 __VA_OPT__(, ) __VA_ARGS__, 6, 5, 4, 3, 2, 1, 0)
#define HSU_ULOG_FN(type, format, ...)                                                              \
  hsu_ulog_fn((type), (format), __func__, HSU_LOG_NARGS(__VA_ARGS__) __VA_OPT__(, ) __VA_ARGS__)

#endif
