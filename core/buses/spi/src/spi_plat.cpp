// The SPI platform layer: each SPI device's configuration read from its
// DAL properties, its core and bus clocks through the clock device, its
// four pins, the peripheral-bus vote and the BAM client with two pipes.
#include <string.h>

#include "busos_common.h"
#include "clock.h"
#include "dalprop.h"
#include "hwio.h"
#include "icbarb.h"
#include "ibusos.h"
#include "memheap.h"
#include "spi_plat.h"
#include "tlmm.h"
#include "spi_log.h"
#include "ulog.h"

namespace {

// The configuration is held inside the node, so pointers given out by SpiDevProp_FindDevCfg stay
// valid until SpiDevProp_RemoveDevCfg frees it.
struct node {
  node *next;
  spi_devcfg cfg;
};

// Shared by all SPI devices. The clock, pin and HWIO handles and the mapped peripheral base are
// obtained by the first device that needs them and then reused.
struct plat_state {
  node *list;
  uint32_t count;
  uint32_t periph_pa, periph_va, tcsr_va;
  DalDeviceHandle *clock, *tlmm, *hwio;
};
plat_state g;

uint32_t g_log_level = SPI_LOG_LEVEL_ERROR;

// On failure the output keeps its old value, so an optional property that is absent leaves the
// caller's default in place.
bool u32(const DalPropHandle &h, const char *name, uint32_t *out) {
  DalPropValue v;
  if (DalProp_GetValue(&h, name, 0, &v) != 0) return false;
  *out = v.value;
  return true;
}

// The property value is itself the address of the string, so the text is not copied and belongs to
// the property data.
const char *str(const DalPropHandle &h, const char *name) {
  DalPropValue v;
  if (DalProp_GetValue(&h, name, 0, &v) != 0) return nullptr;
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(v.value));
}

// Fills the record from the device's properties. Core addresses are the peripheral base plus the
// block offset: a base of 0x1000000 and an offset of 0x5000 give 0x1005000, worked out once for
// the virtual and once for the physical base.
uint32_t read_properties(spi_devcfg *c) {
  DalPropHandle h;
  uint32_t v = 0, polling = 0, bam = 0, idx = 0, offset = 0;
  if (DalProp_GetHandleById(c->id, &h) != 0 || !u32(h, "CHIP_BUS_INDEX", &idx) ||
      !u32(h, "SW_USE_POLLING_MODE", &polling) || !u32(h, "SW_ENABLE_BAM", &bam))
    return 0;
  c->bus_index = (int32_t)idx;
  // Any value other than 1 selects interrupt mode, whereas BAM is used only when its property is
  // exactly 1.
  c->irq_mode = polling != 1;
  c->bam = bam == 1;
  if (!c->app_clk_name) c->app_clk_name = str(h, "CHIP_APP_CLK_NAME");
  if (!c->hclk_name) c->hclk_name = str(h, "CHIP_HCLK_NAME");
  if (!c->app_clk_name || !c->hclk_name || !u32(h, "CHIP_PERIPH_SS_BASE", &g.periph_pa)) return 1;
  // The region is mapped once; later devices add their own offset to the same mapping.
  if (!g.periph_va) {
    const char *name = str(h, "CHIP_PERIPH_SS_BASE_NAME");
    if (!name) return 1;
    if (HWIO_MapRegion(g.hwio, name, &g.periph_va) != 0) return 2;
  }
  if (!u32(h, "CHIP_BLOCK_OFFSET", &offset)) return 1;
  c->core_va = g.periph_va + offset;
  c->core_pa = g.periph_pa + offset;
  if (u32(h, "TCR_INTERRUPT_REQUIRED", &v) && v == 1) c->tcsr = 1;
  if (u32(h, "USE_CMD_DESCRIPTORS", &v)) c->cmd_desc = v == 1;
  // A vote missing one of its values is no vote (no board data of this
  // build enables it).
  if (u32(h, "PNOC_VOTE_ENABLE", &v) && v == 1)
    c->pnoc_vote = u32(h, "PNOC_IB_VAL", &c->pnoc_ib) && u32(h, "PNOC_AB_VAL", &c->pnoc_ab) &&
                   u32(h, "PNOC_ARB_MASTER", &c->pnoc_master) && u32(h, "PNOC_ARB_SLAVE", &c->pnoc_slave);
  if (u32(h, "LOGGING_LEVEL", &v)) {
    // Cut to 5, as in spi_log_set_level: a property of 7 gives level 5.
    c->log_level = v > 5 ? 5 : v;
    g_log_level = c->log_level;  // one log for every core
  }
  // The record is attached to the configuration only once all five of its properties have been
  // read, and is freed otherwise.
  if (c->bam) {
    auto *b = static_cast<spi_bam *>(sys_malloc(sizeof(spi_bam)));
    if (!b) return 1;
    memset(b, 0, sizeof *b);
    uint32_t bam_off = 0, irq = 0;
    if (!u32(h, "BAM_BLSP_ID", &b->blsp_id) || !u32(h, "BAM_BLOCK_OFFSET", &bam_off) ||
        !u32(h, "BAM_INTRERRUPT_ID", &irq) || !u32(h, "BAM_TX_PIPE_NUM", &b->tx.num) ||
        !u32(h, "BAM_RX_PIPE_NUM", &b->rx.num)) {
      sys_free(b);
      return 1;
    }
    b->cfg = bam_config_type{g.periph_pa + bam_off, 0, irq, 6, 32768, {0, 0}};
    // Directions are seen from the pipe's side: the receive pipe produces data into memory, and
    // the transmit pipe consumes it from there.
    b->rx.cfg.dir = BAM_DIR_PRODUCER;
    b->tx.cfg.dir = BAM_DIR_CONSUMER;
    c->bamrec = b;
  }
  return 0;
}

