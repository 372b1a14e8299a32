// Trace over the USB trace port: the buffered sink's stream on SIO port 532
// (a test driver of the port stands in for the USB serial function), its
// DTR, its drain of the ETR's circular area, and the trace BAM's pipe.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "dal.h"
#include "diag_test_env.h"
#include "kelp.h"
#include "kelp_control_internal.h"
#include "kelp_hal.h"
#include "kelp_usb.h"
#include "memheap.h"
#include "sio.h"
#include "stp_decoder.h"
#include "tick_timer.h"
#include "tracer.h"
#include "vekt_mem.h"

namespace {

using dgt::bytes;

void *fake_client(const char *, const char *) { return reinterpret_cast<void *>(1); }
void fake_request(void *, uint32_t) {}
const kelp_clock_ops kFakeClock = {.create_client = fake_client, .request = fake_request};

// The USB trace port as its serial function shows it to SIO: the host's DTR,
// the blocks it was sent, and the items it holds back when the host reads
// nothing.
struct trace_port {
  uint8_t dtr = 0;
  void (*dtr_cb)(void) = nullptr;
  int opens = 0, closes = 0;
  bool hold = false;
  std::vector<dsm_item_type *> held;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // address and length of each packet's first item
  std::vector<uint8_t> bytes_out;
};
trace_port *g_port;

sio_status port_open(sio_open_type *) {
  g_port->opens++;
  return SIO_OPEN_OK;
}
void port_close(sio_stream_id, sio_port_id, sio_done_cb done) {
  g_port->closes++;
  g_port->dtr_cb = nullptr;
  if (done) done();
}
void port_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_WATCH_DTR: g_port->dtr_cb = p ? p->callback : nullptr; break;
  case SIO_CTL_UNWATCH_DTR: g_port->dtr_cb = nullptr; break;
  case SIO_CTL_READ_DTR: *p->state = g_port->dtr; break;
  default: break;
  }
}
void port_transmit(sio_stream_id, sio_port_id, dsm_item_type *chain) {
  g_port->blocks.push_back({uint32_t(uintptr_t(chain->data)), dsm_length_packet(chain)});
  for (dsm_item_type *i = chain; i; i = i->next) g_port->bytes_out.insert(g_port->bytes_out.end(), i->data, i->data + i->used);
  if (g_port->hold)
    g_port->held.push_back(chain);
  else
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
}
const sio_port_driver_fns kPortDriver = {.open = port_open,
                                         .close = port_close,
                                         .ioctl = port_ioctl,
                                         .transmit = port_transmit,
                                         .flush_tx = nullptr,
                                         .disable_device = nullptr,
                                         .control_open = nullptr,
                                         .control_close = nullptr,
                                         .control_ioctl = nullptr,
                                         .control_transmit = nullptr};

void set_dtr(uint8_t on) {
  g_port->dtr = on;
  if (g_port->dtr_cb) g_port->dtr_cb();
}

bytes cmd(uint16_t code, const bytes &fields = {}) {
  bytes r = {75, TRACER_DIAG_SUBSYS_ID, uint8_t(code), uint8_t(code >> 8)};
  r.insert(r.end(), fields.begin(), fields.end());
  return r;
}
bytes ask(const bytes &request) {
  dgt::send(request);
  return dgt::wait_packet([&](const bytes &p) {
    return p.size() >= 5 && std::equal(request.begin(), request.begin() + 4, p.begin());
  });
}
uint8_t result_of(const bytes &request) {
  bytes r = ask(request);
  EXPECT_GE(r.size(), 5u);
  return r.size() >= 5 ? r[4] : 0xEE;
}
// The trace-memory settings answer in [6..7].
uint8_t etr_result_of(const bytes &request) {
  bytes r = ask(request);
  EXPECT_GE(r.size(), 9u);
  return r.size() >= 9 ? r[6] : 0xEE;
}

// Boots the diagnostic task with the trace control, SIO and the test driver
// of the USB trace port.
void with_trace_port(const std::function<void(trace_port &)> &body) {
  dgt::isolated([&] {
    trace_port port;
    g_port = &port;
    vekt_mem_init(nullptr);
    dalsys();
    sio_init();
    bam_drv();
    vekt_timer_task();  // the kernel tick the drain timer runs on
    sio_device_registration reg{};
    reg.port_id = KELP_SIO_PORT_USB_TRACE;
    reg.driver_available = 1;
    reg.driver_list = &kPortDriver;
    ASSERT_NE(sio_register_device_driver(&reg), 0u);
    kelp_clock_ops_set(&kFakeClock);
    kelp();
    tracer_simple();
    kelp_control();
    body(port);
    g_port = nullptr;
  });
}

bool etr_capturing() { return (board_reg_read32(0x06048000u + 0x020) & 1) != 0; }

