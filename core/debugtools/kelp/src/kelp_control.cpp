// KELP control: the fuse check, the KELP clock votes, the attach of the trace
// drivers on first use and the sink switch. Hardware operations run under
// the control mutex; the clock votes of the tracer take no lock.
#include <string.h>

#include "board.h"
#include "chipinfo.h"
#include "err.h"
#include "memheap.h"
#include "product_dump.h"
#include "kelp.h"
#include "kelp_control_internal.h"
#include "kelp_hal.h"
#include "kelp_hal_internal.h"
#include "kelp_usb.h"

namespace kelp_ctl {
kelp_control_state g;
}
using kelp_ctl::g;

namespace {

const kelp_clock_ops *g_clock_ops;

void *clock_client_create(const char *client) {
  return g_clock_ops && g_clock_ops->create_client ? g_clock_ops->create_client("/clk/kelp", client) : nullptr;
}
void clock_request(void *client, uint32_t level) {
  if (client && g_clock_ops && g_clock_ops->request) g_clock_ops->request(client, level);
}

struct imem_page {
  uint32_t family;
  uint32_t below_version;  // 0: any version
  uint32_t page;
};
// The chip families' shared IMEM pages; the first row that fits wins.
constexpr imem_page kImemPages[] = {
    {32, 0x20000, 0xFC42B000u}, {35, 0x20000, 0xFC42A800u}, {32, 0, 0xFE805000u}, {34, 0, 0xFE805000u},
    {38, 0, 0xFE805000u},       {40, 0, 0xFE805000u},       {45, 0, 0xFE805000u}, {35, 0, 0xFE807800u},
    {52, 0, 0x08600000u},       {54, 0, 0x08600000u},       {66, 0, 0x08600000u}, {99, 0, 0x08628000u},
};
constexpr uint32_t kControlWordOffset = 0x728;

bool g_fuse_checked, g_fuse_result;

bool attach_by_id(DalDeviceId id, DalDeviceHandle **h) {
  return *h || DalDev_AttachByIdChecked(0, id, KELP_HAL_VERSION, h) == 0;
}

}  // namespace

extern "C" void kelp_clock_ops_set(const kelp_clock_ops *ops) { g_clock_ops = ops; }

extern "C" volatile uint32_t *kelp_control_word_find(void) {
  DalDeviceHandle *chip = nullptr;
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_CHIPINFO, CHIPINFO_INTERFACE_VERSION, &chip) != 0) return nullptr;
  uint32_t family = 0, version = 0;
  ChipInfo_GetChipFamily(chip, &family);
  ChipInfo_GetChipVersion(chip, &version);
  DalDev_Detach(chip);
  for (const imem_page &p : kImemPages) {
    if (p.family != family || (p.below_version && version >= p.below_version)) continue;
    uint32_t virt = 0;
    if (kelp_phys_map(p.page, 0x1000, 1, &virt) != 0) return nullptr;
    return reinterpret_cast<volatile uint32_t *>(uintptr_t(virt + kControlWordOffset));
  }
  return nullptr;
}

extern "C" bool kelp_fuse_check(void) {
  if (g_fuse_checked) return g_fuse_result;
  void *vote = clock_client_create("kelp_fuse_check");
  clock_request(vote, 1);
  g_fuse_result = attach_by_id(DALDEVICEID_STM_CONFIG, &g.stm_dev);
  clock_request(vote, 0);
  g_fuse_checked = true;
  return g_fuse_result;
}

extern "C" int kelp(void) {
  if (g.state != 0) return int(g.state);
  if (!attach_by_id(DALDEVICEID_STM_TRACE, &g.stm_port_dev) || StmTrace_AllocPort(g.stm_port_dev, nullptr, &g.crash_port) != 0)
    return -1;
  if (!kelp_fuse_check()) return 0;
  g.state = 1;
  return int(g.state);
}

extern "C" void kelp_err(void) {
  if (g.state == 1) err_crash_cb_register(kelp_crash_marker);
}