// Turns a pipe event into a call of the done function given to IBUSPLAT_BamTransfer. The event
// carries two pointers: user_data is the pipe, set with each transfer, and cb_data is the BAM
// record, set when the pipe was opened. End of transfer and descriptor done count as success, any
// other event as an error.
void bam_callback(bam_result_type r) {
  auto *pipe = reinterpret_cast<spi_bam_pipe *>(static_cast<uintptr_t>(r.user_data));
  auto *b = reinterpret_cast<spi_bam *>(static_cast<uintptr_t>(r.cb_data));
  if (!pipe || !b || !b->done) return;
  uint32_t status = (r.event == BAM_EVENT_EOT || r.event == BAM_EVENT_DESC_DONE) ? 0 : IBUSPLAT_ERROR_BAM_EVENT;
  b->done(pipe->tag, status, b->done_ctx);
}

// Does nothing for a pipe that is already open. The 256 bytes of descriptor memory are allocated
// only if the pipe has none, so a retry after a failed bam_pipe_init uses the same region.
uint32_t open_pipe(spi_bam *b, spi_bam_pipe *p) {
  if (p->handle) return 0;
  if (!p->region && IBUSOS_PhysMemAlloc(256, &p->region, &p->phys, &p->cfg.desc_base_va) != 0)
    return IBUSPLAT_ERROR_BAM_OPEN;
  p->cfg.options = BAM_O_DESC_DONE | BAM_O_ERROR | BAM_O_EOT;
  p->cfg.mode = BAM_MODE_SYSTEM;
  p->cfg.desc_base_pa = p->phys;
  p->cfg.desc_size = 256;
  bam_callback_type cb = {.func = bam_callback, .data = (uint32_t)(uintptr_t)b};
  p->handle = bam_pipe_init(b->client, p->num, &p->cfg, &cb);
  return p->handle ? 0 : IBUSPLAT_ERROR_BAM_OPEN;
}

// The descriptor memory is freed only after the pipe has been shut down, since the pipe works from
// it. If the shutdown fails, handle and region are kept and the close can be tried again.
uint32_t close_pipe(spi_bam_pipe *p) {
  if (p->handle && bam_pipe_deinit(p->handle) != BAM_SUCCESS) return IBUSPLAT_ERROR_PIPE_CLOSE;
  p->handle = 0;
  if (p->region) IBUSOS_PhysMemFree(p->region);
  p->region = nullptr;
  return 0;
}

// Looks up both clock ids by name and then enables the core clock before the bus clock. Each step
// has its own error code, so the logged value tells which one failed.
uint32_t clk_init(spi_devcfg *c) {
  uint32_t rc = 0;
  if (!g.clock) rc = IBUSPLAT_ERROR_NO_CLOCK;
  else if (DalClock_GetClockId(g.clock, c->app_clk_name, &c->app_clk) != 0 ||
           DalClock_GetClockId(g.clock, c->hclk_name, &c->hclk) != 0)
    rc = IBUSPLAT_ERROR_CLOCK_ID;
  else if (DalClock_EnableClock(g.clock, c->app_clk) != 0) rc = IBUSPLAT_ERROR_CORE_CLOCK_ON;
  else if (DalClock_EnableClock(g.clock, c->hclk) != 0) rc = IBUSPLAT_ERROR_BUS_CLOCK_ON;
  if (rc) SPI_LOG_ERROR(1, "IBUSPLAT_ClkInit: Failure err 0x%x\n", rc);
  return rc;
}

}  // namespace

