// The multiplexer from the host's side: the host's frames reach it through
// the physical stream (a test driver under SIO) and its answers are read off
// that driver's transmit slot; the logical ports are opened through SIO.
// The test thread serves the task signals as the bridge task would.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "ds_mux_api.h"
#include "ds_mux_i.h"
#include "dsm_packet.h"
#include "m2m_vsd.h"
#include "memheap.h"
#include "mux_peer.h"
#include "rtos_timer_env.h"
#include "sio.h"
#include "sio_internal.h"
#include "tx_api.h"

namespace {

using mux_peer::bytes;
using mux_peer::parsed;
// Each test body gets a mux_env from with_mux, which boots the kernel, registers a fake UART
// driver and opens the physical stream on it. start() brings the multiplexer up, and DLCI 0 has to
// be opened before any channel. Host input is queued and then served on the test thread, so the
// answers are already in the driver's wire buffer when host_send returns, and take_frames parses
// and empties it. A logical_stream plays the application side, whose data moves only once the
// signals are served. The driver and event globals are set anew by with_mux, so one environment
// exists at a time.
constexpr const char *kFile = __FILE_NAME__;

// The physical stream's driver: what the module sends is the host's input.
struct phys_driver {
  // Held by phys_transmit and the frame readers, so that wire is not parsed while a chain is being
  // appended.
  std::mutex lock;
  bytes wire;
  // Changing this value tells the multiplexer nothing: a test must also call dtr_cb, as a line
  // change would.
  uint8_t dtr = 1;
  void (*dtr_cb)(void) = nullptr;
};
// The driver functions take no context argument and find the test's state here. It is valid only
// while with_mux has its mux_env alive.
phys_driver *g_phys;

sio_status phys_open(sio_open_type *) { return SIO_OPEN_OK; }
// Closing completes within the call, so a given callback runs before it returns.
void phys_close(sio_stream_id, sio_port_id, sio_done_cb done) {
  if (done) done();
}
// Command 0x31 is answered with the DTR state just like SIO_CTL_READ_DTR. Watching DTR only stores
// the callback, and other commands are ignored.
void phys_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  if ((cmd == SIO_CTL_READ_DTR || cmd == 0x31u) && param && param->state) *param->state = g_phys->dtr;
  if (cmd == SIO_CTL_WATCH_DTR && param) g_phys->dtr_cb = param->callback;
}
// Appends to wire, so frames from several calls lie one behind the other until a test takes them.
// The old size is both the write position and the base of the length: after 6 bytes, a 7-byte
// chain goes to offset 6. The copy also consumes the chain, which the driver owns from here.
void phys_transmit(sio_stream_id, sio_port_id, dsm_item_type *chain) {
  std::lock_guard<std::mutex> l(g_phys->lock);
  size_t at = g_phys->wire.size();
  g_phys->wire.resize(at + dsm_length_packet(chain));
  dsm_packet_to_buf(&chain, g_phys->wire.data() + at, static_cast<uint32_t>(g_phys->wire.size() - at));
}
void phys_flush(sio_stream_id, sio_port_id, sio_done_cb done) {
  if (done) done();
}
constexpr sio_port_driver_fns kPhysFns = {phys_open, phys_close, phys_ioctl, phys_transmit, phys_flush,
                                          nullptr,   nullptr,    nullptr,    nullptr,       nullptr};
// Registers one driver under SIO_PORT_UART1, the port that with_mux later opens as the physical
// stream.
uint32_t phys_init(sio_register_fn reg) {
  sio_device_registration r{};
  r.driver_available = 1;
  r.driver_list = &kPhysFns;
  r.port_id = SIO_PORT_UART1;
  return reg(&r);
}

std::vector<uint32_t> g_events;
// Keeps the events in order of arrival, so tests can compare the whole sequence. with_mux clears
// the list.
void on_event(uint32_t event, uint32_t, void *) { g_events.push_back(event); }

struct mux_env {
  phys_driver phys;
  sio_stream_id stream = SIO_NO_STREAM_ID;
  // Handed to sio_open only as its receive queue. The tests' host input does not pass through it
  // but goes straight to ds_mux_update_phys_rx_wmk.
  dsm_watermark_type phys_rx_unused{};
  queue_type phys_q{};

