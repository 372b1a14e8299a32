/* F3 messages: printf-style debug messages whose constant part stays in the
 * image; a send carries only the call site's record address and arguments. */
#ifndef F3_MSG_H
#define F3_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Level bits of a record's level mask; 0x10 is the most severe. */
#define F3_LVL_LOW 0x01u
#define F3_LVL_MED 0x02u
#define F3_LVL_HIGH 0x04u
#define F3_LVL_ERROR 0x08u
#define F3_LVL_FATAL 0x10u

/* Subsystem ids used by the platform base itself (all in the first range). */
#define F3_SSID_DFLT 0u
#define F3_SSID_TIME 15u /* timer and time services */
#define F3_SSID_DIAG 18u
#define F3_SSID_RCINIT 114u

/* The compact (12-byte) record. text is either the address of one 4-byte
 * aligned string "file.c:format" or a format hash (low two bits not both
 * zero); the PC tool resolves hashes from a table made with the build. */
typedef union {
  const char *str;
  uint32_t hash;
} f3_msg_text;

typedef struct {
  uint16_t line;
  uint16_t ssid;
  uint32_t level;
  f3_msg_text text;
} f3_msg_const;

/* The full (16-byte) record: text holds the bare format, file the source
 * base name. f3_msg_send3_log reads a compact text plus the file word. */
typedef struct {
  f3_msg_const desc;
  const char *file;
} f3_msg_const_full;

/* Message-id kinds of the extended sends. */
#define F3_MSG_ID_NONE 0u
#define F3_MSG_ID_32 1u

#define F3_MSG_MAX_ARGS 9u     /* arguments the counted adapters pass on */
#define F3_MSG_RANGE_COUNT 25u /* subsystem-id ranges */

/* ---- sends: any thread or interrupt handler; never block, never fail ---- */

void f3_msg_send0(const f3_msg_const *rec);
void f3_msg_send1(const f3_msg_const *rec, uint32_t a1);
void f3_msg_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2);
void f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3);
void f3_msg_send_var(const f3_msg_const *rec, uint32_t count, ...);
/* The record is taken as hashed whatever its text word says. */
void f3_msg_hash_send0(const f3_msg_const *rec);
void f3_msg_hash_send1(const f3_msg_const *rec, uint32_t a1);
void f3_msg_hash_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2);
void f3_msg_hash_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3);
void f3_msg_send3_log(const f3_msg_const_full *rec, uint32_t a1, uint32_t a2, uint32_t a3);

/* Full-form sends. */
void f3_msg_sprintf(const f3_msg_const_full *rec, ...);
void f3_msg_sprintf_n(const f3_msg_const_full *rec, uint32_t count, ...);
void f3_msg_send_n(const f3_msg_const_full *rec, uint32_t count, ...);
void f3_msg_send_ext0(const f3_msg_const_full *rec, uint32_t id_kind, const void *id);
void f3_msg_send_ext1(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t a1);
void f3_msg_send_ext2(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t a1,
                      uint32_t a2);
void f3_msg_send_ext3(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t a1,
                      uint32_t a2, uint32_t a3);
void f3_msg_send_ext_var(const f3_msg_const_full *rec, uint32_t id_kind, const void *id,
                         uint32_t count, ...);

/* Stream bit 1 when stream 1 wants the record, else 0. */
uint32_t f3_msg_enabled(const f3_msg_const *rec);
/* 1 when f3_msg_sprintf of the record would keep its line, else 0: a
 * caller that formats its text before the send asks first. */
uint32_t f3_msg_sprintf_wanted(const f3_msg_const_full *rec);

/* ---- masks (diag task) ---------------------------------------------------- */

/* One row of the subsystem-id range table. */
typedef struct {
  uint16_t first;
  uint16_t last;
  const uint32_t *build_masks; /* one per id: the levels compiled in */
  uint32_t *rt_masks;          /* one per id: the levels the tool asked for, stream 1 */
} f3_msg_range;

extern const f3_msg_range f3_msg_ranges[F3_MSG_RANGE_COUNT];

/* Started by diag_init: registers the expanders with the ring and the
 * message commands with the dispatcher, then marks the service up. */
void msg_init(void);
/* Stream 1 or 2, or 0 for every stream. */
void msg_set_all_masks(uint32_t mask, uint8_t stream);
/* 1 when ssid lies in a range (and *mask is set), else 0. */
int msg_get_rt_mask(uint16_t ssid, uint8_t stream, uint32_t *mask);
int msg_set_rt_mask(uint16_t ssid, uint8_t stream, uint32_t mask);
/* Messages lost since the last one stored, and lost in all. */
uint32_t msg_drop_count(void);
uint32_t msg_total_count(void);

/* Diagnostic command handlers (rows of the message command tables). */
void *msg_cmd_config(void *request, uint16_t length);        /* 125 */
void *msg_cmd_legacy(void *request, uint16_t length);        /* 31 */
void *msg_cmd_stream_config(void *request, uint16_t length); /* 75/18 code 97 */

/* ---- call sites ------------------------------------------------------------ */

/* The record and its text are per call site in read-only data; the text is
 * an aligned array so that its address never looks like a hash. */
#define F3_MSG_SITE_(ssid, level, fmt)                                                             \
  static const char f3_text_[] __attribute__((aligned(4))) = __FILE_NAME__ ":" fmt;               \
  static const f3_msg_const f3_site_ = {__LINE__, (uint16_t)(ssid), (uint32_t)(level), {f3_text_}}

#define F3_MSG(ssid, level, fmt)                                                                   \
  do {                                                                                             \
    F3_MSG_SITE_(ssid, level, fmt);                                                                \
    f3_msg_send0(&f3_site_);                                                                       \
  } while (0)
#define F3_MSG_1(ssid, level, fmt, a1)                                                             \
  do {                                                                                             \
    F3_MSG_SITE_(ssid, level, fmt);                                                                \
    f3_msg_send1(&f3_site_, (uint32_t)(a1));                                                       \
  } while (0)
#define F3_MSG_2(ssid, level, fmt, a1, a2)                                                         \
  do {                                                                                             \
    F3_MSG_SITE_(ssid, level, fmt);                                                                \
    f3_msg_send2(&f3_site_, (uint32_t)(a1), (uint32_t)(a2));                                       \
  } while (0)
#define F3_MSG_3(ssid, level, fmt, a1, a2, a3)                                                     \
  do {                                                                                             \
    F3_MSG_SITE_(ssid, level, fmt);                                                                \
    f3_msg_send3(&f3_site_, (uint32_t)(a1), (uint32_t)(a2), (uint32_t)(a3));                       \
  } while (0)

/* A formatted message: arguments may be strings, the text is made at send time. */
#define F3_MSG_SPRINTF(ssid, level, fmt, ...)                                                      \
  do {                                                                                             \
    static const char f3_fmt_[] __attribute__((aligned(4))) = fmt;                                 \
    static const f3_msg_const_full f3_site_ = {                                                    \
        {__LINE__, (uint16_t)(ssid), (uint32_t)(level), {f3_fmt_}}, __FILE_NAME__};                \
    f3_msg_sprintf(&f3_site_, ##__VA_ARGS__);                                                      \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