// Returns 1 when the id is found and 0 when it is not, the reverse of the error codes used
// elsewhere in this layer; on 0 the output is not written.
int SpiDevProp_FindDevCfg(uint32_t id, spi_devcfg **out) {
  for (node *n = g.list; n; n = n->next)
    if (n->cfg.id == id) {
      *out = &n->cfg;
      return 1;
    }
  return 0;
}

uint32_t SpiDevProp_GetDevCfg(uint32_t id, spi_props *out) {
  spi_devcfg *c;
  if (SpiDevProp_FindDevCfg(id, &c)) return 0;
  auto *n = static_cast<node *>(sys_malloc(sizeof(node)));
  if (!n) {
    SPI_LOG_ERROR(0, "SpiDevProp_AddDevCfg: Malloc failure\n");
    return 1;
  }
  memset(n, 0, sizeof *n);
  n->cfg.id = id;
  n->cfg.bus_index = -1;
  // Linked before the properties are read, so a failure below leaves the record in the list;
  // Spi_DeviceInit answers an error by calling SpiDevProp_RemoveDevCfg.
  n->next = g.list;
  g.list = n;
  g.count++;
  if (!g.hwio && DalDev_AttachById(DALDEVICEID_HWIO, &g.hwio) != 0) {
    g.hwio = nullptr;
    return 3;
  }
  uint32_t rc = read_properties(&n->cfg);
  if (rc) {
    SPI_LOG_ERROR(1, "SpiDevProp_GetDalProperties: Failure err 0x%x\n", rc);
    return rc;
  }
  *out = spi_props{id, n->cfg.core_va, n->cfg.core_pa, n->cfg.irq_mode, n->cfg.bam, n->cfg.cmd_desc, 0, 64,
                   n->cfg.tcsr_addr, n->cfg.tcsr_mask, n->cfg.tcsr_shift};
  return 0;
}

uint32_t SpiDevProp_RemoveDevCfg(uint32_t id) {
  if (!g.list) return 4;
  // Walks the links rather than the nodes, so the first node is unlinked in the same way as any
  // other. A missing id gives 4.
  for (node **p = &g.list; *p; p = &(*p)->next) {
    if ((*p)->cfg.id != id) continue;
    node *n = *p;
    *p = n->next;
    sys_free(n->cfg.bamrec);
    sys_free(n);
    g.count--;
    return 0;
  }
  return 4;
}

extern "C" int32_t IBUSPLAT_GetBusIndex(uint32_t id) {
  spi_devcfg *c;
  return SpiDevProp_FindDevCfg(id, &c) ? c->bus_index : -1;
}