  // Serves the task's signals until the condition holds; the bound is a
  // hang guard only.
  bool serve_until(const std::function<bool()> &done) {
    for (int i = 0; i < 20000; ++i) {
      // Tested before each wait, so a condition that already holds costs no waiting.
      if (done()) return true;
      uint32_t bits = 0;
      // The wait is timed so that the condition is looked at again even when no signal comes. What
      // gets dispatched is read afresh below, not taken from bits.
      vekt_signal_wait_timed(ds_mux_get_sig_obj(), ds_mux_get_sig_mask(), VEKT_SIGNAL_ANY, &bits, 192000);
      ds_mux_dispatch_sigs(vekt_signal_get(ds_mux_get_sig_obj()));
    }
    return done();
  }
  void serve() {
    // Runs until no signal of the task's mask is pending. The bits 0x6018 are left out of that
    // test, so they alone do not keep the loop going.
    serve_until([] { return (vekt_signal_get(ds_mux_get_sig_obj()) & ds_mux_get_sig_mask() & ~0x6018u) == 0; });
  }
  // Queues the bytes as one input and serves it to the end, which is why callers can look at the
  // answers at once. Tests that need several inputs under one signal queue them directly instead.
  void host_send(const bytes &b) {
    ds_mux_update_phys_rx_wmk(dsm_buf_to_packet(b.data(), static_cast<uint16_t>(b.size())));
    serve();
  }
  // Clears the whole buffer after parsing, so the next call sees only what was sent since.
  std::vector<parsed> take_frames() {
    std::lock_guard<std::mutex> l(phys.lock);
    auto out = mux_peer::parse(phys.wire);
    phys.wire.clear();
    return out;
  }
  // Looks without clearing, so it can be polled as a condition and the frames can still be taken
  // afterwards.
  size_t frames_seen() {
    std::lock_guard<std::mutex> l(phys.lock);
    return mux_peer::parse(phys.wire).size();
  }
  // The order is fixed: active init before passive init is refused with DS_MUX_INVALID_STATE.
  // Default parameters give an N1 of 31.
  void start(const ds_mux_cmux_params &params = {}) {
    ASSERT_EQ(ds_mux_passive_init(&params), DS_MUX_SUCCESS);
    ds_mux_event_info info{on_event, nullptr};
    ASSERT_EQ(ds_mux_active_init(stream, &info), DS_MUX_SUCCESS);
  }
  // Expects the UA as the first frame, so wire must be empty when this is called. Frames behind
  // the UA are discarded with it, and a test that wants to count them sends the SABM itself.
  void open_dlci(uint8_t dlci) {
    host_send(mux_peer::frame(dlci, mux_peer::SABM, true, true, {}));
    // The UA, then on a channel perhaps an MSC with the port's V.24 state.
    auto f = take_frames();
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f[0].ctrl, mux_peer::UA);
    EXPECT_EQ(f[0].dlci, dlci);
  }
};

void with_mux(const std::function<void(mux_env &)> &body) {
  rtt::boot([&] {
    dsm_init();
    mux_env env;
    g_phys = &env.phys;
    g_events.clear();
    static const sio_driver_init_fn inits[] = {sio_third_party_os_init, ds_mux_ext_sio_init, m2m_vsd_driver_init,
                                               phys_init};
    // The table, with the fake driver in it, has to be in place before sio_init runs the drivers'
    // initialisation.
    sio_driver_init_table_set(inits, std::size(inits));
    ds_mux_powerup();
    sio_init();
    ds_mux_task_start();
    sio_open_type o{};
    o.port_id = SIO_PORT_UART1;
    o.stream_mode = SIO_MODE_RAW;
    dsm_queue_init(&env.phys_rx_unused, 1000, &env.phys_q);
    o.rx_queue = &env.phys_rx_unused;
    env.stream = sio_open(&o);
    ASSERT_NE(env.stream, SIO_NO_STREAM_ID);
    body(env);
    // The logical streams' closes queued their commands: served as the
    // bridge task would, so none is left holding its record.
    env.serve();
    // For tests that leave the multiplexer up. The close-down runs under the module's lock, and
    // the inner scope releases that lock before the deferred calls run below.
    if (ds_mux_get_mux_state() != DS_MUX_STATE_INIT) {
      vekt_mutex_guard lock(ds_mux_crit());
      ds_mux_close_down_mux();
    }
    ds_mux_run_deferred_calls();
    sio_close(env.stream, nullptr);
    dsm_queue_destroy(&env.phys_rx_unused, kFile, __LINE__);
    // Cleared only after the physical stream is closed, since the driver functions use the pointer
    // up to then.
    g_phys = nullptr;
    // Every item the multiplexer took is back in its pool.
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count);
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
    }
  });
}

// A logical port opened through SIO with its own queues.
struct logical_stream {
  dsm_watermark_type rx{}, tx{};
  queue_type rx_q{}, tx_q{};
  sio_stream_id id = SIO_NO_STREAM_ID;
  // The receive limit bounds what the port takes, and the layer-4 test lowers it to reach that
  // bound. A failed open leaves SIO_NO_STREAM_ID, which the destructor copes with.
  explicit logical_stream(sio_port_id port, uint32_t rx_limit = 100000) {
    dsm_queue_init(&rx, rx_limit, &rx_q);
    dsm_queue_init(&tx, 100000, &tx_q);
    sio_open_type o{};
    o.port_id = port;
    o.stream_mode = SIO_MODE_RAW;
    o.rx_queue = &rx;
    o.tx_queue = &tx;
    id = sio_open(&o);
  }
  ~logical_stream() {
    // The stream goes first because it was opened on the two queues destroyed below.
    if (id != SIO_NO_STREAM_ID) sio_close(id, nullptr);
    dsm_queue_destroy(&rx, kFile, __LINE__);
    dsm_queue_destroy(&tx, kFile, __LINE__);
  }
  // Joins all queued chains into one run of bytes, so it shows content and order but not where one
  // delivery ended.
  bytes received() {
    bytes out;
    while (dsm_item_type *c = dsm_dequeue(&rx, kFile, __LINE__)) {
      size_t at = out.size();
      out.resize(at + dsm_length_packet(c));
      dsm_packet_to_buf(&c, out.data() + at, static_cast<uint32_t>(out.size() - at));
    }
    return out;
  }
  // Only hands the chain to SIO. The caller has to serve the signals before frames appear on the
  // wire.
  void send(const bytes &b) { sio_transmit(id, dsm_buf_to_packet(b.data(), static_cast<uint16_t>(b.size()))); }
};

// The layer goes in the high nibble as cl - 1, so layer 4 gives 0x30, and the low nibble 0 selects
// UIH. N1 is sent low octet first: 300 becomes 0x2C, 0x01.
bytes pn_values(uint8_t dlci, uint8_t cl, uint16_t n1) {
  return {dlci, static_cast<uint8_t>((cl - 1) << 4), 7, 10, static_cast<uint8_t>(n1), static_cast<uint8_t>(n1 >> 8),
          3, 2};
}

