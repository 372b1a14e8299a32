// The CDC ECM function driver: descriptors, the Ethernet class requests and
// the notifications, on the communication-class common layer.
#include "hsu_ecm.h"

#include <stdio.h>
#include <string.h>

#include "err.h"
#include "hsu_al_ecm.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "jos_mem.h"

namespace {

#define ECM_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

constexpr uint32_t kClassDescLen = 23;
constexpr uint16_t kMulticastAddrLen = 6;
// The longest frame the standard function's data path takes: MTU 1500 and
// the Ethernet header. Longer ones are dropped, so the descriptor says so.
constexpr uint16_t kEthernetFrameMax = 1514;

// Set by the function that took the shared interrupt pipe, cleared when
// that function is disabled.
bool g_shared_taken;
ecm_ctx_t *g_shared_owner;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
ecm_ctx_t *as_ecm(void *p) { return static_cast<ecm_ctx_t *>(p); }
bool sharing_on() { return hsu_conf_sel_comp_enum24() != 0; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t ecm_write_func_desc(void *p, uint8_t *buf, uint32_t single, uint8_t iface) {
  if (!buf) return kClassDescLen;
  ecm_ctx_t *ctx = as_ecm(p);
  if (!ctx->mac_string_index) ctx->mac_string_index = core_string_alloc(ctx->cdc.core, ctx->ecm_info.mac_address, 0);
  const uint8_t data = single ? iface : (uint8_t)(iface + 1);
  const uint32_t stats = ctx->ecm_info.statistics;
  uint16_t seg = ctx->cdc.info.max_segment_size;
  if ((ctx->cdc.info.flags & CDC_INIT_STD_ECM) && (seg == 0 || seg > kEthernetFrameMax)) seg = kEthernetFrameMax;
  const uint16_t mc = ctx->ecm_info.multicast_filters;
  const uint8_t d[kClassDescLen] = {0x05, 0x24, 0x00, 0x10, 0x01,
                                    0x0D, 0x24, 0x0F, ctx->mac_string_index, (uint8_t)stats, (uint8_t)(stats >> 8),
                                    (uint8_t)(stats >> 16), (uint8_t)(stats >> 24), (uint8_t)seg, (uint8_t)(seg >> 8),
                                    (uint8_t)mc, (uint8_t)(mc >> 8), ctx->ecm_info.power_filters,
                                    0x05, 0x24, 0x06, iface, data};
  memcpy(buf, d, sizeof d);
  return kClassDescLen;
}

int read_stage(ecm_ctx_t *ctx, const uint8_t *setup, request_complete_cb done) {
  memcpy(ctx->cdc.class_area, setup, 8);
  request_t *r = cdc_create_ep0_read(&ctx->cdc, le16(setup + 6));
  if (!r) {
    ECM_LOG("%s, CDC_ECM, failed_to_setup_reply");
    return -1;
  }
  r->complete = done;
  return core_read_data(ctx->cdc.core, nullptr, r);
}

int reply(ecm_ctx_t *ctx, const uint8_t *data, uint32_t len, uint16_t w_length, request_complete_cb done) {
  request_t *r = cdc_create_ep0_write(&ctx->cdc, data, len, w_length);
  if (!r) {
    ECM_LOG("%s, CDC_ECM, failed_to_setup_reply");
    return -1;
  }
  r->complete = done;
  return core_send_data(ctx->cdc.core, nullptr, r);
}

int status_stage(ecm_ctx_t *ctx, int rc) {
  if (rc < 0) {
    ECM_LOG("%s, CDC_ECM, app_failed_to_handle_req");
    return -1;
  }
  return cdc_send_status(&ctx->cdc) ? -1 : 0;
}

// After a host-to-device data stage: the callback, then the status stage;
// a failed transfer or a refusal stalls endpoint 0.
void data_stage_done(request_t *req) {
  ecm_ctx_t *ctx = as_ecm(req->context);
  const uint8_t *setup = ctx->cdc.class_area;
  core_t *core = ctx->cdc.core;
  if (cdc_get_iostatus(req, 1) != CDC_TRANSFER_OK) {
    core_stall_pipe(core, nullptr, 1);
    return;
  }
  const uint8_t *data = static_cast<const uint8_t *>(req->buffer);
  const uint16_t len = (uint16_t)req->bytes_transferred;
  int rc;
  if (setup[1] == ECM_SET_ETHERNET_MULTICAST_FILTERS) {
    rc = ctx->ecm_cbs.set_multicast_filters_h(data, le16(setup + 2), ctx->cdc.app_ctx);
    if (rc < 0) ECM_LOG("%s, CDC_ECM, app_failed_to_handle_request");
  } else {
    // The mask size is the host's: a mask that runs past the data stage
    // is refused rather than read beyond it.
    ecm_power_filter f{};
    f.mask_size = len >= 2 ? le16(data) : 0;
    if (len < 2 || f.mask_size > len - 2) {
      ECM_LOG("%s, CDC_ECM, bad_power_filter, mask %u", (unsigned)f.mask_size);
      core_stall_pipe(core, nullptr, 1);
      return;
    }
    f.mask = data + 2;
    f.pattern = data + 2 + f.mask_size;
    f.pattern_size = (uint16_t)(len - 2 - f.mask_size);
    rc = ctx->ecm_cbs.set_power_filter_h(le16(setup + 2), len, &f, ctx->cdc.app_ctx);
    if (rc < 0) ECM_LOG("%s, CDC_ECM, app_failed_to_handle_req");
  }
  if (rc < 0 || cdc_send_status(&ctx->cdc)) core_stall_pipe(core, nullptr, 1);
}

void get_power_filter_done(request_t *req) {
  ecm_ctx_t *ctx = as_ecm(req->context);
  if (ctx->ecm_cbs.get_power_filter_comp_h)
    ctx->ecm_cbs.get_power_filter_comp_h(cdc_get_iostatus(req, 0), ctx->cdc.app_ctx);
}

void get_statistic_done(request_t *req) {
  ecm_ctx_t *ctx = as_ecm(req->context);
  if (ctx->ecm_cbs.get_statistic_comp_h) ctx->ecm_cbs.get_statistic_comp_h(cdc_get_iostatus(req, 0), ctx->cdc.app_ctx);
}

void network_connection_done(request_t *req) {
  ecm_ctx_t *ctx = as_ecm(req->context);
  if (ctx->ecm_cbs.network_connection_comp_h)
    ctx->ecm_cbs.network_connection_comp_h(cdc_get_iostatus(req, 0), ctx->cdc.app_ctx);
  core_request_free(req);
}

void send_link_speed(ecm_ctx_t *ctx);

// The connection the function announces itself when the host selects the
// data setting is followed by its speed, as a USB Ethernet host expects
// the pair; the application's own ones (ioctl) are its to follow.
void link_up_done(request_t *req) {
  ecm_ctx_t *ctx = as_ecm(req->context);
  const cdc_iostatus_t status = cdc_get_iostatus(req, 0);
  network_connection_done(req);
  if (status == CDC_TRANSFER_OK && ctx->cdc.enabled) send_link_speed(ctx);
}

void speed_change_done(request_t *req) {
  ecm_ctx_t *ctx = as_ecm(req->context);
  if (ctx->ecm_cbs.speed_change_comp_h) ctx->ecm_cbs.speed_change_comp_h(cdc_get_iostatus(req, 0), ctx->cdc.app_ctx);
  core_request_free(req);
}

// The pipe a notification goes out on: the function's own, or the owner's
// while the interrupt endpoint is shared.
pipe_desc_t *notify_pipe(ecm_ctx_t *ctx, core_t **core) {
  *core = ctx->cdc.core;
  if (ctx->cdc.intr_pipe) return ctx->cdc.intr_pipe;
  if (!sharing_on() || !g_shared_owner) return nullptr;
  *core = g_shared_owner->cdc.core;
  return g_shared_owner->cdc.intr_pipe;
}

int notify(ecm_ctx_t *ctx, uint8_t code, uint16_t value, uint16_t length, const void *data, request_complete_cb done) {
  if (!ctx || !ctx->cdc.in_pipe) return -6;
  core_t *core = nullptr;
  pipe_desc_t *pipe = notify_pipe(ctx, &core);
  if (!pipe) return -6;
  // wIndex names the data interface, so that the host knows which function
  // a notification on a shared endpoint is for.
  request_t *r = cdc_create_notification(&ctx->cdc, code, value, ctx->cdc.in_iface, length, data);
  if (!r) return HSU_CORE_ENOMEM;
  r->complete = done;
  const int rc = core_send_data(core, pipe, r);
  if (rc) core_request_free(r);
  return rc;
}

// The bulk pair's best rate at the bus speed (packets a microframe or
// frame, their size, eight bits), both ways.
void send_link_speed(ecm_ctx_t *ctx) {
  const bool high = ctx->cdc.desc && ctx->cdc.desc->current_speed >= SPEED_HIGH;
  const uint32_t rate = high ? 13u * 512u * 8u * 1000u * 8u : 19u * 64u * 1000u * 8u;
  const uint32_t rates[2] = {rate, rate};
  if (ecm_notify_speed_change(ctx, rates) != 0) ECM_LOG("%s, CDC_ECM, speed_change_not_sent");
}

// A request without a data stage that announces one, or one whose
// direction is not the request's, is refused: the host would otherwise
// send bytes nobody reads.
bool shape_is(const uint8_t *setup, bool in, bool no_data) {
  const bool dir_in = (setup[0] & 0x80) != 0;
  if (dir_in == in && (!no_data || le16(setup + 6) == 0)) return true;
  ECM_LOG("%s, CDC_ECM, bad_request_shape %u", (unsigned)setup[1]);
  return false;
}

}  // namespace

extern "C" {

uint8_t ecm_shared_pipe_taken(void) { return g_shared_taken ? 1 : 0; }

int ecm_peer_mac_text(char text[13]) {
  for (int i = 0; i < 12; i++)
    if (hex_digit(text[i]) < 0) return -1;
  if (text[12] != '\0') return -1;
  const uint8_t last = static_cast<uint8_t>(hex_digit(text[10]) << 4 | hex_digit(text[11]));
  char tail[3];
  snprintf(tail, sizeof tail, "%02X", static_cast<uint8_t>(last - 1));
  text[10] = tail[0];
  text[11] = tail[1];
  return 0;
}

int ecm_handle_request(void *p, const uint8_t *setup) {
  ecm_ctx_t *ctx = as_ecm(p);
  if (setup[1] == ECM_SET_CONTROL_LINE_STATE && (!ctx || !setup)) ERR_FATAL(0, 0, 0);
  const ecm_callbacks_t &cb = ctx->ecm_cbs;
  const uint16_t value = le16(setup + 2);
  const uint16_t w_length = le16(setup + 6);
  switch (setup[1]) {
  case ECM_SEND_ENCAPSULATED_COMMAND: return cdc_handle_encapsulated_command(&ctx->cdc, setup);
  case ECM_GET_ENCAPSULATED_RESPONSE: return cdc_handle_encapsulated_response(&ctx->cdc, setup);
  case ECM_SET_CONTROL_LINE_STATE:
    if (!cb.set_control_line_state_h) break;
    if (!shape_is(setup, false, true)) return -1;
    return status_stage(ctx, cb.set_control_line_state_h(value, ctx->cdc.app_ctx));
  case ECM_SET_ETHERNET_MULTICAST_FILTERS:
    if (!cb.set_multicast_filters_h) break;
    // Six bytes an address: a data stage of another length would have the
    // callback read filters that are not there.
    if (!shape_is(setup, false, false) || w_length != (uint32_t)value * kMulticastAddrLen) {
      ECM_LOG("%s, CDC_ECM, bad_length %u", (unsigned)w_length);
      return -1;
    }
    return read_stage(ctx, setup, data_stage_done);
  case ECM_SET_ETHERNET_POWER_MANAGEMENT_PATTERN_FILTER:
    if (!cb.set_power_filter_h) break;
    if (!shape_is(setup, false, false) || w_length < 2) return -1;
    return read_stage(ctx, setup, data_stage_done);
  case ECM_GET_ETHERNET_POWER_MANAGEMENT_PATTERN_FILTER: {
    if (!cb.get_power_filter_h) break;
    if (!shape_is(setup, true, false)) return -1;
    uint32_t active = 0;
    if (cb.get_power_filter_h(value, &active, ctx->cdc.app_ctx) < 0) {
      ECM_LOG("%s, CDC_ECM, app_failed_to_handle_req");
      return -1;
    }
    const uint8_t out[2] = {(uint8_t)(active ? 1 : 0), 0};
    return reply(ctx, out, 2, w_length, get_power_filter_done);
  }
  case ECM_SET_ETHERNET_PACKET_FILTER:
    if (!cb.set_packet_filter_h) break;
    if (!shape_is(setup, false, true)) return -1;
    return status_stage(ctx, cb.set_packet_filter_h(value, ctx->cdc.app_ctx));
  case ECM_GET_ETHERNET_STATISTIC: {
    if (!cb.get_statistic_h) break;
    if (!shape_is(setup, true, false)) return -1;
    const uint32_t bit = value >= 1 && value <= 32 ? 1u << (value - 1) : 0;
    if (!(ctx->ecm_info.statistics & bit)) {
      ECM_LOG("%s, CDC_ECM, req_for_unsupported_static %u", (unsigned)value);
      return -1;
    }
    uint32_t v = 0;
    if (cb.get_statistic_h(bit, &v, ctx->cdc.app_ctx) < 0) {
      ECM_LOG("%s, CDC_ECM, app_failed_to_handle_req");
      return -1;
    }
    const uint8_t out[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return reply(ctx, out, 4, w_length, get_statistic_done);
  }
  default:
    ECM_LOG("%s, CDC_ECM, unsupported_req %u", (unsigned)setup[1]);
    return HSU_CORE_ENOTSUP;
  }
  ECM_LOG("%s, CDC_ECM, no_handler_defined");
  return -1;
}

void ecm_link_state(ecm_ctx_t *ctx, uint8_t up) {
  if (!ctx || !ctx->cdc.enabled || !(ctx->cdc.info.flags & CDC_INIT_STD_ECM)) return;
  // A link that comes up is followed by its speed (link_up_done).
  if (notify(ctx, 0x00, up ? 1 : 0, 0, nullptr, up ? link_up_done : network_connection_done) != 0)
    ECM_LOG("%s, CDC_ECM, network_connection_not_sent");
}

int ecm_notify_network_connection(ecm_ctx_t *ctx, uint8_t connected) {
  return notify(ctx, 0x00, connected ? 1 : 0, 0, nullptr, network_connection_done);
}

int ecm_notify_speed_change(ecm_ctx_t *ctx, const uint32_t rates[2]) {
  uint8_t d[8];
  for (int i = 0; i < 2; i++)
    for (int b = 0; b < 4; b++) d[i * 4 + b] = (uint8_t)(rates[i] >> (8 * b));
  return notify(ctx, 0x2A, 0, 8, d, speed_change_done);
}

int ecm_enable(void *p) {
  ecm_ctx_t *ctx = as_ecm(p);
  const int rc = cdc_bind_pipes(&ctx->cdc);
  if (rc) return rc;
  // The application hears of the function only in the data interface's
  // setting 1, where its data pipes are.
  const fd_desc_t *d = ctx->cdc.desc;
  const bool has_alt = !(ctx->cdc.info.flags & CDC_INIT_NO_ALT_SETTINGS);
  const iface_desc_t &data = d->ifaces[d->iface_count > 1 ? 1 : 0];
  if (has_alt && data.cur_alt == 0) return 0;
  if (!ctx->cdc.cbs.enabled_h) return 0;
  const int app = ctx->cdc.cbs.enabled_h(ctx->cdc.app_ctx);
  if (app != 0) return app;
  ctx->cdc.enabled = 1;
  // The host keeps the link down until it hears otherwise: the selected
  // data setting is the link coming up, when the port behind it is open.
  if (hsu_al_ecm_is_open()) ecm_link_state(ctx, 1);
  return 0;
}

void ecm_disable(void *p) {
  ecm_ctx_t *ctx = as_ecm(p);
  if (ctx->cdc.enabled && ctx->cdc.cbs.disabled_h) {
    ctx->cdc.enabled = 0;
    ctx->cdc.cbs.disabled_h(ctx->cdc.app_ctx);
  }
  cdc_teardown_pipes(&ctx->cdc);
  if (sharing_on() && g_shared_owner == ctx) {
    g_shared_taken = false;
    g_shared_owner = nullptr;
  }
}

void cdc_uninit_ecm(void *p) {
  ecm_ctx_t *ctx = as_ecm(p);
  ECM_LOG("%s, ecm_ctx %u", (unsigned)(uintptr_t)ctx);
  if (ctx->mac_string_index) core_string_clear(ctx->cdc.core, ctx->mac_string_index);
  ctx->mac_string_index = 0;
  if (ctx->cdc.cbs.uninit_h) ctx->cdc.cbs.uninit_h(ctx->cdc.app_ctx);
  if (ctx->cdc.ep0_read_req) core_request_free(ctx->cdc.ep0_read_req);
  if (ctx->cdc.ep0_write_req) core_request_free(ctx->cdc.ep0_write_req);
  if (ctx->cdc.response) JOS_FREE(ctx->cdc.response);
  cdc_free_descriptors(&ctx->cdc);
  if (g_shared_owner == ctx) {
    g_shared_taken = false;
    g_shared_owner = nullptr;
  }
  JOS_FREE(ctx);
}

int cdc_init_ecm(core_t *core) {
  auto *ctx = static_cast<ecm_ctx_t *>(JOS_MALLOC(sizeof(ecm_ctx_t)));
  if (!ctx) {
    ECM_LOG("%s, CDC_ECM, failed_to_allocate");
    return HSU_CORE_ENOMEM;
  }
  memset(ctx, 0, sizeof *ctx);
  ctx->cdc.core = core;
  ctx->cdc.info.interface_number = CDC_IFACE_AUTO;
  int rc = hsu_al_ecm_init(ctx, &ctx->cdc.cbs, &ctx->cdc.info, &ctx->cdc.app_ctx);
  // The standard function's MAC text is the module's own interface's
  // (ecm5 takes it): the host is its peer, one less in the last byte.
  if (rc == 0 && (ctx->cdc.info.flags & CDC_INIT_STD_ECM)) ecm_peer_mac_text(ctx->ecm_info.mac_address);
  if (rc == HSU_CORE_EBUSY) {
    // The layer serves one ECM function: the composition's others are left
    // out, as a function without its adaptation layer is.
    ECM_LOG("%s, CDC_ECM, no_instance_for_function");
    JOS_FREE(ctx);
    return 0;
  }
  if (rc) {
    ECM_LOG("%s, CDC_ECM, app_failed_to_init");
    JOS_FREE(ctx);
    return rc;
  }
  if (!ctx->cdc.cbs.write_complete_h == !ctx->cdc.cbs.write_multi_complete_h)
    ERR_FATAL(!!ctx->cdc.cbs.write_complete_h, !!ctx->cdc.cbs.write_multi_complete_h, 0);
  const uint32_t f = ctx->cdc.info.flags;
  cdc_desc_params_t p{};
  p.handler = ecm_handle_request;
  p.subclass = (f & CDC_INIT_VENDOR_SPECIFIC_CLASS) ? ctx->cdc.info.vendor_subclass : 0x06;
  p.protocol = (f & CDC_INIT_VENDOR_SPECIFIC_CLASS) ? ctx->cdc.info.vendor_protocol : 0x00;
  bool took_shared = false;
  if (!sharing_on()) {
    p.have_interrupt = 1;
  } else if (!g_shared_taken) {
    p.have_interrupt = 1;
    took_shared = true;
  }
  if (f & CDC_INIT_ECM_IN_ONLY) {
    p.have_interrupt = 0;
    p.have_in = 1;
  } else if (!(f & CDC_INIT_NO_BULK_IN)) {
    p.have_in = p.have_out = 1;
  }
  p.have_alt = (f & CDC_INIT_NO_ALT_SETTINGS) ? 0 : 1;
  p.writer = (f & CDC_INIT_NO_CLASS_DESC) ? nullptr : ecm_write_func_desc;
  p.single_iface = (f & CDC_INIT_SINGLE_INTERFACE) ? 1 : 0;
  p.iface_number = ctx->cdc.info.interface_number;
  rc = cdc_alloc_descriptors(&ctx->cdc, &p);
  if (rc) {
    ECM_LOG("%s, CDC_ECM, failed_to_allocate_descriptors");
    goto fail;
  }
  ctx->cdc.ops.enable = ecm_enable;
  ctx->cdc.ops.disable = ecm_disable;
  ctx->cdc.ops.uninit = cdc_uninit_ecm;
  rc = cdc_init(&ctx->cdc);
  if (rc) {
    ECM_LOG("%s, CDC_ECM, failed_on_cdc_init");
    goto fail;
  }
  if (took_shared && p.have_interrupt) {
    g_shared_taken = true;
    g_shared_owner = ctx;
  }
  return 0;
fail:
  if (ctx->mac_string_index) core_string_clear(core, ctx->mac_string_index);
  cdc_free_descriptors(&ctx->cdc);
  if (ctx->cdc.cbs.uninit_h) ctx->cdc.cbs.uninit_h(ctx->cdc.app_ctx);
  JOS_FREE(ctx);
  return rc;
}

}  // extern "C"