extern "C" int kelp_clock_on(void) {
  if (g.state == 2) return 0;
  if (g.state != 1) return -1;
  if (!g.tracer_clock) g.tracer_clock = clock_client_create("kelp");
  if (!g.tracer_clock) return -1;
  clock_request(g.tracer_clock, 1);
  g.state = 2;
  return 0;
}

extern "C" int kelp_clock_off(void) {
  if (g.state == 1) return 0;
  if (g.state != 2) return -1;
  clock_request(g.tracer_clock, 0);
  g.state = 1;
  return 0;
}

extern "C" bool kelp_clock_is_on(void) { return g.state == 2; }

// Runs on the fatal path with interrupts masked: one store, no lock.
extern "C" void kelp_crash_marker(void) {
  if (kelp_clock_is_on() && g.crash_port) board_reg_write32(g.crash_port + 0x70, 0);
}

extern "C" void kelp_reset_state(void) {
  g = kelp_ctl::kelp_control_state{};
  kelp_ctl::g_bam = kelp_ctl::kelp_trace_bam{KELP_TRACE_BAM_PA, KELP_TRACE_BAM_SIZE, 0, 0};
  g_clock_ops = nullptr;
  g_fuse_checked = g_fuse_result = false;
  kelp_ctl::diag_forget();
  kelp_ctl::usb_forget();
  kelp_hal::phys_forget();
}

extern "C" void kelp_control(void) {
  kelp_ctl::diag_register();
  g.stm_dev = g.funnel_dev = g.tmc_dev = g.cti_dev = g.hwevent_dev = g.tpdm_dev = g.tpda_dev = nullptr;
  g.sink = KELP_SINK_NONE;
  g.sink_enabled = 0;
  g.sio_stream = 0xFFFF;
  g.drain_threshold = 0xFA000;
  g.drain_period_us = 1000000;
  if (!g.lock_made) {
    vekt_pimutex_init(&g.lock);
    g.lock_made = true;
  }
  g.initialised = 1;
  g.fuse_ok = kelp_fuse_check();
  if (g.fuse_ok) g.clock_client = clock_client_create("kelp");
  volatile uint32_t *word = kelp_control_word_find();
  uint32_t flags = word && (*word >> 16) == 0x4B45u ? (*word & 0xFFFF) : 0;
  if (flags & 5) {
    clock_request(g.clock_client, 1);
    if (DalDev_AttachByNameChecked(0, KELP_HWEVENT_DEVICE_NAME, KELP_HAL_VERSION, &g.hwevent_dev) == 0)
      HWEvent_ConfigApply(g.hwevent_dev);
  }
}

namespace {

constexpr uint32_t kMemMagic = 0x5D1DB1BFu;
constexpr uint32_t kTraceAreaOffset = 0x16000;
constexpr uint32_t kRecordOffsets[3] = {4096, 12288, 20480};    // ETB registers, ETR registers, ETB contents
constexpr uint32_t kBufferOffsets[3] = {8192, 16384, 24576};
constexpr uint32_t kBufferSizes[3] = {4096, 4096, 48 * 1024};
constexpr const char *kRecordNames[3] = {"KELP ETB registers", "KELP ETR registers", "KELP ETB contents"};

product_dump_data_record *record(int i) {
  return reinterpret_cast<product_dump_data_record *>(uintptr_t(g.dump_data[i]));
}

// The chip's top table must lead to an application table (an entry of type
// 1 with id 0) before KELP's records join it.
bool dump_table_present() {
  uint32_t top = *reinterpret_cast<volatile uint32_t *>(uintptr_t(PRODUCT_DUMP_IMEM_WORD));
  if (top == 0 || top == PRODUCT_DUMP_MAGIC) return false;
  const product_dump_table_type *root = product_dump_root();
  if (!root) return false;
  for (uint32_t i = 0; i < root->count && i < PRODUCT_DUMP_ENTRIES; i++)
    if (root->entries[i].type == PRODUCT_DUMP_TYPE_TABLE && root->entries[i].id == 0 && root->entries[i].address)
      return product_dump_table() != nullptr;
  return false;
}

}  // namespace