TEST(DsMux, SabmOnDlci0GetsUaAndAChannelNeedsDlci0First) {
  with_mux([](mux_env &env) {
    env.start();
    EXPECT_EQ(g_events, (std::vector<uint32_t>{DS_MUX_EVENT_UP}));
    env.host_send(mux_peer::frame(2, mux_peer::SABM, true, true, {}));
    // Before DLCI 0 is open, a SABM on a channel gets no answer at all, not even a DM.
    EXPECT_TRUE(env.take_frames().empty());
    env.host_send({0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
    {
      std::lock_guard<std::mutex> l(env.phys.lock);
      EXPECT_EQ(env.phys.wire, (bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
      env.phys.wire.clear();
    }
    env.open_dlci(2);
    env.host_send(mux_peer::frame(2, mux_peer::SABM, true, true, {}));
    EXPECT_TRUE(env.take_frames().empty());  // already connected
    // A DM for a DLCI without a record and a SABM in a later item, one signal.
    ds_mux_update_phys_rx_wmk(dsm_buf_to_packet(mux_peer::frame(3, mux_peer::DM, true, true, {}).data(), 6));
    bytes sabm = mux_peer::frame(3, mux_peer::SABM, true, true, {});
    ds_mux_update_phys_rx_wmk(dsm_buf_to_packet(sabm.data(), 6));
    env.serve();
    auto f = env.take_frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].dlci, 3);
    EXPECT_EQ(f[0].ctrl, mux_peer::UA);
  });
}

TEST(DsMux, DataOnAChannelUsesItsConvergenceLayerBothWays) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    struct layer_case {
      uint8_t cl;
      std::vector<size_t> info_sizes;
      std::vector<uint8_t> heads;
    };
    // 100 bytes with N1 31: layer 1 sends 31 + 31 + 31 + 7. Layers 2 and 4 spend one octet of each
    // frame on a header, so 30 + 30 + 30 + 10 data bytes make fields of 31, 31, 31 and 11. Layer 4
    // marks the first piece 0x41, the middle ones 0x01 and the last 0x81.
    const layer_case cases[] = {
        {1, {31, 31, 31, 7}, {}},
        {2, {31, 31, 31, 11}, {0x09, 0x09, 0x09, 0x09}},  // status octet: EA and RTR
        {4, {31, 31, 31, 11}, {0x41, 0x01, 0x01, 0x81}},
    };
    for (const layer_case &c : cases) {
      SCOPED_TRACE(c.cl);
      // The layer is negotiated on DLCI 0 before the channel is opened. An answer that repeats the
      // same values means they were accepted unchanged.
      env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false,
                                    mux_peer::msg(0x81, true, pn_values(1, c.cl, 31))));
      auto pn = env.take_frames();
      ASSERT_EQ(pn.size(), 1u);
      EXPECT_EQ(pn[0].info, mux_peer::msg(0x81, false, pn_values(1, c.cl, 31)));
      logical_stream port(DS_MUX_SIO_PORT_1);
      ASSERT_NE(port.id, SIO_NO_STREAM_ID);
      sio_ioctl_param none{};
      sio_ioctl(port.id, SIO_CTL_RX_FLOW_ON, &none);
      env.serve();
      env.open_dlci(1);
      env.take_frames();
      bytes data(100);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
      port.send(data);
      env.serve();
      auto frames = env.take_frames();
      ASSERT_EQ(frames.size(), c.info_sizes.size());
      bytes joined;
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].fcs_ok);
        EXPECT_EQ(frames[i].dlci, 1);
        EXPECT_EQ(frames[i].info.size(), c.info_sizes[i]);
        // Layers 2 and 4 put one octet before the data, which must be left out when the pieces are
        // joined.
        size_t skip = c.heads.empty() ? 0 : 1;
        if (skip) {
          EXPECT_EQ(frames[i].info[0], c.heads[i]);
        }
        joined.insert(joined.end(), frames[i].info.begin() + static_cast<long>(skip), frames[i].info.end());
      }
      EXPECT_EQ(joined, data);
      // The host's data the same way back.
      for (size_t i = 0; i < frames.size(); ++i)
        env.host_send(mux_peer::frame(1, mux_peer::UIH, false, false, frames[i].info));
      // The host returned the module's own information fields, headers included, so receiving has
      // to strip exactly what sending added.
      EXPECT_EQ(port.received(), data);
      // Closes the channel so that the next case can negotiate its own layer for the same DLCI.
      env.host_send(mux_peer::frame(1, mux_peer::DISC, true, true, {}));
      env.take_frames();
    }
  });
}

TEST(DsMux, APnWithAnN1TheLayersCannotCarryIsRefusedUnanswered) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    // Layer 2 needs one octet for its status, so an N1 of 1 leaves no room for data, while 2,
    // tried below, just works. 32768 is one more than the codec's longest information field.
    for (uint16_t n1 : {0, 1, 32768, 65535}) {
      env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x81, true, pn_values(1, 2, n1))));
      EXPECT_TRUE(env.take_frames().empty()) << n1;
    }
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x81, true, pn_values(1, 2, 2))));
    EXPECT_EQ(env.take_frames().size(), 1u);
  });
}

