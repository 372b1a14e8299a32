// Chapter 9 on endpoint 0: the standard requests, the device's descriptors
// built from the function drivers' declarations, the string table, the
// routing of class, vendor and reserved requests, and the endpoint-0 data
// and status stages. A negative result makes the controller driver stall
// endpoint 0.
#include <string.h>

#include "err.h"
#include "hsu_core.h"
#include "hsu_log.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"

namespace {

// Turns each SETUP packet into a queued reply, a data read or an error. chp9_handle_usb_command is
// the way in: standard requests go to core_usb_command, and those it does not support join class
// and vendor requests on the way to an interface handler or the registered callbacks. Replies are
// built in the buffer of core->ep0_req and leave through post_command_reply, while
// get_command_data reads host data and its callback finishes the request. When that buffer is too
// small, a temporary request takes its place until completion or failure restores it.
// chp9_handle_set_configuration and core_set_interface decide which pipes and function drivers are
// live, and interface lookups rely on the cur_config value they maintain.
#define CH9_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

// The first SETUP byte holds direction in bit 7, type in bits 6-5 and recipient in bits 4-0. For
// example 0xC0 is a vendor IN request to the device: 0xC0 & 0x60 gives 0x40 and 0xC0 & 0x1F gives
// 0.
constexpr uint8_t kTypeMask = 0x60, kTypeStandard = 0x00, kTypeVendor = 0x40, kTypeReserved = 0x60;
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kRecipDevice = 0, kRecipIface = 1, kRecipEndpoint = 2;
// "No interface chosen yet" during routing. It differs from core_find_iface's not-found result,
// which is iface_count, so the router checks for both.
constexpr uint8_t kIfaceNone = 0xFF;
// The descriptor's length is one byte: 2 + 2 * 126 = 254 fits, while 127 characters would need
// 256.
constexpr uint32_t kMaxStringChars = 126;

enum : uint8_t {
  kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6, kSetDescriptor = 7,
  kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11, kSynchFrame = 12,
  kSetSel = 0x30, kSetIsochDelay = 0x31,
};
enum : uint8_t { kDescDevice = 1, kDescConfig = 2, kDescString = 3, kDescQualifier = 6, kDescOtherSpeed = 7, kDescBos = 15 };

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

bool configured(const core_t *core) { return core->cur_config != 0; }

// Falls back to the first configuration while the device is unconfigured, so a caller that needs a
// live configuration must test configured() as well. Null means there are no configurations.
config_t *current_config(core_t *core) {
  if (!core->configs || !core->config_count) return nullptr;
  return &core->configs[core->cur_config ? core->cur_config - 1 : 0];
}

// Unlike current_config, gives null while unconfigured, so interface requests cannot reach a
// function driver that is not running.
iface_entry_t *iface_by_number(core_t *core, uint8_t number) {
  if (!configured(core)) return nullptr;
  config_t &cfg = core->configs[core->cur_config - 1];
  const uint8_t k = core_find_iface(core, number);
  return k < cfg.iface_count ? &cfg.ifaces[k] : nullptr;
}

// Passing size 0 with a wLength of 1 makes post_command_reply choose a zero-length transfer and
// mark it short.
int send_status(core_t *core, uint8_t seq) { return post_command_reply(core, 0, 1, seq); }

// ---- pipes -----------------------------------------------------------------

}  // namespace

// Derives the bytes per service interval from the packet size and the low two bits of mult. A
// high-speed isochronous pipe with 1024-byte packets and mult 2 gets 1024 * 3 = 3072. Bulk and
// control pipes keep their value, and below high speed so do interrupt pipes.
extern "C" void core_calc_pipe_interval_bytes(pipe_desc_t *p, uint8_t speed) {
  if (speed == SPEED_SUPER) {
    if (p->type == PIPE_ISOC || p->type == PIPE_INTR) {
      p->bytes_per_interval = (uint16_t)(p->max_packet_ss * ((p->mult & 3u) + 1u));
      // The product above has no burst factor, so the burst is zeroed to keep the companion
      // descriptor's burst and byte count in agreement.
      p->ss_max_burst = 0;
    }
  } else if (speed == SPEED_HIGH) {
    if (p->type == PIPE_ISOC || p->type == PIPE_INTR)
      p->bytes_per_interval = (uint16_t)(p->max_packet_hs * ((p->mult & 3u) + 1u));
  } else if (p->type == PIPE_ISOC) {
    p->bytes_per_interval = p->max_packet_fs;
  }
}

