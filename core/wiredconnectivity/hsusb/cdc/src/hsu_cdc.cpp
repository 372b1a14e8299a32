// The communication-class common layer: descriptors, pipe binding, chained
// and endless transfers, and the encapsulated command/response protocol.
#include "hsu_cdc.h"

#include <string.h>

#include <array>

#include "err.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "jos_mem.h"

namespace {

#define CDC_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

constexpr uint32_t kSetupWLength = 6;

// Everything a descriptor set needs, in one block.
struct desc_mem {
  fd_desc_t desc;
  iface_desc_t ifaces[2];
  alt_desc_t alts[4];
  pipe_desc_t notify, data_in, data_out;
  pipe_desc_t all[3]; /* the single interface's setting with every pipe */
  uint8_t iad[8];
  uint8_t *class_desc;
};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void set_pipe(pipe_desc_t *p, uint8_t type, bool out, uint16_t ss, uint16_t hs, uint16_t fs, uint8_t interval) {
  *p = pipe_desc_t{};
  p->type = type;
  p->attributes = out ? PIPE_ATTR_OUT : 0;
  p->max_packet_ss = ss;
  p->max_packet_hs = hs;
  p->max_packet_fs = fs;
  p->poll_interval = interval;
}

void reset_encap_state(cdc_ctx_t *ctx, bool notify, cdc_iostatus_t status) {
  const bool was_pending = ctx->encap_state == CDC_ENCAP_RESP_PENDING;
  const uint32_t sent = ctx->response_sent;
  ctx->encap_state = CDC_ENCAP_READY;
  ctx->response_len = 0;
  ctx->response_sent = 0;
  if (ctx->response) {
    JOS_FREE(ctx->response);
    ctx->response = nullptr;
  }
  if (notify && was_pending && ctx->cbs.encap_response_comp_h) ctx->cbs.encap_response_comp_h(status, sent, ctx->app_ctx);
}

void empty_complete(request_t *) {}

// ---- chained transfers ------------------------------------------------------

// What a completion hands its callback is kept on the stack, a batch at a
// time: a completion cannot ask for memory (the pool may be spent and the
// host has made the transfer already). The controller hands over a list
// that may join several chains (writes share the ring); a list longer
// than a batch reaches the callback in several calls, in order. Every
// function here keeps fewer transfers than that in flight on a pipe.
constexpr uint32_t kCompletionBatch = 16;

void chain_complete(request_t *req, bool read) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  uint32_t n = 0;
  for (request_t *r = req; r && n < req->completed_count; r = r->next_chain) n++;
  if (!n) n = 1;
  auto cb = read ? ctx->cbs.read_multi_complete_h : ctx->cbs.write_multi_complete_h;
  if (!cb) CDC_LOG(read ? "%s, CDC, read_complete, no_callback_provided" : "%s, CDC, no_callback_provide");
  std::array<cdc_iostatus_t, kCompletionBatch> status;
  std::array<void *, kCompletionBatch> bufs;
  std::array<uint32_t, kCompletionBatch> sizes;
  request_t *r = req;
  for (uint32_t done = 0; done < n && r;) {
    uint32_t k = 0;
    for (; k < kCompletionBatch && done < n && r; k++, done++, r = r->next_chain) {
      status[k] = cdc_get_iostatus(r, 0);
      uint32_t got = r->bytes_transferred;
      if (read && got > r->transfer_size) {
        // The host sent more than the caller's buffer holds (the controller
        // had room up to the packet's end): what fits is given, as an error.
        CDC_LOG("%s, CDC, read_overflow, transferred/trans_size %u/%u", got, r->transfer_size);
        got = r->transfer_size;
        status[k] = CDC_TRANSFER_ERROR;
      }
      sizes[k] = got;
      bufs[k] = reinterpret_cast<void *>(r->caller_word);
      if (read && (r->flags & REQUEST_OWNS_BUF) && got && bufs[k]) memcpy(bufs[k], r->buffer, got);
    }
    if (cb) cb(status.data(), bufs.data(), sizes.data(), k, ctx->app_ctx);
  }
  core_request_free(req);
}

void read_complete(request_t *req) { chain_complete(req, true); }
void write_complete(request_t *req) { chain_complete(req, false); }

