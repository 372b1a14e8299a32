// The BAM driver's completions: retiring descriptors by poll or interrupt,
// the pipe events, and the top and bottom halves of the BAM interrupt.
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

// ---- completion ------------------------------------------------------------

void bam_pipe_complete(bam_pipe *p, bam_result_type *result) {
  // With no result, or with a delivery whose low byte is 1, completions are gathered in the slots
  // and handed to the callback. Otherwise at most one is written to the caller's result.
  bool collect = !result || (result->delivery & 0xFF) == 1;
  // Set before any check, so that each early return below reads as "nothing completed".
  if (result) result->event = BAM_EVENT_INVALID;
  uint32_t collected = 0;
  {
    // Held across the callbacks as well, because the gathered results sit in the slots until they
    // are delivered and a second pass would overwrite them. The inner mutex covers just the ring
    // walk and is released before a callback runs.
    guard cblock(&p->cb_mutex, p->locks);
    {
      guard plock(&p->mutex, p->locks);
      bam_dev *d = p->dev;
      if (!(d->active & (1u << p->num)) || !p->slots || !fifo(p)) return;
      uint32_t hw = bamcore_hw_offset(base_of(d), p->num);
      // A hardware offset the ring cannot hold is a broken engine: nothing
      // beyond the ring is read.
      if (hw >= fifo(p) || (hw & 7)) return;
      uint32_t slots = fifo(p) / 8;
      // hw is sampled once, so descriptors finished during the walk wait for the next call. In a
      // 64-byte ring with acked_off 48 and hw 8, the walk retires offsets 48, 56 and 0.
      while (p->acked_off != hw) {
        // In polled mode a set bit 17 ends the walk before the next descriptor is retired, and a
        // later call resumes at the same acked_off.
        if (!p->irq_mode && (bamcore_cons_sideband(base_of(d), p->num) & (1u << 17))) break;
        uint32_t event, at;
        // Bulk mode retires everything up to hw in one step and reports just the last finished
        // descriptor, with an accumulated size of 0. With hw at 24 that is the descriptor at 16.
        if (p->cfg.options & BAM_O_ACK_BULK) {
          p->acked_off = hw;
          at = prev_of(p, hw);
          p->accum = 0;
          event = BAM_EVENT_ACK_BULK;
        } else {
          at = p->acked_off;
          // Sizes add up over descriptors that raise no event, and the sum lives in the pipe, so a
          // transfer may span several calls. Sizes 512, 512 and 100 with EOT on the third report
          // 1124.
          p->accum += desc(p, at)[1] & 0xFFFF;
          p->acked_off = next_of(p, at);
          uint32_t w1 = desc(p, at)[1];
          // EOT wins when a descriptor carries both flags and both options are on. A descriptor
          // that matches neither is retired silently, and its size stays in the sum.
          if ((w1 & BAM_DESC_EOT) && (p->cfg.options & BAM_O_EOT)) event = BAM_EVENT_EOT;
          else if ((w1 & BAM_DESC_INT) && (p->cfg.options & BAM_O_DESC_DONE)) event = BAM_EVENT_DESC_DONE;
          else continue;
        }
        // Gathered results are indexed by the order of collection, not by ring position. The break
        // at `slots` keeps the index within the array.
        bam_result_type *r = collect ? &p->slots[collected % slots].result : result;
        *r = bam_result_type{p->data, event, desc(p, at)[0], desc(p, at)[1], p->accum, p->slots[at / 8].user, 0};
        p->slots[at / 8].user = 0;
        p->accum = 0;
        if (!collect) break;
        if (++collected >= slots) break;
      }
    }
    // Runs after the descriptors are retired and the pipe mutex is dropped; the callback sees the
    // events in ring order.
    if (p->func)
      for (uint32_t i = 0; i < collected; i++) p->func(p->slots[i].result);
  }
}

