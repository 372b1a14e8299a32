// The buffered USB sink end to end: the USB stack started with the
// composition that carries the KELP trace function, the trace port opened
// through the serial adaptation layer, and a USB/IP host reading the trace
// records off the function's bulk IN endpoint.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_bam.h"
#include "board_control.h"
#include "board_stm.h"
#include "board_usb.h"
#include "dal.h"
#include "dsm_pool.h"
#include "efs_types.h"
#include "fs_lib.h"
#include "hsu_al_bam.h"
#include "hsu_al_ser.h"
#include "hsu_al_ser_acm.h"
#include "hsu_conf_sel.h"
#include "hsu_dload.h"
#include "hsu_os.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "jstart.h"
#include "kelp.h"
#include "kelp_control_internal.h"
#include "kelp_hal.h"
#include "kelp_usb.h"
#include "sio.h"
#include "stp_decoder.h"
#include "test_fs.h"
#include "tracer.h"
#include "usbip_host.h"

namespace {

constexpr uint8_t kTraceComposition = 66;

// What the trace BAM's producer pipe holds back for want of ring room.
uint32_t board_bam_pending_locked_view() {
  board_lock_guard lock;
  return board_bam_pending_locked(BOARD_BAM_TRACE_BASE, 0);
}

void *fake_client(const char *, const char *) { return reinterpret_cast<void *>(1); }
void fake_request(void *, uint32_t) {}
const kelp_clock_ops kFakeClock = {.create_client = fake_client, .request = fake_request};

// The bulk IN endpoint of the interface whose only endpoint it is: the
// trace function sends and never receives.
uint8_t trace_in_endpoint(const std::vector<uint8_t> &cfg) {
  uint8_t found = 0;
  for (size_t i = 0; i + 1 < cfg.size() && cfg[i];) {
    if (cfg[i + 1] == 4 && i + 4 < cfg.size()) {
      uint8_t eps = cfg[i + 4], in = 0;
      size_t j = i + cfg[i];
      for (uint8_t n = 0; n < eps && j + 3 < cfg.size() && cfg[j]; j += cfg[j]) {
        if (cfg[j + 1] != 5) continue;
        n++;
        if ((cfg[j + 2] & 0x80) && cfg[j + 3] == 2) in = cfg[j + 2] & 0x0F;
      }
      if (eps == 1 && in) found = in;
      i = j;
      continue;
    }
    i += cfg[i];
  }
  return found;
}

// The configuration's pipe start runs on the adaptation task under the
// giant mutex: once the machine is in flow-enabled and the mutex is free,
// it has run (trace written before it would go with the pipes' reset).
void wait_for_pipe_start() {
  for (int i = 0; i < 500 && hsu_no_ecm_bam_sm_get_state() != HSU_BAM_SM_FLOW_ENABLED; i++) hsu_os_delay_ms(1);
  ASSERT_EQ(hsu_no_ecm_bam_sm_get_state(), HSU_BAM_SM_FLOW_ENABLED);
  HSU_GIANT_LOCK();
  HSU_GIANT_UNLOCK();
}

// The stack started with the trace composition, KELP brought up, and the
// USB/IP host holding the configured device; body runs with the trace
// function's IN endpoint, then the stack stops.
template <typename Body>
void with_trace_host(Body body, std::function<void()> before_configuration = nullptr) {
  hsupt::with_usb_platform([&] {
    tfs::boot();
    kelp_reset_state();
    tracer_reset_state();
    hsu_conf_sel_reset();
    hsu_dload_reset();
    const char comp = char(kTraceComposition);
    ASSERT_EQ(efs_put("/nv/item_files/hsusb/device_composition", &comp, 1, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR,
                      0666),
              0);
    dsm_init();
    static const sio_driver_init_fn inits[] = {hsu_al_ser_sio_init};
    sio_driver_init_table_set(inits, 1);
    sio_init();
    bam_drv();
    kelp_clock_ops_set(&kFakeClock);
    kelp();
    tracer_simple();
    kelp_control();
    hsu_al_ser_acm_start(&dsm_large_item_pool);
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    hsu_conf_sel_init();
    ASSERT_EQ(hsu_conf_sel_get_comp()->nv_id, kTraceComposition);

    if (before_configuration) before_configuration();
    usbip_host host;
    usbip_ret cfg, set;
    int imported = -1;
    hsutf::on_host([&] {
      usbip_device d;
      if (host.connect(board_usb_port())) imported = host.import(BOARD_USB_BUSID, &d);
      host.get_descriptor(2, 0, 0xFFFF, &cfg);
      host.set_configuration(1, &set);
    });
    ASSERT_EQ(imported, 0);
    ASSERT_EQ(set.status, 0);
    const uint8_t ep = trace_in_endpoint(cfg.data);
    ASSERT_NE(ep, 0) << "the trace function's IN-only interface";
    wait_for_pipe_start();
    body(host, ep);
    ASSERT_EQ(kelp_sink_set(KELP_SINK_ETB), KELP_OK);
    kelp_sio_close();  // the hardware path keeps its stream when left
    hsutf::on_host([&] { host.close(); });
    HSU_GIANT_LOCK();
    jstop_stack();
    HSU_GIANT_UNLOCK();
    hsu_al_ser_acm_stop();
    // The pools this boot made go with it: the next boot makes them again.
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
    }
  }, hsupt::controller::driver);
}