int queue_chain(cdc_ctx_t *ctx, void **buffers, const uint32_t *sizes, uint32_t count, uint32_t timeout, bool read) {
  if (!ctx) {
    CDC_LOG("%s, CDC, context_is_null");
    return HSU_CORE_EINVAL;
  }
  if (!count || !buffers || !sizes) return HSU_CORE_EINVAL;
  for (uint32_t i = 0; i < count; i++)
    if (ctx->info.max_segment_size && sizes[i] > ctx->info.max_segment_size) {
      CDC_LOG("%s, CDC, illegal_size, size %u, max_seg %u", sizes[i], (unsigned)ctx->info.max_segment_size);
      return HSU_CORE_EINVAL;
    }
  pipe_desc_t *pipe = read ? ctx->out_pipe : ctx->in_pipe;
  if (!pipe) {
    CDC_LOG(read ? "%s, CDC, out_pipe_not_enabled_for_iface_and_setting"
                 : "%s, CDC, in_pipe_not_enabled_for_iface_and_setting");
    return -1;
  }
  const bool dma = (ctx->info.flags & CDC_INIT_BUFFER_DMA) != 0;
  // The controller takes a read in whole packets and may write up to the
  // end of the last one: a read's buffer has room for that, so a caller's
  // buffer is used as it is only when its size is whole packets.
  const uint32_t packet = ctx->max_packet ? ctx->max_packet : 1024u;
  request_t *head = nullptr, *tail = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t room = sizes[i];
    if (read && room % packet) room += packet - room % packet;
    const bool wrap = dma && room == sizes[i];
    request_t *r = core_request_alloc(room, wrap ? buffers[i] : nullptr);
    if (!r) {
      CDC_LOG("%s, CDC, failed_to_allocate_req");
      if (head) core_request_free(head);
      return HSU_CORE_ENOMEM;
    }
    if (!read && !wrap && sizes[i]) memcpy(r->buffer, buffers[i], sizes[i]);
    r->caller_word = reinterpret_cast<uintptr_t>(buffers[i]);
    r->complete = read ? read_complete : write_complete;
    r->context = ctx;
    r->transfer_size = sizes[i];
    r->timeout_ms = timeout;
    r->single_request = 0;
    if (!read && (ctx->info.zlp_terminator || (ctx->info.max_segment_size && ctx->info.max_segment_size > sizes[i])))
      r->flags |= REQUEST_SHORT;
    if (tail)
      tail->next_chain = r;
    else
      head = r;
    tail = r;
  }
  const int rc = read ? core_read_data(ctx->core, pipe, head) : core_send_data(ctx->core, pipe, head);
  if (rc) {
    CDC_LOG(read ? "%s, CDC, failed_on_read_data" : "%s, CDC, failed_on_send_data");
    core_request_free(head);
  }
  return rc;
}

// ---- endless transfers ------------------------------------------------------

void sps_complete(request_t *req, bool read) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  if (!req->bam_mode || !req->single_request || req->next_chain) ERR_FATAL(req->bam_mode, req->single_request, 0);
  cdc_iostatus_t st = cdc_get_iostatus(req, 0);
  void *buf = nullptr;
  uint32_t size = 0;
  if (read && ctx->cbs.read_complete_h)
    ctx->cbs.read_complete_h(st, nullptr, 0, 0, ctx->app_ctx);
  else if (!read && ctx->cbs.write_complete_h)
    ctx->cbs.write_complete_h(st, nullptr, ctx->app_ctx);
  else if (read && ctx->cbs.read_multi_complete_h)
    ctx->cbs.read_multi_complete_h(&st, &buf, &size, 1, ctx->app_ctx);
  else if (!read && ctx->cbs.write_multi_complete_h)
    ctx->cbs.write_multi_complete_h(&st, &buf, &size, 1, ctx->app_ctx);
  core_request_free(req);
}
void read_sps_complete(request_t *req) { sps_complete(req, true); }
void write_sps_complete(request_t *req) { sps_complete(req, false); }

