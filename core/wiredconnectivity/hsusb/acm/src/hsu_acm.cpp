// The CDC ACM function driver: its descriptors, class requests and the
// SERIAL_STATE notification, on the communication-class common layer.
#include "hsu_acm.h"

#include <string.h>

#include "err.h"
#include "hsu_log.h"
#include "jos_mem.h"

namespace {

#define ACM_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

// Null until an init is installed, and null again after cdc_acm_set_app_init(nullptr);
// cdc_init_acm then returns 0 without allocating anything.
acm_app_init_fn g_app_init;

// Instances per core, numbered for the adaptation layer.
struct instance_count {
  // One core is tracked at a time: cdc_init_acm restarts the numbering at 0 when it is called for
  // a different core.
  core_t *core;
  // Number the next ACM function gets. It advances before the init's result is known, so a refused
  // init still uses up its number.
  uint8_t n;
} g_count;

// bRequest codes, matched against byte 1 of the setup packet.
enum : uint8_t {
  kSendEncap = 0x00,
  kGetEncap = 0x01,
  kSetCommFeature = 0x02,
  kGetCommFeature = 0x03,
  kClearCommFeature = 0x04,
  kSetLineCoding = 0x20,
  kGetLineCoding = 0x21,
  kSetControlLineState = 0x22,
  kSendBreak = 0x23,
};

// USB fields are little-endian and may lie at odd addresses, so the value is built byte by byte:
// 0x10, 0x01 gives 0x0110.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Writes the class functional descriptors, or with a null buffer just returns their size, so a
// caller can measure first. The 19 bytes are header 5, ACM 4, call management 5 and union 5; the
// returned size must stay equal to the array's.
uint32_t acm_write_func_desc(void *p, uint8_t *buf, uint32_t single, uint8_t iface) {
  if (!buf) return 19;
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(p);
  // With a single interface, control and data share one number; otherwise the data interface must
  // directly follow the control interface.
  const uint8_t data = single ? iface : (uint8_t)(iface + 1);
  // One capabilities word feeds two descriptors: bits 0-3 are the ACM_CAP_ bits, bits 4-5 the call
  // management ones. For example 0x32 gives caps 0x02 and call 0x03.
  const uint8_t caps = (uint8_t)(ctx->info.capabilities & 0x0F);
  const uint8_t call = (uint8_t)((ctx->info.capabilities >> 4) & 0x03);
  const uint8_t d[19] = {0x05, 0x24, 0x00, 0x10, 0x01, 0x04, 0x24, 0x02, caps, 0x05,
                         0x24, 0x01, call, data, 0x05, 0x24, 0x06, iface, data};
  memcpy(buf, d, sizeof d);
  return 19;
}

bool capable(cdc_ctx_t *ctx, uint32_t bit, const char *why) {
  if (ctx->info.capabilities & bit) return true;
  ACM_LOG(why);
  return false;
}

bool length_is(const uint8_t *setup, uint16_t want) {
  if (le16(setup + 6) == want) return true;
  ACM_LOG("%s, CDC_ACM, unrecognized_format, wLength != %u", (unsigned)want);
  return false;
}

// After a host-to-device data stage: the callback, then the status stage;
// a refusal stalls endpoint 0.
void data_stage_done(request_t *req, bool line_coding) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  // A failed data stage leaves nothing valid in the buffer, so the callback is skipped and the
  // host sees a stall.
  if (cdc_get_iostatus(req, 1) != CDC_TRANSFER_OK) {
    core_stall_pipe(ctx->core, nullptr, 1);
    return;
  }
  int rc;
  if (line_coding) {
    acm_line_coding coding;
    memcpy(&coding, req->buffer, sizeof coding);
    rc = ctx->cbs.set_line_coding_h(&coding, ctx->app_ctx);
  } else {
    uint16_t value = le16(static_cast<const uint8_t *>(req->buffer));
    // The setup packet was saved in class_area by acm_handle_request; byte 2 is the low byte of
    // wValue, the feature selector.
    rc = ctx->cbs.set_comm_feature_h((uint16_t)(ctx->class_area[2]), &value, ctx->app_ctx);
  }
  // Just negative results are refusals; zero and positive ones go on to the status stage.
  if (rc < 0) {
    ACM_LOG("%s, CDC_ACM, app_failed_handle_req");
    core_stall_pipe(ctx->core, nullptr, 1);
    return;
  }
  rc = cdc_send_status(ctx);
  if (rc) {
    if (line_coding)
      ACM_LOG("%s, CDC_ACM, failed_send_status_packet, rc %u", (unsigned)rc);
    else
      ACM_LOG("%s, CDC_ACM, failed_to_send_status_packet, rc %d", rc);
    core_stall_pipe(ctx->core, nullptr, 1);
  }
}
void set_line_coding_done(request_t *req) { data_stage_done(req, true); }
void set_comm_feature_done(request_t *req) { data_stage_done(req, false); }

