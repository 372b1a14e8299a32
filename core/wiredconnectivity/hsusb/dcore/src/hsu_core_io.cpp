// The device core's requests and transfers: request allocation, the
// submission rules (suspend, remote wake-up, the pipe's queue) and the
// pipe operations handed on to the controller driver.
#include <string.h>

#include "err.h"
#include "hsu_core.h"
#include "hsu_core_internal.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "jos_mem.h"

using namespace hsu_core_internal;

namespace {

const char *kSendStateMsg[2] = {"%s, CORE, attempt_to_SEND_data, Core/USB_not_in_proper_state 0x%02X",
                                "%s, CORE, attempt_to_READ_data, Core/USB_not_in_proper_state 0x%02X"};

}  // namespace

extern "C" request_t *core_request_alloc_ex(uint32_t size, void *buffer, uint32_t dma_flags) {
  request_t *req = alloc_array<request_t>(1);
  if (!req) {
    CORE_LOG("%s, CORE, failed_to_allocate_req");
    return nullptr;
  }
  if (!buffer && size) {
    void *virt = nullptr;
    uint32_t phys = 0;
    jdma_handle *h = nullptr;
    if (jdma_alloc(size, 64, &virt, &phys, dma_flags, &h)) {
      CORE_LOG("%s, CORE, failed_to_allocate_buff_for_req, size %u byte", size);
      JOS_FREE(req);
      return nullptr;
    }
    req->buffer = virt;
    req->buffer_phys = phys;
    req->dma_handle = h;
    req->flags |= REQUEST_OWNS_BUF;
  } else if (buffer) {
    // A caller's buffer stands for all three addresses.
    req->buffer = buffer;
    req->buffer_phys = u(reinterpret_cast<uintptr_t>(buffer));
    req->dma_handle = buffer;
  }
  req->transfer_size = 0;
  req->out_roundup = 0;
  req->single_request = 1;
  req->buffer_size = size;
  return req;
}

extern "C" request_t *core_request_alloc(uint32_t size, void *buffer) { return core_request_alloc_ex(size, buffer, 0); }

extern "C" request_t *core_request_alloc_for_ep0(uint32_t size, core_t *core) {
  if (!core || size > core->ep0_dma_size) {
    CORE_LOG("%s, CORE, buff_size_req_too_big, %d > %d", (int)size, core ? (int)core->ep0_dma_size : 0);
    return nullptr;
  }
  request_t *req = alloc_array<request_t>(1);
  if (!req) {
    CORE_LOG("%s, CORE, failed_to_allocate_req");
    return nullptr;
  }
  req->buffer = core->ep0_dma_virt;
  req->buffer_phys = core->ep0_dma_phys;
  req->single_request = 1;
  req->ep0_buffer = 1;
  req->buffer_size = size;
  return req;
}

extern "C" void core_request_free(request_t *req) {
  const bool ep0 = req && req->ep0_buffer;
  while (req) {
    request_t *next = req->next_chain;
    if ((req->flags & REQUEST_OWNS_BUF) && !ep0 && req->dma_handle) jdma_free(static_cast<jdma_handle *>(req->dma_handle));
    JOS_FREE(req);
    req = next;
  }
}