namespace {

// Stops at the first failure and leaves earlier pipes enabled. The caller has to undo that with
// disable_pipes or disable_config.
int enable_pipes(core_t *core, alt_desc_t *alt) {
  for (uint8_t i = 0; i < alt->pipe_count; i++) {
    pipe_desc_t *p = &alt->pipes[i];
    // Chosen before enable_ep, which receives the pipe record and no speed. Any speed other than
    // SuperSpeed and high speed takes the full-speed size.
    p->max_packet_size = core->speed == SPEED_SUPER ? p->max_packet_ss
                         : core->speed == SPEED_HIGH ? p->max_packet_hs
                                                     : p->max_packet_fs;
    core_calc_pipe_interval_bytes(p, core->speed);
    const int rc = core->dcd_ops->enable_ep ? core->dcd_ops->enable_ep(core->dcd, p) : HSU_CORE_ENOTSUP;
    if (rc) return rc;
  }
  return 0;
}

// Accepts a null setting, which is what an interface has before it is first selected.
void disable_pipes(core_t *core, alt_desc_t *alt) {
  for (uint8_t i = 0; alt && i < alt->pipe_count; i++) {
    pipe_desc_t *p = &alt->pipes[i];
    // The status test keeps a repeated call from disabling the same endpoint in the controller
    // twice.
    if ((p->status == PIPE_ENABLED || p->status == PIPE_STALLED) && core->dcd_ops->disable_ep)
      core->dcd_ops->disable_ep(core->dcd, p);
    p->status = PIPE_DISABLED;
    // The queue is simply forgotten and no completion callbacks run from this loop, so it comes
    // after the controller driver's disable_ep.
    p->req_queue = p->req_tail = nullptr;
  }
}

// Function drivers are stopped before their pipes, so that none is still running when its
// endpoints go away.
void disable_config(core_t *core, config_t *cfg) {
  for (fd_t *fd = cfg->fds; fd; fd = fd->next)
    if (!fd->disabled) {
      if (fd->ops->disable) fd->ops->disable(fd->ctx);
      fd->disabled = 1;
    }
  for (uint8_t i = 0; i < cfg->iface_count; i++) disable_pipes(core, cfg->ifaces[i].cur_alt);
}

// ---- endpoint 0 --------------------------------------------------------------

void ep0_reply_complete_callback(request_t *req) {
  core_t *core = static_cast<core_t *>(req->context);
  if (req->status == REQUEST_COMPLETED && req->bytes_transferred != req->transfer_size)
    CH9_LOG("%s, CORE, cmd_reply_incorrect %d [%d:%d]", (int)req->status, (int)req->bytes_transferred,
            (int)req->transfer_size);
  // A nonzero caller_word marks a temporary long request. The regular one is put back before the
  // temporary one is freed, because the final statement writes through core->ep0_req.
  if (req->caller_word) {
    core->ep0_req = reinterpret_cast<request_t *>(req->caller_word);
    req->caller_word = 0;
    core_request_free(req);
  }
  // Releases endpoint 0: until this is written, post_command_reply and get_command_data answer
  // HSU_CORE_EBUSY.
  core->ep0_req->status = REQUEST_READY;
}

// A reply longer than the endpoint-0 request's buffer goes out of a
// request of its own, which gives the core's back when it completes.
int use_long_request(core_t *core, uint32_t size) {
  if (size <= core->ep0_req->buffer_size) return 0;
  request_t *req = core_request_alloc(size, nullptr);
  if (!req) {
    CH9_LOG("%s, CORE, failed_allocate_long_req, %u byte", size);
    return HSU_CORE_ENOMEM;
  }
  // The sole record of the regular request while the temporary one is in place. Losing it would
  // leave nothing to restore.
  req->caller_word = reinterpret_cast<uintptr_t>(core->ep0_req);
  core->ep0_req = req;
  return 0;
}

// For paths where no transfer was started and so no completion will restore the regular request.
// Does nothing when the regular request is in place, which lets error paths call it without
// checking.
void drop_long_request(core_t *core) {
  request_t *req = core->ep0_req;
  if (!req || !req->caller_word) return;
  core->ep0_req = reinterpret_cast<request_t *>(req->caller_word);
  req->caller_word = 0;
  core_request_free(req);
}

// ---- descriptors -------------------------------------------------------------

struct writer {
  uint8_t *buf;
  uint32_t cap, len;
  bool put(const void *p, uint32_t n) {
    // Compares against the room left and not against len + n, which could overflow for a large n.
    if (n > cap - len) return false;
    // Descriptors without extra bytes may carry a null pointer, which must not reach memcpy.
    if (n) memcpy(buf + len, p, n);
    len += n;
    return true;
  }
};

uint16_t endpoint_mps(const pipe_desc_t *p, uint8_t speed, uint8_t alt) {
  uint16_t mps = speed == SPEED_SUPER ? p->max_packet_ss : speed == SPEED_HIGH ? p->max_packet_hs : p->max_packet_fs;
  const uint16_t limit = core_max_packet_limit(p->type, speed);
  if (mps > limit) mps = limit;
  // USB 2.0 limits high-speed interrupt endpoints in the default setting to 64 bytes, so setting 0
  // advertises the declared full-speed size. Other settings advertise the size for the speed.
  if (p->type == PIPE_INTR && alt == 0) mps = p->max_packet_fs;
  return mps;
}

// A dry run of build_config that must add exactly what that function writes, since the total
// becomes the writer's capacity. One interface with one setting, two bulk endpoints and no extras
// takes 9 + 9 + 2 * 7 = 32 bytes, or 44 at SuperSpeed with a 6-byte companion for each endpoint. A
// new descriptor added there but not here ends in HSU_CORE_EOVERFLOW.
uint32_t config_desc_length(const config_t &cfg, uint8_t speed) {
  uint32_t total = 9;
  const fd_t *owner = nullptr;
  for (uint8_t k = 0; k < cfg.iface_count; k++) {
    const iface_entry_t &e = cfg.ifaces[k];
    if (e.fd != owner) {
      owner = e.fd;
      if (owner->desc->iad) total += 8;
    }
    for (uint8_t a = 0; a < e.desc->alt_count; a++) {
      const alt_desc_t &alt = e.desc->alts[a];
      total += 9 + alt.extra_len + (a == 0 ? e.desc->extra_len : 0);
      for (uint8_t p = 0; p < alt.pipe_count; p++) total += 7 + alt.pipes[p].extra_len + (speed == SPEED_SUPER ? 6 : 0);
    }
  }
  return total;
}

int build_config(core_t *core, uint8_t index, uint8_t speed, uint8_t type, uint32_t *out_len) {
  config_t &cfg = core->configs[index];
  const uint32_t total = config_desc_length(cfg, speed);
  // Comes before the buffer is read from ep0_req below, because this call may replace that
  // request.
  int rc = use_long_request(core, total);
  if (rc) return rc;
  const config_param_t &param = core->params[index];
  // Allocated on the first build and reused afterwards, so repeated descriptor reads do not use up
  // string slots.
  if (!cfg.string_index && core->dev_info->config_str)
    cfg.string_index = core_string_alloc(core, core->dev_info->config_str, 3);
  // Bit 7 is reserved and must be one in this descriptor byte.
  uint8_t attrs = 0x80;
  if (param.attributes & CONFIG_ATTR_SELF_POWERED) attrs |= 0x40;
  if (param.attributes & CONFIG_ATTR_REMOTE_WAKEUP) attrs |= 0x20;
  // Starts at 9 to leave room for the header, which is written last, when the full length is
  // known.
  writer w{static_cast<uint8_t *>(core->ep0_req->buffer), total, 9};
  const fd_t *owner = nullptr;
  for (uint8_t k = 0; k < cfg.iface_count; k++) {
    const iface_entry_t &e = cfg.ifaces[k];
    if (e.fd != owner) {
      owner = e.fd;
      if (owner->desc->iad && !w.put(owner->desc->iad, 8)) return HSU_CORE_EOVERFLOW;
    }
    for (uint8_t a = 0; a < e.desc->alt_count; a++) {
      const alt_desc_t &alt = e.desc->alts[a];
      const uint8_t ifd[9] = {9, 4, e.number, a, alt.pipe_count, e.desc->if_class, e.desc->if_subclass,
                              e.desc->if_protocol, e.desc->string_index};
      if (!w.put(ifd, 9)) return HSU_CORE_EOVERFLOW;
      if (a == 0 && !w.put(e.desc->extra_desc, e.desc->extra_len)) return HSU_CORE_EOVERFLOW;
      if (!w.put(alt.extra_desc, alt.extra_len)) return HSU_CORE_EOVERFLOW;
      for (uint8_t i = 0; i < alt.pipe_count; i++) {
        const pipe_desc_t &p = alt.pipes[i];
        uint8_t attr = p.type;
        // Moves the declared bits to their USB places, synchronisation to bits 3-2 and usage to
        // bits 5-4. For attributes 0x0A both fields are 1, so the byte becomes 1 | 4 | 16 = 0x15.
        if (p.type == PIPE_ISOC) attr = (uint8_t)(attr | PIPE_ATTR_SYNC(p.attributes) << 2 | PIPE_ATTR_USAGE(p.attributes) << 4);
        if (p.type == PIPE_INTR && speed == SPEED_SUPER) attr = (uint8_t)(attr | PIPE_ATTR_USAGE(p.attributes) << 4);
        uint8_t interval = 0;
        if (p.type == PIPE_ISOC || p.type == PIPE_INTR) {
          // The exponent form applies from high speed up and gives way to poll_interval when it
          // was not declared. Zero is not a valid interval for these two types, hence the minimum
          // of 1; bulk endpoints keep 0.
          interval = (speed >= SPEED_HIGH && p.hs_ss_interval) ? p.hs_ss_interval : p.poll_interval;
          if (!interval) interval = 1;
        }
        // IN is derived from the attributes because the address may not have bit 7 yet. Setting it
        // again does no harm. The endpoint search in chp9_handle_usb_command uses the same
        // formula, and the two must agree.
        const uint8_t addr = (uint8_t)(p.address | ((p.attributes & PIPE_ATTR_OUT) ? 0 : 0x80));
        uint8_t epd[7] = {7, 5, addr, attr, 0, 0, interval};
        put16(epd + 4, endpoint_mps(&p, speed, a));
        if (!w.put(epd, 7)) return HSU_CORE_EOVERFLOW;
        if (speed == SPEED_SUPER) {
          // The fourth byte depends on the type: mult for isochronous, the stream count for bulk
          // and 0 for interrupt.
          uint8_t comp[6] = {6, 0x30, p.ss_max_burst,
                             (uint8_t)(p.type == PIPE_ISOC ? (p.mult & 3) : p.type == PIPE_BULK ? p.ss_max_streams : 0), 0, 0};
          put16(comp + 4, p.bytes_per_interval);
          if (!w.put(comp, 6)) return HSU_CORE_EOVERFLOW;
        }
        if (!w.put(p.extra_desc, p.extra_len)) return HSU_CORE_EOVERFLOW;
      }
    }
  }
  // The configuration value is index + 1, matching what SET_CONFIGURATION accepts. SuperSpeed
  // counts power in 8 mA units, so its fixed 0x70 declares 112 * 8 = 896 mA.
  uint8_t hdr[9] = {9, type, 0, 0, cfg.iface_count, (uint8_t)(index + 1), cfg.string_index, attrs,
                    speed == SPEED_SUPER ? (uint8_t)0x70 : param.max_power};
  put16(hdr + 2, (uint16_t)w.len);
  memcpy(w.buf, hdr, 9);
  *out_len = w.len;
  return 0;
}

// The whole descriptor is built even when the host asks for its first 9 bytes. post_command_reply
// cuts the transfer to w_length, while the header still states the full length, from which the
// host sizes its next read.
int send_descriptor_config(core_t *core, uint8_t index, uint8_t speed, uint8_t type, uint16_t w_length, uint8_t seq) {
  if (index >= core->config_count) {
    CH9_LOG("%s, CORE, attempt_get_inv_config, ind %u, config_cnt %u", (unsigned)index, (unsigned)core->config_count);
    return HSU_CORE_EINVAL;
  }
  uint32_t len = 0;
  const int rc = build_config(core, index, speed, type, &len);
  if (rc) {
    // build_config may have swapped in a long request before it failed, and no transfer will
    // complete to undo that.
    drop_long_request(core);
    return rc;
  }
  return post_command_reply(core, len, w_length, seq);
}

uint8_t ep0_max_packet(core_t *core) {
  return core->dcd_ops->get_ep0_max_packet ? core->dcd_ops->get_ep0_max_packet(core->dcd) : 64;
}

int send_descriptor_device(core_t *core, uint16_t w_length, uint8_t seq) {
  const usb_device_info_t *d = core->dev_info;
  uint8_t *b = static_cast<uint8_t *>(core->ep0_req->buffer);
  // The zero pairs hold places for the 16-bit fields, which are filled in low byte first below.
  const uint8_t dd[18] = {18, 1, 0, 0, d->dev_class, d->dev_subclass, d->dev_protocol, ep0_max_packet(core), 0, 0, 0, 0,
                          0, 0, core->manufacturer_index, core->product_index, core->serial_index, core->config_count};
  memcpy(b, dd, 18);
  put16(b + 2, d->bcd_usb);
  put16(b + 8, d->vendor);
  put16(b + 10, d->product);
  put16(b + 12, d->release);
  // A device that declares exactly USB 2.00 has no BOS descriptor. handle_get_descriptor uses this
  // to refuse that request, while 0x0201, for instance, leaves it allowed.
  core->bcd_usb_last = d->bcd_usb == 0x0200;
  return post_command_reply(core, 18, w_length, seq);
}

int send_descriptor_qualifier(core_t *core, uint16_t w_length, uint8_t seq) {
  const usb_device_info_t *d = core->dev_info;
  uint8_t *b = static_cast<uint8_t *>(core->ep0_req->buffer);
  const uint8_t q[10] = {10, 6, 0, 0, d->dev_class, d->dev_subclass, d->dev_protocol, ep0_max_packet(core),
                         core->config_count, 0};
  memcpy(b, q, 10);
  put16(b + 2, d->bcd_usb);
  return post_command_reply(core, 10, w_length, seq);
}

int send_descriptor_bos(core_t *core, uint16_t w_length, uint8_t seq) {
  // This stack reports no SuperSpeed capability: the USB 2.0 extension alone.
  const uint8_t bos[12] = {5, 0x0F, 12, 0, 1, 7, 0x10, 2, 0x06, 0, 0, 0};
  memcpy(core->ep0_req->buffer, bos, sizeof bos);
  return post_command_reply(core, sizeof bos, w_length, seq);
}

int send_descriptor_string(core_t *core, uint8_t index, uint16_t w_length, uint8_t seq) {
  uint8_t *b = static_cast<uint8_t *>(core->ep0_req->buffer);
  if (index == 0) {
    // The list of languages: the single entry 0x0409, US English, low byte first.
    const uint8_t lang[4] = {4, 3, 0x09, 0x04};
    memcpy(b, lang, 4);
    return post_command_reply(core, 4, w_length, seq);
  }
  // The Microsoft OS string descriptor: 2 header bytes, 7 two-byte characters, the vendor code and
  // a zero, 18 bytes in all. It is tested ahead of the string provider, which would otherwise be
  // asked for index 0xEE.
  if (index == 0xEE && core->msos_enabled) {
    const char *msft = "MSFT100";
    b[0] = 0x12;
    b[1] = 3;
    for (uint32_t i = 0; i < 7; i++) {
      b[2 + 2 * i] = (uint8_t)msft[i];
      b[3 + 2 * i] = 0;
    }
    b[16] = core->msos_vendor_code;
    b[17] = 0;
    return post_command_reply(core, 18, w_length, seq);
  }
  const char *s = core_string_get(core, index);
  if (!s && core->string_provider) s = core->string_provider(index);
  if (!s) return HSU_CORE_EINVAL;
  uint32_t n = (uint32_t)strlen(s);
  if (n > kMaxStringChars) n = kMaxStringChars;
  // Strings do not switch to a long request, so the regular buffer has to hold the longest one,
  // 254 bytes.
  if (2 + 2 * n > core->ep0_req->buffer_size) ERR_FATAL(n, core->ep0_req->buffer_size, 0);
  b[0] = (uint8_t)(2 + 2 * n);
  b[1] = 3;
  for (uint32_t i = 0; i < n; i++) {
    // Each byte becomes one UTF-16 unit with a zero high byte, so a multi-byte UTF-8 character
    // would come out as several wrong ones.
    b[2 + 2 * i] = (uint8_t)s[i];
    b[3 + 2 * i] = 0;
  }
  return post_command_reply(core, 2 + 2 * n, w_length, seq);
}

int handle_get_descriptor(core_t *core, uint16_t value, uint16_t w_length, uint8_t seq) {
  const uint8_t type = (uint8_t)(value >> 8), index = (uint8_t)value;
  if (type < 0x11)
    CH9_LOG("%s, wValue %u, wLength %u", (unsigned)value, (unsigned)w_length);
  else
    CH9_LOG("%s, get_device_descriptor_out_range %u", (unsigned)type);
  // Gives the descriptor builder a usable speed while the bus speed is unknown.
  const uint8_t speed = core->speed >= SPEED_UNKNOWN ? (uint8_t)SPEED_HIGH : core->speed;
  switch (type) {
  case kDescDevice: return send_descriptor_device(core, w_length, seq);
  case kDescConfig: return send_descriptor_config(core, index, speed, kDescConfig, w_length, seq);
  case kDescString: return send_descriptor_string(core, index, w_length, seq);
  case kDescQualifier:
    // A device that runs at full speed alone has nothing to qualify, and the refusal is how the
    // host learns this.
    if (core->full_speed_only || core->speed == SPEED_SUPER) return HSU_CORE_EINVAL;
    return send_descriptor_qualifier(core, w_length, seq);
  case kDescOtherSpeed:
    if (core->full_speed_only) return HSU_CORE_EINVAL;
    if (core->max_speed == SPEED_FULL) {
      CH9_LOG("%s, CORE, no_other_speed_config, max_spd FULL_SPEED");
      return HSU_CORE_EINVAL;
    }
    return send_descriptor_config(core, 0, (uint8_t)(speed == SPEED_HIGH ? SPEED_FULL : SPEED_HIGH), kDescOtherSpeed, w_length,
                                  seq);
  case kDescBos:
    if (core->bcd_usb_last) return HSU_CORE_ENOTSUP;
    return send_descriptor_bos(core, w_length, seq);
  default: return HSU_CORE_ENOTSUP;
  }
}

// ---- status and features -------------------------------------------------------

int handle_get_status(core_t *core, uint8_t type, uint16_t index, uint16_t w_length, uint8_t seq) {
  uint16_t status = 0;
  switch (type & 0x1F) {
  case kRecipDevice: {
    usb_device_info_t *d = core->dev_info;
    // Power may change at run time, so the stored bit is refreshed just before it is reported.
    if (d->self_powered) d->bits = d->self_powered() ? (d->bits | 1u) : (d->bits & ~1u);
    status = (uint16_t)((d->bits & 1u) | (core->remote_wakeup_enabled ? 2u : 0u) | (core->u1_enable ? 4u : 0u) |
                        (core->u2_enable ? 8u : 0u) | (core->ltm_enable ? 16u : 0u));
    break;
  }
  case kRecipIface: {
    // Chapter 9: an interface the configuration lacks is a request error.
    iface_entry_t *e = iface_by_number(core, (uint8_t)index);
    if (!e) {
      if (configured(core)) CH9_LOG("%s, DCD, invalid_iface %u", (unsigned)index);
      return HSU_CORE_EINVAL;
    }
    if (core->speed == SPEED_SUPER) {
      // At SuperSpeed, bit 0 says the function can wake the host remotely and bit 1 that the host
      // has allowed it. At lower speeds an interface's status is zero.
      status = (uint16_t)(1u | (e->func_rw_enabled ? 2u : 0u));
      e->feature = 0;
    }
    break;
  }
  case kRecipEndpoint: {
    // Endpoint 0 exists before configuration, the others do not.
    if (!configured(core) && (index & 0x0F)) return HSU_CORE_EINVAL;
    uint8_t halted = 0;
    if (!core->dcd_ops->get_ep_status) return HSU_CORE_ENOTSUP;
    const int rc = core->dcd_ops->get_ep_status(core->dcd, &halted, (uint8_t)index);
    if (rc || (index & 0xFF00)) return HSU_CORE_EINVAL;
    status = halted;
    break;
  }
  default: return HSU_CORE_EINVAL;
  }
  uint8_t *b = static_cast<uint8_t *>(core->ep0_req->buffer);
  put16(b, status);
  return post_command_reply(core, 2, w_length, seq);
}

// Runs when the status stage is over, which is why test mode is entered from here: switching
// earlier would cut off the handshake the host is waiting for.
void test_mode_complete(request_t *req) {
  core_t *core = static_cast<core_t *>(req->context);
  const uint8_t selector = (uint8_t)req->test_selector;
  req->status = REQUEST_READY;
  if (core->dcd_ops->set_test_mode) core->dcd_ops->set_test_mode(core->dcd, selector);
}

// Serves both SET_FEATURE and CLEAR_FEATURE. Branches that set rc share the ending, where 0 sends
// the status stage and an error goes back without one; the test mode branch returns by itself.
int handle_feature(core_t *core, uint8_t type, uint16_t feature, uint16_t index, int set, uint8_t seq) {
  int rc = 0;
  const uint8_t recipient = type & 0x1F;
  switch (recipient) {
  case kRecipDevice:
    if (feature == 1) {
      if (core->speed == SPEED_SUPER) CH9_LOG("%s, DEVICE, USB_DEVICE_REMOTE_WAKEUP, SS_NOT_ALLOW_DEV_RW");
      // Remote wake-up can be changed only in a configuration that declared it, so the answer
      // agrees with the attributes in the configuration descriptor.
      if (!configured(core) || !(core->params[core->cur_config - 1].attributes & CONFIG_ATTR_REMOTE_WAKEUP)) {
        rc = HSU_CORE_EINVAL;
        break;
      }
      CH9_LOG("%s, hsu_device_remote_wakeup, set %u", (unsigned)set);
      // SuperSpeed handles remote wake-up per function, through func_rw_enabled, so the
      // device-wide flag stays off there.
      if (!set || core->speed == SPEED_SUPER) {
        core->remote_wakeup_enabled = 0;
        if (core->controller_number == 0 && hsu_plat_config_get()->remote_wakeup_gpio)
          hsu_lpm_gpio_log_clear_feature_for_remote_wakeup();
      } else {
        core->remote_wakeup_enabled = 1;
      }
    } else if (feature == 2) {
      request_t *req = core->ep0_req;
      // Test mode can be set but not cleared. The request's state is checked here because this
      // branch sends directly, without the checks in post_command_reply.
      if (!set || !core->dcd_ops->set_test_mode || !req || req->status != REQUEST_READY) {
        rc = HSU_CORE_EINVAL;
        break;
      }
      req->flags &= ~(REQUEST_SHORT | REQUEST_ZLP_REPLY);
      req->transfer_size = 0;
      // The selector is in the high byte of wIndex: 0x0400 selects 4.
      req->test_selector = (uint16_t)((index >> 8) & 0x0F);
      req->complete = test_mode_complete;
      req->context = core;
      // This zero-length write is the status stage itself. Going on to send_status would try to
      // send a second one.
      return core_send_data(core, nullptr, req);
    } else if (feature >= 0x30 && feature <= 0x32) {
      if (!configured(core)) {
        rc = HSU_CORE_EINVAL;
        break;
      }
      uint32_t *flag = feature == 0x30 ? &core->u1_enable : feature == 0x31 ? &core->u2_enable : &core->ltm_enable;
      *flag = set ? 1 : 0;
    } else {
      rc = core->dcd_ops->handle_feature ? core->dcd_ops->handle_feature(core->dcd, feature, recipient, index, set)
                                         : HSU_CORE_EINVAL;
    }
    break;
  case kRecipIface: {
    iface_entry_t *e = iface_by_number(core, (uint8_t)index);
    if (!e) {
      rc = HSU_CORE_EINVAL;
      break;
    }
    e->feature = 0;
    if (feature == 0) {
      CH9_LOG("%s, hsu_iface_function_suspend, index %u, iface %u", (unsigned)index, (unsigned)e->number);
      // Function suspend is a SuperSpeed feature: USB 2.0 has no interface
      // feature to set.
      if (core->speed != SPEED_SUPER) {
        rc = HSU_CORE_EINVAL;
        break;
      }
      // The low byte of wIndex is the interface and the high byte holds the options: bit 8
      // suspends, bit 9 allows remote wake-up. 0x0302 suspends interface 2 with wake-up allowed.
      e->func_rw_enabled = (index >> 9) & 1u;
      if (!(index & 0x100)) {
        e->func_suspended = e->suspend2 = 0;
        jtask_stop(core->function_wake_task);
        CH9_LOG("%s, set_feature_func_susp_state_0, is_host_enable_func_remote_wake %u", (unsigned)e->func_rw_enabled);
      } else {
        e->func_suspended = 1;
        CH9_LOG("%s, set_feature_func_susp_state_1, is_host_enable_func_remote_wakeup %u", (unsigned)e->func_rw_enabled);
      }
    } else {
      rc = core->dcd_ops->handle_feature ? core->dcd_ops->handle_feature(core->dcd, feature, recipient, index, set)
                                         : HSU_CORE_EINVAL;
    }
    break;
  }
  case kRecipEndpoint:
    if (feature == 0 && !configured(core) && (index & 0x0F)) {
      rc = HSU_CORE_EINVAL;
      break;
    }
    rc = core->dcd_ops->handle_feature ? core->dcd_ops->handle_feature(core->dcd, feature, recipient, index, set)
                                       : HSU_CORE_EINVAL;
    break;
  default:
    CH9_LOG("%s, DCD, unrecognized_feature, recipient %u", (unsigned)recipient);
    rc = HSU_CORE_EINVAL;
  }
  if (rc) {
    CH9_LOG("%s, DCD, ret_err, ZLP_not_sent");
    return rc;
  }
  return send_status(core, seq);
}

void handle_set_SEL(request_t *req) {
  core_t *core = static_cast<core_t *>(req->context);
  // Must precede send_status, which refuses a request that is not ready.
  req->status = REQUEST_READY;
  // A short data stage is not passed to the controller driver and ends in a stall.
  if (req->bytes_transferred == 6 && core->dcd_ops->ioctl) {
    core->dcd_ops->ioctl(core->dcd, 0x1F, req->buffer);
    send_status(core, core->setup_seq);
    return;
  }
  CH9_LOG("%s, CORE_CH9, failed_receive_data_stage_for_EP0");
  core_stall_pipe(core, nullptr, 1);
}

// HSU_CORE_ENOTSUP tells the caller that an interface handler may still try the request; any other
// error ends it. Branches that change state send the status stage after the change has succeeded,
// so the host sees a failure as a stall.
int core_usb_command(core_t *core, const uint8_t *setup, uint8_t seq) {
  const uint8_t type = setup[0], request = setup[1];
  const uint16_t value = le16(setup + 2), index = le16(setup + 4), length = le16(setup + 6);
  int rc = HSU_CORE_ENOTSUP;
  switch (request) {
  case kGetStatus: rc = handle_get_status(core, type, index, length, seq); break;
  case kClearFeature: rc = handle_feature(core, type, value, index, 0, seq); break;
  case kSetFeature: rc = handle_feature(core, type, value, index, 1, seq); break;
  case kSetAddress:
    // A USB address has seven bits; a larger value is a request error, not
    // an address to truncate.
    if (value > 127 || (type & 0x1F) != kRecipDevice) {
      rc = HSU_CORE_EINVAL;
      break;
    }
    rc = core->dcd_ops->set_address_state ? core->dcd_ops->set_address_state(core->dcd, (uint8_t)value, 0) : 0;
    if (!rc) {
      CH9_LOG("%s, hsu_chp9_req_set_address_send_zlp, wValue %u", (unsigned)value);
      rc = send_status(core, seq);
    }
    break;
  case kGetDescriptor: rc = handle_get_descriptor(core, value, length, seq); break;
  case kSetDescriptor: CH9_LOG("%s, CORE_CH9, set_descriptor_req_reached_core"); rc = HSU_CORE_ENOTSUP; break;
  case kGetConfiguration:
    if (core->configured_state && core->cur_config) CH9_LOG("%s, CORE, unconfig_core_appear_configured");
    static_cast<uint8_t *>(core->ep0_req->buffer)[0] = core->cur_config;
    rc = post_command_reply(core, 1, length, seq);
    break;
  case kSetConfiguration:
    // The high byte of wValue is reserved and must be zero; cutting 0x0101 down to 1 would select
    // a configuration the host did not properly ask for.
    rc = (value >> 8) ? HSU_CORE_EINVAL : chp9_handle_set_configuration(core, (uint8_t)value);
    if (!rc) {
      CH9_LOG("%s, hsu_chp9_req_set_configuration_send_zlp");
      rc = send_status(core, seq);
    }
    break;
  case kGetInterface: {
    // The reply is one byte by definition, so any other wLength is refused.
    iface_entry_t *e = length == 1 ? iface_by_number(core, (uint8_t)index) : nullptr;
    if (!e) {
      rc = HSU_CORE_EINVAL;
      break;
    }
    static_cast<uint8_t *>(core->ep0_req->buffer)[0] = e->desc->cur_alt;
    e->feature = 0;
    rc = post_command_reply(core, 1, length, seq);
    break;
  }
  case kSetInterface:
    rc = core_set_interface(core, (uint8_t)index, (uint8_t)value);
    if (!rc) {
      CH9_LOG("%s, hsu_chp9_req_set_iface_send_zlp");
      rc = send_status(core, seq);
    }
    break;
  case kSynchFrame: CH9_LOG("%s, CORE_CH9, sync_frame_req_reached_core, 0x%02X", (unsigned)request); rc = HSU_CORE_ENOTSUP; break;
  case kSetSel:
  case kSetIsochDelay:
    // SuperSpeed's requests to the device: on a slower link, or to another
    // recipient, they are as unknown as to a USB 2.0 device.
    if (core->speed != SPEED_SUPER || type != (kTypeStandard | kRecipDevice)) {
      CH9_LOG("%s, hsu_chp9_req_unsupported_request_recieved");
      rc = HSU_CORE_ENOTSUP;
    } else if (request == kSetSel) {
      CH9_LOG("%s, USB_REQ_SET_SEL, core_usb_cmd");
      // No status stage yet: handle_set_SEL sends it once the six bytes have arrived.
      rc = length == 6 ? get_command_data(core, 6, handle_set_SEL, 0) : HSU_CORE_EINVAL;
    } else {
      CH9_LOG("%s, USB_REQ_SET_ISOCH_DELAY, core_usb_cmd");
      core->isoch_delay = value;
      rc = send_status(core, seq);
    }
    break;
  default: CH9_LOG("%s, hsu_chp9_req_unsupported_request_recieved"); rc = HSU_CORE_ENOTSUP;
  }
  // Runs for refused and unsupported requests too, and after any reply has been queued, so the
  // notifier cannot change the outcome.
  if (core->std_notifier) core->std_notifier(type, request, value, index, length);
  return rc;
}

// ---- vendor and reserved requests ----------------------------------------------------

struct vendor_out_ctx {
  vendor_out_data_fn handler;
};

// Offers the request to the handlers in slot order. Without want_zero, the first result other than
// HSU_CORE_ENOTSUP is final, even an error. With want_zero, only a 0 ends the search and total
// failure gives HSU_CORE_EINVAL. Several handlers may see the same packet, so one that refuses
// should leave no side effects.
int offer_to_ifaces(core_t *core, const uint8_t *setup, bool want_zero) {
  if (!configured(core)) return HSU_CORE_EINVAL;
  config_t &cfg = core->configs[core->cur_config - 1];
  int rc = HSU_CORE_ENOTSUP;
  for (uint8_t i = 0; i < cfg.iface_count; i++) {
    if (!cfg.ifaces[i].handler) continue;
    rc = cfg.ifaces[i].handler(cfg.ifaces[i].fd->ctx, setup);
    if (want_zero ? rc == 0 : rc != HSU_CORE_ENOTSUP) return rc;
  }
  return want_zero ? HSU_CORE_EINVAL : rc;
}

void vendor_out_done(request_t *req, vendor_out_data_fn handler) {
  core_t *core = static_cast<core_t *>(req->context);
  const bool ok = req->status == REQUEST_COMPLETED;
  if (!ok) CH9_LOG("%s, CORE_CH9, failed_to_receive_data_stage_for_ep0");
  const int rc = ok && handler ? handler(static_cast<uint8_t *>(req->buffer), req->bytes_transferred) : -1;
  // Placed after the handler has read the buffer, since this may free it, and before the status
  // stage, which needs a ready request. req must not be used afterwards, which is why core and ok
  // were taken from it earlier.
  ep0_reply_complete_callback(req);
  if (ok && rc == 0)
    send_status(core, core->setup_seq);
  else if (ok)
    core_stall_pipe(core, nullptr, 1);
}

void ep0_vendor_out_data_complete_callback(request_t *req) {
  vendor_out_done(req, static_cast<core_t *>(req->context)->vendor_out_data);
}
void ep0_reserved_out_data_complete_callback(request_t *req) {
  vendor_out_done(req, static_cast<core_t *>(req->context)->reserved_out_data);
}

int chp9_handle_vendor_request(core_t *core, const uint8_t *setup, uint8_t seq) {
  const uint8_t type = setup[0], recipient = type & 0x1F;
  const uint16_t value = le16(setup + 2), index = le16(setup + 4), length = le16(setup + 6);
  CH9_LOG("%s, recip %u", (unsigned)recipient);
  int rc = HSU_CORE_EINVAL;
  if (recipient == kRecipIface && configured(core)) return offer_to_ifaces(core, setup, false);
  if (recipient == kRecipDevice) {
    const bool vendor = (type & kTypeMask) == kTypeVendor;
    const bool in = (type & kDirIn) != 0;
    vendor_in_fn in_fn = vendor ? core->vendor_in : core->reserved_in;
    vendor_out_setup_fn out_fn = vendor ? core->vendor_out_setup : core->reserved_out_setup;
    if ((in && !in_fn) || (!in && !out_fn)) {
      CH9_LOG(vendor ? "%s, CORE_CH9, vender_specific_cmd_but_no_handler_reg"
                     : "%s, CORE_CH9, received_reserve_cmd_but_no_handler_reg");
    } else if ((rc = use_long_request(core, length)) == 0) {
      request_t *req = core->ep0_req;
      if (!in) {
        rc = out_fn(setup[1], value, index, length);
        if (rc) {
          CH9_LOG("%s, CORE_CH9, failed_to_handle_device_recipient_OUT_vendor_specific_req");
          drop_long_request(core);
        } else if (!length) {
          drop_long_request(core);
          rc = send_status(core, seq);
        } else {
          rc = get_command_data(core, length,
                                vendor ? ep0_vendor_out_data_complete_callback : ep0_reserved_out_data_complete_callback, 0);
        }
      } else {
        uint16_t reply = 0;
        rc = in_fn(setup[1], value, index, static_cast<uint8_t *>(req->buffer), length, &reply);
        if (rc) {
          CH9_LOG("%s, CORE_CH9, failed_to_handle_device_recipitent_IN_vendor_specific_req");
          drop_long_request(core);
        } else {
          // The host asked for data and the handler has none. The flag tells this empty data reply
          // from an ordinary status stage.
          if (length && !reply) req->flags |= REQUEST_ZLP_REPLY;
          rc = post_command_reply(core, reply, length, seq);
          if (rc) CH9_LOG("%s, CORE_CH9, failed_to_reply_device_recipient_vendor_specific_req, rc %u", (unsigned)rc);
        }
      }
    }
  }
  // Second chance: after the device-level callbacks refused or were not registered, any interface
  // that returns 0 takes the request over.
  if (rc && configured(core) && offer_to_ifaces(core, setup, true) == 0) rc = 0;
  return rc;
}

}  // namespace