void get_comm_feature_done(request_t *req) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  if (ctx->cbs.get_comm_feature_comp_h) ctx->cbs.get_comm_feature_comp_h(cdc_get_iostatus(req, 0), ctx->app_ctx);
}
void get_line_coding_done(request_t *req) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  if (ctx->cbs.get_line_coding_comp_h) ctx->cbs.get_line_coding_comp_h(cdc_get_iostatus(req, 0), ctx->app_ctx);
}

// Queues the data stage of a host-to-device request. No status is sent here: the completion does
// it once the callback has judged the data.
int read_stage(cdc_ctx_t *ctx, uint16_t len, request_complete_cb done) {
  request_t *r = cdc_create_ep0_read(ctx, len);
  if (!r) return -1;
  r->complete = done;
  return core_read_data(ctx->core, nullptr, r);
}

int reply(cdc_ctx_t *ctx, const uint8_t *data, uint32_t len, uint16_t w_length, request_complete_cb done) {
  request_t *r = cdc_create_ep0_write(ctx, data, len, w_length);
  if (!r) return -1;
  r->complete = done;
  return core_send_data(ctx->core, nullptr, r);
}

// For requests without a data stage: the callback has already run, so its verdict decides whether
// the status stage is sent. Any negative code becomes -1.
int status_or_fail(cdc_ctx_t *ctx, int rc) {
  if (rc < 0) return -1;
  return cdc_send_status(ctx);
}

void serial_state_done(request_t *req) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(req->context);
  if (ctx->cbs.serial_state_comp_h) ctx->cbs.serial_state_comp_h(cdc_get_iostatus(req, 0), ctx->app_ctx);
  // A notification that was queued is released here, after the callback; acm_notify_serial_state
  // frees it itself when queuing fails.
  core_request_free(req);
}

}  // namespace

extern "C" {

void cdc_acm_set_app_init(acm_app_init_fn fn) { g_app_init = fn; }

void cdc_acm_instances_reset(core_t *core) { g_count = {core, 0}; }

// Dispatches one class request. Capability is checked first, then wLength, then whether a handler
// exists; a missing handler breaks out to the common -1 at the end, while an unknown code returns
// HSU_CORE_ENOTSUP. With capabilities 0x32, the line coding and control line requests pass the
// first check, but comm feature (0x1) and break (0x4) do not.
int acm_handle_request(void *p, const uint8_t *setup) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(p);
  const cdc_callbacks_t &cb = ctx->cbs;
  const uint16_t value = le16(setup + 2);
  const uint16_t w_length = le16(setup + 6);
  switch (setup[1]) {
  case kSendEncap: return cdc_handle_encapsulated_command(ctx, setup);
  case kGetEncap: return cdc_handle_encapsulated_response(ctx, setup);
  case kSetCommFeature:
    if (!capable(ctx, ACM_CAP_COMM_FEATURE, "%s, CDC_ACM, unsuitable_request_for_device_capab") || !length_is(setup, 2))
      return -1;
    if (!cb.set_comm_feature_h) break;
    // Must precede the read: the completion gets just the request and takes the feature selector
    // from this copy.
    memcpy(ctx->class_area, setup, 8);
    return read_stage(ctx, w_length, set_comm_feature_done);
  case kGetCommFeature: {
    if (!capable(ctx, ACM_CAP_COMM_FEATURE, "%s, CDC_ACM, unsuitable_request_for_device_capab") || !length_is(setup, 2))
      return -1;
    if (!cb.get_comm_feature_h) break;
    // Zeroed so that a handler that fills in nothing still sends defined bytes.
    uint8_t out[2] = {0, 0};
    if (cb.get_comm_feature_h((uint16_t)(value & 0xFF), out, ctx->app_ctx) < 0) return -1;
    return reply(ctx, out, 2, w_length, get_comm_feature_done);
  }
  case kClearCommFeature:
    if (!capable(ctx, ACM_CAP_COMM_FEATURE, "%s, CDC_ACM, unsuitable_request_for_device_capab") || !length_is(setup, 0))
      return -1;
    if (!cb.clear_comm_feature_h) break;
    return status_or_fail(ctx, cb.clear_comm_feature_h((uint16_t)(value & 0xFF), ctx->app_ctx));
  case kSetLineCoding:
    if (!capable(ctx, ACM_CAP_LINE_CODING, "%s, CDC_ACM, unsuitable_request_for_device_capab,,") || !length_is(setup, 7))
      return -1;
    if (!cb.set_line_coding_h) break;
    // The setup packet need not be saved, as the completion works from the received bytes alone.
    return read_stage(ctx, w_length, set_line_coding_done);
  case kGetLineCoding: {
    if (!capable(ctx, ACM_CAP_LINE_CODING, "%s, CDC_ACM, unsuitable_request_for_device_capab") || !length_is(setup, 7))
      return -1;
    if (!cb.get_line_coding_h) break;
    uint8_t out[7] = {};
    if (cb.get_line_coding_h(out, ctx->app_ctx) < 0) return -1;
    return reply(ctx, out, 7, w_length, get_line_coding_done);
  }
  case kSetControlLineState:
    // No data stage: a host that sends one has not sent this request.
    if (!capable(ctx, ACM_CAP_LINE_CODING, "%s, CDC_ACM, unsuitable_request_for_device_capab") || !length_is(setup, 0))
      return -1;
    if (!cb.set_control_line_state_h) break;
    // The whole wValue is passed on, unlike the comm feature requests, which keep its low byte.
    return status_or_fail(ctx, cb.set_control_line_state_h(value, ctx->app_ctx));
  case kSendBreak:
    if (!capable(ctx, ACM_CAP_SEND_BREAK, "%s, CDC_ACM, unsuitable_request_for_device_capab") || !length_is(setup, 0))
      return -1;
    if (!cb.send_break_h) break;
    return status_or_fail(ctx, cb.send_break_h(value, ctx->app_ctx));
  default:
    ACM_LOG("%s, CDC_ACM, unsupported_acm_req");
    return HSU_CORE_ENOTSUP;
  }
  ACM_LOG("%s, CDC_ACM, no_handler_defined");
  return -1;
}