namespace {

void pipe_queue_remove(pipe_desc_t *pipe, request_t *req) {
  request_t *prev = nullptr;
  for (request_t *q = pipe->req_queue; q; prev = q, q = q->next_queue) {
    if (q != req) continue;
    if (prev)
      prev->next_queue = q->next_queue;
    else
      pipe->req_queue = q->next_queue;
    if (pipe->req_tail == q) pipe->req_tail = prev;
    q->next_queue = nullptr;
    return;
  }
}

int send_io_request(core_t *core, pipe_desc_t *pipe, request_t *req) {
  const bool read = (req->flags & REQUEST_READ) != 0;
  if (core->core_state != CORE_ENABLED && core->core_state != CORE_SUSPENDED && core->configured_state != 0) {
    CORE_LOG(kSendStateMsg[read], (unsigned)core->core_state);
    return HSU_CORE_EWRONGSTATE;
  }
  if (pipe && pipe->status == PIPE_ABORTING) {
    CORE_LOG(read ? "%s, CORE, attempt_to_READ_data, while_pipe_aborting" : "%s, CORE, attempt_to_SEND_data, while_pipe_aborting");
    return HSU_CORE_EWRONGSTATE;
  }
  uint8_t iface = 0;
  bool func_susp = false;
  if (core->speed == SPEED_SUPER && pipe && core->dcd_ops->get_pipe_iface_index) {
    iface = core->dcd_ops->get_pipe_iface_index(core->dcd, pipe);
    func_susp = iface_func_suspended(core, iface);
  }
  const bool suspended = core->core_state == CORE_SUSPENDED;
  if (suspended || func_susp) {
    if (!core->remote_wakeup_enabled && !core_any_func_remote_wakeup(core)) {
      CORE_LOG(read ? "%s, CORE, attempt_to_READ_data, DCD_suspend_mode, remote_wakeup_not_enabled_by_host"
                    : "%s, CORE, attempt_to_SEND_data, DCD_suspend_mode, remote_wakeup_not_enabled_by_host");
      return HSU_CORE_ESUSPENDED;
    }
    if (read) {
      CORE_LOG("%s, CORE, attempt_to_READ_data, DCD_suspend_mode");
      return HSU_CORE_ESUSPENDED;
    }
    if (req->bam_mode) {
      CORE_LOG("%s, attempt_to_send_data_in_suspend, sps_mode, req 0x%08X", u(reinterpret_cast<uintptr_t>(req)));
      return HSU_CORE_ESUSPENDED;
    }
  }
  for (request_t *r = req; r; r = r->next_chain) {
    if (r->status != REQUEST_READY) {
      CORE_LOG("%s, CORE, attempt_to_use_not_ready_req 0x%08X, size %u", u(reinterpret_cast<uintptr_t>(r)), r->transfer_size);
      return HSU_CORE_ENOTREADY;
    }
    if (!r->bam_mode && r->transfer_size && !r->buffer) {
      CORE_LOG(read ? "%s, CORE, bad_buffer_passed_to_READ_data" : "%s, CORE, bad_buffer_passed_to_SEND_data");
      return HSU_CORE_EINVAL;
    }
  }
  if (suspended && !core->remote_wakeup_pending) {
    CORE_LOG("%s, DEVICE_SUSPEND, wakeup_host");
    if (core_wakeup_host(core->controller_number)) return HSU_CORE_ESUSPENDED;
    const int rc = jtask_schedule(core->remote_wakeup_task, HSU_CORE_REMOTE_WAKEUP_MS, core_remote_wakeup_task,
                                  u(reinterpret_cast<uintptr_t>(core)));
    if (rc) {
      CORE_LOG("%s, CORE, jtask_schedule, remote_wakeup_task_failed, rc %u", (unsigned)rc);
      return rc;
    }
    core->remote_wakeup_pending = 1;
  }
  if (func_susp) {
    if (core->dcd_ops->function_wakeup_request) core->dcd_ops->function_wakeup_request(core->dcd, iface);
    CORE_LOG(req->bam_mode ? "%s, function_suspend, sps_mode, dont_queue_request, iface_idx %u"
                           : "%s, function_suspend, queue_request, iface_idx %u",
             (unsigned)iface);
  }
  for (request_t *r = req; r; r = r->next_chain) {
    r->status = REQUEST_QUEUED;
    r->bytes_transferred = 0;
  }
  bool appended_to_empty = false, queued = false;
  if (pipe && (read || req->single_request || core->remote_wakeup_pending || pipe->type == PIPE_ISOC ||
               (func_susp && !req->bam_mode))) {
    queued = true;
    appended_to_empty = pipe->req_queue == nullptr;
    req->next_queue = nullptr;
    if (pipe->req_queue) {
      request_t *tail = pipe->req_tail ? pipe->req_tail : pipe->req_queue;
      while (tail->next_queue) tail = tail->next_queue;
      tail->next_queue = req;
    } else {
      pipe->req_queue = req;
    }
    pipe->req_tail = req;
  }
  if (core->remote_wakeup_pending || (func_susp && !req->bam_mode)) return 0;
  if (!pipe || pipe->type == PIPE_ISOC || appended_to_empty || (read && !req->single_request) ||
      (!read && pipe->type == PIPE_BULK)) {
    const int rc = core->dcd_ops->send_io_request(core->dcd, pipe, req);
    // A refused chain is its caller's again (it frees it): nothing of it
    // may stay in the pipe's queue.
    if (rc) {
      if (queued) pipe_queue_remove(pipe, req);
      for (request_t *r = req; r; r = r->next_chain) r->status = REQUEST_READY;
    }
    return rc;
  }
  return 0;
}

}  // namespace

extern "C" int core_send_data(core_t *core, pipe_desc_t *pipe, request_t *req) {
  if (!req) ERR_FATAL(0, 0, 0);
  for (request_t *r = req; r; r = r->next_chain) r->flags &= ~REQUEST_READ;
  return send_io_request(core, pipe, req);
}

extern "C" int core_read_data(core_t *core, pipe_desc_t *pipe, request_t *req) {
  if (!req) ERR_FATAL(0, 0, 0);
  for (request_t *r = req; r; r = r->next_chain) r->flags |= REQUEST_READ;
  return send_io_request(core, pipe, req);
}

extern "C" void core_abort_pipe(core_t *core, pipe_desc_t *pipe) {
  if (!core_ok(core) || !core->dcd_ops->abort_ep) return;
  const int rc = core->dcd_ops->abort_ep(core->dcd, pipe);
  if (rc) CORE_LOG("%s, CORE, DCD_failed_to_abort_ep, rc %u", (unsigned)rc);
}

extern "C" void core_stall_pipe(core_t *core, pipe_desc_t *pipe, int set) {
  if (!core_ok(core) || !core->dcd_ops->stall_ep) return;
  const int rc = core->dcd_ops->stall_ep(core->dcd, pipe, set);
  if (rc) CORE_LOG("%s, CORE, DCD_failed_stall_pipe, rc %u", (unsigned)rc);
}

extern "C" void core_handle_tx_completion(core_t *core, pipe_desc_t *pipe) {
  if (core_ok(core) && core->dcd_ops->handle_tx_completion) core->dcd_ops->handle_tx_completion(core->dcd, pipe);
}