// ---- interfaces -------------------------------------------------------------------

extern "C" uint8_t *core_ep0_buffer(core_t *core) {
  return core && core->ep0_req ? static_cast<uint8_t *>(core->ep0_req->buffer) : nullptr;
}

// Returns a slot, not an interface number. Not found is iface_count, so compare with that before
// indexing. Without any configuration the result is 0, which is not a usable slot.
extern "C" uint8_t core_find_iface(core_t *core, uint8_t number) {
  config_t *cfg = current_config(core);
  if (!cfg) return 0;
  for (uint8_t k = 0; k < cfg->iface_count; k++)
    if (cfg->ifaces[k].number == number) return k;
  return cfg->iface_count;
}

extern "C" int chp9_handle_usb_command(core_t *core, const uint8_t *setup, uint8_t seq) {
  config_t *cfg = current_config(core);
  const uint8_t type = setup[0], recipient = type & 0x1F, kind = type & kTypeMask;
  if (kind == kTypeStandard) {
    const int rc = core_usb_command(core, setup, seq);
    // An unsupported standard request goes on to the interfaces. This lets a class driver answer,
    // for example, GET_DESCRIPTOR for a class-specific type addressed to its interface.
    if (rc != HSU_CORE_ENOTSUP) return rc;
  }
  uint8_t slot = kIfaceNone;
  if (kind == kTypeVendor && recipient == kRecipDevice && core->msos_enabled && setup[1] == core->msos_vendor_code &&
      cfg) {
    // This vendor request is addressed to the device but names the interface in the low byte of
    // wValue. The lookup also works before configuration, using the first configuration.
    slot = core_find_iface(core, setup[2]);
  } else if (recipient == kRecipIface) {
    if (!configured(core)) return HSU_CORE_EINVAL;
    slot = core_find_iface(core, setup[4]);
  } else if (recipient == kRecipEndpoint && (setup[4] & 0x0F)) {
    if (!configured(core)) return HSU_CORE_EINVAL;
    for (uint8_t k = 0; k < cfg->iface_count && slot == kIfaceNone; k++) {
      // Only the current setting is searched, so an endpoint that belongs to an inactive setting
      // finds no interface.
      const alt_desc_t *alt = cfg->ifaces[k].cur_alt;
      for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
        const pipe_desc_t &pd = alt->pipes[p];
        const uint8_t addr = (uint8_t)(pd.address | ((pd.attributes & PIPE_ATTR_OUT) ? 0 : 0x80));
        // The mask keeps the direction and the endpoint number. 0x81 matches an IN pipe with
        // number 1, whether or not bit 7 is already stored in its address.
        if (addr == (setup[4] & 0x8F)) slot = k;
      }
    }
  }
  if (!cfg || slot == kIfaceNone || slot >= cfg->iface_count) {
    if (kind == kTypeVendor || kind == kTypeReserved) {
      CH9_LOG("%s, cmd_to_chp9_handle_vendor_request");
      return chp9_handle_vendor_request(core, setup, seq);
    }
    CH9_LOG("%s, CORE_CH9, req_referencing_non_existant_iface %u", (unsigned)setup[4]);
    return HSU_CORE_EINVAL;
  }
  iface_entry_t &e = cfg->ifaces[slot];
  if (!e.handler) return HSU_CORE_EINVAL;
  // The handler takes over the whole request, including any data and status stage, and its result
  // is returned unchanged.
  return e.handler(e.fd->ctx, setup);
}

