// The BAM driver's pipes: opening one with its descriptor ring, enabling
// and disabling it, and queueing transfers on it.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "bam_internal.h"
#include "board.h"
#include "dal.h"
#include "dalprop.h"
#include "hwio.h"
#include "intctl.h"
#include "memheap.h"
#include "timetick.h"
#include "ulog.h"
#include "vekt_mem.h"

using namespace bam_impl;

// ---- pipes -----------------------------------------------------------------

namespace bam_impl {

// Opens, enables, disables and closes pipes, and queues transfers on their descriptor rings.
// bam_pipe_init sets a pipe up and enters it in its device's table and active mask; the transfer
// calls then place descriptors through queue_one, which gives the engine the new write offset.
// write_off is the next slot to fill and acked_off bounds the filling from ahead; one slot always
// stays empty, so that a full ring can be told from an empty one. Where both mutexes are held, the
// device's is taken before the pipe's; transfers take the pipe's alone.
void free_pipe(bam_pipe *p) {
  if (p->locks) {
    vekt_pimutex_destroy(&p->mutex);
    vekt_pimutex_destroy(&p->cb_mutex);
  }
  sys_free(p->slots);
  sys_free(p);
}

}  // namespace bam_impl

// Returns 0 on failure. The pipe enters the device's table last, so each failure path only has to
// undo the hardware setup and the allocation. A callback with a function puts the pipe in
// interrupt mode; without one irq_mode stays off.
extern "C" bam_pipe_handle bam_pipe_init(bam_handle h, uint32_t num, const bam_pipe_config_type *cfg,
                                         const bam_callback_type *cb) {
  bam_client *c = client_of(h);
  if (!c || !c->dev || !cfg) {
    bam_log(3, "bam_pipe_init: Invalid BAM Pipe init params, pipe:%d, pipe_cfg:0X%X, handle:0X%X\n", num,
            (uint32_t)(uintptr_t)cfg, (uint32_t)h);
    return 0;
  }
  bam_dev *d = c->dev;
  if (cfg->mode == BAM_MODE_BAM2BAM && (!cfg->desc_base_pa || !cfg->data_base_pa)) {
    bam_log(3, "bam_pipe_init:BAM 0x%x:Invalid BAM Pipe init config, pipe_cfg:0x%x,pipe:%d\n", d->cfg.bam_pa,
            (uint32_t)(uintptr_t)cfg, num);
    return 0;
  }
  guard lock(&d->mutex);
  // Bit n of active stands for pipe n and bit 31 is the BAM-level interrupt flag, so 30 is the
  // highest pipe number accepted, whatever num_pipes says.
  if (num >= d->core.num_pipes || num >= 31 || (d->active & (1u << num)) || !d->pipes) {
    bam_log(3, "bam_pipe_init:BAM 0x%x: Pipe already active (0x%x) or invalid pipe number (%d)\n", d->cfg.bam_pa,
            d->active, num);
    return 0;
  }
  // Offsets advance by one 8-byte descriptor and wrap at the ring size, so the size must be a
  // whole number of descriptors: a 64-byte ring has offsets 0 to 56.
  if ((cfg->desc_base_pa & 7) || (cfg->desc_size & 7) || cfg->desc_size > BAM_MAX_DESC_FIFO_SIZE ||
      cfg->desc_size < 8) {
    bam_log(3,
            "bam_pipe_init:BAM 0x%x: Desc fifo or Desc fifo size not aligned to 8 byte boundary Desc pa:0x%x, Desc fio "
            "size:0x%x\n",
            d->cfg.bam_pa, cfg->desc_base_pa, cfg->desc_size);
    return 0;
  }
  auto *p = static_cast<bam_pipe *>(zalloc(sizeof(bam_pipe)));
  if (!p) {
    bam_log(3, "bam_pipe_init:BAM 0x%x: Pipe dev allocation failed, size:%d bytes\n", d->cfg.bam_pa, sizeof(bam_pipe));
    return 0;
  }
  // With this option the pipe's registers are not programmed here, and the ring is neither mapped
  // nor cleared; the caller's desc_base_va is used as given.
  bool owned_elsewhere = cfg->options & BAM_O_OWNED_ELSEWHERE;
  if (!owned_elsewhere &&
      bamcore_pipe_init(base_of(d), num, cfg, cb && cb->func, ee_of(d), d->core.wide) != BAM_SUCCESS) {
    // The locks do not exist yet, so the bare record is freed without free_pipe.
    sys_free(p);
    return 0;
  }
  p->dev = d;
  p->num = num;
  p->cfg = *cfg;
  p->locks = !(d->tgt->options & BAM_TGT_CFG_LOCKLESS);
  if (p->locks) {
    vekt_pimutex_init(&p->mutex);
    vekt_pimutex_init(&p->cb_mutex);
  }
  if (cb && cb->func) {
    p->func = cb->func;
    p->data = cb->data;
    p->irq_mode = true;
  }
  if (cfg->mode == BAM_MODE_SYSTEM) {
    // One slot per descriptor, found by offset / 8: the descriptor at offset 24 keeps its user
    // value in slot 3.
    p->slots = static_cast<bam_slot *>(zalloc(sizeof(bam_slot) * (cfg->desc_size / 8)));
    if (!p->slots) {
      bam_log(3, "bam_pipe_init:BAM 0x%x: Desc FIFO allocation failed, size:%d bytes\n", d->cfg.bam_pa,
              sizeof(bam_slot) * (cfg->desc_size / 8));
      if (!owned_elsewhere) bamcore_pipe_deinit(base_of(d), num, p->irq_mode, ee_of(d));
      free_pipe(p);
      return 0;
    }
  }
  // Offset 0 is a real descriptor, so -1 marks that none has been written.
  p->last_written = -1;
  p->desc_va = cfg->desc_base_va;
  if (!owned_elsewhere) {
    if (!p->desc_va && !map_ram(cfg->desc_base_pa, cfg->desc_size, &p->desc_va)) {
      bam_log(3, "bam_pipe_init:BAM 0x%x: Descriptor fifo PA to VA mapping failed\n", d->cfg.bam_pa);
      bamcore_pipe_deinit(base_of(d), num, p->irq_mode, ee_of(d));
      free_pipe(p);
      return 0;
    }
    memset(desc(p, 0), 0, cfg->desc_size);
    // Failing to map the data FIFO is not fatal, unlike the descriptor ring: the pipe still opens,
    // with data_base_va left at 0.
    if (cfg->mode == BAM_MODE_BAM2BAM && !cfg->data_base_va &&
        !map_ram(cfg->data_base_pa, cfg->data_size, &p->cfg.data_base_va)) {
      bam_log(3, "bam_pipe_init:BAM 0x%xl: Data fifo PA to VA mapping failed\n", d->cfg.bam_pa);
      p->cfg.data_base_va = 0;
    }
  }
  d->active |= 1u << num;
  d->pipes[num] = p;
  return reinterpret_cast<bam_pipe_handle>(p);
}