// A control message whose length field takes as many octets as its value
// needs (7 bits each, EA on the last).
bytes long_msg(uint8_t type, bool command, const bytes &values) {
  // Bit 0x02 marks a command and bit 0x01 is EA.
  bytes m{static_cast<uint8_t>(type | (command ? 2 : 0) | 1)};
  size_t n = values.size();
  do {
    // Seven bits go out at a time, the lowest first. For 200 values the octets are 0x90 (72 << 1,
    // EA 0) and 0x03 (1 << 1, EA 1). The loop tests at its end, so an empty value still gets the
    // octet 0x01.
    uint8_t o = static_cast<uint8_t>((n & 0x7F) << 1);
    n >>= 7;
    m.push_back(static_cast<uint8_t>(o | (n == 0 ? 1 : 0)));
  } while (n != 0);
  m.insert(m.end(), values.begin(), values.end());
  return m;
}

TEST(DsMux, AFrameLongerThanN1IsDroppedAndTheFramesBehindItAreAnswered) {
  with_mux([](mux_env &env) {
    env.start();  // N1 31
    env.open_dlci(0);
    const bytes test_cmd = mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x21, true, {7}));
    // Announces a length but brings no information, as from a host that stops after the header. A
    // length of 1000 becomes 0xD0, 0x07: 104 + 7 * 128.
    auto header = [](uint32_t len) {
      bytes h{0xF9, 0x03, 0xEF};
      if (len <= 127) {
        h.push_back(static_cast<uint8_t>(len << 1 | 1));
      } else {
        h.push_back(static_cast<uint8_t>(len << 1));
        h.push_back(static_cast<uint8_t>(len >> 7));
      }
      return h;
    };
    struct row {
      bytes wire;
      bool answered;  // the frame itself
    };
    // A type and a length octet precede the values, so 29 of them fill N1 exactly and 30 exceed it
    // by one. The bare headers cover both sizes of the length field up to its largest value.
    const row rows[] = {
        {mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x21, true, bytes(29, 0x33))), true},
        {mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x21, true, bytes(30, 0x33))), false},
        {header(127), false},  {header(128), false},   {header(1000), false},
        {header(24000), false}, {header(32767), false},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.wire.size());
      bytes wire = r.wire;
      // After a bare header these flags are the first thing the decoder can find again, and the
      // test command follows them.
      wire.insert(wire.end(), {0xF9, 0xF9});
      wire.insert(wire.end(), test_cmd.begin(), test_cmd.end());
      env.host_send(wire);
      auto f = env.take_frames();
      ASSERT_EQ(f.size(), r.answered ? 2u : 1u);
      EXPECT_EQ(f.back().info, mux_peer::msg(0x21, false, {7}));
      if (r.answered) {
        EXPECT_EQ(f[0].info, mux_peer::msg(0x21, false, bytes(29, 0x33)));
      }
      // Nothing of the dropped frame waits for more bytes.
      env.host_send(test_cmd);
      EXPECT_EQ(env.take_frames().size(), 1u);
    }
  });
}

TEST(DsMux, ASabmOnADlciTheModuleDoesNotOfferIsRefusedWithDmAndFSet) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    // 4 is the first DLCI past the offered ones, and 63 is the largest the six address bits hold.
    for (uint8_t dlci : {4, 5, 63}) {
      SCOPED_TRACE(dlci);
      env.host_send(mux_peer::frame(dlci, mux_peer::SABM, true, true, {}));
      auto f = env.take_frames();
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].dlci, dlci);
      EXPECT_EQ(f[0].ctrl, mux_peer::DM);
      // The SABM came with P set, so the refusal carries F.
      EXPECT_TRUE(f[0].pf);
      EXPECT_TRUE(f[0].cr);  // a response from the responder
      EXPECT_TRUE(f[0].fcs_ok);
    }
    env.open_dlci(3);  // an offered one still opens
  });
}

TEST(DsMux, ATestCommandIsEchoedWholeUpToN1WhateverItsLengthFieldTakes) {
  with_mux([](mux_env &env) {
    ds_mux_cmux_params p{};
    // The setter stores the value and its mask bit, so start() applies it in place of the default
    // 31.
    ASSERT_EQ(ds_mux_set_N1(300, &p), 0);
    env.start(p);
    env.open_dlci(0);
    for (size_t n : {1u, 127u, 128u, 200u, 297u}) {  // 297 values: 300 with type and two length octets
      SCOPED_TRACE(n);
      bytes values(n);
      // The first value is 0xF9, so the echo also shows that a flag value inside the information
      // ends nothing.
      for (size_t i = 0; i < n; ++i) values[i] = static_cast<uint8_t>(i * 13 + 0xF9);
      env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, long_msg(0x21, true, values)));
      auto f = env.take_frames();
      ASSERT_EQ(f.size(), 1u);
      EXPECT_TRUE(f[0].fcs_ok);
      EXPECT_EQ(f[0].info, long_msg(0x21, false, values));
    }
  });
}