extern "C" int post_command_reply(core_t *core, uint32_t size, uint16_t w_length, uint8_t seq) {
  request_t *req = core->ep0_req;
  if (!req) {
    CH9_LOG("%s, CORE, core_req_struct_not_ready");
    return HSU_CORE_EINVAL;
  }
  if (req->status != REQUEST_READY) {
    CH9_LOG("%s, CORE, attempt_use_busy_req");
    return HSU_CORE_EBUSY;
  }
  // The host has started a newer request, so this answer must not go out. Returning 0 and not an
  // error keeps the controller driver from stalling the newer one.
  if (seq != core->setup_seq) {
    CH9_LOG("%s, CORE, attempt_answer_expired_ep0_req");
    drop_long_request(core);
    return 0;
  }
  // Tells the controller driver that the host will get less than it asked for. With 18 bytes
  // ready, a wLength of 64 sends 18 and sets the flag, while a wLength of 8 sends 8 and clears it.
  if (size < w_length)
    req->flags |= REQUEST_SHORT;
  else
    req->flags &= ~REQUEST_SHORT;
  req->complete = ep0_reply_complete_callback;
  req->context = core;
  req->transfer_size = size < w_length ? size : w_length;
  // The status stage of a request without data is the device's IN
  // handshake: the controller takes it as a zero-length write.
  return core_send_data(core, nullptr, req);
}