extern "C" uint32_t bam_pipe_poll(bam_pipe_handle ph, bam_result_type *result) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_poll:Invalid BAM pipe handle, pipe:0X%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  // Without a result the pipe is drained here one event at a time. A fresh zeroed r keeps
  // bam_pipe_complete in single-result mode, so the callback is called from this loop with neither
  // pipe lock held by it.
  if (!result) {
    for (;;) {
      bam_result_type r{};
      bam_pipe_complete(p, &r);
      if (r.event == BAM_EVENT_INVALID) break;
      if (p->func) p->func(r);
    }
    return BAM_SUCCESS;
  }
  bam_pipe_complete(p, result);
  // In callback delivery the caller's result gets no completion and its event stays
  // BAM_EVENT_INVALID, so BAM_POLL_CALLBACK comes back whether or not the callback was called.
  if ((result->delivery & 0xFF) == 1) return result->event == BAM_EVENT_INVALID ? BAM_POLL_CALLBACK : BAM_SUCCESS;
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_isempty(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return 0;
  bam_dev *d = p->dev;
  // In system mode empty means that no finished descriptor waits to be retired. Descriptors
  // submitted but not yet reached by the hardware do not count.
  if (p->cfg.mode == BAM_MODE_SYSTEM) return p->acked_off == bamcore_hw_offset(base_of(d), p->num) ? 1 : 0;
  // BAM-to-BAM: the producer's and consumer's offsets, each on its own BAM.
  uint32_t peer_va = 0;
  for (uint32_t i = 0; i < g.target_count && g.devs; i++)
    if (g.devs[i] && g.devs[i]->cfg.bam_pa == p->cfg.peer_base_pa) peer_va = g.devs[i]->cfg.bam_va;
  if (!peer_va) {
    bam_log(2, "bam_pipe_isempty: peer bam va is not mapped. consumer:0x%x producer:0x%x\n", base_of(d), peer_va);
    return 0;
  }
  bool prod_here = p->cfg.dir == BAM_DIR_PRODUCER;
  // Either end may ask, so the registers are sorted by role first: the checks below read the
  // producer's and consumer's offsets the same way whichever end the handle belongs to.
  uint32_t prod_base = prod_here ? base_of(d) : peer_va, cons_base = prod_here ? peer_va : base_of(d);
  uint32_t prod_pipe = prod_here ? p->num : p->cfg.peer_pipe_num, cons_pipe = prod_here ? p->cfg.peer_pipe_num : p->num;
  uint32_t cons_evt = bamcore_write_offset(cons_base, cons_pipe);
  uint32_t prod_sw = bamcore_hw_offset(prod_base, prod_pipe);
  uint32_t prod_evt = bamcore_write_offset(prod_base, prod_pipe);
  // The offset the consumer last published must have arrived at the producer. While they differ an
  // event is still on its way, and the pipe counts as not empty.
  if (prod_sw != cons_evt) {
    bam_log(2, "bam_pipe_isempty: missing events,consumer bam:0x%x, pipe:%d\n", cons_base, cons_pipe);
    return 0;
  }
  // Equal offsets fit both a full and an empty ring; the FIFO-full bit tells them apart.
  if (prod_evt == cons_evt) {
    if (bamcore_desc_fifo_full(prod_base, prod_pipe)) {
      bam_log(2, "bam_pipe_isempty: descriptor fifo full bam:0x%x, pipe:%d\n", prod_base, prod_pipe);
      return 0;
    }
    bam_log(2, "bam_pipe_isempty: prod_evt_ofst == cons_evnt_ofst prod_bam:0x%x, pipe:%d\n", prod_base, prod_pipe);
    return 1;
  }
  // One descriptor is outstanding, for example event offset 16 against 24. The pipe still counts
  // as empty if halt bits 2 and 3 are both set and the consumer's sideband bit 23 is clear.
  // next_of wraps by this pipe's ring, so both ends must use the same ring size.
  if (next_of(p, prod_evt) == prod_sw) {
    bam_log(2, "bam_pipe_isempty: prod_evt_ofst+8 == prod_sw_ofst prod_bam:0x%x, pipe:%d\n", prod_base, prod_pipe);
    p->evt_behind++;
    uint32_t halt = bamcore_halt(prod_base, prod_pipe);
    if (!(halt & 0x4)) return 0;
    if (!(bamcore_cons_sideband(cons_base, cons_pipe) & (1u << 23)) && (halt & 0x8)) {
      bam_log(2, "bam_pipe_isempty: zlt condition met. cons_bam:0x%x, pipe:%d\n", cons_base, cons_pipe);
      p->zlt_met++;
      return 1;
    }
    bam_log(2, "bam_pipe_isempty: zlt condition not met.descriptor not acked.cons_bam:0x%x,pipe:%d\n", cons_base,
            cons_pipe);
  }
  return 0;
}

