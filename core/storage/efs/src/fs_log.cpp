// The write-ahead log: packing records into pages, closing them with their
// sequence number and CRC-16, the queue of pages taken ahead and written,
// the ring over the superblock and log region, and replay at mount.
#include "fs_log.h"

#include <string.h>

#include "crc.h"
#include "err.h"
#include "fs_pm_bytes.h"
#include "fs_osal.h"

namespace {

uint32_t le32(const uint8_t *p) { return fs_le32(p); }
void put32(uint8_t *p, uint32_t v) { fs_put_le32(p, v); }
uint32_t next_seq(uint32_t s) { return s >= 0xFFFFFFFEu ? 1u : s + 1; }
uint32_t qmod(int64_t v) { return (uint32_t)((v % FS_LOG_QUEUE + FS_LOG_QUEUE) % FS_LOG_QUEUE); }

uint16_t page_crc(const uint8_t *buf, uint32_t marker_at, bool old_format) {
  if (old_format) return crc16_reflected_step(0, buf + 8, marker_at - 8 + 1);
  uint16_t c = crc16_reflected_step(0, buf, 4);
  return crc16_reflected_step(c, buf + 8, marker_at - 8 + 1);
}

bool log_bad(const fs_logr *r, uint32_t block) { return (fs_sb_get(r->sb, FS_SB_LOG_BAD) >> (block - r->first)) & 1; }

uint32_t next_block(const fs_logr *r, uint32_t b) {
  for (uint32_t i = 0; i <= r->end - r->first; i++) {
    b = b + 1 >= r->end ? r->first : b + 1;
    if (!log_bad(r, b)) return b;
  }
  ERR_FATAL(b, r->first, r->end);  // every block of the region is bad
}

uint32_t head_block(const fs_logr *r) {
  uint32_t head = fs_sb_get(r->sb, FS_SB_LOG_HEAD);
  return head == FS_LOG_NONE ? r->start_block : head / r->pages_per_block;
}

uint32_t prev_block(const fs_logr *r, uint32_t b) {
  for (uint32_t i = 0; i <= r->end - r->first; i++) {
    b = b <= r->first ? r->end - 1 : b - 1;
    if (!log_bad(r, b)) return b;
  }
  return b;
}

// The sequence number of a valid log page, or none.
bool page_seq(fs_logr *r, uint32_t page, uint8_t *buf, uint32_t *seq) {
  return fs_device_read_page(r->dev, page, buf, 2, 0) == 0 && fs_log_page_valid(buf, r->sb->page_size, seq);
}

// A log page torn while programming can read as erased (its data reached
// the cells, its parity not); the mount after it went on at the page and,
// finding it would not take a program, past it. Such a page ends the walk
// only when the next log page of the ring is not the valid successor of
// the one before it: records programmed after the gap are not left out.
bool torn_gap(fs_logr *r, uint32_t page, uint8_t **buf) {
  uint32_t ppb = r->pages_per_block, block = page / ppb, in = page % ppb;
  if (in == 0) return false;
  uint32_t before = in >= 2 ? page - 1 : prev_block(r, block) * ppb + ppb - 1;
  uint32_t after = in + 1 < ppb ? page + 1 : next_block(r, block) * ppb + 1;
  if (r->dev->ops.is_page_erased(r->dev, after) == 1) return false;
  if (!*buf) *buf = static_cast<uint8_t *>(fs_malloc_128(r->sb->page_size));
  uint32_t s0 = 0, s1 = 0;
  return page_seq(r, before, *buf, &s0) && page_seq(r, after, *buf, &s1) && s1 == next_seq(s0);
}

void set_bad_bit(fs_logr *r, uint32_t block) {
  fs_sb_set(r->sb, FS_SB_LOG_BAD, fs_sb_get(r->sb, FS_SB_LOG_BAD) | 1u << (block - r->first));
}

}  // namespace