TEST(DsMux, ACommandTheModuleDoesNotCarryOutIsAnsweredWithNscAndTheNextMessageIsServed) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    struct row {
      uint8_t type_octet;
      bytes values;
    };
    const row rows[] = {{0x33, {0xAA}}, {0x03, {}}, {0x93, {0x07}}, {0x53, {0x07, 0x01}}, {0xD3, {}}};
    for (const row &r : rows) {
      SCOPED_TRACE(r.type_octet);
      bytes info{r.type_octet, static_cast<uint8_t>(r.values.size() << 1 | 1)};
      info.insert(info.end(), r.values.begin(), r.values.end());
      bytes test = mux_peer::msg(0x21, true, {5});
      // A second message shares the frame. It is found only if the refused one is skipped by its
      // own length field.
      info.insert(info.end(), test.begin(), test.end());
      env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, info));
      auto f = env.take_frames();
      ASSERT_EQ(f.size(), 2u);
      // 0x11 is the NSC response and 0x03 says one value, which is the refused type octet exactly
      // as it came, command bit included.
      EXPECT_EQ(f[0].info, (bytes{0x11, 0x03, r.type_octet}));
      EXPECT_EQ(f[1].info, mux_peer::msg(0x21, false, {5}));
    }
    // RPN, RLS and SNC in a UI frame: the NSC comes in a UI frame, its FCS
    // over the information too.
    for (uint8_t type : {uint8_t{0x93}, uint8_t{0x53}, uint8_t{0xD3}}) {
      SCOPED_TRACE(type);
      env.host_send(mux_peer::frame(0, mux_peer::UI, true, false, {type, 0x03, 0x07}));
      auto f = env.take_frames();
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].ctrl, mux_peer::UI);
      EXPECT_TRUE(f[0].fcs_ok);
      EXPECT_EQ(f[0].info, (bytes{0x11, 0x03, type}));
    }
    // An NSC is a response: one from the host is not answered.
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x11, false, {0xE3})));
    EXPECT_TRUE(env.take_frames().empty());
  });
}

// A layer-4 message takes at most what its port's receive queue holds:
// pieces that never end are dropped as they pass that, not kept until the
// pool is empty.
TEST(DsMux, ALayer4MessageLongerThanItsPortTakesIsDroppedAndCounted) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x81, true, pn_values(1, 4, 31))));
    ASSERT_EQ(env.take_frames().size(), 1u);
    constexpr uint32_t kLimit = 300;
    logical_stream port(DS_MUX_SIO_PORT_1, kLimit);
    ASSERT_NE(port.id, SIO_NO_STREAM_ID);
    env.serve();
    env.open_dlci(1);
    env.take_frames();
    auto piece = [&](uint8_t head, const bytes &data) {
      bytes info{head};
      info.insert(info.end(), data.begin(), data.end());
      env.host_send(mux_peer::frame(1, mux_peer::UIH, false, false, info));
    };
    // 10 pieces of 30 bytes: exactly the limit, delivered; a byte more in an
    // 11th piece is not.
    for (uint32_t extra : {0u, 1u}) {
      SCOPED_TRACE(extra);
      // Read before each run because the expected count is relative: earlier drops stay in it.
      const uint32_t drops = ds_mux_io_cl4_drops();
      bytes sent;
      // Without the extra byte the pieces are 0 to 9, 300 bytes in all. With it, piece 10 brings
      // one byte and the message reaches 301.
      const int last = extra ? 10 : 9;
      for (int i = 0; i <= last; ++i) {
        bytes data(i == 10 ? 1 : 30, static_cast<uint8_t>(i));
        sent.insert(sent.end(), data.begin(), data.end());
        piece(i == 0 ? 0x41 : i == last ? 0x81 : 0x01, data);
      }
      EXPECT_EQ(port.received(), extra ? bytes{} : sent);
      EXPECT_EQ(ds_mux_io_cl4_drops(), drops + extra);
    }
    // A message that never ends holds no more than the limit.
    const uint32_t drops = ds_mux_io_cl4_drops();
    piece(0x41, bytes(30, 1));
    for (int i = 0; i < 200; ++i) {
      piece(0x01, bytes(30, 2));
      // The lock covers only the look at the channel's record and ends with this iteration, before
      // the next piece is served.
      vekt_mutex_guard lock(ds_mux_crit());
      ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(1);
      ASSERT_NE(c, nullptr);
      ASSERT_LE(dsm_length_packet(c->reassembly), kLimit) << i;
    }
    // The first piece and nine middle ones reach 300 bytes, so the tenth middle piece causes the
    // drop. The 190 after it belong to the same message and are not counted again.
    EXPECT_EQ(ds_mux_io_cl4_drops(), drops + 1);
    // 0xC1 combines the marks of a first (0x41) and a last (0x81) piece. It shows that a new
    // message is accepted after one that was dropped without ever ending.
    piece(0xC1, {4, 5, 6});
    EXPECT_EQ(port.received(), (bytes{4, 5, 6}));
  });
}

TEST(DsMux, InPowerSavingFlagsAreEchoedAndTheFirstValidFrameWakesTheMultiplexer) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x41, true, {})));
    auto r = env.take_frames();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].info, mux_peer::msg(0x41, false, {}));
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_PSC);
    env.host_send({0x00, 0x11});  // no flag: dropped
    EXPECT_EQ(env.phys.wire, bytes{});
    // Flags alone move the state only to WAKING, and as many flags go back as came in.
    env.host_send({0xF9, 0xF9});
    EXPECT_EQ(env.phys.wire, (bytes{0xF9, 0xF9}));
    env.phys.wire.clear();
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_WAKING);
    env.host_send({0xF9, 0xF9, 0xF9});
    EXPECT_EQ(env.phys.wire, (bytes{0xF9, 0xF9, 0xF9}));
    env.phys.wire.clear();
    // The frame that ends the waking is not used up by it: its command is answered as well.
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x21, true, {5})));
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_RUNNING);
    r = env.take_frames();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].info, mux_peer::msg(0x21, false, {5}));
  });
}

