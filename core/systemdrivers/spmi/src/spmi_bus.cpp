// The SPMI bus core, hardware layer and OS layer: the peripheral-to-channel
// map, the command sequence on the arbiter's channel registers with its
// polling and result decoding, the transaction records, the interrupt
// registry per channel and the bus interrupt's dispatcher.
#include <string.h>

#include "board.h"
#include "dal.h"
#include "dalprop.h"
#include "hwio.h"
#include "intctl.h"
#include "memheap.h"
#include "spmi_internal.h"
#include "timetick.h"
#include "tx_port.h"

namespace {

constexpr uint16_t kNoChannel = 512, kEnd = 0x200;
constexpr uint32_t kRing = 10, kFailRing = 5, kIrqRing = 10, kPolls = 400;

struct isr_node {
  SpmiIsr handler;
  void *context;
  uint8_t bus;
  uint16_t channel;
  uint8_t mask;
  uint16_t id;
  isr_node *next;
};

struct irq_record {
  uint8_t bus;
  uint16_t channel;
  uint8_t bits;
  uint64_t start;
  uint32_t duration;
};

struct bus_state {
  bool initialised;
  ULogHandle log;
  DalPropHandle props;
  bool props_fetched;
  SpmiDevicesCfg *cfg;
  isr_node ***heads;  // per bus, per channel: the chain of registrations
  uint16_t next_id;
  SpmiTransactionRecord ring[kRing];
  uint32_t ring_index;
  SpmiFailureRecord fails[kFailRing];
  uint32_t fail_index;
  uint16_t counts[30];
  bool overwritten;
  irq_record irqs[kIrqRing];
  uint32_t irq_index;
  // OS layer
  DalDeviceHandle *clock, *timetick, *intc;
  bool clock_checks;
  ULONG run;  // the kernel run whose log, handles and registrations these are
};
bus_state g;

// A new kernel run (a test booting a fresh board) starts the bus as a
// power-on does: the log, the registrations and the handles of the earlier
// run went with its heap and devices.
void this_run() {
  if (g.run == tx_port_run_count()) return;
  g = bus_state{};
  g.run = tx_port_run_count();
}

// ---- OS layer ----

uint64_t now_ticks() {
  if (!g.timetick && DalDev_AttachByName("SystemTimer", &g.timetick) != DAL_SUCCESS) g.timetick = nullptr;
  uint64_t t = 0;
  if (!g.timetick || Timetick_GetTimetick64(g.timetick, &t) != 0) return 0;
  return t;
}

// A clock counts as on when it cannot be asked.
bool clock_on(SpmiBusOsCfg *os, uint32_t which) {
  if (!g.clock_checks) return true;
  if (!g.clock && DalDev_AttachById(DALDEVICEID_CLOCK, &g.clock) != DAL_SUCCESS) g.clock = nullptr;
  if (!g.clock) return true;
  if (!os->clk_known[which]) {
    if (DalClock_GetClockId(g.clock, which == 0 ? os->ahb_clk : os->ser_clk, &os->clk_ids[which]) != 0) return true;
    os->clk_known[which] = 1;
  }
  uint32_t on = 1;
  if (DalClock_IsClockOn(g.clock, os->clk_ids[which], &on) != 0) return true;
  return on != 0;
}

bool os_retry(uint32_t) { return false; }

// ---- channel map ----

int slave_of(uint16_t e) { return (int)((int32_t)((uint32_t)(e & 0x1F) << 27) >> 27); }
uint16_t link_of(uint16_t e) { return (uint16_t)((e >> 5) & 0x7FF); }
uint16_t entry(int slave, uint16_t link) { return (uint16_t)(((uint32_t)slave & 0x1F) | (uint32_t)link << 5); }
uint32_t channel_count(const SpmiBusCfg &b) { return b.hwParams[0]; }

int insert(SpmiBusCfg &b, uint32_t ch, uint32_t slave, uint32_t periph) {
  if (ch >= channel_count(b)) return SPMI_FAILURE_INVALID_CHANNEL;
  if (b.reservedChannelValid && ch == b.reservedChannel) return SPMI_FAILURE_RESERVED_CHANNEL;
  uint16_t *t = b.channelTable;
  uint16_t &head = b.periphMap[periph & 0xFF];
  int32_t last = -1;
  if (head == kNoChannel) {
    head = (uint16_t)ch;
  } else {
    uint16_t cur = head;
    for (;;) {
      if (slave_of(t[cur]) == (int)slave) return SPMI_SUCCESS;  // the first channel serves the pair
      if (cur == ch) {
        t[ch] = entry((int)slave, link_of(t[ch]));
        return SPMI_SUCCESS;
      }
      uint16_t link = link_of(t[cur]);
      if (link & kEnd) break;
      cur = link;
    }
    last = cur;
  }
  if (slave_of(t[ch]) != -1) return SPMI_FAILURE_RESOURCE;
  if (last >= 0) t[last] = entry(slave_of(t[last]), (uint16_t)ch);
  t[ch] = entry((int)slave, (uint16_t)(kEnd | (periph & 0xFF)));
  return SPMI_SUCCESS;
}

int lookup(const SpmiBusCfg &b, uint32_t slave, uint32_t periph, uint32_t *ch) {
  uint16_t cur = b.periphMap[periph & 0xFF];
  if (cur & kEnd) return SPMI_FAILURE_NO_CHANNEL;
  for (uint32_t steps = 0; steps <= channel_count(b); steps++) {
    uint16_t e = b.channelTable[cur];
    if (slave_of(e) == (int)slave) {
      *ch = cur;
      return SPMI_SUCCESS;
    }
    uint16_t link = link_of(e);
    if (link & kEnd) return SPMI_FAILURE_NO_CHANNEL;
    cur = link;
  }
  return SPMI_FAILURE_NO_CHANNEL;
}

void build_map(SpmiBusCfg &b) {
  for (uint32_t p = 0; p < 256; p++) b.periphMap[p] = kNoChannel;
  for (uint32_t c = 0; c < channel_count(b); c++) b.channelTable[c] = entry(-1, kEnd);
  for (uint32_t c = 0; c < channel_count(b); c++) {
    uint32_t v = board_reg_read32(b.base + 0xF800 + 4 * c);
    (void)insert(b, c, (v >> 16) & 0xF, (v >> 8) & 0xFF);
  }
}

// ---- hardware layer ----

uint32_t block(const SpmiBusCfg &b, bool read, uint32_t ee, uint32_t ch) {
  return b.base + (read ? 0xC00000u : 0x400000u) + ch * 0x8000u + ee * 0x1000u;
}

int poll(const SpmiBusCfg &b, uint32_t status_reg) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < kPolls && s == 0; i++) {
    busywait_us(1);
    s = board_reg_read32(status_reg);
  }
  if (s & 8) return SPMI_FAILURE_TRANSACTION_FAILED;
  if ((s & 1) && (s & 2)) return SPMI_FAILURE_TRANSACTION_DENIED;
  if ((s & 1) && (s & 4)) return SPMI_FAILURE_TRANSACTION_DROPPED;
  if (s & 1) return SPMI_SUCCESS;
  return (board_reg_read32(b.base + 0xA028) & 1) ? SPMI_FAILURE_BUS_ERROR : SPMI_FAILURE_TIMEOUT;
}