// The trace memory region: a header, three crash-dump records with their
// buffers, and the ETR's trace area from 0x16000 to the end.
extern "C" int kelp_mem_init(void) {
  if (g.dump_ready) return 0;
  if (!g.mem_phys) {
    // Every size below holds the fixed part and a trace area; the next is
    // tried only when the heap has no block that large.
    static const uint32_t kSizes[] = {512 * 1024, 256 * 1024, 128 * 1024};
    for (uint32_t size : kSizes) {
      void *p = sys_malloc(size);
      if (!p) continue;
      memset(p, 0, size);
      g.mem_phys = uint32_t(uintptr_t(p));
      g.mem_size = size;
      break;
    }
    if (!g.mem_phys) return KELP_ERR_DEVICE;
    auto *hdr = reinterpret_cast<uint32_t *>(uintptr_t(g.mem_phys));
    const uint32_t words[] = {1024, 4096, 12288, 20480, 0x16000, 0x12000, 0x14000};
    hdr[0] = kMemMagic;
    for (int i = 0; i < 7; i++) hdr[2 + i] = words[i];
    for (int i = 0; i < 3; i++) {
      g.dump_data[i] = g.mem_phys + kRecordOffsets[i];
      g.dump_buf[i] = g.mem_phys + kBufferOffsets[i];
      product_dump_data_record *r = record(i);
      r->version = PRODUCT_DUMP_VERSION;
      r->magic = 0;
      strncpy(r->name, kRecordNames[i], sizeof r->name - 1);
      r->address = g.dump_buf[i];
      r->length = kBufferSizes[i];
    }
    g.etr_phys = g.mem_phys + kTraceAreaOffset;
    g.etr_size = g.mem_size - kTraceAreaOffset;
  }
  if (!g.crash_save_registered) {
    err_crash_cb_register(kelp_crash_save);
    g.crash_save_registered = true;
  }
  // Without the chip's dump table the trace memory still serves the sinks;
  // only its crash records stay out of the dump.
  if (dump_table_present()) {
    product_dump_lock();
    bool added = product_dump_add(256, PRODUCT_DUMP_TYPE_DATA, g.dump_data[1]) &&
                 product_dump_add(257, PRODUCT_DUMP_TYPE_DATA, g.dump_data[0]) &&
                 product_dump_add(240, PRODUCT_DUMP_TYPE_DATA, g.dump_data[2]);
    product_dump_unlock();
    if (!added) return -60;
  }
  g.dump_ready = 1;
  return 0;
}

// On the fatal path: the trace the ETB or ETR holds and their registers go
// into the crash records, once each.
extern "C" void kelp_crash_save(void) {
  if (!g.tmc_dev || !g.dump_ready) return;
  uint32_t mode = 0xFF;
  Tmc_GetMode(g.tmc_dev, &mode);
  if (mode != TMC_MODE_ETB && mode != TMC_MODE_DDR) return;
  Tmc_Flush(g.tmc_dev, TMC_FLUSH_STOP | TMC_FLUSH_WAIT);
  auto buf = [](int i) { return reinterpret_cast<uint8_t *>(uintptr_t(g.dump_buf[i])); };
  if (record(0)->magic != PRODUCT_DUMP_MAGIC) {
    Tmc_SaveEtbRegs(g.tmc_dev, buf(0), kBufferSizes[0]);
    record(0)->magic = PRODUCT_DUMP_MAGIC;
  }
  if (record(1)->magic != PRODUCT_DUMP_MAGIC) {
    Tmc_SaveEtrRegs(g.tmc_dev, buf(1), kBufferSizes[1]);
    record(1)->magic = PRODUCT_DUMP_MAGIC;
  }
  if (mode == TMC_MODE_ETB && record(2)->magic != PRODUCT_DUMP_MAGIC) {
    uint32_t got = 0;
    Tmc_ReadTrace(g.tmc_dev, buf(2), kBufferSizes[2], &got);
    record(2)->length = got;
    record(2)->magic = PRODUCT_DUMP_MAGIC;
  }
}