int acm_notify_serial_state(cdc_ctx_t *ctx, uint16_t state) {
  if (!ctx || !ctx->intr_pipe) return -6;
  // SERIAL_STATE hangs on the same capability bit as the line coding requests.
  if (!(ctx->info.capabilities & ACM_CAP_LINE_CODING)) return -1;
  // Low byte first, as USB sends it: state 0x0003 becomes 03 00.
  const uint8_t data[2] = {(uint8_t)state, (uint8_t)(state >> 8)};
  request_t *r = cdc_create_notification(ctx, 0x20, 0, ctx->ctrl_iface, 2, data);
  if (!r) return HSU_CORE_ENOMEM;
  r->complete = serial_state_done;
  // Once queued, the request belongs to serial_state_done; on an error that completion is not
  // relied on and the request is freed here.
  const int rc = core_send_data(ctx->core, ctx->intr_pipe, r);
  if (rc) core_request_free(r);
  return rc;
}

int cdc_init_acm(core_t *core) {
  if (!g_app_init) {
    // No serial adaptation layer: the composition enumerates without it.
    ACM_LOG("%s, CDC_ACM, no_adaptation_layer");
    return 0;
  }
  auto *ctx = static_cast<cdc_ctx_t *>(JOS_MALLOC(sizeof(cdc_ctx_t)));
  if (!ctx) {
    ACM_LOG("%s, CDC_ACM, failed_to_allocate_ctx");
    return HSU_CORE_ENOMEM;
  }
  ctx->core = core;
  if (g_count.core != core) g_count = {core, 0};
  // Set before the adaptation layer's init, which may replace it with a fixed number.
  ctx->info.interface_number = CDC_IFACE_AUTO;
  int rc = g_app_init(ctx, &ctx->cbs, &ctx->info, &ctx->app_ctx, g_count.n++);
  if (rc) {
    ACM_LOG("%s, CDC_ACM, app_failed_to_init");
    JOS_FREE(ctx);
    return rc;
  }
  // Exactly one of the two write completions must be set; the negations are equal when both or
  // neither are, and that is fatal.
  if (!ctx->cbs.write_complete_h == !ctx->cbs.write_multi_complete_h)
    ERR_FATAL(!!ctx->cbs.write_complete_h, !!ctx->cbs.write_multi_complete_h, 0);
  // Read after the init, since the adaptation layer fills in the flags.
  const uint32_t f = ctx->info.flags;
  cdc_desc_params_t p{};
  p.handler = acm_handle_request;
  // Without the vendor flag these are the standard CDC codes: subclass 0x02 is the abstract
  // control model, protocol 0x01 AT commands.
  p.subclass = (f & CDC_INIT_VENDOR_SPECIFIC_CLASS) ? ctx->info.vendor_subclass : 0x02;
  p.protocol = (f & CDC_INIT_VENDOR_SPECIFIC_CLASS) ? ctx->info.vendor_protocol : 0x01;
  p.have_interrupt = p.have_in = p.have_out = 1;
  // A null writer leaves the functional descriptors out.
  p.writer = (f & CDC_INIT_NO_CLASS_DESC) ? nullptr : acm_write_func_desc;
  p.single_iface = (f & CDC_INIT_SINGLE_INTERFACE) ? 1 : 0;
  p.iface_number = ctx->info.interface_number;
  rc = cdc_alloc_descriptors(ctx, &p);
  if (rc) {
    ACM_LOG("%s, CDC_ACM, fail_to_allocate_descriptor");
    JOS_FREE(ctx);
    return rc;
  }
  rc = cdc_init(ctx);
  if (rc) {
    ACM_LOG("%s, CDC_ACM, failed, cdc_init()");
    // Undone in reverse order: freeing the descriptors still needs ctx. On success ctx stays
    // allocated for the function's callbacks.
    cdc_free_descriptors(ctx);
    JOS_FREE(ctx);
  }
  return rc;
}

}  // extern "C"