int hw_sequence(const SpmiBusCfg &b, uint32_t opcode, uint32_t priority, uint32_t ee, uint32_t ch, uint32_t offset,
                uint8_t *data, uint32_t length, uint32_t *bytes_done) {
  if (bytes_done) *bytes_done = 0;
  if (!data || length == 0) return SPMI_FAILURE_NULL_DATA;
  if (opcode > 1) return SPMI_FAILURE_COMMAND_NOT_SUPPORTED;
  bool read = opcode == 1;
  uint32_t base = block(b, read, ee, ch);
  uint32_t done = 0, remaining = length;
  while (remaining) {
    if (!(board_reg_read32(base + 0x8) & 1)) return SPMI_FAILURE_CHANNEL_BUSY;
    uint32_t n = remaining < 8 ? remaining : 8;
    if (!read) {
      uint32_t w[2] = {0, 0};
      memcpy(w, data + done, n);
      board_reg_write32(base + 0x10, w[0]);
      if (n > 4) board_reg_write32(base + 0x14, w[1]);
    }
    uint32_t cmd = opcode << 27 | (read ? 0 : (priority ? 1u : 0u) << 26) | ((offset + done) & 0xFF) << 4 | (n - 1);
    board_reg_write32(base, cmd);
    int r = poll(b, base + 0x8);
    if (r != SPMI_SUCCESS) return r;
    if (read) {
      uint32_t w[2] = {board_reg_read32(base + 0x18), n > 4 ? board_reg_read32(base + 0x1C) : 0};
      memcpy(data + done, w, n);
    }
    done += n;
    remaining -= n;
    if (bytes_done) *bytes_done = done;
  }
  return SPMI_SUCCESS;
}