extern "C" int kelp_devices_attach(void) {
  if (!g.clock_client) return KELP_ERR_NOT_READY;
  if (!g.fuse_ok) return KELP_ERR_NO_FUSE;
  if (g.tmc_dev && g.funnel_dev && g.stm_dev && g.cti_dev && g.hwevent_dev && g.tpdm_dev && g.tpda_dev) return KELP_OK;
  clock_request(g.clock_client, 1);  // kept for as long as the devices are attached: never withdrawn
  if (!g.tmc_dev) {
    if (DalDev_AttachByNameChecked(0, KELP_TMC_DEVICE_NAME, KELP_HAL_VERSION, &g.tmc_dev) != 0) return KELP_ERR_NOT_READY;
    g.sink = KELP_SINK_ETB;
  }
  if (int rc = kelp_mem_init(); rc != 0) return rc;
  if (!attach_by_id(DALDEVICEID_TFUNNEL, &g.funnel_dev)) return KELP_ERR_NOT_READY;
  if (!g.stm_dev) {
    if (!attach_by_id(DALDEVICEID_STM_CONFIG, &g.stm_dev)) return KELP_ERR_NOT_READY;
    StmCfg_SetParam(g.stm_dev, STM_PARAM_ENABLE, 0);
  }
  if (!g.hwevent_dev &&
      DalDev_AttachByNameChecked(0, KELP_HWEVENT_DEVICE_NAME, KELP_HAL_VERSION, &g.hwevent_dev) != 0)
    return KELP_ERR_NOT_READY;
  if (!g.cti_dev && DalDev_AttachByNameChecked(0, KELP_CTI_DEVICE_NAME, KELP_HAL_VERSION, &g.cti_dev) != 0)
    return KELP_ERR_NOT_READY;
  if (!g.tpdm_dev && DalDev_AttachByNameChecked(0, KELP_TPDM_DEVICE_NAME, KELP_HAL_VERSION, &g.tpdm_dev) != 0)
    return KELP_ERR_NOT_READY;
  if (!g.tpda_dev && DalDev_AttachByNameChecked(0, KELP_TPDA_DEVICE_NAME, KELP_HAL_VERSION, &g.tpda_dev) != 0)
    return KELP_ERR_NOT_READY;
  return KELP_OK;
}

extern "C" void kelp_trace_sink_enable(void) {
  g.sink_enabled = 1;
  Tmc_Enable(g.tmc_dev);
  if (g.sink == KELP_SINK_USB_BUFFERED) kelp_drain_timer_start();
  uint32_t stm_on = 0;
  if (StmCfg_GetParam(g.stm_dev, STM_PARAM_ENABLE, &stm_on) == 0 && stm_on) {
    // Off and on again, so that the STM starts the new sink with synchronisation.
    StmCfg_SetParam(g.stm_dev, STM_PARAM_ENABLE, 0);
    StmCfg_SetParam(g.stm_dev, STM_PARAM_ENABLE, 1);
  }
}

extern "C" void kelp_trace_sink_disable(void) {
  if (g.sink == KELP_SINK_USB_BUFFERED) kelp_drain_timer_stop();
  g.sink_enabled = 0;
  Tmc_Disable(g.tmc_dev);
}

