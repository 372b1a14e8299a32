// The I2C device layer: plans a sequence, turns it into the core's tag
// stream, feeds the output FIFO (FIFO or block mode) or queues the stream on
// the core's BAM pipes, collects read data, watches the bus and reports one
// result with the bytes moved. The service step runs in interrupt context, the data step in
// the deferred half or in the caller's polling loop.
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "i2c_internal.h"
#include "memheap.h"

namespace {

constexpr uint32_t kChunk = 254;
constexpr uint32_t kRing = 16;
// BAM memory: the output tag buffer, then the input scratch buffer.
constexpr uint32_t kBamHalf = 768;
constexpr uint32_t kMaxBamDescs = 32;

// One reading of the core by the service step.
struct service_record {
  uint32_t err, op, status, out_progress, in_progress;
};

enum class gen_state : uint8_t { fill, hs_start, hs_code, start, addr, tag, len, data, marker, next, done };

struct cursor {
  uint32_t seg, off;  // within the transfer's buffer list
};

}  // namespace

struct i2c_dev {
  uint32_t id;
  i2c_plat *plat;
  I2CPLAT_Info info;
  HAL_yub_FifoGeometry geo;
  uint32_t made;
  bool core_started;
  i2c_dev *next;
  // the sequence being run
  const I2cTransfer *transfers;
  uint32_t count;
  bool split;
  uint32_t out_total, in_total, budget_us;
  uint32_t out_mode, in_mode;
  // BAM
  bool bam;
  uint32_t reads, last_read;
  I2COS_PhysMem bam_mem;
  volatile bool bam_out_eot, bam_in_eot, bam_error;
  // output side
  gen_state gs;
  uint32_t gt;          // transfer
  uint32_t g_left;      // bytes of the transfer not yet chunked
  uint32_t g_chunk;     // bytes of the current chunk left to emit
  uint32_t g_chunk_len;
  cursor g_cur;
  uint32_t out_emitted;
  uint32_t out_credit;  // words
  bool out_finished, out_error;
  // input side
  uint32_t rt;         // transfer being read into
  uint32_t r_left, r_chunk, r_inband;
  cursor r_cur;
  uint32_t in_taken;
  bool in_finished;
  // events
  service_record ring[kRing];
  uint32_t ring_w, ring_r;
  uint32_t seen_op;
  // outcome
  uint32_t result;
  bool complete;
  I2cIoResult *out_result;
  bool has_callback;
  I2COS_EVENT_HANDLE event;
  I2COS_CRITSEC_HANDLE lock;  // the data step's, taken by the deferred half and the caller
  I2cClientConfig cfg;
  uint32_t power;
  // the device log
  ULogHandle log;
  uint8_t dump[8];
  uint32_t dumped;
};