// ---- transactions ----

int transaction(uint32_t command, uint32_t vsid, uint32_t priority, uint32_t address, uint8_t *data,
                uint32_t length, uint32_t *bytes_done) {
  if (!g.initialised) return SPMI_FAILURE_NOT_INITIALISED;
  uint32_t bus = vsid >> 4;
  if (bus >= g.cfg->numBuses) return SPMI_FAILURE_INVALID_BUS;
  SpmiBusCfg &b = g.cfg->buses[bus];
  g.ring_index = (g.ring_index + 1) % kRing;
  uint32_t slot = g.ring_index;
  SpmiTransactionRecord rec{};
  rec.state = 1;
  rec.command = (uint8_t)command;
  rec.vsid = (uint8_t)vsid;
  rec.address = (uint16_t)address;
  rec.length = (uint8_t)length;
  rec.start = now_ticks();
  g.ring[slot] = rec;
  uint32_t ch = 0, tries = 0;
  // Bus commands 0 (write) and 1 (read) are the hardware's opcodes;
  // commands 3 to 6 have none.
  int r = command > 1 ? SPMI_FAILURE_COMMAND_NOT_SUPPORTED : lookup(b, vsid & 0xF, (address >> 8) & 0xFF, &ch);
  if (r == SPMI_SUCCESS) {
    uint32_t opcode = command;
    tries++;
    r = hw_sequence(b, opcode, priority, g.cfg->owner, ch, address & 0xFF, data, length, bytes_done);
  }
  if (r != SPMI_SUCCESS) {
    if (!clock_on(b.osCfg, 0)) r = SPMI_FAILURE_AHB_CLK_OFF;
    else if (!clock_on(b.osCfg, 1)) r = SPMI_FAILURE_SERIAL_CLK_OFF;
  }
  (void)os_retry((uint32_t)r);
  SpmiTransactionRecord &cur = g.ring[slot];
  if (cur.command != rec.command || cur.vsid != rec.vsid || cur.address != rec.address || cur.length != rec.length) {
    g.overwritten = true;
  } else {
    cur.state = 2;
    cur.result = (uint8_t)r;
    cur.tries = (uint8_t)tries;
    cur.duration = (uint32_t)(now_ticks() - rec.start);
    if (data && length) cur.data0 = data[0];
    rec = cur;
  }
  if ((uint32_t)r < 30) g.counts[r]++;
  if (r != SPMI_SUCCESS) {
    g.fail_index = (g.fail_index + 1) % kFailRing;
    SpmiFailureRecord &f = g.fails[g.fail_index];
    f.transaction = rec;
    f.regs[0] = board_reg_read32(b.base + 0xB000);
    f.regs[1] = board_reg_read32(b.base + 0xA02C);
    f.regs[2] = board_reg_read32(b.base + 0xA028);
    spmi_log("SPMI Warn: cmd: %d / vsid: 0x%02x / addr: 0x%04x / len: %d / rslt: %d / tries: %d", command, vsid,
             address, length, r, tries);
    if (r == SPMI_FAILURE_TIMEOUT) spmi_log("SPMI Fatal: Timeout while executing SPMI transaction");
    if (r == SPMI_FAILURE_CHANNEL_BUSY) spmi_log("SPMI Fatal: SPMI bus busy");
  }
  return r;
}

// ---- interrupts ----

int set_channel_irq(const SpmiBusCfg &b, uint32_t ch, bool on) {
  if ((board_reg_read32(b.base + 0xA700 + 4 * ch) & 7) != g.cfg->owner) return SPMI_FAILURE_NOT_OWNER;
  if (ch >= channel_count(b)) return SPMI_FAILURE_INVALID_CHANNEL;
  board_reg_write32(b.base + 0x1800000 + ch * 0x1000, on ? 1 : 0);
  return SPMI_SUCCESS;
}