TEST(DsMux, WithTheHostsDtrDownFramesWaitAndGoOutInOrderWhenItRises) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    logical_stream port(DS_MUX_SIO_PORT_3);
    sio_ioctl_param none{};
    sio_ioctl(port.id, SIO_CTL_RX_FLOW_ON, &none);
    env.serve();
    env.open_dlci(3);
    env.take_frames();
    ASSERT_NE(env.phys.dtr_cb, nullptr);
    env.phys.dtr = 0;
    // The new DTR value is set before the callback runs, so a read of the line from within it
    // already sees the change.
    env.phys.dtr_cb();
    // Served between the two, each is a frame of its own.
    port.send({1});
    env.serve();
    port.send({2, 2});
    env.serve();
    EXPECT_TRUE(env.take_frames().empty());
    env.phys.dtr = 1;
    env.phys.dtr_cb();
    env.serve();
    // The channel's data; the control channel resends its open MSC too.
    std::vector<parsed> f;
    // Keeps only the channel's frames. The two chains must come out as two frames in the order
    // they were sent.
    for (const parsed &p : env.take_frames())
      if (p.dlci == 3) f.push_back(p);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].info, bytes{1});
    EXPECT_EQ(f[1].info, (bytes{2, 2}));
  });
}

// A burst typed on two channels before the task runs (the echo of a paste)
// goes back in frames of up to N1 bytes, each channel's bytes in order in its
// own frames, not one frame per character.
TEST(DsMux, ABurstOfCharactersGoesBackInFramesOfUpToN1InOrder) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    logical_stream one(DS_MUX_SIO_PORT_1), two(DS_MUX_SIO_PORT_2);
    sio_ioctl_param none{};
    sio_ioctl(one.id, SIO_CTL_RX_FLOW_ON, &none);
    sio_ioctl(two.id, SIO_CTL_RX_FLOW_ON, &none);
    env.serve();
    env.open_dlci(1);
    env.open_dlci(2);
    env.take_frames();
    constexpr size_t kChars = 200;
    bytes typed1, typed2;
    for (size_t i = 0; i < kChars; ++i) {
      typed1.push_back(static_cast<uint8_t>(i));
      typed2.push_back(static_cast<uint8_t>(0xFF - i));
      // Each character is its own chain, and the two channels alternate. One counts up and the
      // other down from 0xFF, so bytes landing in the wrong channel's frames would show.
      one.send({typed1.back()});
      two.send({typed2.back()});
    }
    // Nothing has been served until here, so all 400 characters are waiting and can be gathered
    // into frames.
    env.serve();
    bytes got1, got2;
    size_t frames1 = 0, frames2 = 0;
    for (const parsed &p : env.take_frames()) {
      if (p.dlci == 0) continue;  // the channels' MSCs
      ASSERT_TRUE(p.fcs_ok);
      ASSERT_EQ(p.ctrl, mux_peer::UIH);
      EXPECT_LE(p.info.size(), 31u);
      ASSERT_TRUE(p.dlci == 1 || p.dlci == 2) << int(p.dlci);
      bytes &got = p.dlci == 1 ? got1 : got2;
      (p.dlci == 1 ? frames1 : frames2)++;
      got.insert(got.end(), p.info.begin(), p.info.end());
    }
    EXPECT_EQ(got1, typed1);
    EXPECT_EQ(got2, typed2);
    // Rounds 200 / 31 up to 7: six full frames of 31 bytes and one of 14.
    EXPECT_EQ(frames1, (kChars + 30) / 31);
    EXPECT_EQ(frames2, (kChars + 30) / 31);
  });
}

struct sender {
  sio_stream_id port;
  // Set after the last transmit, so the serving thread can tell that no further chain will come.
  std::atomic<bool> done{false};
};
void *send_chains(void *arg) {
  auto *s = static_cast<sender *>(arg);
  // Every chain is filled with its own index, so a missing, split or swapped one shows in the
  // received frames.
  for (uint8_t i = 0; i < 50; ++i) {
    bytes b(100, i);
    sio_transmit(s->port, dsm_buf_to_packet(b.data(), static_cast<uint16_t>(b.size())));
  }
  s->done = true;
  return nullptr;
}

TEST(DsMux, ChainsSentFromAnotherThreadWhileTheTaskServesArriveWholeAndInOrder) {
  with_mux([](mux_env &env) {
    ds_mux_cmux_params p{};
    // N1 equals the length of one chain, so each chain fills exactly one frame and 50 are
    // expected.
    ASSERT_EQ(ds_mux_set_N1(100, &p), 0);
    env.start(p);
    env.open_dlci(0);
    logical_stream port(DS_MUX_SIO_PORT_1);
    sio_ioctl_param none{};
    sio_ioctl(port.id, SIO_CTL_RX_FLOW_ON, &none);
    env.serve();
    env.open_dlci(1);
    env.take_frames();
    sender s{port.id};
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "mux_sender");
    vekt_thread_attr_set_priority(&attr, 20);
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    vekt_thread_t thread;
    ASSERT_EQ(vekt_thread_create(&thread, &attr, send_chains, &s), 0);
    // The host also sends while the other thread transmits.
    for (int i = 0; i < 20; ++i)
      ds_mux_update_phys_rx_wmk(dsm_buf_to_packet(mux_peer::frame(1, mux_peer::UIH, false, false, {7}).data(), 7));
    // The flag alone is not enough, because chains already transmitted may still be queued. The
    // frame count makes sure they reached the wire.
    ASSERT_TRUE(env.serve_until([&] { return s.done.load() && env.frames_seen() >= 50; }));
    // The thread uses s, a local of this body, and so has to end before the body does.
    vekt_thread_join(thread, nullptr);
    auto f = env.take_frames();
    ASSERT_EQ(f.size(), 50u);
    for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(f[i].info, bytes(100, i));
    EXPECT_EQ(port.received(), bytes(20, 7));
  });
}