// Brings a configured device up in dependent order: clock device, pin device, this core's clocks,
// pin ids, then the BAM pipes. Each step runs only while rc is still 0, and the open count and the
// output are set only when all have succeeded.
uint32_t IBUSPLAT_InitTarget(uint32_t id, spi_devcfg **out) {
  spi_devcfg *c;
  if (!SpiDevProp_FindDevCfg(id, &c)) return IBUSPLAT_ERROR_NO_CONFIG;
  uint32_t rc = 0;
  // Without the clock device the core cannot be clocked: its absence is this
  // layer's failure.
  if (!g.clock && DalDev_AttachByIdChecked(0, DALDEVICEID_CLOCK, CLOCK_INTERFACE_VERSION, &g.clock) != 0) {
    g.clock = nullptr;
    rc = IBUSPLAT_ERROR_NO_CLOCK;
  }
  if (!rc && !g.tlmm) {
    if (DalDev_AttachByIdChecked(0, DALDEVICEID_TLMM, TLMM_INTERFACE_VERSION, &g.tlmm) != 0) {
      g.tlmm = nullptr;
      rc = IBUSPLAT_ERROR_NO_TLMM;
    } else if (g.tlmm->iface->Open(g.tlmm, 0) != 0) {
      // Detached and cleared so that the next call attaches and opens it afresh instead of using
      // an unopened device.
      DalDev_Detach(g.tlmm);
      g.tlmm = nullptr;
      rc = IBUSPLAT_ERROR_TLMM_OPEN;
    }
  }
  if (!rc) rc = clk_init(c);
  // The pin ids are looked up only for the first open and kept in the record for later ones.
  if (!rc && c->opens == 0) {
    DalPropHandle h;
    static const char *const kPins[4] = {"gpio_spi_clk_str", "gpio_spi_mosi_str", "gpio_spi_miso_str",
                                         "gpio_spi_cs_str"};
    if (DalProp_GetHandleById(id, &h) != 0) rc = IBUSPLAT_ERROR_NO_PROPS;
    for (int i = 0; !rc && i < 4; i++) {
      const char *name = str(h, kPins[i]);
      if (!name) {
        // Only the chip select, the last of the four, may lack a name. Its id then stays 0, which
        // the rest of this layer takes as no pin.
        if (i < 3) rc = IBUSPLAT_ERROR_PIN_NAME;
        continue;
      }
      if (TLMM_GetGpioId(g.tlmm, name, &c->gpio[i]) != 0) {
        c->gpio[i] = 0;
        rc = IBUSPLAT_ERROR_GPIO_ID;
      }
    }
  }
  if (!rc && c->bam) {
    spi_bam *b = c->bamrec;
    if (!b->client) {
      bam_callback_type cb = {nullptr, 0};
      b->client = bam_init(&b->cfg, &cb);
      if (!b->client) rc = IBUSPLAT_ERROR_BAM_OPEN;
    }
    if (!rc) rc = open_pipe(b, &b->tx);
    if (!rc) rc = open_pipe(b, &b->rx);
  }
  if (rc) {
    SPI_LOG_ERROR(1, "IBUSPLAT_InitTarget: Failure err 0x%x\n", rc);
    return rc;
  }
  c->opens++;
  *out = c;
  SPI_LOG_INFO(1, "IBUSPLAT_InitTarget: uActiveDevCount 0x%x\n", c->opens);
  return 0;
}

// Closes the pipes first and stops there with an error if one will not close. The last reference
// also frees the configuration, so the caller must not use the pointer after a successful return.
uint32_t IBUSPLAT_DeInitTarget(spi_devcfg *c) {
  if (!c) return IBUSPLAT_ERROR_NULL;
  if (c->bam && c->bamrec) {
    uint32_t rc = close_pipe(&c->bamrec->tx);
    if (!rc) rc = close_pipe(&c->bamrec->rx);
    if (rc) return rc;
  }
  IBUSPLAT_SetClkState(c, IBUSPLAT_CLOCK_ON);
  IBUSPLAT_SetClkState(c, IBUSPLAT_CLOCK_OFF);
  for (uint32_t &id : c->gpio) {
    if (id && g.tlmm) TLMM_ReleaseGpioId(g.tlmm, id);
    id = 0;
  }
  if (c->opens && --c->opens == 0) {
    // This has to come before the removal below, which frees the record holding the BAM client.
    if (c->bamrec && c->bamrec->client) bam_deinit(c->bamrec->client, 0);
    SpiDevProp_RemoveDevCfg(c->id);
  }
  return 0;
}

// Off and standby are handled alike: both disable the core clock and then the bus clock. Any state
// other than these and on is refused.
uint32_t IBUSPLAT_SetClkState(spi_devcfg *c, uint32_t state) {
  if (!c) return IBUSPLAT_ERROR_NULL;
  if (!g.clock) return IBUSPLAT_ERROR_NO_CLOCK;
  if (state == IBUSPLAT_CLOCK_OFF || state == IBUSPLAT_CLOCK_STANDBY) {
    if (DalClock_DisableClock(g.clock, c->app_clk) != 0) return IBUSPLAT_ERROR_CORE_CLOCK_OFF;
    if (DalClock_DisableClock(g.clock, c->hclk) != 0) return IBUSPLAT_ERROR_BUS_CLOCK_OFF;
    return 0;
  }
  if (state == IBUSPLAT_CLOCK_ON) return clk_init(c);
  return IBUSPLAT_ERROR_CLOCK_STATE;
}

// The requested rate is an upper limit, so the clock may run slower; the caller should work from
// the rate returned in actual.
uint32_t IBUSPLAT_SetAppClkHz(spi_devcfg *c, uint32_t hz, uint32_t *actual) {
  if (!g.clock) return IBUSPLAT_ERROR_NO_CLOCK;
  return DalClock_SetClockFrequency(g.clock, c->app_clk, hz, CLOCK_FREQUENCY_HZ_AT_MOST, actual) == 0
             ? 0
             : IBUSPLAT_ERROR_CLOCK_FREQ;
}