void dispatch(uint32_t bus, uint32_t ch, uint32_t bits) {
  irq_record &r = g.irqs[g.irq_index = (g.irq_index + 1) % kIrqRing];
  r = irq_record{(uint8_t)bus, (uint16_t)ch, (uint8_t)bits, now_ticks(), 0};
  const SpmiBusCfg &b = g.cfg->buses[bus];
  if (ch >= channel_count(b)) {
    spmi_log("SPMI Error: ISR - Invalid channel: %d", ch);
  } else if (g.heads && g.heads[bus]) {
    for (isr_node *n = g.heads[bus][ch]; n; n = n->next)
      if (n->handler && (n->mask & bits)) n->handler(n->context, n->mask & bits);
  }
  r.duration = (uint32_t)(now_ticks() - r.start);
}

void bus_isr(void *context) {
  SpmiBusCfg *b = static_cast<SpmiBusCfg *>(context);
  uint32_t bus = (uint32_t)(b - g.cfg->buses);
  uint32_t words = b->hwParams[7];
  for (uint32_t w = 0; w < words; w++) {
    uint32_t sum = board_reg_read32(b->base + 0x1900000 + g.cfg->owner * 0x1000 + 4 * w);
    for (uint32_t bit = 0; bit < 32; bit++) {
      if (!(sum & (1u << bit))) continue;
      uint32_t ch = 32 * w + bit;
      uint32_t status = board_reg_read32(b->base + 0x1800000 + ch * 0x1000 + 0x4) & 0xFF;
      board_reg_write32(b->base + 0x1800000 + ch * 0x1000 + 0x8, status);
      dispatch(bus, ch, status);
    }
  }
}

// The bus and channel that serve (vsid's slave, peripheral).
int channel_for(uint32_t vsid, uint32_t periph, SpmiBusCfg **bus, uint32_t *ch) {
  if ((vsid >> 4) >= g.cfg->numBuses) return SPMI_FAILURE_INVALID_BUS;
  *bus = &g.cfg->buses[vsid >> 4];
  return lookup(**bus, vsid & 0xF, periph, ch);
}

bool read_config() {
  if (!g.props_fetched) {
    if (DalProp_GetHandleByName(SPMI_DEVICE_NAME, &g.props) != 0) {
      spmi_log("SPMI Error: Unable to get SPMI property handle");
      return false;
    }
    g.props_fetched = true;
  }
  DalPropValue v{}, owner{};
  if (DalProp_GetValue(&g.props, "spmi_devices", 0, &v) != 0 || !v.value ||
      DalProp_GetValue(&g.props, "owner", 0, &owner) != 0)
    return false;
  g.cfg = reinterpret_cast<SpmiDevicesCfg *>(static_cast<uintptr_t>(v.value));
  g.cfg->owner = (uint8_t)owner.value;
  DalDeviceHandle *hwio = nullptr;
  if (DalDev_AttachById(DALDEVICEID_HWIO, &hwio) == DAL_SUCCESS && hwio) {
    for (uint32_t i = 0; i < g.cfg->numBuses; i++) {
      uint32_t virt = 0;
      if (HWIO_MapRegion(hwio, g.cfg->buses[i].osCfg->region, &virt) == 0 && virt) g.cfg->buses[i].base = virt;
    }
    DalDev_Detach(hwio);
  }
  return true;
}

void free_nodes() {
  if (!g.heads) return;
  for (uint32_t bus = 0; bus < g.cfg->numBuses; bus++) {
    if (!g.heads[bus]) continue;
    for (uint32_t c = 0; c < channel_count(g.cfg->buses[bus]); c++) {
      for (isr_node *n = g.heads[bus][c]; n;) {
        isr_node *next = n->next;
        sys_free(n);
        n = next;
      }
    }
    sys_free(g.heads[bus]);
  }
  sys_free(g.heads);
  g.heads = nullptr;
}

}  // namespace

ULogHandle spmi_ulog(void) {
  this_run();
  return g.log;
}
bool SpmiBus_Initialised(void) {
  this_run();
  return g.initialised;
}