namespace {

// The TPIU leaves on the SD card's pins: the card's supply is voted and the
// pins are routed to the trace port. A PMIC without the SD client resource
// cannot power them, and the sink is refused.
int sd_supply_on() {
  if (!g.sd_client)
    g.sd_client = g_clock_ops && g_clock_ops->create_client ? g_clock_ops->create_client("/pmic/client/sd", "kelp")
                                                             : nullptr;
  if (!g.sd_client) return -1;
  clock_request(g.sd_client, 1);
  if (kelp_phys_write(0x01196000u, 0x181u) != 0 || kelp_phys_write(0x01194000u, 0x8A5294A5u) != 0) {
    clock_request(g.sd_client, 0);
    return -1;
  }
  return 0;
}

int sink_enable(uint8_t sink) {
  switch (sink) {
  case KELP_SINK_ETB:
  case KELP_SINK_TPIU:
    if (Tmc_SetMode(g.tmc_dev, sink) != 0) return KELP_ERR_DEVICE;
    kelp_trace_sink_enable();
    return KELP_OK;
  case KELP_SINK_DDR:
    if (Tmc_SetMode(g.tmc_dev, TMC_MODE_DDR) != 0 || kelp_etr_buffer_set(g.etr_phys, g.etr_size) != 0)
      return KELP_ERR_DEVICE;
    kelp_trace_sink_enable();
    return KELP_OK;
  case KELP_SINK_USB:
    // The TMC follows when the USB stack connects the trace BAM, the sink
    // itself when the host raises DTR.
    return kelp_sio_open(KELP_SIO_PORT_USB_TRACE, sink) == 0 ? KELP_OK : KELP_ERR_DEVICE;
  case KELP_SINK_USB_BUFFERED:
    if (g.drain_threshold > g.etr_size) g.drain_threshold = g.etr_size / 2;
    if (Tmc_SetParam(g.tmc_dev, TMC_PARAM_BLOCK_SIZE, g.drain_threshold) != 0 ||
        Tmc_SetMode(g.tmc_dev, TMC_MODE_USB_BUFFERED) != 0 || kelp_etr_buffer_set(g.etr_phys, g.etr_size) != 0)
      return KELP_ERR_DEVICE;
    return kelp_sio_open(KELP_SIO_PORT_USB_TRACE, sink) == 0 ? KELP_OK : KELP_ERR_DEVICE;
  case KELP_SINK_SD:
    // The supply first: a card that cannot be powered leaves the TMC as it was.
    if (sd_supply_on() != 0) return KELP_ERR_DEVICE;
    if (Tmc_SetMode(g.tmc_dev, TMC_MODE_SD) != 0) {
      clock_request(g.sd_client, 0);
      return KELP_ERR_DEVICE;
    }
    kelp_trace_sink_enable();
    return KELP_OK;
  default: return KELP_ERR_UNKNOWN_SINK;
  }
}

int sink_disable(uint8_t sink) {
  if (sink == 5 || (sink > 6 && sink != KELP_SINK_NONE)) return KELP_ERR_UNKNOWN_SINK;
  if (sink == KELP_SINK_SD) clock_request(g.sd_client, 0);
  kelp_trace_sink_disable();
  // The hardware path keeps its stream: the USB stack's endpoint stays set up.
  if (sink == KELP_SINK_USB_BUFFERED) kelp_sio_close();
  return KELP_OK;
}

// Every control operation: initialised, under the lock, devices attached.
template <typename Work>
int with_devices(Work work) {
  if (!g.initialised) return KELP_ERR_NOT_READY;
  vekt_mutex_guard hold(&g.lock);
  int rc = kelp_devices_attach();
  return rc != KELP_OK ? rc : work();
}

}  // namespace

extern "C" int kelp_sink_set(uint8_t t) {
  return with_devices([&] {
    uint8_t c = g.sink;
    if (t == c && (c == KELP_SINK_USB || c == KELP_SINK_USB_BUFFERED)) return KELP_OK;
    int rc = sink_disable(c);
    if (rc == KELP_OK) {
      g.sink = t;
      rc = sink_enable(t);
    }
    if (rc != KELP_OK) g.sink = c;  // the hardware may stay half switched
    return rc;
  });
}

extern "C" int kelp_sink_get(uint8_t *sink) {
  return with_devices([&] {
    uint32_t mode = 0;
    Tmc_GetMode(g.tmc_dev, &mode);
    *sink = mode == TMC_MODE_USB_BUFFERED ? g.sink : uint8_t(mode);
    return KELP_OK;
  });
}