extern "C" uint32_t bam_pipe_get_current_descriptor_info(bam_pipe_handle ph, bam_result_type *r) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev || !r) {
    bam_log(3, "bam_pipe_get_current_descriptor_info:Invalid BAM pipe handle, pipe:0X%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  guard plock(&p->mutex, p->locks);
  uint32_t hw = bamcore_hw_offset(base_of(p->dev), p->num);
  // This is a peek: acked_off does not move and nothing is retired. Success alone does not mean a
  // descriptor was found, so callers must test the event for BAM_EVENT_INVALID.
  if (p->acked_off == hw || hw >= fifo(p) || (hw & 7) || !p->desc_va) {
    *r = bam_result_type{p->data, BAM_EVENT_INVALID, 0, 0, 0, 0, 0};
    return BAM_SUCCESS;
  }
  *r = bam_result_type{p->data, BAM_EVENT_IN_PROGRESS, desc(p, hw)[0], desc(p, hw)[1], 0,
                       p->slots ? p->slots[hw / 8].user : 0, 0};
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_timerctrl(bam_pipe_handle ph, const bam_timer_ctrl_type *req, uint32_t *value) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !req || !value || !p->dev) {
    bam_log(3, "bam_pipe_timerctrl:Invalid BAM pipe params, pipe:0X%x, timer_rslt:0X%x\n", (uint32_t)ph,
            (uint32_t)(uintptr_t)value);
    return BAM_FAILED;
  }
  bam_dev *d = p->dev;
  if (!(d->active & (1u << p->num))) {
    bam_log(3, "bam_pipe_timerctrl:BAM pipe not intialized, pipe_active_mask:0X%x, pipe_num:%d\n", d->active, p->num);
    return BAM_FAILED;
  }
  switch (req->op) {
  case 0:
    // The threshold is ten counts per millisecond, so 50 ms is written as 500. Its register field
    // has 16 bits, which limits the timeout to 6553 ms. A nonzero mode programs nothing.
    if (req->mode == 0) bamcore_timer_config(base_of(d), p->num, 0, req->timeout_ms * 10);
    break;
  case 1: bamcore_timer_reset(base_of(d), p->num); break;
  // Op 2 changes nothing and goes straight to the timer read that ends each accepted op.
  case 2: break;
  default:
    bam_log(3, "bam_pipe_timerctrl:Invalid timer op requested, timer_op:0x%x\n", req->op);
    return BAM_FAILED;
  }
  *value = bamcore_timer_read(base_of(d), p->num);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_wait_empty(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  guard plock(&p->mutex, p->locks);
  // Waits about 2 ms at most, 200 rounds of 10 us, with the pipe mutex held throughout, so
  // bam_pipe_submit and bam_pipe_complete on this pipe wait too.
  for (int i = 0; i < 200; i++) {
    uint32_t hw = bamcore_hw_offset(base_of(p->dev), p->num);
    if (hw == p->write_off) {
      // Catching up here drops descriptors not yet reported: they raise no event later, and the
      // partial size sum goes with them.
      p->acked_off = hw;
      p->accum = 0;
      return BAM_SUCCESS;
    }
    busywait_us(10);
  }
  return BAM_FAILED;
}

extern "C" uint32_t bam_pipe_submit(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) return BAM_FAILED;
  guard plock(&p->mutex, p->locks);
  // The register is written only when software has moved ahead of it. The order matters: the
  // descriptors must be cleaned out of the cache and ordered by the barrier before the new offset
  // lets the engine fetch them.
  if (bamcore_write_offset(base_of(p->dev), p->num) != p->write_off) {
    if (p->cfg.desc_base_va) clean_fifo(p);
    barrier();
    bamcore_set_write_offset(base_of(p->dev), p->num, p->write_off, 0);
    barrier();
  }
  return BAM_SUCCESS;
}