int SpmiBus_Init(void) {
  this_run();
  if (g.initialised) {
    for (uint32_t i = 0; i < g.cfg->numBuses; i++) build_map(g.cfg->buses[i]);
    return SPMI_SUCCESS;
  }
  if (!g.log && ULogFront_CreateLog(&g.log, "Spmi Log", 2048, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                    ULOG_LOCK_OS) == ULOG_SUCCESS && g.log)
    ULogCore_SetHeader(g.log, "Content-Type: text/tagged-log-1.0;");
  if (!read_config()) return SPMI_FAILURE_CONFIG;
  for (uint32_t i = 0; i < g.cfg->numBuses; i++) build_map(g.cfg->buses[i]);
  g.cfg->irqAvailable = 0;
  for (uint32_t i = 0; i < g.cfg->numBuses; i++) {
    SpmiBusCfg &b = g.cfg->buses[i];
    if (!g.intc && DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g.intc) != DAL_SUCCESS) {
      g.intc = nullptr;
      spmi_log("SPMI Error: Could not get handle to interrupt controller.  Result: %d", (uint32_t)-1);
      continue;
    }
    int rc = IntCtl_RegisterIsr(g.intc, b.osCfg->irq, bus_isr, &b, INTCTL_CONFIG(0, INTCTL_TRIGGER_LEVEL_HIGH));
    if (rc != 0) {
      spmi_log("SPMI Error: Could not register for interrupt number %d.  Result: %d", b.osCfg->irq, rc);
      continue;
    }
    g.cfg->irqAvailable = 1;
  }
  if (g.cfg->irqAvailable) {
    g.heads = static_cast<isr_node ***>(sys_calloc(g.cfg->numBuses, sizeof(isr_node **)));
    if (!g.heads) return SPMI_FAILURE_RESOURCE;
  }
  g.initialised = true;
  return SPMI_SUCCESS;
}

int SpmiBus_DeInit(void) {
  this_run();
  if (g.cfg) {
    free_nodes();
    if (g.intc) {
      for (uint32_t i = 0; i < g.cfg->numBuses; i++)
        if (g.cfg->irqAvailable) IntCtl_DeregisterIsr(g.intc, g.cfg->buses[i].osCfg->irq);
    }
  }
  if (g.intc) DalDev_Detach(g.intc);
  if (g.clock) DalDev_Detach(g.clock);
  if (g.timetick) DalDev_Detach(g.timetick);
  g.intc = g.clock = g.timetick = nullptr;
  g.initialised = false;
  return SPMI_SUCCESS;
}

int SpmiBus_ReadLong(uint32_t vsid, uint32_t priority, uint32_t address, uint8_t *data, uint32_t length,
                     uint32_t *bytes_done) {
  return transaction(1, vsid, priority, address, data, length, bytes_done);
}

int SpmiBus_WriteLong(uint32_t vsid, uint32_t priority, uint32_t address, const uint8_t *data, uint32_t length) {
  return transaction(0, vsid, priority, address, const_cast<uint8_t *>(data), length, nullptr);
}

int SpmiBus_Command(uint32_t vsid, uint32_t priority, uint32_t command) {
  // The command sequences carry no data; the hardware layer refuses every
  // opcode but read and write, so they end as not supported.
  uint8_t none = 0;
  return transaction(command, vsid, priority, 0, &none, 1, nullptr);
}

int SpmiBus_ReadModifyWriteLongByte(uint32_t vsid, uint32_t priority, uint32_t address, uint32_t value,
                                    uint32_t mask, uint8_t *read_back) {
  uint8_t old = 0;
  int r = SpmiBus_ReadLong(vsid, priority, address, &old, 1, nullptr);
  if (r != SPMI_SUCCESS) return r;
  uint8_t nv = (uint8_t)((old & ~mask) | (value & mask));
  r = SpmiBus_WriteLong(vsid, priority, address, &nv, 1);
  if (r == SPMI_SUCCESS && read_back) *read_back = nv;
  return r;
}

