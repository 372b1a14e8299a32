// The diagnostic task's test environment: the start-up table with the timer
// services and "diag", the test binding of the host port, and the host's
// side of the framing to read what the task sent.
#include "diag_test_env.h"

#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include "board.h"
#include "dal.h"
#include "diag.h"
#include "diag_hdlc.h"
#include "diagcomm_port.h"
#include "dog.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "f3_msg_diag.h"
#include "kernel_fixture.h"
#include "npa.h"
#include "rcevt.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "timer_rcinit.h"
#include "timer.h"
#include "timer_internal.h"

namespace dgt {
namespace {

TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_INIT(npa, npa_init);
// The diag task registers with the watchdog, whose client table must be
// ready first; the watchdog task itself is not needed.
RCINIT_INIT(dog_init, dog_init);
RCINIT_TASK(diag, diag_task, DIAG_TASK_PRIORITY, DIAG_TASK_STACK_SIZE);

constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, RCINIT_REF(dsr),      DSR_RCINIT_WORKER_REFS,
                                          RCINIT_REF(npa),   RCINIT_REF(dog_init), nullptr};
constexpr const rcinit_info *group_1[] = {RCINIT_REF(diag), nullptr};
constexpr const rcinit_info *group_none[] = {nullptr};

RCINIT_TABLE(table, group_0, group_1, group_none, group_none, group_none, group_none, group_none, group_none);

host_port g_host;
std::function<void()> g_before_start;
vekt_signal_t g_sent; // bit 1: the host got bytes
constexpr uint32_t kSentBit = 1, kDeadlineBit = 2;
timer_type g_deadline;
bytes g_taken; // the chunk the task holds
uint8_t g_items[kTxItems][kTxItemSize];
bool g_item_busy[kTxItems];
size_t g_seen;        // packets wait_packet has looked at
bool g_decoder_ready; // the host's decoder is set up for this boot

const uint8_t *rx_get(uint32_t *length) {
  if (g_host.inbound.empty()) return nullptr;
  g_taken = std::move(g_host.inbound.front());
  g_host.inbound.pop_front();
  *length = (uint32_t)g_taken.size();
  return g_taken.data();
}

void rx_release(const uint8_t *) { g_taken.clear(); }
uint32_t rx_count() { return (uint32_t)g_host.inbound.size(); }

void *tx_alloc(uint8_t **data, uint32_t *size) {
  if (g_host.items_out >= g_host.item_limit) return nullptr;
  for (uint32_t i = 0; i < kTxItems; i++)
    if (!g_item_busy[i]) {
      g_item_busy[i] = true;
      g_host.items_out++;
      *data = g_items[i];
      *size = kTxItemSize;
      return g_items[i];
    }
  return nullptr;
}

void tx_send(void *item, uint32_t used) {
  // As the serial port: an item filled past its size is a broken framer.
  if (used > kTxItemSize) {
    fprintf(stderr, "diag test port: %u bytes sent in a %u-byte item\n", used, kTxItemSize);
    abort();
  }
  auto *p = static_cast<uint8_t *>(item);
  g_host.outbound.insert(g_host.outbound.end(), p, p + used);
  g_item_busy[(p - g_items[0]) / kTxItemSize] = false;
  g_host.items_out--;
  vekt_signal_set(&g_sent, kSentBit);
}

int port_open() { return g_host.open; }

constexpr diagcomm_port_ops kPort = {rx_get, rx_release, rx_count, tx_alloc, tx_send, port_open, nullptr};

// What a host tool makes of the bytes so far; it follows the switch to
// unframed packets as the tool would, when it reads the switch's answer.
void decode_outbound() {
  static uint8_t buf[DIAG_RX_BUF_SIZE];
  static diag_hdlc_decoder d;
  static bool d_off;
  if (!g_decoder_ready || d_off != g_host.unframed) {
    diag_hdlc_decoder_init(&d, buf, sizeof buf);
    d_off = g_host.unframed;
    g_decoder_ready = true;
  }
  while (g_host.decoded < g_host.outbound.size()) {
    uint32_t pos = (uint32_t)g_host.decoded, len = 0;
    diag_hdlc_result r = d_off ? diag_hdlc_off_decode(&d, g_host.outbound.data(), (uint32_t)g_host.outbound.size(),
                                                      &pos, &len)
                               : diag_hdlc_decode(&d, g_host.outbound.data(), (uint32_t)g_host.outbound.size(), &pos,
                                                  &len);
    g_host.decoded = pos;
    if (r != DIAG_HDLC_PACKET) continue;
    bytes pkt(buf, buf + len);
    g_host.packets.push_back(pkt);
    if (pkt == bytes{75, 18, 0x18, 0x02, 1, 0}) {
      g_host.unframed = true;
      diag_hdlc_decoder_init(&d, buf, sizeof buf);
      d_off = true;
    }
  }
}

} // namespace