namespace bam_impl {

uint32_t peer_va_of(const bam_pipe *p) { return bam_mapped_va(p->cfg.peer_base_pa); }

}  // namespace bam_impl

uint32_t bam_mapped_va(uint32_t bam_pa) {
  // A physical base is found only among the BAMs this driver holds; 0 means not mapped, and
  // callers must test for it before reading registers.
  for (uint32_t i = 0; i < g.target_count && g.devs; i++)
    if (g.devs[i] && g.devs[i]->cfg.bam_pa == bam_pa) return g.devs[i]->cfg.bam_va;
  return 0;
}

extern "C" uint32_t bam_pipe_trigger_event(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_trigger_event:Invalid BAM pipe params, pipe:0X%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  if (p->cfg.mode != BAM_MODE_BAM2BAM || p->cfg.dir != BAM_DIR_PRODUCER) {
    bam_log(3, "bam_pipe_trigger_event:BAM 0x%x:Invalid BAM pipe params, pipe:0X%x, Dir:0X%x, mode:0X%x\n",
            p->dev->cfg.bam_pa, (uint32_t)ph, p->cfg.dir, p->cfg.mode);
    return BAM_FAILED;
  }
  uint32_t b = base_of(p->dev);
  uint32_t evt = bamcore_write_offset(b, p->num), sw = bamcore_hw_offset(b, p->num);
  // Equal offsets on a full ring would leave nothing to publish, so the target steps back one
  // descriptor. With both at 24 the value written is 16.
  if (evt == sw && bamcore_desc_fifo_full(b, p->num)) sw = prev_of(p, sw);
  // The configured data FIFO size goes along as the byte count, in the upper half of the register.
  if (evt != sw) bamcore_set_write_offset(b, p->num, sw, p->cfg.data_size);
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_trigger_zlt_event(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev) {
    bam_log(3, "bam_pipe_trigger_zlt_event:Null pipe handle , handle:0x%X\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  bam_dev *d = p->dev;
  if (p->cfg.mode != BAM_MODE_BAM2BAM || p->cfg.dir != BAM_DIR_CONSUMER) {
    bam_log(3, "bam_pipe_trigger_zlt_event:Cannot call ZLT trigger event for {bam 0x%x pipe %d}. Invalid config\n",
            d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  uint32_t peer = peer_va_of(p);
  if (!peer) {
    bam_log(3, "Error calling ZLT trigger pipe event. Peer bam va is not mapped: bam 0x%x pipe %d\n", d->cfg.bam_pa,
            p->num);
    return BAM_FAILED;
  }
  // Passing 0xFF as the EE makes the check read the BAM-wide enable bit, so the peer's own per-EE
  // state and revision do not matter.
  if (!bamcore_is_enabled(peer, d->core.revision, 0xFF)) {
    bam_log(3, "Error calling ZLT trigger pipe event. Peer bam 0x%x not enabled", p->cfg.peer_base_pa);
    return BAM_FAILED;
  }
  if (!bamcore_pipe_enabled(peer, p->cfg.peer_pipe_num)) {
    bam_log(3, "Error calling ZLT trigger pipe event. Peer bam's 0x%x pipe 0x%x not enabled", p->cfg.peer_base_pa,
            p->cfg.peer_pipe_num);
    return BAM_FAILED;
  }
  bam_log(2, "Trigger ZLT : bam 0x%x pipe %d\n", d->cfg.bam_pa, p->num);
  uint32_t b = base_of(d);
  uint32_t evt = bamcore_write_offset(b, p->num), sw = bamcore_hw_offset(b, p->num);
  bool full = bamcore_desc_fifo_full(peer, p->cfg.peer_pipe_num);
  // Equal offsets alone could also mean a full ring, hence the peer's full bit. sw is checked
  // against the ring size before it is used to address a descriptor.
  if (full || evt != sw || !p->desc_va || sw >= fifo(p)) {
    bam_log(3, "Trigger ZLT pipe event needs the pipe to be empty: bam 0x%x pipe %d\n", d->cfg.bam_pa, p->num);
    return BAM_FAILED;
  }
  uint32_t *last = desc(p, prev_of(p, sw));
  // A last descriptor with an address and a size but no EOT means the transfer is still open, and
  // a zero-length EOT descriptor is added to close it.
  if (!(last[1] & BAM_DESC_EOT) && (last[1] & 0xFFFF) && last[0]) {
    uint32_t *slot = desc(p, sw);
    // Only bits 16 to 19 of the previous word are kept, so the size becomes 0: 0x00030200 turns
    // into 0x00030000 plus the EOT flag.
    slot[1] = (last[1] & 0x000F0000u) | BAM_DESC_EOT;
    uint32_t next = next_of(p, sw);
    clean_fifo(p);
    barrier();
    bamcore_set_write_offset(b, p->num, next, 0);
    barrier();
    p->zlt_triggers++;
  } else {
    bam_log(2, "EOT has already arrived.Trigger ZLT not required. Last desc info { pa=0x%x size=0x%x flags=0x%x}\n",
            last[0], last[1] & 0xFFFF, last[1] >> 20);
  }
  return BAM_SUCCESS;
}

extern "C" uint32_t bam_pipe_trigger_event_sys(bam_pipe_handle ph) {
  bam_pipe *p = pipe_of(ph);
  if (!p || !p->dev || p->cfg.mode != BAM_MODE_SYSTEM || p->cfg.dir != BAM_DIR_PRODUCER) {
    bam_log(3, "bam_pipe_trigger_event_sys: Incorrect configuration. pipe handle 0x%x\n", (uint32_t)ph);
    return BAM_FAILED;
  }
  if (!(p->cfg.options & BAM_O_OWNED_ELSEWHERE)) {
    bam_log(3, "bam_pipe_trigger_event_sys: Pipe initialized by this EE.\n");
    return BAM_FAILED;
  }
  guard plock(&p->mutex, p->locks);
  uint32_t b = base_of(p->dev);
  if (!bamcore_pipe_enabled(b, p->num)) {
    bam_log(3, "bam_pipe_trigger_event_sys: Pipe not enabled\n");
    return BAM_NOT_ENABLED;
  }
  // Another owner set this pipe up, so the ring's address and size are read from the hardware and
  // mapped on first use. A failed mapping clears desc_va, and the next call tries again.
  if (!p->desc_va) {
    uint32_t addr = 0, size = 0;
    bamcore_desc_fifo(b, p->num, &addr, &size);
    if (!size || (size & 7) || !map_ram(addr, size, &p->desc_va)) {
      bam_log(3, "bami_pipe_load_configs: mallocmemregion failed.\n");
      bam_log(3, "bam_pipe_trigger_event_sys: Error loading pipe configurations.\n");
      p->desc_va = 0;
      return BAM_FAILED;
    }
    p->cfg.desc_base_pa = addr;
    p->cfg.desc_size = size;
  }
  // The other owner moves these offsets without telling this driver, so both are reloaded on each
  // call before the test for an empty pipe.
  p->acked_off = bamcore_hw_offset(b, p->num);
  p->write_off = bamcore_write_offset(b, p->num);
  if (p->acked_off != p->write_off || p->write_off >= fifo(p)) {
    bam_log(3, "bam_pipe_trigger_event_sys: non-empty pipe.\n");
    return BAM_NOT_EMPTY;
  }
  bamcore_pipe_setirq(b, p->num, ee_of(p->dev), false, 0);
  // Done once per pipe: the last used descriptor is copied into each slot, so that later calls
  // need only move the write offset.
  if (!p->replicated) {
    const uint32_t *last = desc(p, prev_of(p, p->write_off));
    uint32_t w0 = last[0], w1 = last[1];
    bam_log(2, "bam_pipe_trigger_event_sys:BAM 0x%x:replicating descriptor {pa=0x%x,size=0x%x,flags=0x%x} for pipe %d\n",
            p->dev->cfg.bam_pa, w0, w1 & 0xFFFF, w1 >> 16, p->num);
    for (uint32_t off = 0; off < fifo(p); off += 8) {
      desc(p, off)[0] = w0;
      desc(p, off)[1] = w1;
    }
    clean_fifo(p);
    p->replicated = true;
    p->replications++;
  }
  bam_log(2, "bam_pipe_trigger_event_sys:BAM 0x%x: submitting descriptors for pipe %d\n", p->dev->cfg.bam_pa, p->num);
  // Stepping back one from the current offset hands over all slots but one. In a 64-byte ring at
  // offset 24 the new offset is 16, which is 7 descriptors; writing 24 again would look empty.
  bamcore_set_write_offset(b, p->num, prev_of(p, p->write_off), 0);
  return BAM_SUCCESS;
}

extern "C" void bam_fill_ce(void *array, uint32_t index, uint32_t reg, uint32_t cmd, uint32_t data, uint32_t mask,
                            uint32_t read_dest) {
  // An element is four words, so index 2 starts at word 8. Word 0 holds the low 24 bits of the
  // register address under the command byte: register 0x12345678 with command 1 gives 0x01345678.
  uint32_t *ce = static_cast<uint32_t *>(array) + 4 * index;
  ce[0] = (reg & 0xFFFFFF) | cmd << 24;
  ce[1] = data;
  // The third word depends on the command: a mask for command 0, otherwise the low 4 bits of the
  // read destination.
  ce[2] = cmd == 0 ? mask : (read_dest & 0xF);
  ce[3] = 0;
}

// ---- interrupts ------------------------------------------------------------

void bam_pipe_isr(bam_dev *d, uint32_t num) {
  if (num >= d->core.num_pipes) {
    bam_log(3, "bam_pipe_isr:BAM:0x%x Invalid BAM pipe,max_pipe:%d,pipe_num:%d\n", d->cfg.bam_pa, d->core.num_pipes,
            num);
    return;
  }
  bam_pipe *p = d->pipes ? d->pipes[num] : nullptr;
  if (!p) {
    bam_log(3, "bam_pipe_isr:BAM:0x%x Pipe %d not intialized\n", d->cfg.bam_pa, num);
    return;
  }
  uint32_t ea, ed, ec;
  // Captured before the pipe status is read and cleared, and passed unchanged to each event below.
  bamcore_bus_error(base_of(d), &ea, &ed, &ec);
  uint32_t status, enable;
  {
    guard plock(&p->mutex, p->locks);
    // In deferred mode the top half has already cleared the status and zeroed the enable register,
    // so reading the hardware here would lose the events; the saved copies stand in.
    status = d->deferred ? p->saved_status : bamcore_pipe_status(base_of(d), num);
    enable = d->deferred ? p->saved_enable : bamcore_pipe_irq_enable(base_of(d), num);
    p->saved_status = 0;
  }
  status &= enable;
  // Bits 0 and 5 stand for finished descriptors. They are retired first, so data completions reach
  // the callback ahead of the events below.
  if (status & 0x21) bam_pipe_complete(p, nullptr);
  // Pairs of status bit and event, in order of delivery. Status 0x84 gives WAKEUP for bit 2 first
  // and then EMPTY for bit 7.
  static constexpr uint8_t kOrder[6][2] = {{2, BAM_EVENT_WAKEUP}, {1, BAM_EVENT_INACTIVE}, {3, BAM_EVENT_OUT_OF_DESC},
                                           {7, BAM_EVENT_EMPTY},   {6, BAM_EVENT_PIPE_RST_ERROR}, {4, BAM_EVENT_ERROR}};
  for (const auto &o : kOrder) {
    if (!(status & (1u << o[0]))) continue;
    if (o[1] == BAM_EVENT_EMPTY || o[1] == BAM_EVENT_PIPE_RST_ERROR || o[1] == BAM_EVENT_ERROR) p->last_error = o[1];
    if (p->func) p->func(bam_result_type{p->data, o[1], 0, ea, ed, ec, 0});
  }
  // Undoes the masking done by the top half, and comes last so that the pipe cannot interrupt
  // again while its events are being delivered.
  if (d->deferred) bamcore_pipe_set_irq_enable(base_of(d), num, p->saved_enable);
}

void bam_bottom_half(bam_dev *d) {
  uint32_t src = 0;
  if (d->deferred) {
    // Bit 31 of the source word stands for the BAM itself, so pipe bits stop at 30.
    for (uint32_t i = 0; i < d->core.num_pipes && i < 31; i++) {
      bam_pipe *p = d->pipes ? d->pipes[i] : nullptr;
      if (!p) continue;
      guard plock(&p->mutex, p->locks);
      if (p->pending) {
        p->pending = false;
        src |= 1u << i;
      }
    }
  } else {
    // d->active is the filter, so BAM-level events get through only if its bit 31 is set too.
    src = bamcore_irq_sources(base_of(d), ee_of(d), d->active);
  }
  if (src & 0x80000000u) {
    guard lock(&d->mutex);
    uint32_t ea, ed, ec;
    // Read ahead of bamcore_status, which clears the BAM's interrupt status.
    bamcore_bus_error(base_of(d), &ea, &ed, &ec);
    uint32_t s = bamcore_status(base_of(d), d->cfg.bam_irq_mask);
    bam_log(2, "BAM_ISR:BAM 0x%x ,mask = 0x%x\n", d->cfg.bam_pa, s);
    // One event is chosen by priority: error, then inactive, then timer. Status 0x14 has bits 2
    // and 4 set and is reported as an error.
    uint32_t ev = (s & 0x6) ? BAM_EVENT_ERROR : (s & 0x10) ? BAM_EVENT_INACTIVE : (s & 0x8) ? BAM_EVENT_BAM_TIMER : 0;
    d->bam_result = bam_result_type{0, ev, s, ea, ed, ec, 0};
    // Callbacks run with the device mutex held. Each client gets the event chosen from the whole
    // status, but status bits cut down to its own mask.
    for (bam_client *c = d->clients; c; c = c->next)
      if ((c->mask & s) && c->func) c->func(bam_result_type{c->data, ev, c->mask & s, ea, ed, ec, 0});
  }
  // active is tested again because a pipe may have been shut down between the top half and this
  // point.
  for (uint32_t i = 0; i < d->core.num_pipes && i < 31; i++)
    if ((src & (1u << i)) && (d->active & (1u << i))) bam_pipe_isr(d, i);
}

namespace bam_impl {

void top_half(void *context) {
  bam_dev *d = static_cast<bam_dev *>(context);
  if (!d->deferred) {
    bam_bottom_half(d);
    return;
  }
  uint32_t src = bamcore_irq_sources(base_of(d), ee_of(d), d->active);
  bool any = false;
  for (uint32_t i = 0; i < d->core.num_pipes && i < 31; i++) {
    if (!(src & (1u << i)) || !d->pipes || !d->pipes[i]) continue;
    bam_pipe *p = d->pipes[i];
    // Bits are ORed in, since another interrupt may arrive before the bottom half has consumed the
    // earlier ones.
    p->saved_status |= bamcore_pipe_status(base_of(d), i);
    uint32_t en = bamcore_pipe_irq_enable(base_of(d), i);
    // A zero is not saved: it would mean the pipe is already masked here, and storing it would
    // make the bottom half restore 0 and leave the pipe silent.
    if (en) p->saved_enable = en;
    bamcore_pipe_set_irq_enable(base_of(d), i, 0);
    p->pending = true;
    any = true;
  }
  // BAM-level sources are taken by the bottom half from the core itself; in
  // deferred mode they are cleared here so the line drops.
  if (src & 0x80000000u) {
    // Called for its side effect of clearing the status; the value is not used.
    uint32_t s = bamcore_status(base_of(d), 0xFFFFFFFFu);
    (void)s;
  }
  // One request covers any number of pipes, because the bottom half finds them by their pending
  // flags.
  if (any) dsr_enqueue(d->dsr, nullptr);
}

}  // namespace bam_impl