int SpmiBus_RegisterIsr(uint32_t vsid, uint32_t periph, uint32_t mask, SpmiIsr isr, void *context,
                        SpmiIsrHandle *handle) {
  if (!g.initialised) return SPMI_FAILURE_NOT_INITIALISED;
  if (!g.cfg->irqAvailable) return SPMI_FAILURE_RESOURCE;
  if (!mask || !isr || !handle) return SPMI_FAILURE_NULL_ARGUMENT;
  uint32_t bus = vsid >> 4, ch = 0;
  SpmiBusCfg *bp = nullptr;
  int r = channel_for(vsid, periph, &bp, &ch);
  if (r != SPMI_SUCCESS) return r;
  SpmiBusCfg &b = *bp;
  if (ch >= channel_count(b)) {
    spmi_log("SPMI Warn: Couldn't get channel to set ISR. vSlaveId: %d, periph %d, channel %d", vsid, periph, ch);
    return SPMI_FAILURE_NO_CHANNEL;
  }
  if (!g.heads[bus]) {
    g.heads[bus] = static_cast<isr_node **>(sys_calloc(channel_count(b), sizeof(isr_node *)));
    if (!g.heads[bus]) return SPMI_FAILURE_RESOURCE;
  }
  isr_node *node = nullptr, **tail = &g.heads[bus][ch];
  for (isr_node *n = *tail; n; n = n->next) {
    if (!n->handler) {
      node = n;
      break;
    }
    tail = &n->next;
  }
  bool fresh = !node;
  if (fresh) {
    node = static_cast<isr_node *>(sys_calloc(1, sizeof(isr_node)));
    if (!node) return SPMI_FAILURE_RESOURCE;
  }
  // The dispatcher reads the chain without a lock: the handler goes in last
  // and a new node is linked only once complete.
  node->context = context;
  node->bus = (uint8_t)bus;
  node->channel = (uint16_t)ch;
  node->mask = (uint8_t)mask;
  node->id = ++g.next_id;
  node->handler = isr;
  if (fresh) *tail = node;
  *handle = SpmiIsrHandle{(uint8_t)bus, (uint16_t)ch, node->id};
  return set_channel_irq(b, ch, true);
}

int SpmiBus_UnregisterIsr(const SpmiIsrHandle *handle, uint32_t bits) {
  if (!g.initialised) return SPMI_FAILURE_NOT_INITIALISED;
  if (!g.cfg->irqAvailable) return SPMI_FAILURE_RESOURCE;
  if (!handle) return SPMI_FAILURE_NULL_ARGUMENT;
  if (handle->bus >= g.cfg->numBuses) {
    spmi_log("SPMI Error: Invalid busId: %d", handle->bus);
    return SPMI_FAILURE_INVALID_BUS;
  }
  SpmiBusCfg &b = g.cfg->buses[handle->bus];
  if (handle->channel >= channel_count(b)) {
    spmi_log("SPMI Error: Invalid channel: %d", handle->channel);
    return SPMI_FAILURE_NO_CHANNEL;
  }
  isr_node *chain = g.heads[handle->bus] ? g.heads[handle->bus][handle->channel] : nullptr;
  if (!chain) return set_channel_irq(b, handle->channel, false);
  bool found = false, any = false;
  for (isr_node *n = chain; n; n = n->next) {
    if (n->handler && n->id == handle->id) {
      found = true;
      n->mask &= (uint8_t)~bits;
      if (!n->mask) {
        n->handler = nullptr;
        n->context = nullptr;
        n->id = 0;
      }
    }
    any = any || n->handler;
  }
  if (any) return found ? SPMI_SUCCESS : SPMI_FAILURE_HANDLE_NOT_FOUND;
  return set_channel_irq(b, handle->channel, false);
}

int SpmiBus_ConfigureFetcher(uint32_t vsid, uint32_t periph, uint32_t enable, uint32_t *channel) {
  if (!g.initialised) return SPMI_FAILURE_NOT_INITIALISED;
  uint32_t ch = 0;
  SpmiBusCfg *bp = nullptr;
  int r = channel_for(vsid, periph, &bp, &ch);
  if (r != SPMI_SUCCESS) return r;
  SpmiBusCfg &b = *bp;
  uint32_t ee = board_reg_read32(b.base + 0xA700 + 4 * ch) & 7;
  uint32_t reg = block(b, false, ee, ch) + 0x4;
  uint32_t v = board_reg_read32(reg);
  board_reg_write32(reg, enable ? (v | 1) : (v & ~1u));
  if (channel && *channel) *channel = ch;
  return SPMI_SUCCESS;
}

extern "C" void spmiclkstatus(void) { g.clock_checks = true; }

extern "C" const SpmiTransactionRecord *spmi_transaction_log(uint32_t *index) {
  if (index) *index = g.ring_index;
  return g.ring;
}
extern "C" const SpmiFailureRecord *spmi_failure_log(uint32_t *index) {
  if (index) *index = g.fail_index;
  return g.fails;
}
extern "C" uint16_t spmi_result_count(uint32_t result) { return result < 30 ? g.counts[result] : 0; }

void spmi_bus_reset_state(void) { g = bus_state{}; }
