/* The storage engine's write-ahead log: records of every map change packed
 * into CRC-checked log pages, programmed one page at a time into the ring of
 * the superblock and log region, and replayed at mount. */
#ifndef FS_LOG_H
#define FS_LOG_H

#include <stdint.h>

#include "fs_device.h"
#include "fs_super.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record headers: arguments x 64 + type. */
#define FS_LOG_TXN_BEGIN 0x08u
#define FS_LOG_TXN_END 0x09u
#define FS_LOG_ERASE 0x42u
#define FS_LOG_PTABLE_FLUSHED 0x43u
#define FS_LOG_GARBAGE 0x4Eu
#define FS_LOG_BAD_BLOCK 0x4Fu
#define FS_LOG_WRITE_FAIL 0x50u
#define FS_LOG_LOG_ALLOC 0x51u
#define FS_LOG_WRITE 0x85u
#define FS_LOG_SET_INFO 0x87u
#define FS_LOG_PTABLE_WRITE 0x8Au
#define FS_LOG_DISCARD 0x8Du
#define FS_LOG_WRITE_REPLACE 0xC4u
#define FS_LOG_PTABLE_MOVE 0xC6u
#define FS_LOG_GC_MOVE 0xCBu
#define FS_LOG_PAGE_END 0xFDu
#define FS_LOG_PAGE_END_OLD 0xFEu

#define FS_LOG_QUEUE 71u
#define FS_LOG_EMPTY 8u
#define FS_LOG_NONE 0xFFFFFFFFu

/* The ring of log pages in the superblock and log region. */
struct fs_logr {
  fs_device_t dev;
  struct fs_super *sb;
  uint32_t block, page;    /* current position: block and page within it */
  uint32_t first, end;     /* region bounds, in blocks */
  uint32_t pages_per_block;
  uint32_t start_block;    /* where a fresh ring began (the head's stand-in) */
  uint32_t replay_end;     /* physical page where logging continues after mount */
  uint32_t resume_page;    /* the first log page a mount goes on at, until programmed */
};

struct fs_log;
/* Programs the current page (the page manager's writer): returns the page
 * programmed. Called with the page closed. */
typedef uint32_t (*fs_log_writer_fn)(void *ctx, struct fs_log *log);
/* After a page was programmed and the queue advanced. */
typedef void (*fs_log_written_fn)(void *ctx, struct fs_log *log, uint32_t page);
/* One replayed record: header, arguments, the log page it came from. */
typedef void (*fs_log_replay_fn)(void *ctx, uint32_t header, const uint32_t *args, uint32_t log_page);

struct fs_log {
  uint8_t *buf;
  uint32_t off, seq, page_size;
  uint32_t queue[FS_LOG_QUEUE];
  uint32_t head, current, oldest;
  uint32_t last_read_seq;
  int have_read;
  int readonly;
  struct fs_logr ring;
  fs_log_writer_fn writer;
  fs_log_written_fn written;
  void *ctx;
  uint32_t pages_programmed; /* log pages programmed since init (benchmarks) */
  uint32_t pages_replayed;   /* valid log pages the mount's replay read */
  uint32_t replay_stop;      /* the lost page the replay ended at, or FS_LOG_NONE */
  uint32_t replay_torn;      /* the first of the unreadable last pages, or FS_LOG_NONE */
};

void fs_log_init(struct fs_log *log, uint32_t page_size, fs_log_writer_fn writer, fs_log_written_fn written, void *ctx);
void fs_log_add(struct fs_log *log, uint32_t header, const uint32_t *args);
void fs_log_reserve(struct fs_log *log, uint32_t header, uint32_t count);
void fs_log_reserve_pair(struct fs_log *log, uint32_t header_a, uint32_t header_b);
void fs_log_write_page(struct fs_log *log);
void fs_log_push_ahead(struct fs_log *log, uint32_t page);
uint32_t fs_log_pages_ahead(const struct fs_log *log);
uint32_t fs_log_current_page(const struct fs_log *log);
uint32_t fs_log_oldest_page(const struct fs_log *log);
uint32_t fs_log_pages_written(const struct fs_log *log);
void fs_log_release_oldest(struct fs_log *log);
void fs_log_drop_block(struct fs_log *log, uint32_t block);
/* The page about to be programmed leaves the pages taken ahead. */
void fs_log_drop_current(struct fs_log *log);
/* The journal's tag of records being added now. */
uint8_t fs_log_tag(const struct fs_log *log);

/* Closes the buffer into a page image (end marker, sequence, CRC). */
void fs_log_close_page(struct fs_log *log);
/* 1 when buf holds a valid log page (sequence out). */
int fs_log_page_valid(const uint8_t *buf, uint32_t page_size, uint32_t *seq);

void fs_logr_init(struct fs_logr *ring, struct fs_super *sb, int fresh);
uint32_t fs_logr_take_page(struct fs_logr *ring);
uint32_t fs_logr_position(const struct fs_logr *ring);
/* Sets block's bit in the superblock's log_bad and moves the ring past it. */
void fs_logr_mark_bad(struct fs_logr *ring, uint32_t block);
void fs_logr_replay(struct fs_logr *ring, struct fs_log *log, fs_log_replay_fn fn, void *ctx, uint8_t *page_buf);

#ifdef __cplusplus
}
#endif

#endif