namespace {

i2c_dev *g_devs;

// The device log: the call trace, and the FIFO words when asked for.
#define I2C_DEV_TRACE(d, count, fmt, ...)                                     \
  do {                                                                        \
    if ((d) && (d)->log && (d)->plat->log.trace_level)                        \
      ULogFront_Printf((d)->log, count, fmt, ##__VA_ARGS__);                  \
  } while (0)

const char *const kDumpFormats[8] = {"\t%x", "\t%x %x", "\t%x %x %x", "\t%x %x %x %x", "\t%x %x %x %x  %x",
                                     "\t%x %x %x %x  %x %x", "\t%x %x %x %x  %x %x %x",
                                     "\t%x %x %x %x  %x %x %x %x"};

void dump_flush(i2c_dev *d) {
  if (!d->dumped) return;
  const uint8_t *b = d->dump;
  ULogFront_Printf(d->log, d->dumped, kDumpFormats[d->dumped - 1], b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  d->dumped = 0;
}

void dump_word(i2c_dev *d, uint32_t word, bool write) {
  if (!d->log || !d->plat->log.data_level || !(write ? d->plat->log.yub_writes : d->plat->log.yub_reads)) return;
  for (int k = 0; k < 4; k++) {
    d->dump[d->dumped++] = (uint8_t)(word >> (8 * k));
    if (d->dumped == 8) dump_flush(d);
  }
}

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
uint32_t base(const i2c_dev *d) { return d->info.core_va; }
bool hs(const i2c_dev *d) { return d->cfg.bus_khz > 1000; }

// Read chunks: at most 254, and never a last chunk of two after a full one.
uint32_t next_chunk(uint32_t left, bool read) {
  if (left <= kChunk) return left;
  if (read && left - kChunk == 2) return kChunk - 1;
  return kChunk;
}

uint32_t chunks_of(uint32_t len, bool read) {
  uint32_t c = 0;
  while (len) {
    len -= next_chunk(len, read);
    c++;
  }
  return c;
}

bool is_read(const I2cTransfer &t) { return t.direction == I2C_READ; }

uint8_t take_byte(const I2cTransfer &t, cursor &c) {
  while (c.seg < t.buffer_count && c.off >= t.buffers[c.seg].length) {
    c.seg++;
    c.off = 0;
  }
  if (c.seg >= t.buffer_count) return 0;
  return t.buffers[c.seg].buffer[c.off++];
}

void put_byte(const I2cTransfer &t, cursor &c, uint8_t b) {
  while (c.seg < t.buffer_count && c.off >= t.buffers[c.seg].length) {
    c.seg++;
    c.off = 0;
  }
  if (c.seg >= t.buffer_count) return;
  t.buffers[c.seg].buffer[c.off++] = b;
}

void plan(i2c_dev *d) {
  d->out_total = d->in_total = 0;
  for (uint32_t i = 0; i < d->count; i++) {
    const I2cTransfer &t = d->transfers[i];
    uint32_t c = chunks_of(t.length, is_read(t));
    if (is_read(t) && t.length == 1) d->out_total = ceil_div(d->out_total, 4) * 4;
    if (hs(d) && t.position <= I2C_SEQ_FIRST) d->out_total += 2;
    if (is_read(t)) {
      d->out_total += 2 * c + 2;
      d->in_total += t.length + 2 * c;
    } else {
      d->out_total += t.length + 2 * c + 2;
    }
  }
  d->reads = 0;
  bool big = false;
  for (uint32_t i = 0; i < d->count; i++) {
    const I2cTransfer &t = d->transfers[i];
    uint32_t c = chunks_of(t.length, is_read(t));
    uint32_t out = is_read(t) ? 2 * c + 2 : t.length + 2 * c + 2, in = is_read(t) ? t.length + 2 * c : 0;
    if (out >= d->info.bam_threshold || in >= d->info.bam_threshold) big = true;
    if (is_read(t)) {
      d->reads++;
      d->last_read = i;
    }
  }
  d->bam = d->info.use_bam && d->bam_mem.region && !d->split && big;
  if (d->bam) {
    d->out_total++;
    if (d->reads) {
      d->out_total++;
      d->in_total++;
    }
  }
  d->budget_us = (d->out_total + d->in_total) * d->cfg.byte_timeout_us;
}

// ---- tag generator -------------------------------------------------------------

void gen_begin_transfer(i2c_dev *d) {
  if (d->gt >= d->count) {
    d->gs = gen_state::done;
    return;
  }
  const I2cTransfer &t = d->transfers[d->gt];
  d->g_left = t.length;
  d->g_cur = cursor{0, 0};
  if (is_read(t) && t.length == 1 && d->out_emitted % 4 != 0) d->gs = gen_state::fill;
  else if (hs(d) && t.position <= I2C_SEQ_FIRST) d->gs = gen_state::hs_start;
  else d->gs = gen_state::start;
}

bool gen_next(i2c_dev *d, uint8_t *b) {
  for (;;) {
    const I2cTransfer &t = d->transfers[d->gt < d->count ? d->gt : 0];
    switch (d->gs) {
    case gen_state::done: return false;
    case gen_state::fill:
      if (d->out_emitted % 4 == 0) {
        d->gs = gen_state::start;
        continue;
      }
      *b = 0x96;
      return true;
    case gen_state::hs_start: *b = 0x81; d->gs = gen_state::hs_code; return true;
    case gen_state::hs_code: *b = 0x0F; d->gs = gen_state::start; return true;
    case gen_state::start:
      *b = (!is_read(t) && t.length == 0) ? 0x8A : 0x81;
      d->gs = gen_state::addr;
      return true;
    case gen_state::addr:
      *b = (uint8_t)(t.slave_address << 1 | (is_read(t) ? 1 : 0));
      d->gs = t.length == 0 ? gen_state::next : gen_state::tag;
      return true;
    case gen_state::tag: {
      d->g_chunk_len = next_chunk(d->g_left, is_read(t));
      bool last = d->g_chunk_len == d->g_left;
      bool open = t.position == I2C_SEQ_FIRST || t.position == I2C_SEQ_CONTINUE;
      if (is_read(t)) *b = !last ? 0x85 : open ? 0x86 : 0x87;
      else *b = (!last || open) ? 0x82 : 0x83;
      d->gs = gen_state::len;
      return true;
    }
    case gen_state::len:
      *b = (uint8_t)d->g_chunk_len;
      d->g_left -= d->g_chunk_len;
      d->g_chunk = d->g_chunk_len;
      if (is_read(t))
        d->gs = d->g_left ? gen_state::tag : (d->bam && d->gt == d->last_read ? gen_state::marker : gen_state::next);
      else d->gs = d->g_chunk ? gen_state::data : (d->g_left ? gen_state::tag : gen_state::next);
      return true;
    case gen_state::data:
      *b = take_byte(t, d->g_cur);
      if (--d->g_chunk == 0) d->gs = d->g_left ? gen_state::tag : gen_state::next;
      return true;
    case gen_state::marker:
      *b = 0x93;  // the input's end of transfer
      d->gs = gen_state::next;
      return true;
    case gen_state::next:
      d->gt++;
      gen_begin_transfer(d);
      continue;
    }
  }
}

void feed_output(i2c_dev *d) {
  while (!d->out_finished && d->out_credit > 0) {
    uint32_t word = 0, n = 0;
    uint8_t b;
    while (n < 4 && gen_next(d, &b)) {
      word |= (uint32_t)b << (8 * n++);
      d->out_emitted++;
    }
    if (n == 0) {
      d->out_finished = true;
      break;
    }
    HAL_yub_WriteFifo(base(d), word);
    dump_word(d, word, true);
    d->out_credit--;
    if (d->gs == gen_state::done) d->out_finished = true;
  }
}

// ---- reader --------------------------------------------------------------------

void reader_next_read(i2c_dev *d) {
  while (d->rt < d->count && !is_read(d->transfers[d->rt])) d->rt++;
  if (d->rt >= d->count) return;
  d->r_left = d->transfers[d->rt].length;
  d->r_cur = cursor{0, 0};
  d->r_chunk = 0;
  d->r_inband = 0;
}

void reader_byte(i2c_dev *d, uint8_t b) {
  if (d->in_taken >= d->in_total || d->rt >= d->count) return;
  d->in_taken++;
  if (d->r_chunk == 0 && d->r_inband == 0) {
    d->r_inband = 2;
    d->r_chunk = next_chunk(d->r_left, true);
  }
  if (d->r_inband) {
    d->r_inband--;
    return;
  }
  const I2cTransfer &t = d->transfers[d->rt];
  put_byte(t, d->r_cur, b);
  d->r_left--;
  if (--d->r_chunk == 0 && d->r_left == 0) {
    d->rt++;
    reader_next_read(d);
  }
}

void drain_input(i2c_dev *d) {
  uint32_t words = HAL_yub_GetInputFifoCount(base(d));
  for (uint32_t i = 0; i < words && d->in_taken < d->in_total; i++) {
    uint32_t w = HAL_yub_ReadFifo(base(d));
    dump_word(d, w, false);
    for (int k = 0; k < 4; k++) reader_byte(d, (uint8_t)(w >> (8 * k)));
  }
  if (d->in_taken >= d->in_total || d->rt >= d->count) d->in_finished = true;
}

// ---- BAM ------------------------------------------------------------------------

void bam_event(void *ctx, uint32_t event);
void data_step(i2c_dev *d);

struct bam_desc {
  uint32_t pa, size;
};

uint32_t pa_of(const void *p) { return (uint32_t)(uintptr_t)p; }

// Cuts the next n bytes of a transfer's buffer list at segment ends.
uint32_t add_segments(const I2cTransfer &t, cursor &c, uint32_t n, bam_desc *list, uint32_t &count) {
  while (n) {
    while (c.seg < t.buffer_count && c.off >= t.buffers[c.seg].length) {
      c.seg++;
      c.off = 0;
    }
    if (c.seg >= t.buffer_count) return I2CPLAT_ERR_NO_BUFFER;
    uint32_t k = t.buffers[c.seg].length - c.off;
    if (k > n) k = n;
    if (count >= kMaxBamDescs) return I2CPLAT_ERR_NO_DESCRIPTORS;
    list[count++] = {pa_of(t.buffers[c.seg].buffer + c.off), k};
    c.off += k;
    n -= k;
  }
  return 0;
}

// The output side: runs of tags from the tag buffer, write data straight
// from the client's buffers; the last descriptor ends the sequence.
uint32_t bam_build_output(i2c_dev *d, bam_desc *list, uint32_t &count) {
  uint8_t *tags = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(d->bam_mem.virt));
  uint32_t used = 0, run = 0;
  auto flush = [&]() -> uint32_t {
    if (used == run) return 0;
    if (count >= kMaxBamDescs) return I2CPLAT_ERR_NO_DESCRIPTORS;
    list[count++] = {d->bam_mem.phys + run, used - run};
    run = used;
    return 0;
  };
  for (;;) {
    if (d->gs == gen_state::data) {
      if (uint32_t rc = flush()) return rc;
      const I2cTransfer &t = d->transfers[d->gt];
      if (uint32_t rc = add_segments(t, d->g_cur, d->g_chunk, list, count)) return rc;
      d->out_emitted += d->g_chunk;
      d->g_chunk = 0;
      d->gs = d->g_left ? gen_state::tag : gen_state::next;
      continue;
    }
    uint8_t b;
    if (!gen_next(d, &b)) break;
    if (used >= kBamHalf) return I2CDEV_ERR_BAM_TAGS;
    tags[used++] = b;
    d->out_emitted++;
  }
  return flush();
}

// The input side: per read chunk its two in-band bytes into the scratch
// buffer and its data straight into the read buffers; then the end marker.
uint32_t bam_build_input(i2c_dev *d, bam_desc *list, uint32_t &count) {
  uint32_t scratch = d->bam_mem.phys + kBamHalf, used = 0;
  for (uint32_t i = 0; i < d->count; i++) {
    const I2cTransfer &t = d->transfers[i];
    if (!is_read(t)) continue;
    cursor c{0, 0};
    for (uint32_t left = t.length; left;) {
      uint32_t n = next_chunk(left, true);
      if (count >= kMaxBamDescs || used + 2 > kBamHalf) return I2CPLAT_ERR_NO_DESCRIPTORS;
      list[count++] = {scratch + used, 2};
      used += 2;
      if (uint32_t rc = add_segments(t, c, n, list, count)) return rc;
      left -= n;
    }
  }
  if (d->reads) {
    if (count >= kMaxBamDescs) return I2CPLAT_ERR_NO_DESCRIPTORS;
    list[count++] = {scratch + used, 1};
  }
  return 0;
}

uint32_t bam_queue(i2c_dev *d) {
  bam_desc out[kMaxBamDescs], in[kMaxBamDescs];
  uint32_t nout = 0, nin = 0;
  uint32_t rc = bam_build_input(d, in, nin);
  if (!rc) rc = bam_build_output(d, out, nout);
  if (rc) return rc;
  // Input first, so that the core has somewhere to put what it reads.
  for (uint32_t i = 0; i < nin && !rc; i++)
    rc = I2CPLAT_BamTransfer(d->plat, 0, in[i].pa, in[i].size, 0, bam_event, d, nullptr);
  for (uint32_t i = 0; i < nout && !rc; i++) {
    uint32_t flags = i + 1 == nout ? BAM_IOVEC_FLAG_NWD | BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_INT : 0;
    rc = I2CPLAT_BamTransfer(d->plat, I2CPLAT_BAM_DIR_OUT, out[i].pa, out[i].size, flags, bam_event, d, nullptr);
  }
  return rc;
}

// ---- core control ----------------------------------------------------------------

uint32_t wait_valid(uint32_t b) {
  for (int i = 0; i < 20; i++) {
    if (HAL_yub_IsStateValid(b)) return 0;
    I2COS_BusyWait(5);
  }
  return I2CDEV_ERR_INVALID_RUNSTATE;
}

uint32_t set_state(uint32_t b, uint32_t state) {
  if (wait_valid(b)) return I2CDEV_ERR_INVALID_RUNSTATE;
  HAL_yub_SetRunStateI2c(b, state);
  for (int i = 0; i < 20; i++) {
    if (HAL_yub_GetRunState(b) == state) return 0;
    I2COS_BusyWait(5);
  }
  return I2CDEV_ERR_RUNSTATE;
}

void restart_core(i2c_dev *d) {
  HAL_yub_Reset(base(d), nullptr);
  wait_valid(base(d));
  HAL_yub_I2cInit(base(d));
}

void service_isr(void *arg);
void data_ist(void *arg);

uint32_t start_core(i2c_dev *d) {
  if (d->core_started) return 0;
  restart_core(d);
  HAL_yub_GetFifoGeometry(base(d), &d->geo);
  if (d->info.interrupt_mode) {
    uint32_t rc = I2CPLAT_RegisterIsr(d->plat, service_isr, data_ist, d);
    if (rc) return rc;
    d->made |= 64;
  }
  d->core_started = true;
  return 0;
}

bool wait_bus_free(i2c_dev *d) {
  for (uint32_t t = 0; t <= d->cfg.byte_timeout_us; t += 5) {
    if (!HAL_yub_I2cBusActive(base(d))) return true;
    I2COS_BusyWait(5);
  }
  return false;
}

// A single transfer that is first or continuing in its sequence leaves the
// bus held for the next one, which follows with a repeated start.
bool leaves_open(const i2c_dev *d) {
  return d->count == 1 && (d->transfers[0].position == I2C_SEQ_FIRST || d->transfers[0].position == I2C_SEQ_CONTINUE);
}

bool wait_ready(i2c_dev *d) {
  for (uint32_t t = 0; t <= d->cfg.byte_timeout_us; t += 5) {
    if (HAL_yub_I2cReady(base(d))) return true;
    I2COS_BusyWait(5);
  }
  return false;
}

void complete(i2c_dev *d) {
  if (d->complete) return;
  bool open = leaves_open(d);
  if (d->result == 0) {
    if (open && !wait_ready(d)) d->result = I2CDEV_ERR_NOT_READY;
    else if (!open && !wait_bus_free(d)) d->result = I2CDEV_ERR_BUS_NOT_FREE;
  }
  d->complete = true;
  if (d->out_result) {
    d->out_result->result = d->result;
    d->out_result->written = 0;
    d->out_result->read = 0;
    if (d->result == 0) {
      for (uint32_t i = 0; i < d->count; i++) {
        if (is_read(d->transfers[i])) d->out_result->read += d->transfers[i].length;
        else d->out_result->written += d->transfers[i].length;
      }
    }
  }
  // Kept out of reset, the core keeps the bus for the sequence; a failed
  // transfer ends the sequence and lets the bus go.
  if ((!open || d->result) && set_state(base(d), HAL_YUB_RUNSTATE_RESET) != 0) {
    restart_core(d);
    if (!d->result) d->result = I2CDEV_ERR_RUNSTATE;
  }
  // Descriptors a failed sequence left queued must not meet the next one.
  if (d->bam && d->result) I2CPLAT_BamPipeReset(d->plat);
  // Every waiter is woken, the asynchronous calls' included: they wait on
  // this event as the synchronous ones do.
  if (d->info.interrupt_mode) I2COS_SetEvent(d->event);
}

// Interrupt half: the core's flags go into the ring and are acknowledged.
void service_step(i2c_dev *d) {
  uint32_t b = base(d);
  service_record r{HAL_yub_GetErrorFlags(b), HAL_yub_GetOperational(b), HAL_yub_I2cStatus(b),
                   board_reg_read32(b + HAL_YUB_OUTPUT_COUNT_PROGRESS), board_reg_read32(b + HAL_YUB_INPUT_COUNT_PROGRESS)};
  d->ring[d->ring_w % kRing] = r;
  if (d->ring_w - d->ring_r < kRing) d->ring_w++;
  if (r.err) HAL_yub_ClearErrorFlags(b, r.err & HAL_YUB_ERROR_MASK);
  if (r.status & HAL_YUB_I2C_ERROR_MASK) board_reg_write32(b + HAL_YUB_I2C_STATUS, r.status & HAL_YUB_I2C_ERROR_MASK);
  if (r.op) HAL_yub_AckOperational(b, r.op & HAL_YUB_OP_ACK_MASK);
}

void service_isr(void *arg) { service_step(static_cast<i2c_dev *>(arg)); }

struct step_lock {
  I2COS_CRITSEC_HANDLE h;
  explicit step_lock(i2c_dev *d) : h(d->lock) {
    if (h) I2COS_EnterCriticalSection(h);
  }
  ~step_lock() {
    if (h) I2COS_LeaveCriticalSection(h);
  }
  step_lock(const step_lock &) = delete;
  step_lock &operator=(const step_lock &) = delete;
};

// Takes the ring's readings; true when one reported an error, which then
// ends the transfer.
bool take_ring(i2c_dev *d) {
  uint32_t err = 0, status = 0;
  while (d->ring_r != d->ring_w) {
    const service_record &r = d->ring[d->ring_r++ % kRing];
    err |= r.err;
    status |= r.status;
    if ((r.op & HAL_YUB_OP_OUTPUT_SERVICE) && d->out_mode == HAL_YUB_IO_MODE_BLOCK && (r.op & HAL_YUB_OP_OUTPUT_BLOCK))
      d->out_credit += d->geo.output_block_words;
  }
  // The last bytes may have failed after the interrupt half looked: what
  // the core holds now counts too.
  uint32_t now = HAL_yub_I2cStatus(base(d)) & HAL_YUB_I2C_ERROR_MASK;
  if (now) board_reg_write32(base(d) + HAL_YUB_I2C_STATUS, now);
  status |= now;
  if (err & HAL_YUB_ERROR_MASK) {
    d->result = I2CDEV_ERR_CORE | err;
    restart_core(d);
    complete(d);
    return true;
  }
  if (status & HAL_YUB_I2C_ERROR_MASK) {
    d->result = I2CDEV_ERR_BUS_ERROR | (status & 0xFFFFFFCu) | (HAL_yub_GetRunState(base(d)) & 3);
    if (status & HAL_YUB_I2C_PACKET_NACKED) wait_bus_free(d);
    restart_core(d);
    complete(d);
    return true;
  }
  return false;
}

void data_step(i2c_dev *d) {
  step_lock lock(d);
  if (d->complete || !d->transfers) return;
  if (take_ring(d)) return;
  if (d->bam) {
    if (d->bam_error) {
      d->result = I2CDEV_ERR_BAM_EVENT;
      complete(d);
      return;
    }
    d->out_finished = d->bam_out_eot;
    d->in_finished = !d->reads || d->bam_in_eot;
  } else {
    feed_output(d);
    drain_input(d);
  }
  if (!(d->out_finished && d->in_finished) || take_ring(d)) return;
  complete(d);
}

void data_ist(void *arg) { data_step(static_cast<i2c_dev *>(arg)); }

// The pipes' events, from the BAM's deferred half: the data step runs here
// in interrupt mode, in the caller's loop when polling.
void bam_event(void *ctx, uint32_t event) {
  auto *d = static_cast<i2c_dev *>(ctx);
  switch (event) {
  case I2CPLAT_BAM_OUT_EOT: d->bam_out_eot = true; break;
  case I2CPLAT_BAM_IN_EOT: d->bam_in_eot = true; break;
  case I2CPLAT_BAM_OUT_DESC_DONE:
  case I2CPLAT_BAM_IN_DESC_DONE: break;
  default: d->bam_error = true; break;
  }
  if (d->info.interrupt_mode) data_step(d);
}

uint32_t start_sequence(i2c_dev *d) {
  uint32_t b = base(d);
  if (!d->split) {
    uint32_t rc = set_state(b, HAL_YUB_RUNSTATE_RESET);
    if (rc) {
      restart_core(d);
      return rc;
    }
  }
  d->ring_r = d->ring_w = 0;
  d->out_credit = 0;
  if (d->bam) {
    d->bam_out_eot = false;
    d->bam_in_eot = false;
    d->bam_error = false;
    d->out_mode = d->in_mode = HAL_YUB_IO_MODE_BAM;
    HAL_yub_SetIoModes(b, HAL_YUB_IO_MODE_BAM, HAL_YUB_IO_MODE_BAM, 0, 1, 1);
    uint32_t rc = HAL_yub_SetOutputCountMode(b, HAL_YUB_IO_MODE_BAM, 0, 0);
    if (!rc) rc = HAL_yub_SetInputCountMode(b, HAL_YUB_IO_MODE_BAM, 0, 0);
    if (rc) return rc;
    HAL_yub_SetServiceMask(b, 0x300);
    rc = HAL_yub_I2cSetClock(b, d->info.clk_khz, d->cfg.bus_khz, d->cfg.setting1, d->cfg.setting2);
    if (!rc) rc = set_state(b, HAL_YUB_RUNSTATE_RUN);
    if (!rc) rc = bam_queue(d);
    if (rc) {
      I2CPLAT_BamPipeReset(d->plat);
      restart_core(d);
      set_state(b, HAL_YUB_RUNSTATE_RESET);
    }
    return rc;
  }
  bool out_fifo = ceil_div(d->out_total, 4) <= d->geo.output_fifo_words && !d->split;
  bool in_fifo = ceil_div(d->in_total, 4) <= d->geo.input_fifo_words && !d->split;
  d->out_mode = out_fifo ? HAL_YUB_IO_MODE_FIFO : HAL_YUB_IO_MODE_BLOCK;
  d->in_mode = in_fifo ? HAL_YUB_IO_MODE_FIFO : HAL_YUB_IO_MODE_BLOCK;
  if (out_fifo) d->out_credit = d->geo.output_fifo_words;
  HAL_yub_SetIoModes(b, d->out_mode, d->in_mode, 0, 1, 1);
  uint32_t rc = HAL_yub_SetOutputCountMode(b, d->out_mode, d->out_total, d->split);
  if (!rc) rc = HAL_yub_SetInputCountMode(b, d->in_mode, d->in_total, d->split);
  if (rc) return rc;
  HAL_yub_SetServiceMask(b, 0);
  rc = HAL_yub_I2cSetClock(b, d->info.clk_khz, d->cfg.bus_khz, d->cfg.setting1, d->cfg.setting2);
  if (rc) {
    restart_core(d);
    set_state(b, HAL_YUB_RUNSTATE_RESET);
    return rc;
  }
  rc = set_state(b, HAL_YUB_RUNSTATE_RUN);
  // A short sequence may have run to its end, and the core gone back to
  // reset, before the state could be read back.
  if (rc && !d->complete) {
    restart_core(d);
    set_state(b, HAL_YUB_RUNSTATE_RESET);
    return rc;
  }
  return 0;
}

uint32_t abort_transfer(i2c_dev *d) {
  uint32_t b = base(d);
  I2C_DEV_TRACE(d, 2, "[DEV:%p:] I2CDEV_AbortTransfer(pDev=%p)", d, d);
  if (d->complete || HAL_yub_GetRunState(b) == HAL_YUB_RUNSTATE_RESET) {
    d->result = I2CDEV_ERR_ABORTED | d->result;
  } else {
    if (set_state(b, HAL_YUB_RUNSTATE_PAUSE))
      I2C_DEV_TRACE(d, 1, "[DEV:%p:] I2CDEV_AbortTransfer(), Wait for FORCED CLK LOW failed", d);
    d->result = I2CDEV_ERR_ABORTED | HAL_yub_TransferResult(b);
    if (HAL_yub_I2cClockForcedLow(b)) I2COS_BusyWait(d->cfg.byte_timeout_us);
    set_state(b, HAL_YUB_RUNSTATE_RESET);
    if (!wait_bus_free(d)) {
      I2C_DEV_TRACE(d, 1, "[DEV:%p:] I2CDEV_AbortTransfer(), After FORCED LOW Wait for IDLE failed", d);
      HAL_yub_I2cBusClear(b);
      if (!wait_bus_free(d)) I2C_DEV_TRACE(d, 1, "[DEV:%p:] I2CDEV_AbortTransfer(), Wait for BUS FREE failed", d);
    }
  }
  d->complete = true;
  if (d->bam) I2CPLAT_BamPipeReset(d->plat);
  if (d->out_result) *d->out_result = I2cIoResult{d->result, 0, 0};
  return d->result;
}

// Runs one sequence to its end: the interrupt half and deferred half drive
// it in interrupt mode, the caller's loop in polling mode; both bounded by
// the sequence's byte budget.
uint32_t run(i2c_dev *d, const I2cTransfer *transfers, uint32_t count, const I2cClientConfig *cfg, I2cIoResult *r,
             bool async) {
  if (d->power != 2) return I2CDEV_ERR_NOT_POWERED;
  if (cfg) d->cfg = *cfg;
  uint32_t rc = start_core(d);
  if (rc) return rc;
  d->transfers = transfers;
  d->count = count;
  d->split = count == 1 && transfers[0].position != I2C_SEQ_ALONE;
  d->result = 0;
  d->complete = false;
  d->out_result = r;
  d->gt = 0;
  d->out_emitted = 0;
  d->out_finished = false;
  d->in_taken = 0;
  d->rt = 0;
  reader_next_read(d);
  d->in_finished = false;
  plan(d);
  // A continuing transfer finds the bus held by its own sequence: clearing
  // or resetting here would put a STOP where its repeated start goes.
  if (d->split && transfers[0].position >= I2C_SEQ_CONTINUE) {
  } else if (async && transfers[0].position <= I2C_SEQ_FIRST) {
    set_state(base(d), HAL_YUB_RUNSTATE_RESET);
    if (HAL_yub_I2cBusActive(base(d))) return I2CDEV_ERR_BUS_BUSY;
  } else if (HAL_yub_I2cBusActive(base(d))) {
    HAL_yub_I2cBusClear(base(d));
    I2COS_BusyWait(d->cfg.byte_timeout_us);
    restart_core(d);
    if (HAL_yub_I2cBusActive(base(d))) return I2CDEV_ERR_BUS_BUSY;
  }
  gen_begin_transfer(d);
  if (d->info.interrupt_mode) I2COS_ClearEvent(d->event);
  rc = start_sequence(d);
  if (rc) return rc;
  if (!d->info.interrupt_mode) {
    for (uint32_t t = 0; !d->complete && t <= d->budget_us; t += 5) {
      service_step(d);
      data_step(d);
      if (!d->complete) I2COS_BusyWait(5);
    }
  } else {
    data_step(d);  // the first words need no interrupt
    // The budget is in microseconds; the wait takes whole milliseconds.
    uint32_t ms = d->budget_us / 1000 + 1;
    I2COS_Wait(d->event, ms);
  }
  step_lock lock(d);
  if (!d->complete) abort_transfer(d);
  if (d->log) dump_flush(d);
  d->transfers = nullptr;
  uint32_t result = d->result;
  if (r) r->result = result;
  return result;
}

}  // namespace

bool I2CDEV_InterruptMode(const i2c_dev *d) { return d->info.interrupt_mode; }
ULogHandle I2CDEV_Log(const i2c_dev *d) { return d->log; }

uint32_t I2CDEV_Init(uint32_t id, i2c_dev **out) {
  if (!out) return I2CDEV_ERR_NULL_HANDLE;
  for (i2c_dev *d = g_devs; d; d = d->next)
    if (d->id == id) {
      *out = d;
      return 0;
    }
  auto *d = static_cast<i2c_dev *>(sys_malloc(sizeof(i2c_dev)));
  if (!d) return I2CPLAT_ERR_NO_MEMORY;
  memset(d, 0, sizeof *d);
  d->id = id;
  uint32_t rc = I2CPLAT_Init(id, &d->plat);
  if (rc) {
    sys_free(d);
    return rc;
  }
  d->made |= 1;
  I2CPLAT_GetInfo(d->plat, &d->info);
  if (d->plat->log.enabled) {
    // One log a device, named after it: "I2C_2000022".
    char name[ULOG_NAME_MAX + 1];
    snprintf(name, sizeof name, "I2C_%x", (unsigned)id);
    if (ULogFront_CreateLog(&d->log, name, 1024, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                            ULOG_LOCK_OS) != ULOG_SUCCESS)
      d->log = nullptr;
  }
  if (d->info.interrupt_mode) {
    if (I2COS_CreateEvent(&d->event) != 0 || I2COS_CreateCriticalSection(&d->lock) != 0) {
      if (d->event) I2COS_CloseHandle(d->event);
      I2CPLAT_DeInit(d->plat);
      sys_free(d);
      return I2COS_ERROR_MEM_MALLOC_FAILED;
    }
    d->made |= 2;
  }
  if (d->info.use_bam) {
    d->bam_mem = I2COS_PhysMem{nullptr, 0, 0, 2 * kBamHalf};
    if (I2COS_PhysMemAlloc(&d->bam_mem) != 0) {
      I2CDEV_DeInit(d);
      return I2COS_ERROR_MEM_MALLOC_FAILED;
    }
    d->made |= 16;
  }
  d->cfg = I2cClientConfig{100, 200, 0, 0};
  d->next = g_devs;
  g_devs = d;
  d->made |= 4;
  *out = d;
  return 0;
}

uint32_t I2CDEV_DeInit(i2c_dev *d) {
  if (!d) return I2CDEV_ERR_NULL_HANDLE;
  for (i2c_dev **p = &g_devs; *p; p = &(*p)->next)
    if (*p == d) {
      *p = d->next;
      break;
    }
  if (d->made & 64) I2CPLAT_DeregisterIsr(d->plat);
  if (d->made & 2) {
    I2COS_CloseHandle(d->event);
    I2COS_CloseHandle(d->lock);
  }
  // The pipes close before the memory their descriptors point into goes.
  uint32_t rc = I2CPLAT_DeInit(d->plat);
  if (d->made & 16) I2COS_PhysMemFree(&d->bam_mem);
  sys_free(d);
  return rc;
}

namespace {
uint32_t one(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint8_t dir, I2cIoResult *r, bool async) {
  if (!d) return I2CDEV_ERR_NULL_HANDLE;
  if (!t) return I2CDEV_ERR_NULL_TRANSFER;
  if (t->direction != dir) return I2CDEV_ERR_WRONG_DIRECTION;
  return run(d, t, 1, cfg, r, async);
}
}  // namespace

// The call trace of the device log: entry, error and exit lines.
#define I2C_DEV_CALL_END(d, error_fmt, exit_fmt, rc)      \
  do {                                                     \
    if (rc) I2C_DEV_TRACE(d, 2, error_fmt, d, (int)(rc)); \
    I2C_DEV_TRACE(d, 2, exit_fmt, d, (int)(rc));          \
  } while (0)

uint32_t I2CDEV_Read(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *read) {
  I2C_DEV_TRACE(d, 5, "[DEV:%p:]: I2CDEV_Read hdev=%p pTransfer=%p pClntCfg=%p puNumCompleted=%p", d, d, t, cfg,
                read);
  I2cIoResult r{};
  uint32_t rc = one(d, t, cfg, I2C_READ, &r, false);
  if (read) *read = r.read;
  I2C_DEV_CALL_END(d, "[DEV:%p:] I2CDEV_Read() Error =%d", "[DEV:%p:] I2CDEV_Read()=%d", rc);
  return rc;
}

uint32_t I2CDEV_Write(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *written) {
  I2C_DEV_TRACE(d, 5, "[DEV:%p:]: I2CDEV_Write hdev=%p pTransfer=%p pClntCfg=%p puNumCompleted=%p", d, d, t, cfg,
                written);
  I2cIoResult r{};
  uint32_t rc = one(d, t, cfg, I2C_WRITE, &r, false);
  if (written) *written = r.written;
  I2C_DEV_CALL_END(d, "[DEV:%p:] I2CDEV_Write() Error =%d", "[DEV:%p:] I2CDEV_Write()=%d", rc);
  return rc;
}

uint32_t I2CDEV_BatchTransfer(i2c_dev *d, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *r) {
  if (!d) return I2CDEV_ERR_NULL_HANDLE;
  I2C_DEV_TRACE(d, 5, "[DEV:%p:]: I2CDEV_BatchTransfer hdev=%p pSequence=%p pClntCfg=%p pIoRes=%p", d, d, s, cfg, r);
  uint32_t rc;
  if (!s || !s->transfers || !s->count) rc = I2CDEV_ERR_NULL_SEQUENCE;
  else if (!r) rc = I2CDEV_ERR_NULL_COUNT;
  else rc = run(d, s->transfers, s->count, cfg, r, false);
  I2C_DEV_CALL_END(d, "[DEV:%p:] I2CDEV_BatchTransfer() Error =%d", "[DEV:%p:] I2CDEV_BatchTransfer()=%d", rc);
  return rc;
}

namespace {
uint32_t async_checks(i2c_dev *d, I2cIoResult *r, I2cCallback cb, void *arg) {
  if (!d) return I2CDEV_ERR_NULL_HANDLE;
  if (!r) return I2CDEV_ERR_NULL_RESULT;
  if (!cb) return I2CDEV_ERR_NULL_CALLBACK;
  if (!arg) return I2CDEV_ERR_NULL_ARGUMENT;
  return 0;
}
}  // namespace

uint32_t I2CDEV_AsyncRead(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *r, I2cCallback cb,
                          void *arg) {
  if (uint32_t rc = async_checks(d, r, cb, arg)) return rc;
  return one(d, t, cfg, I2C_READ, r, true);
}

uint32_t I2CDEV_AsyncWrite(i2c_dev *d, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *r,
                           I2cCallback cb, void *arg) {
  if (uint32_t rc = async_checks(d, r, cb, arg)) return rc;
  return one(d, t, cfg, I2C_WRITE, r, true);
}

// Run to its end like the other asynchronous forms, so that the driver's
// record holds the sequence's result when the call returns.
uint32_t I2CDEV_AsyncBatchTransfer(i2c_dev *d, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *r,
                                   I2cCallback cb, void *arg) {
  if (uint32_t rc = async_checks(d, r, cb, arg)) return rc;
  if (!s || !s->transfers || !s->count) return I2CDEV_ERR_NULL_SEQUENCE;
  return run(d, s->transfers, s->count, cfg, r, true);
}

uint32_t I2CDEV_SetPowerState(i2c_dev *d, uint32_t state) {
  if (!d) return I2CDEV_ERR_NULL_HANDLE;
  if (state != I2C_POWER_OFF && state != I2C_POWER_STANDBY && state != I2C_POWER_ON) return I2CPLAT_ERR_POWER_STATE;
  uint32_t rc = I2CPLAT_SetPowerState(d->plat, state);
  if (rc == 0) d->power = state == I2C_POWER_ON ? I2C_POWER_ON : I2C_POWER_OFF;
  return rc;
}

uint32_t I2CDEV_GetPowerState(i2c_dev *d, uint32_t *state) {
  if (!d || !state) return I2CDEV_ERR_NULL_HANDLE;
  *state = d->power;
  return 0;
}

uint32_t I2CDEV_CancelTransfer(i2c_dev *d) {
  if (!d) return I2CDEV_ERR_NULL_HANDLE;
  step_lock lock(d);
  if (d->transfers && !d->complete) abort_transfer(d);
  return 0;
}

uint32_t I2CDEV_SendCmd(i2c_dev *d, uint32_t cmd) {
  if (!d) return I2CDEV_ERR_NULL_HANDLE;
  if (cmd == 1 && d->core_started) restart_core(d);
  return 0;
}

void i2c_reset_state() { g_devs = nullptr; }