extern "C" int kelp_stm_set(uint8_t on) {
  return with_devices([&] { return StmCfg_SetParam(g.stm_dev, STM_PARAM_ENABLE, on) == 0 ? KELP_OK : KELP_ERR_STM; });
}

extern "C" int kelp_stm_state_get(bool *on) {
  return with_devices([&] {
    uint32_t v = 0;
    if (StmCfg_GetParam(g.stm_dev, STM_PARAM_ENABLE, &v) != 0) return KELP_ERR_STM;
    *on = v != 0;
    return KELP_OK;
  });
}

extern "C" int kelp_funnel_port_set(const char *port, uint8_t on) {
  if (!g.initialised) return KELP_OK;
  return with_devices([&] {
    // No port of this chip has power dependencies to vote before it opens.
    TFunnelControlParam p = {port, on ? 1u : 0u};
    return TFunnel_Control(g.funnel_dev, TFUNNEL_PORT_ENABLE, &p) == 0 ? KELP_OK : KELP_ERR_DEVICE;
  });
}

extern "C" int kelp_funnel_port_state(const char *port, bool *on) {
  return with_devices([&] {
    TFunnelControlParam p = {port, 0};
    if (TFunnel_Control(g.funnel_dev, TFUNNEL_PORT_STATUS, &p) != 0) return KELP_ERR_DEVICE;
    *on = p.value != 0;
    return KELP_OK;
  });
}

extern "C" int kelp_funnel_disable_all(void) {
  return with_devices([&] { return TFunnel_DisableAll(g.funnel_dev) == 0 ? KELP_OK : KELP_ERR_DEVICE; });
}

extern "C" int kelp_etm_set(uint8_t on) {
  int rc = kelp_funnel_port_set("port_apps_etm", on);
  if (rc == KELP_OK) g.apps_etm_enabled = on ? 1 : 0;
  return rc;
}

extern "C" int kelp_cti_map(const char *block, uint8_t type, uint8_t trigger, uint8_t channel) {
  return with_devices([&] { return Cti_Map(g.cti_dev, block, type, trigger, channel) == 0 ? KELP_OK : KELP_ERR_DEVICE; });
}

extern "C" int kelp_cti_unmap(const char *block, uint8_t type, uint8_t trigger, uint8_t channel) {
  return with_devices([&] { return Cti_Unmap(g.cti_dev, block, type, trigger, channel) == 0 ? KELP_OK : KELP_ERR_DEVICE; });
}

extern "C" int kelp_cti_reset(const char *block) {
  return with_devices([&] { return Cti_Reset(g.cti_dev, block) == 0 ? KELP_OK : KELP_ERR_DEVICE; });
}

extern "C" int kelp_cti_query(const char *block, uint8_t type, uint8_t max, uint8_t *count, uint32_t *values) {
  return with_devices([&] {
    if (Cti_Query(g.cti_dev, block, type, max, count, values) != 0) return KELP_ERR_DEVICE;
    for (uint8_t i = 0; i < *count; i++) values[i] = __builtin_bswap32(values[i]);
    return KELP_OK;
  });
}

extern "C" int kelp_cti_trigger(const char *block, uint8_t channel, uint8_t operation) {
  return with_devices([&] { return Cti_Trigger(g.cti_dev, block, channel, operation) == 0 ? KELP_OK : KELP_ERR_DEVICE; });
}

extern "C" int kelp_hwevent_set(uint8_t on) {
  return with_devices([&] {
    if (StmCfg_SetParam(g.stm_dev, STM_PARAM_HWEVENT_ENABLE, on) != 0) return KELP_ERR_DEVICE;
    if (on && HWEvent_ConfigApply(g.hwevent_dev) != 0) return KELP_ERR_STM;
    return KELP_OK;
  });
}

extern "C" int kelp_hwevent_state_get(bool *on) {
  return with_devices([&] {
    uint32_t v = 0;
    if (StmCfg_GetParam(g.stm_dev, STM_PARAM_HWEVENT_ENABLE, &v) != 0) return KELP_ERR_STM;
    *on = v != 0;
    return KELP_OK;
  });
}