int queue_sps(cdc_ctx_t *ctx, pipe_desc_t *pipe, uint8_t index, bool read) {
  request_t *r = core_request_alloc(0, nullptr);
  if (!r) return HSU_CORE_ENOMEM;
  r->single_request = 1;
  r->flags |= REQUEST_SHORT;
  r->bam_mode = 1;
  r->bam_pipe = index;
  r->complete = read ? read_sps_complete : write_sps_complete;
  r->context = ctx;
  int rc = read ? core_read_data(ctx->core, pipe, r) : core_send_data(ctx->core, pipe, r);
  if (rc == HSU_CORE_ESUSPENDED) {
    CDC_LOG("%s, ESUSPENDED, skipped, index %u", (unsigned)index);
    core_request_free(r);
    return 0;
  }
  if (rc) core_request_free(r);
  return rc;
}

// ---- endpoint 0 -------------------------------------------------------------

request_t *create_request_ep0(cdc_ctx_t *ctx, request_t **slot, const void *data, uint32_t size) {
  request_t *r = *slot;
  if (r && r->status != REQUEST_READY && r->status != REQUEST_COMPLETED && r->status != REQUEST_CANCELLED) {
    CDC_LOG("%s, CDC, overlapping_replies, allocatet_req_when_in_process");
    return nullptr;
  }
  const uint32_t want = size ? size : 10;
  if (r && r->buffer_size >= want) {
    r->status = REQUEST_READY;
    r->flags = 0;
    r->bytes_transferred = 0;
    r->next_chain = r->next_queue = nullptr;
  } else {
    request_t *n = core_request_alloc_for_ep0(want, ctx->core);
    if (!n) return nullptr;
    if (r) core_request_free(r);
    r = *slot = n;
  }
  if (data && size) memcpy(r->buffer, data, size);
  r->transfer_size = size;
  r->context = ctx;
  return r;
}

void abort_ep0(cdc_ctx_t *ctx, request_t *slot) {
  core_abort_pipe(ctx->core, nullptr);
  if (slot) slot->status = REQUEST_READY;
}

void encapsulated_command_complete(request_t *req) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  if (cdc_get_iostatus(req, 1) != CDC_TRANSFER_OK) {
    CDC_LOG("%s, CDC, transfer_failed");
    return;
  }
  const int rc = ctx->cbs.encap_command_h(req->buffer, req->bytes_transferred, ctx->app_ctx);
  if (rc >= 0) {
    cdc_send_status(ctx);
    return;
  }
  CDC_LOG("%s, CDC, app_failed_to_handle_req");
  core_stall_pipe(ctx->core, nullptr, 1);
}

int notify_response_available(cdc_ctx_t *ctx);

void response_available_complete(request_t *req) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  ctx->notify_in_flight = 0;
  const cdc_iostatus_t st = cdc_get_iostatus(req, 0);
  if (st == CDC_TRANSFER_ERROR)
    reset_encap_state(ctx, true, CDC_TRANSFER_ERROR);
  else if (st == CDC_TRANSFER_CANCELLED)
    reset_encap_state(ctx, true, CDC_TRANSFER_CANCELLED);
  core_request_free(req);
}

int notify_response_available(cdc_ctx_t *ctx) {
  if (ctx->notify_in_flight) return 0;
  uint16_t index;
  if (!(ctx->info.flags & CDC_INIT_NO_BULK_IN)) {
    if (!ctx->in_pipe) return -6;
    index = ctx->in_iface;
  } else {
    if (!ctx->intr_pipe) return -6;
    index = ctx->ctrl_iface;
  }
  uint8_t seq[4] = {(uint8_t)ctx->response_seq, (uint8_t)(ctx->response_seq >> 8), (uint8_t)(ctx->response_seq >> 16),
                    (uint8_t)(ctx->response_seq >> 24)};
  if (!ctx->intr_pipe) return -6;
  request_t *r = cdc_create_notification(ctx, 0x01, 0, index, 4, seq);
  if (!r) return HSU_CORE_ENOMEM;
  r->complete = response_available_complete;
  const int rc = core_send_data(ctx->core, ctx->intr_pipe, r);
  if (rc) {
    core_request_free(r);
    return rc;
  }
  ctx->notify_in_flight = 1;
  return 0;
}