extern "C" int get_command_data(core_t *core, uint32_t size, request_complete_cb cb, uint8_t direction) {
  request_t *req = core->ep0_req;
  if (!req) {
    CH9_LOG("%s, CORE, core_req_struct_not_ready");
    return HSU_CORE_EINVAL;
  }
  if (req->status != REQUEST_READY) {
    CH9_LOG("%s, CORE, attempt_to_use_a_busy_req");
    return HSU_CORE_EBUSY;
  }
  // Larger reads must call use_long_request first, as the vendor path does. Going on would let the
  // host write past the buffer.
  if (size > req->buffer_size) ERR_FATAL(size, req->buffer_size, 0);
  req->flags &= ~REQUEST_SHORT;
  req->context = core;
  req->complete = cb;
  req->transfer_size = size;
  req->direction = direction;
  return core_read_data(core, nullptr, req);
}

extern "C" int chp9_handle_set_configuration(core_t *core, uint8_t n) {
  // Success without any work: the host still gets its status stage, and running transfers are left
  // undisturbed.
  if (n == core->cur_config) {
    CH9_LOG("%s, req_filtered_redundant_set_configuration, config_idx %u", (unsigned)n);
    return 0;
  }
  // A value the device does not offer is refused before the controller
  // hears of it.
  if (n > core->config_count) return HSU_CORE_EINVAL;
  // The controller driver is told before anything is torn down, so if it refuses, the old
  // configuration keeps running.
  if (core->dcd_ops->set_config_state) {
    const int rc = core->dcd_ops->set_config_state(core->dcd, n);
    if (rc) return rc;
  }
  const bool was_set = core->cur_config != 0;
  if (was_set) {
    core->configured_state = 1;
    core->u1_enable = core->u2_enable = core->ltm_enable = 0;
    // Needs the old cur_config to find what to stop, so it precedes the resets of that field
    // below.
    disable_config(core, &core->configs[core->cur_config - 1]);
  }
  if (n == 0) {
    if (was_set) {
      core->cur_config = 0;
      hsu_os_notify(HSU_OS_NOTIFY_DEVICE_UNCONFIGURED, core->stack_core_index);
      if (core->config_change) core->config_change(core->config_change_arg, 0);
    }
    return 0;
  }
  // Stays 0 while pipes are enabled, so interface lookups fail until the new configuration has its
  // endpoints.
  core->cur_config = 0;
  config_t &cfg = core->configs[n - 1];
  int rc = 0;
  for (uint8_t i = 0; i < cfg.iface_count && !rc; i++) {
    iface_entry_t &e = cfg.ifaces[i];
    e.desc->cur_alt = 0;
    e.cur_alt = &e.desc->alts[0];
    rc = enable_pipes(core, e.cur_alt);
  }
  if (!rc) {
    // Set before the function drivers are enabled, so that they see the new configuration from
    // within their enable.
    core->cur_config = n;
    for (fd_t *fd = cfg.fds; fd && !rc; fd = fd->next) {
      fd->desc->current_speed = core->speed;
      rc = fd->ops->enable ? fd->ops->enable(fd->ctx) : 0;
      if (!rc) fd->disabled = 0;
    }
  }
  if (rc) {
    // Undoes a partial start: drivers marked as running are stopped and enabled pipes are
    // disabled, which leaves the device unconfigured.
    disable_config(core, &cfg);
    core->cur_config = 0;
    return rc;
  }
  core->configured_state = 0;
  // Announced last, when pipes and function drivers are all running and a listener may start using
  // them.
  hsu_os_notify(HSU_OS_NOTIFY_DEVICE_CONFIGURED, core->stack_core_index);
  if (core->config_change) core->config_change(core->config_change_arg, 1);
  return 0;
}