TEST(DsMux, The201stCommandQueuedBeforeTheTaskRunsIsDropped) {
  with_mux([](mux_env &env) {
    // The test thread acts as the task, so nothing drains the queue inside this loop and it fills
    // up to its 200 commands.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(ds_mux_send_cmd(0, 0));
    EXPECT_FALSE(ds_mux_send_cmd(0, 0));
    env.serve();
    EXPECT_TRUE(ds_mux_send_cmd(0, 0));  // every buffer came back
    env.serve();
  });
}

std::atomic<int> g_carrier_calls;
void on_carrier(void *) { ++g_carrier_calls; }

TEST(DsMux, AFrameFullOfMscsCallsTheCarrierCallbackWithoutFillingTheCallQueue) {
  with_mux([](mux_env &env) {
    ds_mux_cmux_params p{};
    // Each message takes four octets (type, length, address, signals), so 40 of them fill the 160
    // exactly.
    ASSERT_EQ(ds_mux_set_N1(160, &p), 0);  // the 40 messages' frame
    env.start(p);
    env.open_dlci(0);
    logical_stream port(DS_MUX_SIO_PORT_1);
    sio_ioctl_param watch{};
    watch.cb_arg.fn = on_carrier;
    watch.cb_arg.user = nullptr;
    sio_ioctl(port.id, SIO_CTL_WATCH_CARRIER_ARG, &watch);
    env.open_dlci(1);
    env.take_frames();
    g_carrier_calls = 0;
    bytes msgs;
    for (int i = 0; i < 40; ++i) {
      // Even messages set DV (0x80) and odd ones clear it, so the carrier changes from one message
      // to the next. Message 39 is odd, and carrier therefore ends low.
      bytes m = mux_peer::msg(0xE1, true, {0x07, static_cast<uint8_t>(i % 2 ? 0x01 : 0x81)});
      msgs.insert(msgs.end(), m.begin(), m.end());
    }
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, msgs));
    // Only a lower bound holds, since the calls for several changes may be merged. The answers, in
    // contrast, are counted one for one.
    EXPECT_GE(g_carrier_calls.load(), 1);
    EXPECT_EQ(env.take_frames().size(), 40u);  // each answered
    uint8_t cd = 0xFF;
    sio_ioctl_param read{};
    read.state = &cd;
    sio_ioctl(port.id, SIO_CTL_READ_CARRIER, &read);
    EXPECT_EQ(cd, 0);  // the last MSC had DV 0
  });
}

// Reads the kernel timer's active flag under the module's lock. A channel without a record or
// without a timer counts as inactive.
UINT t2_active(uint8_t dlci) {
  vekt_mutex_guard lock(ds_mux_crit());
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci);
  UINT active = 0;
  if (c && c->t2_timer)
    tx_timer_info_get(&c->t2_timer->kernel, nullptr, &active, nullptr, nullptr, nullptr);
  return active;
}

TEST(DsMux, AnUnansweredMscIsSentAtMostN2PlusOneTimesUnderT2) {
  with_mux([](mux_env &env) {
    ds_mux_cmux_params p{};
    ASSERT_EQ(ds_mux_set_T2(2, &p), 0);
    env.start(p);
    env.open_dlci(0);
    logical_stream port(DS_MUX_SIO_PORT_1);
    env.host_send(mux_peer::frame(1, mux_peer::SABM, true, true, {}));
    // Sent by hand and not through open_dlci, because the number of frames matters here: the retry
    // count below needs a start without an MSC outstanding.
    ASSERT_EQ(env.take_frames().size(), 1u);  // only FC set: no MSC
    sio_ioctl_param none{};
    sio_ioctl(port.id, SIO_CTL_CARRIER_ON, &none);
    sio_ioctl(port.id, SIO_CTL_CARRIER_ON, &none);  // no change: no second command
    env.serve();
    // Four frames are the first sending and three repeats. The stopped timer is part of the
    // condition because it shows that no fifth is still to come.
    ASSERT_TRUE(env.serve_until([&] { return env.frames_seen() >= 4 && t2_active(1) == 0; }));
    auto f = env.take_frames();
    ASSERT_EQ(f.size(), 4u);
    for (const parsed &m : f) {
      EXPECT_EQ(m.dlci, 0);
      // DV, RTR, and FC 1: the port never took RX_FLOW_ON.
      EXPECT_EQ(m.info, (bytes{0xE3, 0x05, 0x07, 0x80 | 0x08 | 0x02 | 0x01}));
    }
    // Answered, a command goes once and its timer stops; the given-up one
    // does not hold it back.
    sio_ioctl(port.id, SIO_CTL_RING_ON, &none);
    env.serve();
    ASSERT_EQ(env.take_frames().size(), 1u);
    EXPECT_NE(t2_active(1), 0u);
    // The host confirms the signals it was sent: the earlier 0x8B with the ring bit 0x40 added is
    // 0xCB.
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0xE1, false, {0x07, 0xCB})));
    EXPECT_EQ(t2_active(1), 0u);
    EXPECT_TRUE(env.take_frames().empty());
  });
}

TEST(DsMux, FcoffStopsChannelsButNotTheControlChannelAndFconResumesQueuedData) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    logical_stream port(DS_MUX_SIO_PORT_2);
    sio_ioctl_param none{};
    sio_ioctl(port.id, SIO_CTL_RX_FLOW_ON, &none);
    env.serve();
    env.open_dlci(2);
    env.take_frames();
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x61, true, {})));
    auto r = env.take_frames();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].info, mux_peer::msg(0x61, false, {}));
    port.send({1, 2, 3});
    env.serve();
    // The chain is held back and not dropped: it goes out after the flow is turned on again below.
    EXPECT_TRUE(env.take_frames().empty());
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x21, true, {9, 8})));
    r = env.take_frames();
    ASSERT_EQ(r.size(), 1u);  // the control channel still answers
    EXPECT_EQ(r[0].info, mux_peer::msg(0x21, false, {9, 8}));
    env.host_send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0xA1, true, {})));
    r = env.take_frames();
    // The response on DLCI 0 comes first and the data held for channel 2 follows it.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].dlci, 2);
    EXPECT_EQ(r[1].info, (bytes{1, 2, 3}));
  });
}