TEST(KelpUsb, BufferedSinkFollowsDtrAndItsStreamClosesWithTheSink) {
  with_trace_port([](trace_port &port) {
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB_BUFFERED), KELP_OK);
    EXPECT_EQ(port.opens, 1);
    EXPECT_FALSE(kelp_ctl::g.sink_enabled);  // no host holds DTR yet
    set_dtr(1);
    EXPECT_TRUE(kelp_ctl::g.sink_enabled);
    EXPECT_TRUE(etr_capturing());
    set_dtr(0);
    EXPECT_FALSE(kelp_ctl::g.sink_enabled);
    EXPECT_FALSE(etr_capturing());
    // The same sink again keeps the stream; opening it again only reads DTR.
    EXPECT_EQ(kelp_sink_set(KELP_SINK_USB_BUFFERED), KELP_OK);
    port.dtr = 1;
    EXPECT_EQ(kelp_sio_open(KELP_SIO_PORT_USB_TRACE, KELP_SINK_USB_BUFFERED), 0);
    EXPECT_EQ(port.opens, 1);
    EXPECT_TRUE(kelp_ctl::g.sink_enabled);
    // Leaving the sink closes the stream; a DTR change then reaches nothing.
    ASSERT_EQ(kelp_sink_set(KELP_SINK_ETB), KELP_OK);
    EXPECT_EQ(port.closes, 1);
    EXPECT_EQ(port.dtr_cb, nullptr);
    EXPECT_EQ(kelp_ctl::g.sio_stream, KELP_SIO_CLOSED);
    EXPECT_EQ(kelp_sio_close(), KELP_ERR_NOT_READY);
    EXPECT_EQ(kelp_sio_open(KELP_SIO_PORT_USB_TRACE, KELP_SINK_DDR), KELP_ERR_DEVICE);
  });
}

TEST(KelpUsb, DrainSendsBlocksFromTheAreaAndWrapsAtItsEnd) {
  struct item {
    const char *what;
    uint32_t before_end;  // current's distance from the end
    uint32_t length;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;  // offsets from start (or end when marked below) and lengths
    uint32_t current_after;                             // offset from start
  };
  with_trace_port([](trace_port &port) {
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB_BUFFERED), KELP_OK);  // DTR low: no timer drains meanwhile
    kelp_usb_stats st{};
    kelp_usb_stats_get(&st);
    const uint32_t size = st.end - st.start;
    ASSERT_GT(size, 0x1000u);
    const item cases[] = {
        {"runs past the end", 0x80, 0x100, {{size - 0x80, 0x80}, {0, 0x80}}, 0x80},
        {"exactly up to the end", 0x100, 0x100, {{size - 0x100, 0x100}}, 0},
        {"inside the area", size, 0x40, {{0, 0x40}}, 0x40},
        {"more than the area holds", size, size + 0x1000, {{0, size}}, 0},
    };
    for (const item &c : cases) {
      port.blocks.clear();
      kelp_ctl::g.etr_current = st.end - c.before_end;
      ASSERT_EQ(kelp_sio_drain(c.length), 0) << c.what;
      ASSERT_EQ(port.blocks.size(), c.blocks.size()) << c.what;
      for (size_t i = 0; i < c.blocks.size(); i++) {
        EXPECT_EQ(port.blocks[i].first, st.start + c.blocks[i].first) << c.what << " block " << i;
        EXPECT_EQ(port.blocks[i].second, c.blocks[i].second) << c.what << " block " << i;
      }
      EXPECT_EQ(kelp_ctl::g.etr_current, st.start + c.current_after) << c.what;
    }
  });
}

TEST(KelpUsb, ItemShortageLeavesTheDataInTheAreaAndCountsIt) {
  with_trace_port([](trace_port &port) {
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB_BUFFERED), KELP_OK);
    kelp_usb_stats st{};
    kelp_usb_stats_get(&st);
    port.hold = true;  // a host that reads nothing: every item stays out
    int sent = 0;
    while (kelp_sio_drain(0x10) == 0 && sent < 1000) sent++;
    ASSERT_LT(sent, 1000);
    kelp_usb_stats after{};
    kelp_usb_stats_get(&after);
    EXPECT_EQ(after.blocks_sent, uint32_t(sent));
    EXPECT_EQ(after.item_shortages, 1u);
    EXPECT_EQ(after.current, st.start + uint32_t(sent) * 0x10);  // the refused block is still to send
    for (dsm_item_type *i : port.held) dsm_free_packet(&i, __FILE_NAME__, __LINE__);
    port.held.clear();
    port.hold = false;
    EXPECT_EQ(kelp_sio_drain(0x10), 0);
    EXPECT_EQ(port.blocks.back().first, after.current);
  });
}