// Rebuilds only this interface's pipes, but stops and restarts the whole function driver around
// it, since the driver has a single enable for all its interfaces.
extern "C" int core_set_interface(core_t *core, uint8_t iface, uint8_t alt) {
  iface_entry_t *e = iface_by_number(core, iface);
  if (!e || alt >= e->desc->alt_count) return HSU_CORE_EINVAL;
  e->feature = 0;
  if (!e->fd->disabled) {
    if (e->fd->ops->disable) e->fd->ops->disable(e->fd->ctx);
    e->fd->disabled = 1;
  }
  disable_pipes(core, e->cur_alt);
  e->desc->cur_alt = alt;
  e->cur_alt = &e->desc->alts[alt];
  int rc = enable_pipes(core, e->cur_alt);
  if (!rc) {
    e->fd->desc->current_speed = core->speed;
    rc = e->fd->ops->enable ? e->fd->ops->enable(e->fd->ctx) : 0;
    if (!rc) e->fd->disabled = 0;
  }
  // The function driver stays disabled after a failure, so the pipes of the new setting must not
  // stay active without it.
  if (rc) disable_pipes(core, e->cur_alt);
  return rc;
}

// ---- strings ----------------------------------------------------------------------

extern "C" uint8_t core_string_alloc(core_t *core, const char *string, uint8_t preferred) {
  static const uint8_t kFixed[4] = {255, 255, 255, 255};  // none preset in this configuration
  if (!string) return 0;
  const uint8_t fixed = preferred < 4 ? kFixed[preferred] : 255;
  // A preset index is used only if it is in range and free; with 255 the search below decides.
  if (fixed >= 1 && fixed <= 31 && !core->strings[fixed - 1]) {
    core->strings[fixed - 1] = string;
    return fixed;
  }
  for (uint8_t i = 1; i <= HSU_CORE_STRINGS; i++) {
    bool reserved = false;
    for (uint8_t f : kFixed) reserved = reserved || f == i;
    if (!reserved && !core->strings[i - 1]) {
      core->strings[i - 1] = string;
      return i;
    }
  }
  return 0;
}