TEST(DsMux, DiscOnDlci0ClosesDownAndAnotherStartSucceeds) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    env.open_dlci(1);
    env.host_send(mux_peer::frame(0, mux_peer::DISC, true, true, {}));
    auto f = env.take_frames();
    // Channel 1 is still open, yet closing DLCI 0 brings a single UA: the channel goes down
    // without a frame of its own.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].ctrl, mux_peer::UA);
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_INIT);
    // The parameters are gone with the session, so the next start has to begin again with the
    // passive init.
    EXPECT_EQ(ds_mux_get_params(), nullptr);
    EXPECT_EQ(g_events, (std::vector<uint32_t>{DS_MUX_EVENT_UP, DS_MUX_EVENT_CLOSED_DOWN}));
    // Frames after the close-down are not answered: back in AT mode.
    ds_mux_update_phys_rx_wmk(dsm_buf_to_packet(mux_peer::frame(0, mux_peer::SABM, true, true, {}).data(), 6));
    EXPECT_TRUE(env.take_frames().empty());
    env.start();
    env.open_dlci(0);
  });
}

// A channel's record holds its three timers (T1 and T3 are made with it and
// never started) and its commands: a host that opens and closes a channel
// again and again leaves the system heap where it was.
TEST(DsMux, AChannelOpenedAndClosedAgainAndAgainGivesBackItsRecordAndTimers) {
  with_mux([](mux_env &env) {
    env.start();
    env.open_dlci(0);
    auto used = [] {
      memheap_stats_type s{};
      memheap_get_stats(sysheap_get(), &s);
      return s.used_bytes;
    };
    uint32_t after_first = 0;
    for (int i = 0; i < 20; ++i) {
      env.open_dlci(1);
      env.host_send(mux_peer::frame(1, mux_peer::DISC, true, true, {}));
      auto f = env.take_frames();
      ASSERT_FALSE(f.empty());
      EXPECT_EQ(f.back().ctrl, mux_peer::UA);
      EXPECT_EQ(ds_mux_get_dlci_conn_ptr(1), nullptr);
      // The baseline is taken after the first round, so that memory allocated once and kept does
      // not look like a leak.
      if (i == 0) after_first = used();
    }
    EXPECT_EQ(used(), after_first);
  });
}

TEST(DsMux, ApiCallsInTheWrongStateAndRefusedParameters) {
  with_mux([](mux_env &env) {
    ds_mux_cmux_params p{};
    EXPECT_EQ(ds_mux_active_init(env.stream, nullptr), DS_MUX_INVALID_STATE);
    struct setter_case {
      int (*fn)(uint32_t, ds_mux_cmux_params *);
      uint32_t value;
      int want;
    };
    // Each bound is tried where it lies: N1 takes 32767 but neither 0 nor 32768, and subset takes
    // 1 but not 2. The expected value 3 marks a refusal.
    const setter_case cases[] = {
        {ds_mux_set_N2, 0, 0},     {ds_mux_set_T2, 1, 3},       {ds_mux_set_K, 8, 3},
        {ds_mux_set_oprt_mode, 1, 3}, {ds_mux_set_N1, 32767, 0}, {ds_mux_set_N1, 32768, 3},
        {ds_mux_set_subset, 1, 0}, {ds_mux_set_subset, 2, 3},    {ds_mux_set_N1, 0, 3},
    };
    for (const setter_case &c : cases) {
      ds_mux_cmux_params q{};
      EXPECT_EQ(c.fn(c.value, &q), c.want) << c.value;
      // A refused value must leave the mask empty, because the mask decides which fields count as
      // set.
      EXPECT_EQ(q.mask != 0, c.want == 0);
    }
    EXPECT_EQ(ds_mux_set_N1(31, nullptr), DS_MUX_NULL_PARAM);
    // A record filled without the setters is held to the same bounds.
    ds_mux_cmux_params raw{};
    raw.mask = DS_MUX_MASK_N1;
    raw.n1 = 32768;
    // A refused record leaves the state as it was, which is why the passive init further down
    // still succeeds.
    EXPECT_EQ(ds_mux_passive_init(&raw), DS_MUX_FAILURE);
    raw.mask = DS_MUX_MASK_SUBSET;
    raw.subset = 2;
    EXPECT_EQ(ds_mux_passive_init(&raw), DS_MUX_FAILURE);
    EXPECT_EQ(ds_mux_get_params(), nullptr);
    ASSERT_EQ(ds_mux_passive_init(&p), DS_MUX_SUCCESS);
    EXPECT_EQ(ds_mux_passive_init(&p), DS_MUX_INVALID_STATE);
    ASSERT_NE(ds_mux_get_params(), nullptr);
    EXPECT_EQ(ds_mux_get_params()->n1, 31);
    // A failed active init keeps the configuration, so it can be tried again with a valid stream
    // without another passive init.
    EXPECT_EQ(ds_mux_active_init(SIO_NO_STREAM_ID, nullptr), DS_MUX_FAILURE);
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_CONFIGURED);
    EXPECT_EQ(ds_mux_active_init(env.stream, nullptr), DS_MUX_SUCCESS);
  });
}

}  // namespace