void encapsulated_response_complete(request_t *req) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  if (ctx->zlp_reply) {
    ctx->zlp_reply = 0;
    ctx->encap_state = ctx->response_len ? CDC_ENCAP_RESP_PENDING : CDC_ENCAP_READY;
    return;
  }
  ctx->response_sent += req->bytes_transferred;
  const cdc_iostatus_t st = cdc_get_iostatus(req, 0);
  if (st != CDC_TRANSFER_OK) {
    reset_encap_state(ctx, true, st);
    return;
  }
  if (ctx->encap_state != CDC_ENCAP_RESP_PENDING) {
    CDC_LOG("%s, CDC, inappropriate_state_for_response,completion %u", (unsigned)ctx->encap_state);
    reset_encap_state(ctx, true, CDC_TRANSFER_ERROR);
    return;
  }
  if (ctx->response_sent < ctx->response_len) return;
  reset_encap_state(ctx, true, CDC_TRANSFER_OK);
}

cdc_ctx_t *as_ctx(void *p) { return static_cast<cdc_ctx_t *>(p); }

}  // namespace

extern "C" {

uint16_t cdc_get_max_packet_size(uint8_t speed) {
  return speed == SPEED_SUPER ? 1024 : speed == SPEED_HIGH ? 512 : 64;
}

cdc_iostatus_t cdc_get_iostatus(const request_t *req, int check_size) {
  if (req->status == REQUEST_CANCELLED) return CDC_TRANSFER_CANCELLED;
  if (req->status != REQUEST_COMPLETED) {
    CDC_LOG("%s, CDC, transfer_error, transferred/trans_size %u/%u", req->bytes_transferred, req->transfer_size);
    return CDC_TRANSFER_ERROR;
  }
  if (check_size && !req->bam_mode && req->bytes_transferred < req->transfer_size) {
    CDC_LOG("%s, CDC, transfer_size_error, transferred/trans_size %u/%u", req->bytes_transferred, req->transfer_size);
    return CDC_TRANSFER_ERROR;
  }
  return CDC_TRANSFER_OK;
}

int cdc_init(cdc_ctx_t *ctx) {
  if (!ctx) return HSU_CORE_EINVAL;
  fd_ops_t &o = ctx->ops;
  if (!o.get_pipe_config) o.get_pipe_config = cdc_get_pipe_config;
  if (!o.enable) o.enable = cdc_enable;
  if (!o.disable) o.disable = cdc_disable;
  if (!o.suspend) o.suspend = default_cdc_suspend;
  if (!o.resume) o.resume = cdc_resume;
  if (!o.uninit) o.uninit = cdc_uninit;
  return core_register_fd(ctx->core, &ctx->ops, ctx);
}

int cdc_alloc_descriptors(cdc_ctx_t *ctx, const cdc_desc_params_t *p) {
  if (!ctx || ctx->desc || !p) return HSU_CORE_EINVAL;
  auto *m = static_cast<desc_mem *>(JOS_MALLOC(sizeof(desc_mem)));
  if (!m) return p->single_iface ? HSU_CORE_ENOMEM : -1;
  uint8_t number = p->iface_number;
  if (number == CDC_IFACE_AUTO) number = core_get_iface_count(ctx->core);
  const uint32_t vendor = ctx->info.flags & CDC_INIT_VENDOR_SPECIFIC_CLASS;
  ctx->comm_string_index = ctx->info.comm_string ? core_string_alloc(ctx->core, ctx->info.comm_string, 0) : 0;
  ctx->data_string_index = ctx->info.data_string ? core_string_alloc(ctx->core, ctx->info.data_string, 0) : 0;

  uint32_t class_len = p->writer ? p->writer(ctx, nullptr, p->single_iface, number) : 0;
  if (class_len) {
    m->class_desc = static_cast<uint8_t *>(JOS_MALLOC(class_len));
    if (!m->class_desc) {
      if (ctx->comm_string_index) core_string_clear(ctx->core, ctx->comm_string_index);
      if (ctx->data_string_index) core_string_clear(ctx->core, ctx->data_string_index);
      ctx->comm_string_index = ctx->data_string_index = 0;
      JOS_FREE(m);
      return p->single_iface ? HSU_CORE_ENOMEM : -1;
    }
    p->writer(ctx, m->class_desc, p->single_iface, number);
  }
  set_pipe(&m->notify, PIPE_INTR, false, 1024, 64, 64, 5);
  set_pipe(&m->data_in, PIPE_BULK, false, 1024, 512, 64, 32);
  set_pipe(&m->data_out, PIPE_BULK, true, 1024, 512, 64, 32);
  fd_desc_t &d = m->desc;
  d.max_speed = SPEED_HIGH;
  d.ifaces = m->ifaces;
  const bool any_data = p->have_in || p->have_out;
  iface_desc_t &ctrl = m->ifaces[0];
  ctrl.handler = p->handler;
  ctrl.number = p->iface_number == CDC_IFACE_AUTO ? CDC_IFACE_AUTO : number;
  ctrl.if_class = vendor ? 0xFF : 0x02;
  ctrl.if_subclass = p->subclass;
  ctrl.if_protocol = p->protocol;
  ctrl.extra_desc = m->class_desc;
  ctrl.extra_len = (uint16_t)class_len;

  if (p->single_iface) {
    uint8_t n = 0;
    if (p->have_interrupt) m->all[n++] = m->notify;
    if (p->have_in) m->all[n++] = m->data_in;
    if (p->have_out) m->all[n++] = m->data_out;
    ctrl.string_index = ctx->data_string_index;
    if (p->have_alt) {
      m->alts[0] = {(uint8_t)(p->have_interrupt ? 1 : 0), m->all, nullptr, 0};
      // Setting 1 has its own copy of the notification pipe: the core
      // allocates every setting's pipes.
      m->alts[1] = {n, m->all, nullptr, 0};
      ctrl.alt_count = 2;
    } else {
      m->alts[0] = {n, m->all, nullptr, 0};
      ctrl.alt_count = 1;
    }
    ctrl.alts = m->alts;
    d.iface_count = 1;
    d.iad = nullptr;
  } else {
    ctrl.string_index = ctx->comm_string_index;
    m->alts[0] = {(uint8_t)(p->have_interrupt ? 1 : 0), p->have_interrupt ? &m->notify : nullptr, nullptr, 0};
    ctrl.alts = &m->alts[0];
    ctrl.alt_count = 1;
    uint8_t n = 0;
    if (p->have_in) m->all[n++] = m->data_in;
    if (p->have_out) m->all[n++] = m->data_out;
    iface_desc_t &data = m->ifaces[1];
    data.number = p->iface_number == CDC_IFACE_AUTO ? CDC_IFACE_AUTO : (uint8_t)(number + 1);
    data.if_class = 0x0A;
    data.string_index = ctx->data_string_index;
    if (p->have_alt) {
      m->alts[1] = {0, nullptr, nullptr, 0};
      m->alts[2] = {n, m->all, nullptr, 0};
      data.alt_count = 2;
    } else {
      m->alts[1] = {n, m->all, nullptr, 0};
      data.alt_count = 1;
    }
    data.alts = &m->alts[1];
    d.iface_count = 2;
    if (any_data && !(ctx->info.flags & CDC_INIT_NO_IAD)) {
      // The function is what its first interface is: subclass 00h is
      // reserved, and a host would not bind a driver to 02/00/00.
      const uint8_t iad[8] = {0x08, 0x0B, number, 2, ctrl.if_class, ctrl.if_subclass, ctrl.if_protocol, 0};
      memcpy(m->iad, iad, 8);
      d.iad = m->iad;
    }
  }
  ctx->desc_mem = m;
  ctx->desc = &m->desc;
  return 0;
}

void cdc_free_descriptors(cdc_ctx_t *ctx) {
  if (!ctx) return;
  if (ctx->comm_string_index) core_string_clear(ctx->core, ctx->comm_string_index);
  if (ctx->data_string_index) core_string_clear(ctx->core, ctx->data_string_index);
  ctx->comm_string_index = ctx->data_string_index = 0;
  if (auto *m = static_cast<desc_mem *>(ctx->desc_mem)) {
    if (m->class_desc) JOS_FREE(m->class_desc);
    JOS_FREE(m);
  }
  ctx->desc_mem = nullptr;
  ctx->desc = nullptr;
}

int cdc_read_multiple(cdc_ctx_t *ctx, void **buffers, const uint32_t *sizes, uint32_t count, uint32_t timeout_ms) {
  return queue_chain(ctx, buffers, sizes, count, timeout_ms, true);
}

int cdc_write_multiple(cdc_ctx_t *ctx, void **buffers, const uint32_t *sizes, uint32_t count, uint32_t timeout_ms) {
  return queue_chain(ctx, buffers, sizes, count, timeout_ms, false);
}

int cdc_sps_read_write_infinite(cdc_ctx_t *ctx, uint8_t read_pipe, int start_read, uint8_t write_pipe,
                                int start_write) {
  if (!ctx || (!ctx->in_pipe && !ctx->out_pipe)) return -1;
  if (start_write && ctx->in_pipe) {
    const int rc = queue_sps(ctx, ctx->in_pipe, write_pipe, false);
    if (rc) return rc;
  }
  if (start_read && ctx->out_pipe && !(ctx->info.flags & CDC_INIT_SPS_NO_OUT_XFER)) return queue_sps(ctx, ctx->out_pipe, read_pipe, true);
  return 0;
}

int cdc_abort_read(cdc_ctx_t *ctx) {
  if (!ctx || !ctx->out_pipe) return -6;
  core_abort_pipe(ctx->core, ctx->out_pipe);
  return 0;
}

int cdc_abort_write(cdc_ctx_t *ctx) {
  if (!ctx || !ctx->in_pipe) return -6;
  core_abort_pipe(ctx->core, ctx->in_pipe);
  return 0;
}

int cdc_handle_tx_completion(cdc_ctx_t *ctx) {
  if (!ctx || !ctx->in_pipe) return HSU_CORE_EINVAL;
  core_handle_tx_completion(ctx->core, ctx->in_pipe);
  return 0;
}

int cdc_send_encap_response(cdc_ctx_t *ctx, const void *response, uint32_t size) {
  if (!ctx || !response || size == 0) return HSU_CORE_EINVAL;
  if (ctx->encap_state == CDC_ENCAP_RESP_PENDING) {
    CDC_LOG("%s, CDC, busy, response_already_in_progress, state %u", (unsigned)ctx->encap_state);
    notify_response_available(ctx);
    return HSU_CORE_ENOTREADY;
  }
  // The response is the sequence number and then its bytes; fewer bytes
  // than the number leave nothing to send.
  if (size <= 4) return HSU_CORE_EINVAL;
  if (ctx->response) ERR_FATAL(ctx->response_len, 0, 0);
  const uint8_t *in = static_cast<const uint8_t *>(response);
  const uint32_t len = size - 4;
  ctx->response = static_cast<uint8_t *>(JOS_MALLOC(len));
  if (!ctx->response) return HSU_CORE_ENOMEM;
  memcpy(ctx->response, in + 4, len);
  ctx->response_seq = (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
  ctx->response_len = len;
  ctx->response_sent = 0;
  ctx->encap_state = CDC_ENCAP_RESP_PENDING;
  const int rc = notify_response_available(ctx);
  if (rc) reset_encap_state(ctx, false, CDC_TRANSFER_ERROR);
  return rc;
}

int cdc_resend_response_available(cdc_ctx_t *ctx) {
  if (!ctx) return HSU_CORE_EINVAL;
  if (ctx->encap_state == CDC_ENCAP_READY) {
    CDC_LOG("%s, CDC, encap_state_is_already_READY");
    return HSU_CORE_EINVAL;
  }
  return notify_response_available(ctx);
}

uint8_t cdc_get_encap_state(cdc_ctx_t *ctx) { return ctx ? ctx->encap_state : (uint8_t)CDC_ENCAP_READY; }

int cdc_handle_encapsulated_command(cdc_ctx_t *ctx, const uint8_t *setup) {
  if (!ctx->cbs.encap_command_h) {
    CDC_LOG("%s, CDC, no_handle_defined_for_req");
    return -1;
  }
  if (ctx->encap_state == CDC_ENCAP_RESP_PENDING) notify_response_available(ctx);
  request_t *r = cdc_create_ep0_read(ctx, le16(setup + kSetupWLength));
  if (!r) return -1;
  r->complete = encapsulated_command_complete;
  return core_read_data(ctx->core, nullptr, r);
}

int cdc_handle_encapsulated_response(cdc_ctx_t *ctx, const uint8_t *setup) {
  const uint16_t w_length = le16(setup + kSetupWLength);
  request_t *r;
  if (ctx->encap_state == CDC_ENCAP_READY) {
    CDC_LOG("%s, , no_pending_response, sending_ZLP");
    ctx->zlp_reply = 1;
    r = cdc_create_ep0_write(ctx, nullptr, 0, w_length);
    if (r) r->flags |= REQUEST_ZLP_REPLY;
  } else {
    uint32_t left = ctx->response_len - ctx->response_sent;
    if (left > w_length) left = w_length;
    r = cdc_create_ep0_write(ctx, ctx->response + ctx->response_sent, left, w_length);
  }
  int rc = -1;
  if (r) {
    r->complete = encapsulated_response_complete;
    rc = core_send_data(ctx->core, nullptr, r);
  }
  if (rc) {
    reset_encap_state(ctx, true, CDC_TRANSFER_ERROR);
    ctx->zlp_reply = 0;
    return -1;
  }
  return 0;
}

request_t *cdc_create_ep0_read(cdc_ctx_t *ctx, uint32_t size) {
  request_t *r = create_request_ep0(ctx, &ctx->ep0_read_req, nullptr, size);
  if (!r) {
    abort_ep0(ctx, ctx->ep0_read_req);
    return nullptr;
  }
  return r;
}

request_t *cdc_create_ep0_write(cdc_ctx_t *ctx, const void *buffer, uint32_t size, uint16_t w_length) {
  if (size > w_length) size = w_length;
  request_t *r = create_request_ep0(ctx, &ctx->ep0_write_req, buffer, size);
  if (!r) {
    abort_ep0(ctx, ctx->ep0_write_req);
    return nullptr;
  }
  if (size < w_length)
    r->flags |= REQUEST_SHORT;
  else
    r->flags &= ~REQUEST_SHORT;
  return r;
}

int cdc_send_status(cdc_ctx_t *ctx) {
  request_t *r = create_request_ep0(ctx, &ctx->ep0_write_req, nullptr, 0);
  if (!r) {
    abort_ep0(ctx, ctx->ep0_write_req);
    return -1;
  }
  r->complete = empty_complete;
  const int rc = core_send_data(ctx->core, nullptr, r);
  if (rc) CDC_LOG("%s, CDC, failed_to_send_reply");
  return rc;
}

request_t *cdc_create_notification(cdc_ctx_t *ctx, uint8_t code, uint16_t value, uint16_t index, uint16_t length,
                                   const void *data) {
  request_t *r = core_request_alloc(8u + length, nullptr);
  if (!r) {
    CDC_LOG("%s, CDC, failed_to_setup_reply");
    return nullptr;
  }
  uint8_t *b = static_cast<uint8_t *>(r->buffer);
  b[0] = 0xA1;
  b[1] = code;
  b[2] = (uint8_t)value;
  b[3] = (uint8_t)(value >> 8);
  b[4] = (uint8_t)index;
  b[5] = (uint8_t)(index >> 8);
  b[6] = (uint8_t)length;
  b[7] = (uint8_t)(length >> 8);
  if (length && data) memcpy(b + 8, data, length);
  r->transfer_size = 8u + length;
  r->context = ctx;
  r->single_request = 1;
  return r;
}

int cdc_bind_pipes(cdc_ctx_t *ctx) {
  fd_desc_t *d = ctx->desc;
  if (!d || !d->iface_count) return HSU_CORE_EINVAL;
  iface_desc_t &ctrl = d->ifaces[0];
  alt_desc_t &calt = ctrl.alts[ctrl.cur_alt];
  ctx->ctrl_iface = ctrl.number;
  ctx->intr_pipe = ctx->in_pipe = ctx->out_pipe = nullptr;
  alt_desc_t *data_alt;
  uint8_t pos = 0;
  uint16_t data_number;
  if (d->iface_count == 1) {
    data_alt = &calt;
    data_number = ctrl.number;
    if (calt.pipe_count && calt.pipes[0].type == PIPE_INTR) {
      ctx->intr_pipe = &calt.pipes[0];
      pos = 1;
    }
  } else {
    if (calt.pipe_count) ctx->intr_pipe = &calt.pipes[0];
    iface_desc_t &data = d->ifaces[1];
    data_alt = &data.alts[data.cur_alt];
    data_number = data.number;
  }
  const uint8_t left = data_alt->pipe_count > pos ? (uint8_t)(data_alt->pipe_count - pos) : 0;
  if (left && !(ctx->info.flags & CDC_INIT_NO_BULK_IN)) {
    ctx->in_pipe = &data_alt->pipes[pos];
    ctx->in_iface = data_number;
  }
  if (left >= 2) {
    ctx->out_pipe = &data_alt->pipes[pos + 1];
    ctx->out_iface = data_number;
  }
  ctx->max_packet = cdc_get_max_packet_size(d->current_speed);
  return 0;
}

void cdc_teardown_pipes(cdc_ctx_t *ctx) {
  reset_encap_state(ctx, true, CDC_TRANSFER_CANCELLED);
  if (ctx->intr_pipe) core_abort_pipe(ctx->core, ctx->intr_pipe);
  if (ctx->in_pipe) core_abort_pipe(ctx->core, ctx->in_pipe);
  if (ctx->out_pipe) core_abort_pipe(ctx->core, ctx->out_pipe);
  ctx->intr_pipe = ctx->in_pipe = ctx->out_pipe = nullptr;
  ctx->ctrl_iface = ctx->in_iface = ctx->out_iface = 0;
}

fd_desc_t *cdc_get_pipe_config(void *ctx) { return as_ctx(ctx)->desc; }

int cdc_enable(void *p) {
  cdc_ctx_t *ctx = as_ctx(p);
  const int rc = cdc_bind_pipes(ctx);
  if (rc) return rc;
  return ctx->cbs.enabled_h ? ctx->cbs.enabled_h(ctx->app_ctx) : 0;
}

void cdc_disable(void *p) {
  cdc_ctx_t *ctx = as_ctx(p);
  if (ctx->cbs.disabled_h) ctx->cbs.disabled_h(ctx->app_ctx);
  cdc_teardown_pipes(ctx);
}

void default_cdc_suspend(void *p) {
  cdc_ctx_t *ctx = as_ctx(p);
  reset_encap_state(ctx, true, CDC_TRANSFER_CANCELLED);
  if (ctx->intr_pipe) core_abort_pipe(ctx->core, ctx->intr_pipe);
  if (ctx->in_pipe) core_abort_pipe(ctx->core, ctx->in_pipe);
  if (ctx->out_pipe) core_abort_pipe(ctx->core, ctx->out_pipe);
}

void cdc_resume(void *p) {
  cdc_ctx_t *ctx = as_ctx(p);
  if (ctx->cbs.resumed_h) ctx->cbs.resumed_h(ctx->app_ctx);
}

void cdc_uninit(void *p) {
  cdc_ctx_t *ctx = as_ctx(p);
  if (ctx->cbs.uninit_h) ctx->cbs.uninit_h(ctx->app_ctx);
  if (ctx->ep0_read_req) core_request_free(ctx->ep0_read_req);
  if (ctx->ep0_write_req) core_request_free(ctx->ep0_write_req);
  if (ctx->response) JOS_FREE(ctx->response);
  cdc_free_descriptors(ctx);
  JOS_FREE(ctx);
}

int cdc_dbm_init(cdc_ctx_t *ctx) { return ctx ? core_dbm_init(ctx->core) : HSU_CORE_EINVAL; }
int cdc_dbm_ep_init(cdc_ctx_t *ctx, uint8_t ep) { return ctx ? core_dbm_ep_init(ctx->core, ep) : 0; }
int cdc_dbm_ep_reset(cdc_ctx_t *ctx, uint8_t ep) { return ctx ? core_dbm_ep_reset(ctx->core, ep) : 0; }

int hsu_cdc_fd_api_cdc_send_encap_response(cdc_ctx_t *ctx, const void *response, uint32_t size) {
  HSU_GIANT_LOCK();
  const int rc = cdc_send_encap_response(ctx, response, size);
  HSU_GIANT_UNLOCK();
  return rc;
}

int hsu_cdc_fd_api_cdc_abort_read(cdc_ctx_t *ctx) {
  HSU_GIANT_LOCK();
  const int rc = cdc_abort_read(ctx);
  HSU_GIANT_UNLOCK();
  return rc;
}

int hsu_cdc_fd_api_cdc_abort_write(cdc_ctx_t *ctx) {
  HSU_GIANT_LOCK();
  const int rc = cdc_abort_write(ctx);
  HSU_GIANT_UNLOCK();
  return rc;
}

}  // extern "C"