extern "C" {

void fs_log_init(fs_log *log, uint32_t page_size, fs_log_writer_fn writer, fs_log_written_fn written, void *ctx) {
  uint8_t *buf = log->buf;
  int readonly = log->readonly;
  *log = fs_log{};
  log->buf = buf ? buf : static_cast<uint8_t *>(fs_malloc_128(page_size));
  log->readonly = readonly;
  log->page_size = page_size;
  log->off = FS_LOG_EMPTY;
  log->replay_stop = log->replay_torn = FS_LOG_NONE;
  log->writer = writer;
  log->written = written;
  log->ctx = ctx;
}

void fs_log_add(fs_log *log, uint32_t header, const uint32_t *args) {
  uint32_t n = header >> 6;
  if (n && !args) ERR_FATAL(header, 0, 0);
  if (log->readonly) return;
  if (log->page_size - log->off < 5 + 4 * n) fs_log_write_page(log);
  log->buf[log->off++] = (uint8_t)header;
  for (uint32_t i = 0; i < n; i++, log->off += 4) put32(log->buf + log->off, args[i]);
}

void fs_log_reserve(fs_log *log, uint32_t header, uint32_t count) {
  if (log->off + count * (4 * (header >> 6) + 1) + 4 > log->page_size) fs_log_write_page(log);
}

void fs_log_reserve_pair(fs_log *log, uint32_t a, uint32_t b) {
  if (log->off + 4 * (a >> 6) + 6 + 4 * (b >> 6) > log->page_size) fs_log_write_page(log);
}

void fs_log_close_page(fs_log *log) {
  uint8_t *b = log->buf;
  uint32_t marker = log->off;
  b[log->off++] = FS_LOG_PAGE_END;
  log->seq = next_seq(log->seq);
  put32(b, log->seq);
  uint16_t crc = page_crc(b, marker, false);
  b[log->off++] = (uint8_t)crc;
  b[log->off++] = (uint8_t)(crc >> 8);
  memset(b + log->off, 0, log->page_size - log->off);
  put32(b + 4, 0xFFFFFFFFu);
}

int fs_log_page_valid(const uint8_t *buf, uint32_t size, uint32_t *seq) {
  *seq = le32(buf);
  if (*seq == 0xFFFFFFFFu || *seq == 0) return 0;
  for (uint32_t i = FS_LOG_EMPTY; i < size;) {
    uint8_t h = buf[i];
    if (h == FS_LOG_PAGE_END || h == FS_LOG_PAGE_END_OLD) {
      if (i + 3 > size) return 0;
      uint16_t stored = (uint16_t)(buf[i + 1] | buf[i + 2] << 8);
      if (h == FS_LOG_PAGE_END)
        for (uint32_t k = i + 3; k < size; k++)
          if (buf[k]) return 0;
      return page_crc(buf, i, h == FS_LOG_PAGE_END_OLD) == stored;
    }
    if (h == 0xFF) return 0;
    i += 1 + 4 * (h >> 6);
  }
  return 0;
}

void fs_log_write_page(fs_log *log) {
  if (log->off == FS_LOG_EMPTY) return;
  if (log->readonly) {
    log->off = FS_LOG_EMPTY;
    return;
  }
  fs_log_close_page(log);
  if (!fs_log_pages_ahead(log)) ERR_FATAL(log->seq, log->head, log->current);
  uint32_t page = log->writer(log->ctx, log);
  log->current = (log->current + 1) % FS_LOG_QUEUE;
  log->off = FS_LOG_EMPTY;
  log->pages_programmed++;
  if (log->written) log->written(log->ctx, log, page);
}

void fs_log_push_ahead(fs_log *log, uint32_t page) {
  if (fs_log_pages_ahead(log) + fs_log_pages_written(log) + 1 >= FS_LOG_QUEUE) ERR_FATAL(page, log->head, log->oldest);
  log->queue[log->head] = page;
  log->head = (log->head + 1) % FS_LOG_QUEUE;
}

uint32_t fs_log_pages_ahead(const fs_log *log) { return qmod((int64_t)log->head - log->current); }
uint32_t fs_log_pages_written(const fs_log *log) { return qmod((int64_t)log->current - log->oldest); }
uint32_t fs_log_current_page(const fs_log *log) {
  return fs_log_pages_ahead(log) ? log->queue[log->current] : FS_LOG_NONE;
}
uint32_t fs_log_oldest_page(const fs_log *log) {
  return fs_log_pages_written(log) ? log->queue[log->oldest] : FS_LOG_NONE;
}
void fs_log_release_oldest(fs_log *log) {
  if (!fs_log_pages_written(log)) ERR_FATAL(log->oldest, log->current, 0);
  log->oldest = (log->oldest + 1) % FS_LOG_QUEUE;
}
uint8_t fs_log_tag(const fs_log *log) { return (uint8_t)fs_log_current_page(log); }

void fs_log_drop_block(fs_log *log, uint32_t block) {
  uint32_t ahead = fs_log_pages_ahead(log), kept = 0;
  uint32_t ppb = log->ring.pages_per_block;
  uint32_t pages[FS_LOG_QUEUE];
  for (uint32_t i = 0; i < ahead; i++) {
    uint32_t p = log->queue[(log->current + i) % FS_LOG_QUEUE];
    if (p / ppb != block) pages[kept++] = p;
  }
  for (uint32_t i = 0; i < kept; i++) log->queue[(log->current + i) % FS_LOG_QUEUE] = pages[i];
  log->head = (log->current + kept) % FS_LOG_QUEUE;
}

void fs_log_drop_current(fs_log *log) {
  uint32_t ahead = fs_log_pages_ahead(log);
  if (!ahead) ERR_FATAL(log->seq, log->head, log->current);
  for (uint32_t i = 0; i + 1 < ahead; i++)
    log->queue[(log->current + i) % FS_LOG_QUEUE] = log->queue[(log->current + i + 1) % FS_LOG_QUEUE];
  log->head = (log->current + ahead - 1) % FS_LOG_QUEUE;
}

// ---- the ring ---------------------------------------------------------------

void fs_logr_init(fs_logr *r, fs_super *sb, int fresh) {
  uint32_t ppb = sb->pages_per_block;
  if (!sb->nand) ERR_FATAL(0, 0, 0);
  if (ppb > FS_LOG_QUEUE) ERR_FATAL(ppb, 0, 0);
  if (fs_sb_get16(sb, FS_SB_FOUR) != 4) ERR_FATAL(fs_sb_get16(sb, FS_SB_FOUR), 0, 0);
  uint32_t first = fs_sb_get(sb, FS_SB_LOG_FIRST), end = fs_sb_get(sb, FS_SB_LOG_END);
  if (end <= first || end - first > 32) ERR_FATAL(first, end, 0);
  uint32_t head = fs_sb_get(sb, FS_SB_LOG_HEAD);
  if (!fresh && (head == FS_LOG_NONE || sb->current_page == FS_SB_NONE)) ERR_FATAL(head, sb->current_page, 0);
  *r = fs_logr{};
  r->dev = sb->dev;
  r->sb = sb;
  r->first = first;
  r->end = end;
  r->pages_per_block = ppb;
  if (fresh) fs_sb_set(sb, FS_SB_LOG_BAD, 0);
  for (uint32_t b = first; b < end; b++)
    if (sb->dev->ops.bad_block_check(sb->dev, b) != 0) set_bad_bit(r, b);
  if (fresh) {
    r->block = log_bad(r, first) ? next_block(r, first) : first;
    r->page = 0;
    r->start_block = r->block;
    r->replay_end = r->block * ppb;
    return;
  }
  r->block = head / ppb;
  r->page = head % ppb;
  r->start_block = r->block;
  if (log_bad(r, r->block)) {
    r->block = next_block(r, r->block);
    r->page = 1;
  }
  // Logging continues at the first erased page after the head.
  uint8_t *buf = nullptr;
  for (uint32_t steps = 0;; steps++) {
    if (steps > (end - first) * ppb) ERR_FATAL(head, r->block, r->page);
    uint32_t at = r->block * ppb + r->page;
    if (r->dev->ops.is_page_erased(r->dev, at) == 1 && !torn_gap(r, at, &buf)) break;
    if (++r->page >= ppb) {
      r->block = next_block(r, r->block);
      r->page = 0;
      if (r->block * ppb == head - head % ppb && head % ppb == 0) ERR_FATAL(head, r->block, 0);
    }
  }
  r->replay_end = r->block * ppb + r->page;
  r->resume_page = FS_LOG_NONE;
  if (r->page == 1 && r->block * ppb != sb->current_page) {
    // A block entered without its superblock copy: its first page is
    // reserved for one, unless something unusable holds it already.
    if (r->dev->ops.is_page_erased(r->dev, r->block * ppb) == 1) r->page = 0;
    else {
      r->block = next_block(r, r->block);
      r->page = 0;
    }
  }
  r->resume_page = r->block * ppb + (r->page ? r->page : 1);
}

uint32_t fs_logr_position(const fs_logr *r) {
  uint32_t page = r->page >= r->pages_per_block ? r->pages_per_block - 1 : r->page;
  return r->block * r->pages_per_block + (page ? page : 1);
}

void fs_logr_mark_bad(fs_logr *r, uint32_t block) {
  set_bad_bit(r, block);
  if (r->block == block) {
    r->block = next_block(r, block);
    r->page = 0;
    if (r->block == head_block(r)) ERR_FATAL(r->block, 0, 0);  // the log is full
  }
}

uint32_t fs_logr_take_page(fs_logr *r) {
  if (r->page >= r->pages_per_block) {
    r->block = next_block(r, r->block);
    r->page = 0;
    if (r->block == head_block(r)) ERR_FATAL(r->block, fs_sb_get(r->sb, FS_SB_LOG_HEAD), 0);  // the log is full
  }
  while (r->page == 0) {
    if (log_bad(r, r->block) || fs_device_erase_block(r->dev, r->block, 2) != 0) {
      if (!log_bad(r, r->block)) {
        set_bad_bit(r, r->block);
        r->dev->ops.mark_block_bad(r->dev, r->block);
      }
      r->block = next_block(r, r->block);
      if (r->block == head_block(r)) ERR_FATAL(r->block, 0, 1);
      continue;
    }
    break;
  }
  return r->block * r->pages_per_block + r->page++;
}

void fs_logr_replay(fs_logr *r, fs_log *log, fs_log_replay_fn fn, void *ctx, uint8_t *buf) {
  uint32_t ppb = r->pages_per_block;
  uint32_t page = fs_sb_get(r->sb, FS_SB_LOG_HEAD);
  uint32_t start_block = page / ppb;
  uint32_t prev_crc = 0;
  // The first page passed since the last one replayed: a page that cannot
  // be read or is not valid is passed like a torn one, but when the pages
  // after it do not follow in sequence its records are lost, and with them
  // what the later records build on. The replay then ends at it: the maps
  // stay as the last page before it left them, every transaction whole.
  uint32_t passed = FS_LOG_NONE;
  log->have_read = 0;
  log->replay_stop = log->replay_torn = FS_LOG_NONE;
  for (uint32_t steps = 0; page != r->replay_end; steps++) {
    if (steps > (r->end - r->first) * ppb) ERR_FATAL(page, r->replay_end, 0);
    uint32_t block = page / ppb;
    // A block that went bad under the log keeps the pages written before
    // its failure: they are read, but only as the very next pages.
    bool bad = log_bad(r, block);
    uint32_t seq = 0;
    bool in_order = block == start_block;
    bool valid = page % ppb != 0 && fs_device_read_page(r->dev, page, buf, 2, 0) == 0 &&
                 fs_log_page_valid(buf, log->page_size, &seq);
    if (page % ppb == 0) {
      // A superblock copy's page.
    } else if (!valid) {
      if (passed == FS_LOG_NONE) passed = page;
    } else if (!bad || (log->have_read ? seq == next_seq(log->last_read_seq) : in_order)) {
      uint32_t crc = crc30_calc(buf, (uint16_t)(log->page_size * 8 - 32));
      bool dup = false;
      if (log->have_read && seq != next_seq(log->last_read_seq)) {
        if (seq == log->last_read_seq && crc == prev_crc) dup = true;
        else if (seq != 1 || passed != FS_LOG_NONE) {
          log->replay_stop = passed != FS_LOG_NONE ? passed : page;
          break;
        }
      } else if (!log->have_read && passed != FS_LOG_NONE && seq != 1) {
        // The head itself was lost (a torn head is followed by the first
        // page the next mount wrote: sequence 1).
        log->replay_stop = passed;
        break;
      }
      if (!dup) {
        passed = FS_LOG_NONE;
        log->pages_replayed++;
        for (uint32_t i = FS_LOG_EMPTY; buf[i] != FS_LOG_PAGE_END && buf[i] != FS_LOG_PAGE_END_OLD;) {
          uint32_t h = buf[i], n = h >> 6, args[3] = {0, 0, 0};
          for (uint32_t k = 0; k < n; k++) args[k] = le32(buf + i + 1 + 4 * k);
          fn(ctx, h, args, page);
          i += 1 + 4 * n;
        }
        if (fs_log_pages_ahead(log)) ERR_FATAL(page, log->head, log->current);
        if (fs_log_pages_written(log) + 2 >= FS_LOG_QUEUE) ERR_FATAL(page, log->oldest, log->current);
        log->queue[log->current] = page;
        log->current = (log->current + 1) % FS_LOG_QUEUE;
        log->head = log->current;
        log->have_read = 1;
        log->last_read_seq = seq;
        prev_crc = crc;
      }
    }
    page = (page + 1) % ppb == 0 ? (block + 1 >= r->end ? r->first : block + 1) * ppb : page + 1;
  }
  // The last pages cannot be read: torn by a power cut while programmed,
  // or damaged since. Either way their records are not mounted.
  if (log->replay_stop == FS_LOG_NONE) log->replay_torn = passed;
  if (log->have_read) log->seq = log->last_read_seq;
}

}  // extern "C"