host_port &host() { return g_host; }

void before_start(const std::function<void()> &setup) { g_before_start = setup; }

void run(const std::function<void()> &body) {
  // Each boot meets a host that has seen nothing yet and services fresh as
  // after a reset of the chip, whatever the boot before left.
  g_host = host_port{};
  g_taken.clear();
  for (bool &busy : g_item_busy) busy = false;
  g_seen = 0;
  g_decoder_ready = false;
  // The message service stores the sends, as the image registers it.
  f3_msg_sink_set(&f3_msg_diag_sink);
  rcinit_table_select(&table);
  rcinit_reset();
  dsr_reset();
  // No kernel tick: the interrupt controller's driver owns the interrupt
  // entry once it is up, and every wait here is woken by the timer services.
  kt::run(
      [&] {
        vekt_thread_init();
        vekt_tls_init();
        vekt_signal_init(&g_sent);
        diagcomm_port_register(&kPort);
        if (g_before_start) {
          std::function<void()> setup = std::move(g_before_start);
          g_before_start = nullptr;
          setup();
        }
        rcinit_bootstrap();
        rcevt_wait_count_name("initgroups", 1);
        g_deadline = timer_type{};
        if (timer_def(&g_deadline, nullptr, TIMER_NOTIFY_SIGNAL, &g_sent, kDeadlineBit) != TIMER_OK) abort();
        body();
        timer_clr(&g_deadline, TIMER_UNIT_MSEC, nullptr);
        timer_reset_devices();
        dalsys_deinit();
      },
      {.tick = false});
  timer_reset_state();
  rcinit_table_select(nullptr);
}

bytes framed(const bytes &request) {
  bytes out(DIAG_HDLC_ENCODED_MAX(request.size()));
  out.resize(diag_hdlc_encode(request.data(), (uint32_t)request.size(), out.data(), (uint32_t)out.size()));
  return out;
}

void send_raw(const bytes &raw) {
  if (raw.empty()) return; // a port hands over no empty chunks
  g_host.inbound.push_back(raw);
  diagcomm_sio_rx_notify();
}

void send(const bytes &request) { send_raw(framed(request)); }

void send_unframed(const bytes &request) {
  bytes out(request.size() + DIAG_HDLC_OFF_OVERHEAD);
  diag_hdlc_off_encode(request.data(), (uint32_t)request.size(), out.data(), (uint32_t)out.size());
  send_raw(out);
}

bytes wait_packet(const std::function<bool(const bytes &)> &pred, uint32_t ms) {
  size_t &seen = g_seen;
  vekt_signal_clear(&g_sent, kDeadlineBit);
  timer_set(&g_deadline, ms, 0, TIMER_UNIT_MSEC);
  for (;;) {
    decode_outbound();
    if (seen > g_host.packets.size()) seen = 0;
    for (; seen < g_host.packets.size(); seen++)
      if (pred(g_host.packets[seen])) {
        timer_clr(&g_deadline, TIMER_UNIT_MSEC, nullptr);
        return g_host.packets[seen++];
      }
    uint32_t bits = vekt_signal_wait(&g_sent, kSentBit | kDeadlineBit, VEKT_SIGNAL_ANY);
    vekt_signal_clear(&g_sent, bits & (kSentBit | kDeadlineBit));
    if (bits & kDeadlineBit) return {};
  }
}

void decode() { decode_outbound(); }

bytes wait_prefix(const bytes &prefix, uint32_t ms) {
  return wait_packet(
      [&](const bytes &p) { return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin()); },
      ms);
}

void idle(uint32_t ms) { timer_sleep(ms, TIMER_UNIT_MSEC, 1); }

} // namespace dgt