// Takes only the device mutex, since free_pipe destroys the pipe's own. The table entry and active
// bit go before the memory does, and the handle is invalid afterwards.
extern "C" uint32_t bam_pipe_deinit(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE)) bamcore_pipe_deinit(base_of(d), p->num, p->irq_mode, ee_of(d));
  d->pipes[p->num] = nullptr;
  d->active &= ~(1u << p->num);
  free_pipe(p);
  return BAM_SUCCESS;
}

// Programs the pipe again from the configuration kept at bam_pipe_init, with irq_mode standing in
// for the callback test made there.
extern "C" uint32_t bam_pipe_enable(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  guard plock(&p->mutex, p->locks);
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE) &&
      bamcore_pipe_init(base_of(d), p->num, &p->cfg, p->irq_mode, ee_of(d), d->core.wide) != BAM_SUCCESS) {
    bam_log(3, "bam_pipe_enable:BAM 0x%x: BamCore pipe init failed, pipe:%d\n", d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  // Software offsets restart at the head of the ring, and last_written is reset so that a first
  // CMD descriptor is not judged by one from before the restart.
  p->write_off = p->acked_off = p->accum = p->last_error = 0;
  p->last_written = -1;
  d->active |= 1u << p->num;
  return BAM_SUCCESS;
}

// Keeps the record, its slots and its table entry, so bam_pipe_enable can bring the same handle
// back.
extern "C" uint32_t bam_pipe_disable(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  guard plock(&p->mutex, p->locks);
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE)) bamcore_pipe_deinit(base_of(d), p->num, p->irq_mode, ee_of(d));
  d->active &= ~(1u << p->num);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_setirqmode(bam_pipe_handle ph, uint32_t enable, uint32_t options) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  bam_dev *d = p->dev;
  guard lock(&d->mutex);
  guard plock(&p->mutex, p->locks);
  // The value read is dropped; the call is made only when interrupts go from off to on, and before
  // they are enabled below.
  if (!p->irq_mode && enable) bamcore_pipe_status(base_of(d), p->num);
  p->irq_mode = enable != 0;
  // Replaces the whole option word, which enable, disable and deinit later test for
  // BAM_O_OWNED_ELSEWHERE, so that bit must be passed again to stay in force.
  p->cfg.options = options;
  bamcore_pipe_setirq(base_of(d), p->num, ee_of(d), enable != 0, options);
  return BAM_SUCCESS;
}