extern "C" void core_string_clear(core_t *core, uint8_t index) {
  if (index >= 1 && index <= HSU_CORE_STRINGS) core->strings[index - 1] = nullptr;
}

extern "C" void core_string_set(core_t *core, uint8_t index, const char *string) {
  if (index >= 1 && index <= HSU_CORE_STRINGS) core->strings[index - 1] = string;
}

extern "C" const char *core_string_get(core_t *core, uint8_t index) {
  return index >= 1 && index <= HSU_CORE_STRINGS ? core->strings[index - 1] : nullptr;
}

extern "C" void core_strings_build(core_t *core) {
  const usb_device_info_t *d = core->dev_info;
  auto fill = [&](uint8_t *slot, const char *s, uint8_t preferred) {
    // An index already handed out is reused with the new text, so rebuilding after a change of
    // device information neither moves the index nor takes another slot.
    if (*slot && s)
      core_string_set(core, *slot, s);
    else if (s)
      *slot = core_string_alloc(core, s, preferred);
  };
  fill(&core->product_index, d->product_str, 0);
  fill(&core->manufacturer_index, d->manufacturer_str, 1);
  fill(&core->serial_index, d->serial_str, 2);
  // Devices without a serial number must report index 0. Product and manufacturer are not treated
  // this way: without new text they keep their earlier entry.
  if (!d->serial_str && core->serial_index) {
    core_string_clear(core, core->serial_index);
    core->serial_index = 0;
  }
}

extern "C" void core_strings_reset(core_t *core) {
  for (const char *&s : core->strings) s = nullptr;
  core->product_index = core->manufacturer_index = core->serial_index = 0;
  // Cleared along with the table, because build_config allocates a string only when the index is 0
  // and would otherwise advertise an emptied slot.
  for (uint8_t c = 0; c < core->config_count; c++) core->configs[c].string_index = 0;
}
