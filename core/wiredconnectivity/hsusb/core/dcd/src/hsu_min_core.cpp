// The least device core on endpoint 0, so that the driver's own tests can
// have a host enumerate its device on a bare board. It reaches the driver
// through its dcd_ops_t table, as the device core does.
#include "hsu_min_core.h"

namespace {

constexpr uint8_t kGetDescriptor = 6, kSetAddress = 5, kSetConfiguration = 9;
constexpr uint8_t kDescDevice = 1, kDescConfig = 2;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void stage_done(request_t *req) {
  hsu_min_core *core = static_cast<hsu_min_core *>(req->context);
  // A control write's data has come: the status stage answers it.
  if ((req->flags & REQUEST_READ) && req->status == REQUEST_COMPLETED) {
    core->received = req->bytes_transferred;
    hsu_min_core_status(core);
  }
}

int queue(hsu_min_core *core, uint32_t flags, uint32_t len) {
  request_t &r = core->req;
  r = request_t{};
  r.flags = flags;
  r.buffer = core->buf;
  r.buffer_phys = core->buf_phys;
  r.transfer_size = len;
  r.status = REQUEST_QUEUED;
  r.single_request = 1;
  r.complete = stage_done;
  r.context = core;
  return snps_dcd_ops.send_io_request(core->sc, nullptr, &r);
}

int handle_ep0(void *c, const uint8_t *setup, uint8_t speed) {
  (void)speed;
  hsu_min_core *core = static_cast<hsu_min_core *>(c);
  const uint16_t value = le16(setup + 2);
  if (setup[0] == 0x80 && setup[1] == kGetDescriptor) {
    if (value >> 8 == kDescDevice && core->device_desc)
      return hsu_min_core_reply(core, setup, core->device_desc, core->device_len);
    if (value >> 8 == kDescConfig && (value & 0xFF) == 0 && core->config_desc)
      return hsu_min_core_reply(core, setup, core->config_desc, core->config_len);
  }
  if (setup[0] == 0x00 && setup[1] == kSetAddress && value < 128) {
    snps_dcd_ops.set_address_state(core->sc, (uint8_t)value, 1);
    return hsu_min_core_status(core);
  }
  if (setup[0] == 0x00 && setup[1] == kSetConfiguration && value < 256) {
    const int rc = snps_dcd_ops.set_config_state(core->sc, (uint8_t)value);
    if (rc) return rc;
    core->config_value = (uint8_t)value;
    if (core->configured) core->configured(core, (uint8_t)value);
    return hsu_min_core_status(core);
  }
  if (core->other) return core->other(core, setup);
  return SNPS_DCD_ENOTSUP;
}

void on_disconnect(void *c) {
  auto *core = static_cast<hsu_min_core *>(c);
  core->disconnects++;
  core->state = SNPS_CORE_ACTIVE;
}
void on_connected(void *c, uint8_t) {
  auto *core = static_cast<hsu_min_core *>(c);
  core->connects++;
  core->state = SNPS_CORE_ACTIVE;
}
void on_suspend(void *c) {
  auto *core = static_cast<hsu_min_core *>(c);
  core->suspends++;
  core->state = SNPS_CORE_SUSPENDED;
}
void on_resume(void *c) {
  auto *core = static_cast<hsu_min_core *>(c);
  core->resumes++;
  core->state = SNPS_CORE_ACTIVE;
}

}  // namespace

extern "C" const core_events_t hsu_min_core_events = {
    .core_handle_ep0 = handle_ep0,
    .core_disconnect = on_disconnect,
    .core_connected = on_connected,
    .core_suspend = on_suspend,
    .core_resume = on_resume,
    .core_enable = nullptr,
    .core_disable = nullptr,
};

extern "C" int hsu_min_core_register(hsu_min_core *core, snps_dcd_softc *sc) {
  core->sc = sc;
  core->buf = static_cast<uint8_t *>(snps_dcd_dma_alloc(sc, HSU_MIN_CORE_BUF, 64, &core->buf_phys));
  if (!core->buf) return SNPS_DCD_ENOMEM;
  sc->core = core;
  sc->core_events = &hsu_min_core_events;
  return 0;
}

extern "C" int hsu_min_core_reply(hsu_min_core *core, const uint8_t *setup, const void *data, uint32_t len) {
  const uint16_t want = le16(setup + 6);
  if (len > want) len = want;
  if (len > HSU_MIN_CORE_BUF) return SNPS_DCD_EINVAL;
  if (len) __builtin_memcpy(core->buf, data, len);
  return queue(core, 0, len);
}

extern "C" int hsu_min_core_receive(hsu_min_core *core, uint32_t len) {
  // OUT TRBs take whole packets: the buffer has room for the rounded size.
  if (len > HSU_MIN_CORE_BUF - 64) return SNPS_DCD_EINVAL;
  return queue(core, REQUEST_READ, len);
}

extern "C" int hsu_min_core_status(hsu_min_core *core) { return queue(core, 0, 0); }