// Answers from the hardware's mask for this execution environment, not from irq_mode, and takes no
// lock.
extern "C" uint32_t bam_pipe_getirqmode(bam_pipe_handle ph, uint32_t *enabled) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev || !enabled) return BAM_FAILED;
  *enabled = bamcore_pipe_in_ee_mask(base_of(p->dev), p->num, ee_of(p->dev)) ? 1 : 0;
  return BAM_SUCCESS;
}

namespace bam_impl {

// Writes one descriptor; the caller holds the pipe mutex. All checks come before the first write,
// so a refused descriptor leaves ring and offsets as they were.
uint32_t queue_one(bam_pipe *p, uint32_t buf, uint32_t size, uint32_t flags, uint32_t user) {
  bam_dev *d = p->dev;
  uint32_t next = next_of(p, p->write_off);
  if (next == p->acked_off) {
    bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x:BAM out of descriptors next_Write_offset: %d, acked_offset %d \n",
            d->cfg.bam_pa, next, p->acked_off);
    return BAM_FAILED;
  }
  // Flag bits 4 to 11 land in bits 24 to 31 above the 16-bit length: size 0x200 with flag 0x800
  // gives 0x80000200. Other flag bits, if set, do not reach the descriptor.
  uint32_t word1 = (size & 0xFFFF) | (flags & 0xFF0) << 20;
  if (word1 & BAM_DESC_CMD) {
    // A CMD may follow another CMD, a descriptor with NWD, or nothing at all.
    if (p->last_written >= 0 && !(desc(p, (uint32_t)p->last_written)[1] & (BAM_DESC_CMD | BAM_DESC_NWD))) {
      bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x:DD descriptor preceding CMD must have NWD bit set\n",
              d->cfg.bam_pa);
      return BAM_FAILED;
    }
    if (word1 & BAM_DESC_EOT) {
      bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x: CMD descriptor cannot have EOT, pipeno:%d\n", d->cfg.bam_pa,
              p->num);
      return BAM_FAILED;
    }
  }
  if ((word1 & BAM_DESC_NWD) && !(word1 & (BAM_DESC_EOT | BAM_DESC_CMD))) {
    bam_log(3, "bami_pipe_transfer_no_lock:BAM 0x%x: NWD must be paired with EOT or CMD descriptor,pipeno:%d\n",
            d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  if ((word1 & BAM_DESC_CMD) && (word1 & BAM_DESC_IMM)) {
    bam_log(3, "bami_pipe_transfer_no_lock:CMD descriptor cannot have immediate flag set,pipeno:%d\n", p->num);
    return BAM_FAILED;
  }
  uint32_t *dsc = desc(p, p->write_off);
  dsc[1] = word1;
  dsc[0] = buf;
  p->last_written = (int32_t)p->write_off;
  // BAM2BAM pipes get no slots; transfer_refused turns them away before this point.
  p->slots[p->write_off / 8].user = user;
  p->write_off = next;
  if (!(flags & BAM_IOVEC_FLAG_NO_SUBMIT)) {
    // The whole ring is cleaned, so descriptors queued earlier with NO_SUBMIT go out too. Clean
    // and barrier must precede the register write, or the engine could fetch stale descriptors.
    clean_fifo(p);
    barrier();
    bamcore_set_write_offset(base_of(d), p->num, next, 0);
    barrier();
  }
  return BAM_SUCCESS;
}

// Tests the mode first, so a BAM2BAM pipe is refused without reading a register. The bulk flag
// only selects the log text.
bool transfer_refused(const bam_pipe *p, bool bulk) {
  if (p->cfg.mode == BAM_MODE_BAM2BAM) {
    bam_log(3, bulk ? "bam_pipe_bulktransfer:BAM 0x%x: BAM2BAM mode, cannot call pipe transfer,\n"
                    : "bam_pipe_transfer:BAM 0x%x: BAM2BAM mode, cannot call pipe transfer,\n",
            p->dev->cfg.bam_pa);
    return true;
  }
  if (!bamcore_pipe_enabled(base_of(p->dev), p->num)) {
    bam_log(3, bulk ? "bam_pipe_bulktransfer:BAM 0x%x: BAM Pipe not enabled Pipe:%d,\n"
                    : "bam_pipe_transfer:BAM 0x%x: BAM Pipe not enabled Pipe:%d,\n",
            p->dev->cfg.bam_pa, p->num);
    return true;
  }
  return false;
}

}  // namespace bam_impl