// Applies one state to each pin that has an id and stops at the first failure. A state that is
// neither active nor inactive changes nothing and returns 0.
uint32_t IBUSPLAT_SetGpioState(spi_devcfg *c, uint32_t state) {
  if (!g.tlmm) return IBUSPLAT_ERROR_NO_TLMM;
  for (uint32_t id : c->gpio) {
    if (!id) continue;
    TLMMGpioIdSettings s = {0, 1, 3, 0};
    int rc = state == IBUSPLAT_PINS_ACTIVE     ? TLMM_ConfigGpioId(g.tlmm, id, &s)
             : state == IBUSPLAT_PINS_INACTIVE ? TLMM_ConfigGpioIdInactive(g.tlmm, id)
                                               : 0;
    if (rc != 0) return IBUSPLAT_ERROR_PIN_CONFIG;
  }
  return 0;
}

// An invalid state is refused even for a device without a vote; a valid one then succeeds there
// with nothing done. The bus client is created by the first vote and destroyed when the vote is
// removed, so a later vote creates a new one.
uint32_t IBUSPLAT_SetPNOCVote(spi_devcfg *c, uint32_t state) {
  if (state > IBUSPLAT_VOTE_OFF) return IBUSPLAT_ERROR_VOTE_STATE;
  if (!c || !c->pnoc_vote) return 0;
  uint32_t rc = 0;
  if (state == IBUSPLAT_VOTE_ON) {
    const icb_arb_pair pair = {c->pnoc_master, c->pnoc_slave};
    if (!c->pnoc_client) c->pnoc_client = icb_arb_create_client("/node/core/bus/spi/clk", &pair, 1);
    const icb_arb_request r = {2, 0, c->pnoc_ib, c->pnoc_ab, 0, 0, 0};
    rc = c->pnoc_client ? icb_arb_issue_request(c->pnoc_client, &r, 1) : IBUSPLAT_ERROR_NULL;
  } else if (c->pnoc_client) {
    npa_complete_request(c->pnoc_client);
    npa_destroy_client(c->pnoc_client);
    c->pnoc_client = nullptr;
  }
  if (rc) SPI_LOG_ERROR(2, "IBUSPLAT_SetPNOCVote() failed. state = %d, res = 0x%x\n", state, rc);
  return rc;
}

// Queues one buffer on the transmit or receive pipe and returns without waiting; bam_callback
// reports the end. Size must fit in sixteen bits, as 65536 would reach the pipe as 0.
uint32_t IBUSPLAT_BamTransfer(spi_devcfg *c, bool transmit, uint32_t buf_pa, uint32_t size, uint32_t tag,
                              uint32_t flags, spi_bam_done done, void *ctx) {
  if (!c || !c->bamrec) return IBUSPLAT_ERROR_CORE_CLOCK_ON;
  spi_bam *b = c->bamrec;
  spi_bam_pipe *p = transmit ? &b->tx : &b->rx;
  if (!p->handle) return IBUSPLAT_ERROR_BAM_EVENT;
  // Stored before the transfer is queued because the callback may come at once. Both pipes share
  // done and its context, so transfers under way in both directions must use the same pair; the
  // tag is kept per pipe and tells them apart.
  b->done = done;
  b->done_ctx = ctx;
  p->tag = tag;
  return bam_pipe_transfer(p->handle, buf_pa, (uint16_t)size, (uint16_t)flags, (uint32_t)(uintptr_t)p) == BAM_SUCCESS
             ? 0
             : IBUSPLAT_ERROR_BAM_EVENT;
}

// Disables and re-enables each open pipe, passing over one that has no handle. The handles and
// descriptor memory stay in place, so the pipes need not be opened again.
uint32_t IBUSPLAT_BamReset(spi_devcfg *c) {
  if (!c || !c->bamrec) return IBUSPLAT_ERROR_NULL;
  spi_bam *b = c->bamrec;
  if (b->tx.handle) bam_pipe_disable(b->tx.handle), bam_pipe_enable(b->tx.handle);
  if (b->rx.handle) bam_pipe_disable(b->rx.handle), bam_pipe_enable(b->rx.handle);
  return 0;
}

void spi_plat_reset_state() {
  g = plat_state{};
  g_log_level = SPI_LOG_LEVEL_ERROR;
}

void spi_log_set_level(uint32_t level) { g_log_level = level > 5 ? 5 : level; }
uint32_t spi_log_level() { return g_log_level; }
// Looked up by name on each call, so the name must match the one Spi_DeviceInit creates the log
// with. The logging macros drop the message when the handle is null.
ULogHandle spi_log_handle() { return ULogCore_FindLog("SPI_Log"); }