TEST(KelpUsb, RecordsReachTheHostThroughTheDrainedArea) {
  with_trace_port([](trace_port &port) {
    EXPECT_EQ(result_of(cmd(0x108, {1, TRACER_ENTITY_TDS})), TRACER_RETURN_NO_OUTPUT);  // tracer still off
    EXPECT_EQ(result_of(cmd(0x106, {1})), TRACER_RETURN_SUCCESS);
    EXPECT_EQ(etr_result_of(cmd(0x130, {5, 0, 0, 0, 100, 0, 0, 0})), 0);  // drain every 100 ms
    ASSERT_EQ(result_of(cmd(0x101, {KELP_SINK_USB_BUFFERED})), KELP_OK);
    set_dtr(1);
    EXPECT_EQ(result_of(cmd(0x103, {1})), KELP_OK);  // STM on
    EXPECT_EQ(result_of(cmd(0x1FF, {1, 3})), 0);    // three test records
    EXPECT_EQ(etr_result_of(cmd(0x130, {1, 0, 0, 0, 0})), 0);  // flush the partial frame
    std::vector<stp::record> recs;
    for (int tick = 0; tick < 50 && recs.size() < 3; tick++) {
      dgt::idle(100);
      bool ok = false;
      std::vector<uint8_t> stm = stp::deformat(port.bytes_out, 16, &ok);
      std::vector<stp::packet> packets;
      if (ok && stp::reader(stm).run(&packets)) recs = stp::records(packets);
    }
    ASSERT_EQ(recs.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(recs[i].payload.substr(4), "KELP tracer test data " + std::to_string(i));
    kelp_usb_stats st{};
    kelp_usb_stats_get(&st);
    EXPECT_EQ(st.item_shortages, 0u);
    EXPECT_GE(st.blocks_sent, 1u);
  });
}

TEST(KelpUsbBam, ConnectGivesTheEtrThePipesBufferAndPipeOpsNeedAPipe) {
  with_trace_port([](trace_port &) {
    bam_pipe_handle pipe = 0;
    uint32_t second = 7;
    EXPECT_EQ(kelp_usb_bam_pipe_enable(), 1u);
    EXPECT_EQ(kelp_usb_bam_pipe_disable(), 1u);
    bam_pipe_config_type cfg{};
    EXPECT_EQ(kelp_usb_bam_connect(nullptr, &pipe, &second), 1u);
    EXPECT_EQ(kelp_usb_bam_connect(&cfg, nullptr, &second), 1u);
    EXPECT_EQ(kelp_usb_bam_connect(&cfg, &pipe, nullptr), 1u);

    // The USB stack's pipe: its descriptor and data FIFOs in pipe memory.
    auto *block = static_cast<uint8_t *>(sys_malloc(0x4000));
    ASSERT_NE(block, nullptr);
    uint8_t *mem = reinterpret_cast<uint8_t *>((uintptr_t(block) + 0xFFF) & ~uintptr_t(0xFFF));
    uint32_t phys = 0;
    ASSERT_EQ(board_host_to_phys(mem, &phys), 0);
    cfg.desc_base_va = uint32_t(uintptr_t(mem));
    cfg.desc_base_pa = phys;
    cfg.desc_size = 0x800;
    cfg.data_base_va = uint32_t(uintptr_t(mem + 0x1000));
    cfg.data_base_pa = phys + 0x1000;
    cfg.data_size = 0x2000;
    cfg.peer_base_pa = 0x01B04000u;
    cfg.peer_pipe_num = 3;
    cfg.options = 0xFFu;
    ASSERT_EQ(kelp_usb_bam_connect(&cfg, &pipe, &second), 0u);
    EXPECT_NE(pipe, 0u);
    EXPECT_EQ(second, 0u);
    DalDeviceHandle *tmc = nullptr;
    ASSERT_EQ(DalDev_AttachByNameChecked(0, KELP_TMC_DEVICE_NAME, KELP_HAL_VERSION, &tmc), 0);
    uint32_t mode = 0, addr = 0, words = 0;
    Tmc_GetMode(tmc, &mode);
    Tmc_GetBuffer(tmc, &addr, &words);
    EXPECT_EQ(mode, uint32_t(TMC_MODE_USB));
    EXPECT_EQ(addr, phys + 0x1000);
    EXPECT_EQ(words, 0x2000u / 4);
    EXPECT_EQ(kelp_usb_bam_pipe_enable(), BAM_SUCCESS);
    EXPECT_EQ(kelp_usb_bam_pipe_disable(), BAM_SUCCESS);
    // A second connect releases the first pipe and answers a new one.
    bam_pipe_handle again = 0;
    ASSERT_EQ(kelp_usb_bam_connect(&cfg, &again, &second), 0u);
    EXPECT_NE(again, 0u);
    DalDev_Detach(tmc);
    sys_free(block);
  });
}

}  // namespace