extern "C" uint32_t bam_pipe_transfer(bam_pipe_handle ph, uint32_t buf_pa, uint16_t size, uint16_t flags,
                                      uint32_t user) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_transfer: Invalid BAM pipe handle, handle:0x%x buf_pa: 0x%xl \n", (uint32_t)ph, buf_pa);
    return BAM_FAILED;
  }
  if (transfer_refused(p, false)) return BAM_FAILED;
  guard plock(&p->mutex, p->locks);
  return queue_one(p, buf_pa, size, flags, user);
}

// Splits a buffer over several descriptors. Only the last carries the caller's flags and user
// value, so the engine learns of all the pieces through one offset write.
extern "C" uint32_t bam_pipe_bulktransfer(bam_pipe_handle ph, uint32_t buf_pa, uint32_t size, uint16_t flags,
                                          uint32_t user) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_bulktransfer: Invalid BAM pipe handle, handle:0x%x buf_pa: 0x%xl \n", (uint32_t)ph, buf_pa);
    return BAM_FAILED;
  }
  if (transfer_refused(p, true)) return BAM_FAILED;
  if (flags & BAM_IOVEC_FLAG_CMD) {
    bam_log(3, "bam_pipe_bulktransfer:BAM 0x%x: CMD descriptor is not valid for bulk transfer, pipeno:%d\n",
            p->dev->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  guard plock(&p->mutex, p->locks);
  // Rounds up, so one byte beyond a full piece takes a second descriptor. Size 0 gives no pieces
  // and returns success with nothing queued.
  uint32_t n = (size + BAM_MAX_DESC_SIZE - 1) / BAM_MAX_DESC_SIZE;
  // Checked for all pieces in advance under the pipe mutex, so the ring cannot run out halfway.
  // bam_pipe_getfreecount takes no lock itself, so calling it here does not lock twice.
  uint32_t free_count = bam_pipe_getfreecount(ph);
  if (free_count < n) {
    bam_log(3,
            "bam_pipe_bulktransfer:BAM 0x%x: Not enough descriptor, free_count:%d, num_desc:%d, buf_pa:0x%X, pipeno:%d\n",
            p->dev->cfg.bam_pa, free_count, n, buf_pa, p->num);
    return BAM_NO_DESCRIPTORS;
  }
  for (uint32_t i = 0; i < n; i++) {
    bool last = i + 1 == n;
    uint32_t piece = last ? size - i * BAM_MAX_DESC_SIZE : BAM_MAX_DESC_SIZE;
    uint32_t r = last ? queue_one(p, buf_pa + i * BAM_MAX_DESC_SIZE, piece, flags, user)
                      : queue_one(p, buf_pa + i * BAM_MAX_DESC_SIZE, piece, BAM_IOVEC_FLAG_NO_SUBMIT, 0);
    if (r != BAM_SUCCESS) return r;
  }
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_getfreecount(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p) return 0;
  uint32_t next = next_of(p, p->write_off);
  // Counts from the slot after write_off, leaving out the one kept empty. In a 64-byte ring with
  // both offsets 0 this is (64 - 8 + 0) / 8 = 7; with write_off 16 and acked_off 40 it is 2.
  return p->acked_off >= next ? (p->acked_off - next) / 8 : (fifo(p) - next + p->acked_off) / 8;
}