// What the host reads off the endpoint, decoded, until want records came or
// the reads stop bringing data.
// Called on the firmware's thread, or on a host thread of the test's own.
std::vector<stp::record> read_records(usbip_host &host, uint8_t ep, size_t want, std::vector<uint8_t> *raw,
                                      bool on_host_thread = false) {
  std::vector<stp::record> recs;
  for (int idle = 0; idle < 5 && recs.size() < want;) {
    usbip_ret r;
    if (on_host_thread)
      host.bulk_in(ep, 4096, &r, 500);
    else
      hsutf::on_host([&] { host.bulk_in(ep, 4096, &r, 500); });
    if (r.data.empty()) {
      idle++;
      continue;
    }
    raw->insert(raw->end(), r.data.begin(), r.data.end());
    bool ok = false;
    std::vector<uint8_t> stm = stp::deformat(*raw, 16, &ok);
    if (!ok) continue;
    // A host that comes in mid-stream reads from the first synchronisation.
    for (size_t i = 0; i + 10 <= stm.size(); i++)
      if (std::all_of(stm.begin() + long(i), stm.begin() + long(i) + 10, [](uint8_t b) { return b == 0xFF; })) {
        stm.erase(stm.begin(), stm.begin() + long(i));
        break;
      }
    // The last record may be cut at the end of what came so far: what the
    // reader read before the cut stands.
    std::vector<stp::packet> packets;
    const bool whole = stp::reader(stm).run(&packets);
    recs = stp::records(packets);
    if (!whole && !recs.empty()) recs.pop_back();
  }
  return recs;
}

void flush_trace() {
  vekt_mutex_guard hold(&kelp_ctl::g.lock);
  Tmc_Flush(kelp_ctl::g.tmc_dev, TMC_FLUSH_STOP);  // the partial frame out of the formatter
}

// The USB path's TMC takes no flush: the formatter's partial frame goes out
// with the trace that follows it, so a few short records push it out.
// The tracer on through STM with software event 105 enabled.
void trace_event_105() {
  tracer_set_state(1);
  ASSERT_EQ(kelp_stm_set(1), KELP_OK);
  tracer_event_set(105, 1);
}

void push_out_partial_frame() {
  for (int i = 0; i < 4; i++) tracer_event_simple(105);
}

TEST(KelpUsbIp, TraceRecordsReachTheHostOnTheTraceFunctionsEndpoint) {
  with_trace_host([](usbip_host &host, uint8_t ep) {
    // The host's configuration enabled the function: its DTR is up, so the
    // sink is enabled as soon as its stream opens.
    kelp_ctl::g.drain_period_us = 100000;
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB_BUFFERED), KELP_OK);
    EXPECT_TRUE(kelp_ctl::g.sink_enabled) << "the function's DTR is up";
    ASSERT_NO_FATAL_FAILURE(trace_event_105());
    tracer_event_simple(105);
    tracer_event_simple_args(105, 2, 1174u, 4112u);
    flush_trace();

    std::vector<uint8_t> got;
    std::vector<stp::record> recs = read_records(host, ep, 2, &got);
    ASSERT_EQ(recs.size(), 2u) << got.size() << " bytes read";
    EXPECT_EQ(recs[0].header, 0u);
    EXPECT_EQ(recs[0].event_word, 105u * 256 + 0x80);
    EXPECT_EQ(recs[1].header, 0x1010u + (TRACER_ENTITY_SWEVT << 16) + (1u << 24));
    EXPECT_EQ(recs[1].payload, std::string("\x69\0\0\0\x96\x04\0\0\x10\x10\0\0", 12));
    kelp_usb_stats st{};
    kelp_usb_stats_get(&st);
    EXPECT_GE(st.blocks_sent, 1u);
  });
}