extern "C" int kelp_hwevent_reg_set(uint32_t addr, uint32_t value) {
  return with_devices([&] {
    uint32_t status = 0xFF;
    HWEvent_SetRegister(g.hwevent_dev, addr, value, &status);
    switch (status) {
    case HWEVENT_STATUS_OK: return KELP_OK;
    case HWEVENT_STATUS_NO_DEBUG: return KELP_ERR_NO_FUSE;
    case HWEVENT_STATUS_NOT_ALLOWED: return KELP_ERR_PARAM;
    default: return KELP_ERR_DEVICE;
    }
  });
}

extern "C" int kelp_hwevent_enable_mask_set(uint32_t mask) {
  return with_devices([&] { return StmCfg_SetParam(g.stm_dev, STM_PARAM_HWEVENT_ENABLE_MASK, mask) == 0 ? KELP_OK : KELP_ERR_DEVICE; });
}

extern "C" int kelp_hwevent_trigger_mask_set(uint32_t mask) {
  return with_devices([&] { return StmCfg_SetParam(g.stm_dev, STM_PARAM_HWEVENT_TRIGGER_MASK, mask) == 0 ? KELP_OK : KELP_ERR_DEVICE; });
}

namespace {

const char *tpda_name(uint8_t n) {
  switch (n) {
  case 0: return "kelp";
  case 1: return "modem";
  case 4: return "nav";
  case 5: return "swao";
  default: return nullptr;
  }
}

const char *tpdm_name(uint8_t n) {
  switch (n) {
  case 0: return "kelp";
  case 2: return "modem_mcmb";
  case 3: return "nav";
  case 6: return "swao_mcmb";
  case 9: return "modem_dsb";
  case 10: return "vsense";
  case 18: return "ddr";
  case 21: return "swao_dsb";
  case 22: return "dcc";
  case 38: return "center";
  default: return nullptr;
  }
}

int route(const char *tpdm, uint8_t on) {
  const char *tpda = nullptr;
  if (int rc = Tpdm_TpdaOf(g.tpdm_dev, tpdm, &tpda)) return rc;
  return Tpda_PortEnable(g.tpda_dev, tpda, tpdm, on);
}

uint32_t le32_of(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int kelp_tpda_param_set(uint8_t tpda, uint8_t param, uint32_t value) {
  const char *name = tpda_name(tpda);
  if (!name) return -1;
  return with_devices([&] { return Tpda_SetParam(g.tpda_dev, name, param, value); });
}

// data is the request from byte 8 on: [1] and later as the command gives them.
extern "C" int kelp_tpdm_op(uint8_t sub, uint8_t tpdm, uint16_t kind, const uint8_t *data, uint32_t *value) {
  const char *name = tpdm_name(tpdm);
  if (!name) return -1;
  return with_devices([&]() -> int {
    switch (sub) {
    case 1: return route(name, data[1]);
    case 2: {
      int rc = Tpdm_DatasetEnable(g.tpdm_dev, name, data[1], data[2]);
      return rc == 0 && data[2] ? route(name, 1) : rc;
    }
    case 3: return Tpdm_RegRead(g.tpdm_dev, name, data[1], kind, value);
    case 4: return Tpdm_RegWrite(g.tpdm_dev, name, data[1], kind, le32_of(data + 4));
    case 5: return Tpdm_DsbEdgeRange(g.tpdm_dev, name, data[1], data[2], data[3]);
    case 6: return Tpdm_DsbParamGet(g.tpdm_dev, name, data[1], value);
    case 7: return Tpdm_DsbParamSet(g.tpdm_dev, name, data[1], le32_of(data + 4));
    case 8: return Tpdm_CmbParamGet(g.tpdm_dev, name, data[1], value);
    case 9: return Tpdm_CmbParamSet(g.tpdm_dev, name, data[1], le32_of(data + 4));
    default: return -1;
    }
  });
}