// Sink 3: the ETR writes into the trace BAM's pipe, which the OBEX port's
// BAM mode joined to the USB BAM and the DBM endpoint of the trace
// function; no DSM item carries the data.
TEST(KelpUsbIp, HardwarePathCarriesTraceRecordsThroughTheBamToTheHost) {
  with_trace_host([](usbip_host &host, uint8_t ep) {
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB), KELP_OK);
    EXPECT_TRUE(kelp_ctl::g.sink_enabled) << "the function's DTR is up";
    ASSERT_NO_FATAL_FAILURE(trace_event_105());
    tracer_event_simple(105);
    tracer_event_simple_args(105, 2, 1174u, 4112u);
    push_out_partial_frame();

    std::vector<uint8_t> got;
    std::vector<stp::record> recs = read_records(host, ep, 2, &got);
    ASSERT_GE(recs.size(), 2u) << got.size() << " bytes read";
    EXPECT_EQ(recs[0].event_word, 105u * 256 + 0x80);
    EXPECT_EQ(recs[1].payload, std::string("\x69\0\0\0\x96\x04\0\0\x10\x10\0\0", 12));
    kelp_usb_stats st{};
    kelp_usb_stats_get(&st);
    EXPECT_EQ(st.blocks_sent, 0u) << "the CPU sent nothing";
    // What SIO writes to the port in BAM mode is freed, not sent.
    dsm_item_type *item = dsm_new_buffer(&dsm_small_item_pool, __FILE_NAME__, __LINE__);
    ASSERT_NE(item, nullptr);
    const uint32_t free_before = dsm_small_item_pool.free_count;
    sio_transmit(sio_stream_id(kelp_ctl::g.sio_stream), item);
    EXPECT_EQ(dsm_small_item_pool.free_count, free_before + 1);
  });
}

// The sink chosen before any host configured the device: the open only
// notes BAM mode, and the function's enable sets the path up.
TEST(KelpUsbIp, HardwarePathSetUpWhenTheHostConfiguresAfterTheOpen) {
  with_trace_host(
      [](usbip_host &host, uint8_t ep) {
        EXPECT_TRUE(kelp_ctl::g.sink_enabled) << "DTR rose with the configuration";
        ASSERT_NO_FATAL_FAILURE(trace_event_105());
        tracer_event_simple_args(105, 1, 42u);
        push_out_partial_frame();
        std::vector<uint8_t> got;
        std::vector<stp::record> recs = read_records(host, ep, 1, &got);
        ASSERT_GE(recs.size(), 1u) << got.size() << " bytes read";
        uint32_t arg = 0;
        memcpy(&arg, recs[0].payload.data() + 4, 4);
        EXPECT_EQ(arg, 42u);
      },
      [] {
        ASSERT_EQ(kelp_sink_set(KELP_SINK_USB), KELP_OK);
        EXPECT_FALSE(kelp_ctl::g.sink_enabled) << "no host has the function yet";
      });
}

// A host that configures the device again (as a host that attaches it
// anew does): the core ends the function's transfers with the old
// configuration, and the enable of the new one runs the hardware path
// again on the pipes already made.
TEST(KelpUsbIp, HardwarePathRunsAgainAfterTheHostConfiguresTheDeviceAgain) {
  with_trace_host([](usbip_host &host, uint8_t ep) {
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB), KELP_OK);
    ASSERT_NO_FATAL_FAILURE(trace_event_105());
    tracer_event_simple_args(105, 1, 7u);
    push_out_partial_frame();
    std::vector<uint8_t> got;
    ASSERT_GE(read_records(host, ep, 1, &got).size(), 1u);

    usbip_ret unset, set;
    hsutf::on_host([&] {
      host.set_configuration(0, &unset);
      host.set_configuration(1, &set);
    });
    ASSERT_EQ(unset.status, 0);
    ASSERT_EQ(set.status, 0);
    EXPECT_TRUE(kelp_ctl::g.sink_enabled) << "DTR is up again";
    HSU_GIANT_LOCK();  // the enable's restart has run
    HSU_GIANT_UNLOCK();
    ASSERT_EQ(kelp_stm_set(0), KELP_OK);
    ASSERT_EQ(kelp_stm_set(1), KELP_OK);  // synchronisation first for the new stream
    for (uint32_t i = 0; i < 3; i++) tracer_event_simple_args(105, 1, 100u + i);
    push_out_partial_frame();
    // The new stream follows what the formatter held of the old one.
    got.clear();
    std::vector<stp::record> recs = read_records(host, ep, 3, &got);
    ASSERT_GE(recs.size(), 3u) << got.size() << " bytes read";
    for (uint32_t i = 0; i < 3; i++) {
      uint32_t arg = 0;
      memcpy(&arg, recs[i].payload.data() + 4, 4);
      EXPECT_EQ(arg, 100u + i);
    }
  });
}

// A host that stops reading: the DBM's FIFO holds the USB BAM's pipe, the
// ring holds the trace BAM's producer, and nothing written meanwhile is
// overwritten or dropped. Once the host reads again every record arrives,
// in order.
TEST(KelpUsbIp, HostThatStopsReadingLosesNoTraceOnTheHardwarePath) {
  with_trace_host([](usbip_host &host, uint8_t ep) {
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB), KELP_OK);
    ASSERT_NO_FATAL_FAILURE(trace_event_105());
    // Several times what the data FIFO (0x600 bytes) and the DBM's FIFO hold.
    constexpr uint32_t kEvents = 400;
    for (uint32_t i = 0; i < kEvents; i++) tracer_event_simple_args(105, 1, i);
    push_out_partial_frame();
    EXPECT_GT(board_bam_pending_locked_view(), 0u) << "the trace BAM's producer waits for the ring";

    std::vector<uint8_t> got;
    std::vector<stp::record> recs = read_records(host, ep, kEvents, &got);
    ASSERT_GE(recs.size(), size_t(kEvents)) << got.size() << " bytes read";
    for (uint32_t i = 0; i < kEvents; i++) {
      uint32_t arg = 0;
      ASSERT_GE(recs[i].payload.size(), 8u);
      memcpy(&arg, recs[i].payload.data() + 4, 4);
      ASSERT_EQ(arg, i) << "record " << i;
    }
    EXPECT_EQ(board_etr_usb_frames_dropped(), 0u);
  });
}

// The host reads on its own thread while the firmware writes: data that
// reaches the DBM while an IN transfer waits goes out at once, a FIFO that
// fills holds the pipe, and nothing is lost or reordered across the two.
TEST(KelpUsbIp, HostReadingWhileTraceIsWrittenGetsEveryRecordInOrder) {
  with_trace_host([](usbip_host &host, uint8_t ep) {
    ASSERT_EQ(kelp_sink_set(KELP_SINK_USB), KELP_OK);
    ASSERT_NO_FATAL_FAILURE(trace_event_105());
    constexpr uint32_t kEvents = 300;
    std::vector<uint8_t> got;
    std::vector<stp::record> recs;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      recs = read_records(host, ep, kEvents, &got, true);
      done = true;
    });
    for (uint32_t i = 0; i < kEvents; i++) {
      tracer_event_simple_args(105, 1, i);
      if (i % 16 == 0) hsu_os_delay_ms(1);  // let the host's transfers in between
    }
    push_out_partial_frame();
    while (!done) hsu_os_delay_ms(1);
    reader.join();
    ASSERT_GE(recs.size(), size_t(kEvents)) << got.size() << " bytes read";
    for (uint32_t i = 0; i < kEvents; i++) {
      uint32_t arg = 0;
      memcpy(&arg, recs[i].payload.data() + 4, 4);
      ASSERT_EQ(arg, i) << "record " << i;
    }
    EXPECT_EQ(board_etr_usb_frames_dropped(), 0u);
  });
}

}  // namespace
