// The modem port's SIO stream over the first ACM function, end to end
// through SIO's driver of the USB serial ports and the USB/IP host: data
// both ways in DSM items, DTR and line coding from the host, the stream's
// line commands as SERIAL_STATE, and a host that does not read: the
// stream's chains are held, five writes in flight, and nothing is lost once
// it reads.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "board_control.h"
#include "board_usb.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "hsu_acm.h"
#include "hsu_al_ser.h"
#include "hsu_al_ser_acm.h"
#include "hsu_core.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "snps_dcd.h"
#include "hsu_usbip_fixture.h"
#include "m2m_vsd.h"
#include "sysdrv_test_env.h"
#include "usbip_host.h"
#include "vekt.h"

// The composition's one OBEX function serves the NMEA port (function type
// 3), a port of the ordinary kind.
extern "C" uint8_t __wrap_hsu_conf_sel_function_index(uint8_t type) { return type == 3 ? 0 : 255; }

namespace {

using hsutf::on_host;

std::mutex g_rx_m;
std::string g_rx;
std::atomic<int> g_dtr_changes{0};

void rx(dsm_item_type **chain) {
  char buf[4096];
  const uint16_t n = dsm_pullup(chain, buf, sizeof buf, __FILE_NAME__, __LINE__);
  std::lock_guard<std::mutex> l(g_rx_m);
  g_rx.append(buf, n);
}
void dtr_changed() { g_dtr_changes++; }

fd_instance_t g_acm = {FD_TYPE_ACM, 1, nullptr};

struct ser_acm_usbip : hsutf::usbip_fixture {
  void SetUp() override {
    hsutf::make_params(0x9003);
    hsutf::g_config = {1, &g_acm, nullptr, 0, 250};
    g_rx.clear();
    g_dtr_changes = 0;
  }
  std::string rx_now() {
    std::lock_guard<std::mutex> l(g_rx_m);
    return g_rx;
  }
  void send(const std::string &s) {
    dsm_item_type *c = nullptr;
    ASSERT_EQ(dsm_pushdown_tail(&c, s.data(), (uint16_t)s.size(), &dsm_large_item_pool, __FILE_NAME__, __LINE__),
              s.size());
    sio_transmit(stream, c);
  }
  sio_stream_id stream = SIO_NO_STREAM_ID;
};

void with_stack(const std::function<void()> &body) {
  hsupt::with_usb_platform([&] {
    dsm_init();
    static const sio_driver_init_fn inits[] = {hsu_al_ser_sio_init, m2m_vsd_driver_init};
    sio_driver_init_table_set(inits, std::size(inits));
    sio_init();
    hsu_al_ser_acm_start(&dsm_large_item_pool);
    body();
    hsu_al_ser_acm_stop();
    m2m_vsd_reset_state();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
      dsm_remove_pool(pool);
    }
  }, hsupt::controller::driver);
}

TEST_F(ser_acm_usbip, ModemPortCarriesDataLineStateAndHoldsForASlowHost) {
  with_stack([this] {
    bring_up();
    const std::vector<uint8_t> cfg = config();
    EXPECT_EQ(cfg[4], 1) << "one vendor-class interface";
    ASSERT_NE(ep_notify, 0);
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);

    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    open.port_id = SIO_PORT_USB_MODEM;
    EXPECT_EQ(sio_open(&open), SIO_NO_STREAM_ID) << "the port is taken";
    open.port_id = SIO_PORT_USB_MODEM2;
    EXPECT_EQ(sio_open(&open), SIO_NO_STREAM_ID) << "no second ACM function";
    sio_ioctl_param watch{};
    watch.callback = dtr_changed;
    sio_ioctl(stream, SIO_CTL_WATCH_DTR, &watch);

    EXPECT_EQ(ctl(0x21, 0x22, 1, 0, 0).status, 0);
    EXPECT_EQ(hsu_al_ser_acm_control_line_state(SIO_PORT_USB_MODEM), 1);
    EXPECT_EQ(ctl(0x21, 0x22, 3, 0, 0).status, 0) << "RTS alone changes";
    EXPECT_EQ(g_dtr_changes, 1) << "DTR rose once";
    // The stream's line commands: DTR and RTS read as the host set them,
    // DCD and DSR go out as SERIAL_STATE, once per change.
    uint8_t state = 9;
    sio_ioctl_param rp{};
    rp.state = &state;
    sio_ioctl(stream, SIO_CTL_READ_DTR, &rp);
    EXPECT_EQ(state, 1);
    sio_ioctl(stream, SIO_CTL_READ_RTS, &rp);
    EXPECT_EQ(state, 1);
    sio_ioctl(stream, SIO_CTL_CARRIER_ON, nullptr);
    EXPECT_EQ(in(ep_notify, 16).data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 1, 0}));
    sio_ioctl(stream, SIO_CTL_CARRIER_ON, nullptr);  // no change, no notification
    sio_ioctl(stream, SIO_CTL_DSR_ON, nullptr);
    EXPECT_EQ(in(ep_notify, 16).data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 3, 0}));
    sio_ioctl(stream, SIO_CTL_READ_CARRIER, &rp);
    EXPECT_EQ(state, 1);
    const uint8_t coding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};
    EXPECT_EQ(ctl(0x21, 0x20, 0, 0, 7, coding).status, 0);
    EXPECT_EQ(ctl(0xA1, 0x21, 0, 0, 7).data, std::vector<uint8_t>(coding, coding + 7));

    EXPECT_EQ(out(ep_out, {'A', 'T', '\r'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\r"; })) << rx_now();
    EXPECT_EQ(out(ep_out, {'A', 'T', 'I', '\r'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\rATI\r"; })) << "the read is queued again";

    // Twelve responses the host does not read yet: five in flight, the
    // rest held.
    std::string want;
    for (int i = 0; i < 12; i++) {
      const std::string s = "\r\nOK " + std::to_string(i) + "\r\n";
      want += s;
      send(s);
    }
    EXPECT_EQ(hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM), 5u);
    EXPECT_EQ(hsu_al_ser_acm_held(SIO_PORT_USB_MODEM), 7u);
    std::string got;
    auto read_until = [&](size_t n) {
      while (got.size() < n) {
        usbip_ret r = in(ep_in, 512);
        ASSERT_EQ(r.status, 0);
        ASSERT_FALSE(r.data.empty());
        got.append(r.data.begin(), r.data.end());
      }
    };
    read_until(40);
    EXPECT_EQ(got, want.substr(0, 40)) << "the five in flight";
    // With nothing more to send, the transmit timer finds the five taken
    // and writes the next held ones.
    read_until(80);
    EXPECT_EQ(got, want.substr(0, 80)) << "the held ones, in order";
    // The next chain queues behind the two still held.
    want += "\r\nOK 12\r\n";
    send("\r\nOK 12\r\n");
    send("\r\n");
    want += "\r\n";
    read_until(want.size());
    EXPECT_EQ(got, want) << "in order, nothing lost";
    // A flush ends once the host has taken it all (it gives up after
    // 200 ms: FlushAndCloseEndForAHostThatNeverReads).
    static std::atomic<int> flushed;
    flushed = 0;
    sio_flush_tx(stream, [] { flushed++; });
    EXPECT_TRUE(hsupt::wait_for([] { return flushed == 1; }));

    // Held data of a closed stream are freed (the pools' count at the end).
    for (int i = 0; i < 8; i++) send("late\r\n");
    sio_close(stream, nullptr);
    EXPECT_EQ(hsu_al_ser_acm_held(SIO_PORT_USB_MODEM), 0u);

    // A new composition numbers its ACM function from the first port again.
    std::atomic<int> result{1};
    {
      hsu_giant_guard hold;
      ASSERT_EQ(core_reconfig(0, &hsutf::g_params,
                              [](void *arg, int rc) { *static_cast<std::atomic<int> *>(arg) = rc; }, &result),
                0);
    }
    EXPECT_EQ(result.load(), 0);
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    open.port_id = SIO_PORT_USB_MODEM;
    stream = sio_open(&open);
    EXPECT_NE(stream, SIO_NO_STREAM_ID) << "the modem port has its function again";
    sio_close(stream, nullptr);
    take_down();
  });
}

// Class requests whose wLength is not the request's: each is stalled and
// changes nothing, and endpoint 0 serves the next request.
TEST_F(ser_acm_usbip, CdcRequestsWithWrongLengthsAreStalledAndChangeNothing) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    const uint8_t coding[8] = {0x80, 0x25, 0, 0, 0, 0, 8, 0x55};
    ASSERT_EQ(ctl(0x21, 0x20, 0, 0, 7, coding).status, 0);
    struct row { const char *what; uint8_t type, request; uint16_t value, length; };
    const row rows[] = {
        {"SET_LINE_CODING, six bytes", 0x21, 0x20, 0, 6},
        {"SET_LINE_CODING, eight bytes", 0x21, 0x20, 0, 8},
        {"SET_LINE_CODING, no data stage", 0x21, 0x20, 0, 0},
        {"GET_LINE_CODING, six bytes", 0xA1, 0x21, 0, 6},
        {"GET_LINE_CODING, eight bytes", 0xA1, 0x21, 0, 8},
        {"SET_CONTROL_LINE_STATE with a data stage", 0x21, 0x22, 3, 2},
        {"SEND_BREAK with a data stage", 0x21, 0x23, 10, 1},
    };
    const uint8_t junk[8] = {1, 0, 0, 0, 1, 2, 3, 4};
    for (const row &r : rows) {
      const usbip_ret ret = ctl(r.type, r.request, r.value, 0, r.length, (r.type & 0x80) ? nullptr : junk);
      EXPECT_EQ(ret.status, -32) << r.what << ": stalled";
      EXPECT_EQ(hsu_al_ser_acm_control_line_state(SIO_PORT_USB_MODEM), 0) << r.what;
      EXPECT_EQ(ctl(0xA1, 0x21, 0, 0, 7).data, std::vector<uint8_t>(coding, coding + 7)) << r.what << ": unchanged";
    }
    take_down();
  });
}

// Five small packets in a row on a modem port pause the next read for the
// throttle's 5 ms, and a full-size one counts the run down; nothing is lost.
TEST_F(ser_acm_usbip, SmallPacketsOnTheModemPortThrottleTheNextRead) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    sdt::log_record log("usb_dbg_e");
    log.lines();
    log.clear();
    std::string want;
    for (int i = 0; i < 5; i++) {
      const std::string p = "AT+N=" + std::to_string(i) + "\r\n";
      want += p;
      EXPECT_EQ(out(ep_out, std::vector<uint8_t>(p.begin(), p.end())).status, 0);
    }
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == want; }));
    ASSERT_TRUE(hsupt::wait_for([&] { return log.has("rx_timer, DUN throttle"); })) << "the sixth read waited";
    EXPECT_TRUE(log.has("read_done, DUN throttle+, cnt:5 sz:8"));
    const std::string big(64, 'B');
    want += big;
    EXPECT_EQ(out(ep_out, std::vector<uint8_t>(big.begin(), big.end())).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == want; }));
    EXPECT_FALSE(log.has("read_done, DUN throttle-, cnt:4 sz:64")) << "the run was reset by the pause";
    sio_close(stream, nullptr);
    take_down();
  });
}

// A host that never reads: a flush gives up after ten transmit periods
// (200 ms), dropping what the host did not take, and its callback runs
// once; a close with a read and writes outstanding aborts both, calls its
// callback once, and frees the port for the next open.
TEST_F(ser_acm_usbip, FlushAndCloseEndForAHostThatNeverReads) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_EQ(ctl(0x21, 0x22, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    static std::atomic<int> flushed, closed;
    flushed = closed = 0;
    sio_flush_tx(stream, [] { flushed++; });
    EXPECT_EQ(flushed, 1) << "nothing in flight: at once";
    sdt::log_record log("usb_dbg_e");
    log.lines();
    log.clear();
    for (int i = 0; i < 7; i++) send("never read " + std::to_string(i) + "\r\n");
    EXPECT_EQ(hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM), 5u);
    sio_flush_tx(stream, [] { flushed++; });
    ASSERT_TRUE(hsupt::wait_for([] { return flushed == 2; }));
    EXPECT_TRUE(log.has("tx_timer, al_ser_base_flush_tx_timer_cb, aborting"));
    EXPECT_EQ(hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM), 0u);
    EXPECT_EQ(hsu_al_ser_acm_held(SIO_PORT_USB_MODEM), 0u);

    for (int i = 0; i < 3; i++) send("again " + std::to_string(i) + "\r\n");
    EXPECT_EQ(hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM), 3u);
    sio_close(stream, [] { closed++; });
    ASSERT_TRUE(hsupt::wait_for([] { return closed == 1; }));
    EXPECT_TRUE(log.has("close, al_ser_base_internal_abort_read"));
    EXPECT_TRUE(log.has("close, al_ser_base_internal_abort_write"));
    EXPECT_TRUE(log.has("internal_close, al_ser_on_close, success"));
    EXPECT_EQ(hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM), 0u);
    EXPECT_EQ(closed, 1);
    open.port_id = SIO_PORT_USB_MODEM;
    stream = sio_open(&open);
    EXPECT_NE(stream, SIO_NO_STREAM_ID) << "the port is free again";
    sio_close(stream, nullptr);
    take_down();
  });
}

// A pool that runs low holds the host's data back (the read waits, the
// endpoint NAKs) instead of dropping it; when items come back the read is
// queued again and the data arrives whole.
TEST_F(ser_acm_usbip, ALowPoolHoldsTheHostOffUntilItemsComeBack) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    EXPECT_EQ(out(ep_out, {'A', 'T', '\r'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\r"; }));
    sdt::log_record log("usb_dbg_e");
    log.lines();
    log.clear();
    // Another user takes the pool down to a few items.
    std::vector<dsm_item_type *> taken;
    while (dsm_large_item_pool.free_count > 10)
      taken.push_back(dsm_new_buffer(&dsm_large_item_pool, __FILE_NAME__, __LINE__));
    // The read queued before still takes its packet; the next one waits.
    EXPECT_EQ(out(ep_out, {'1'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\r1"; }));
    const std::string data(1500, 'x');
    uint32_t seq = 0;
    on_host([&] { seq = host.submit(ep_out, false, nullptr, reinterpret_cast<const uint8_t *>(data.data()), 1500); });
    ASSERT_TRUE(hsupt::wait_for([&] { return log.has("start_read, dsm_pool_not_available, dsm_pool_id " +
                                                     std::to_string((unsigned)(uintptr_t)&dsm_large_item_pool)); }));
    EXPECT_EQ(rx_now(), "AT\r1") << "nothing read meanwhile";
    for (dsm_item_type *i : taken) dsm_free_buffer(i, __FILE_NAME__, __LINE__);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\r1" + data; })) << rx_now().size();
    usbip_ret r;
    on_host([&] { EXPECT_TRUE(host.wait(seq, &r, 5000)); });
    EXPECT_EQ(r.status, 0);
    hsu_al_ser_stats st{};
    ASSERT_EQ(hsu_al_ser_acm_get_stats(SIO_PORT_USB_MODEM, &st), 0);
    EXPECT_EQ(st.dropped, 0u);
    sio_close(stream, nullptr);
    take_down();
  });
}

// The "+++" escape on a raw-data stream: three plus signs with the guard
// time of silence before and after call the escape callback once; four
// plus signs, or another character among them, do not.
TEST_F(ser_acm_usbip, ThreePlusSignsBetweenSilencesEscapeOnce) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.stream_mode = SIO_MODE_RAW;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    static std::atomic<int> escapes;
    escapes = 0;
    sio_ioctl_param p{};
    p.callback = [] { escapes++; };
    sio_ioctl(stream, SIO_CTL_SET_ESCAPE_CB, &p);
    struct row { std::vector<std::string> packets; int escapes; };
    const row rows[] = {
        {{"+", "+", "+"}, 1},
        {{"++++"}, 1},
        {{"+", "a", "+"}, 1},
        {{"+++"}, 2},
        {{"++", "++"}, 2},
    };
    std::string want;
    for (const row &r : rows) {
      hsu_os_delay_ms(1000);  // the guard time of silence before
      // All submitted at once: on the virtual clock a pause of the host
      // between its packets would be as long as the guard time.
      on_host([&] {
        std::vector<uint32_t> seqs;
        for (const std::string &pk : r.packets)
          seqs.push_back(host.submit(ep_out, false, nullptr, reinterpret_cast<const uint8_t *>(pk.data()),
                                     (uint32_t)pk.size()));
        for (uint32_t seq : seqs) {
          usbip_ret ret;
          EXPECT_TRUE(host.wait(seq, &ret, 5000));
          EXPECT_EQ(ret.status, 0);
        }
      });
      for (const std::string &pk : r.packets) want += pk;
      ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == want; }));
      hsu_os_delay_ms(2000);  // and after
      EXPECT_EQ(escapes, r.escapes) << r.packets.size() << " packets from " << r.packets[0];
    }
    sio_close(stream, nullptr);
    take_down();
  });
}

// A mode change waits for what was written in the old mode: with a host
// that never reads it returns once the flush has given up, and the new mode
// (raw data, with its escape sequence) is in force after it.
TEST_F(ser_acm_usbip, AModeChangeWaitsForTheTransmitPathToEmpty) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_EQ(ctl(0x21, 0x22, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    for (int i = 0; i < 7; i++) send("CONNECT " + std::to_string(i) + "\r\n");
    ASSERT_EQ(hsu_al_ser_acm_held(SIO_PORT_USB_MODEM), 2u);
    sio_open_type raw = open;
    raw.stream_mode = SIO_MODE_RAW;
    raw.rx_func_ptr = rx;
    sio_ioctl_param mp{};
    mp.open = &raw;
    sio_ioctl(stream, SIO_CTL_SET_MODE, &mp);
    EXPECT_EQ(hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM), 0u);
    EXPECT_EQ(hsu_al_ser_acm_held(SIO_PORT_USB_MODEM), 0u);
    static std::atomic<int> escapes;
    escapes = 0;
    sio_ioctl_param p{};
    p.callback = [] { escapes++; };
    sio_ioctl(stream, SIO_CTL_SET_ESCAPE_CB, &p);
    hsu_os_delay_ms(1000);
    EXPECT_EQ(out(ep_out, {'+', '+', '+'}).status, 0);
    EXPECT_TRUE(hsupt::wait_for([] { return escapes == 1; })) << "raw data mode";
    sio_close(stream, nullptr);
    take_down();
  });
}

// SERIAL_STATE while the host has not read the last one: the changes in
// between end in exactly one more notification, carrying the last bitmap.
TEST_F(ser_acm_usbip, SerialStateChangesInFlightEndInOneNotificationOfTheLast) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_NE(ep_notify, 0);
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    sdt::log_record log("usb_dbg_e");
    log.lines();
    log.clear();
    sio_ioctl(stream, SIO_CTL_CARRIER_ON, nullptr);  // in flight
    sio_ioctl(stream, SIO_CTL_DSR_ON, nullptr);
    sio_ioctl(stream, SIO_CTL_RING_ON, nullptr);
    sio_ioctl(stream, SIO_CTL_CARRIER_OFF, nullptr);
    EXPECT_TRUE(log.has("al_ser_acm_notify_serial_state_if_enabled, in_prog, bitmap 0x0000000A"));
    EXPECT_EQ(in(ep_notify, 16).data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 1, 0}));
    EXPECT_EQ(in(ep_notify, 16).data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x0A, 0}))
        << "the last bitmap, once";
    ASSERT_TRUE(hsupt::wait_for([&] { return log.has("al_ser_acm_notify_serial_state_cb, update_latest_pending_state"); }));
    sio_close(stream, nullptr);
    take_down();
  });
}

// ---- two modem functions, the threads of the SIO callers ---------------------

fd_instance_t g_acm2 = {FD_TYPE_ACM, 2, nullptr};

// A kernel thread of a priority above the caller's, so that it runs up to
// its first wait before the caller goes on.
struct caller {
  vekt_thread_t thread{};
  std::function<void()> body;
  std::atomic<bool> done{false};
  static void *entry(void *arg) {
    auto *c = static_cast<caller *>(arg);
    c->body();
    c->done = true;
    return nullptr;
  }
  void start(std::function<void()> b) {
    body = std::move(b);
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "sio_caller");
    const int mine = vekt_thread_get_priority(vekt_thread_get_id());
    vekt_thread_attr_set_priority(&attr, (uint16_t)(mine > 1 ? mine - 1 : 0));
    vekt_thread_attr_set_stack_size(&attr, 0x4000);
    ASSERT_EQ(vekt_thread_create(&thread, &attr, entry, this), 0);
  }
};

// Each interface of the configuration with its subclass and endpoints.
struct iface_eps {
  uint8_t subclass = 0, ep_in = 0, ep_out = 0;
};
std::vector<iface_eps> interfaces(const std::vector<uint8_t> &cfg) {
  std::vector<iface_eps> out;
  for (size_t i = 0; i + 3 < cfg.size() && cfg[i]; i += cfg[i]) {
    if (cfg[i + 1] == 4) out.push_back({cfg[i + 6]});
    if (cfg[i + 1] == 5 && !out.empty() && cfg[i + 3] == 2) {
      if (cfg[i + 2] & 0x80)
        out.back().ep_in = cfg[i + 2] & 0x0F;
      else
        out.back().ep_out = cfg[i + 2];
    }
  }
  return out;
}

struct ser_acm2_usbip : ser_acm_usbip {
  void SetUp() override {
    ser_acm_usbip::SetUp();
    hsutf::g_config = {1, &g_acm2, nullptr, 0, 250};
  }
  std::vector<iface_eps> ifs;
  sio_stream_id streams[2] = {SIO_NO_STREAM_ID, SIO_NO_STREAM_ID};
  // Both modem ports configured, open, DTR up.
  void open_both() {
    ifs = interfaces(config());
    ASSERT_EQ(ifs.size(), 2u);
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    const sio_port_id ports[2] = {SIO_PORT_USB_MODEM, SIO_PORT_USB_MODEM2};
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(ctl(0x21, 0x22, 1, (uint16_t)i, 0).status, 0);
      sio_open_type open{};
      open.port_id = ports[i];
      open.rx_func_ptr = rx;
      streams[i] = sio_open(&open);
      ASSERT_NE(streams[i], SIO_NO_STREAM_ID);
    }
  }
  void send_to(int i, const std::string &s) {
    dsm_item_type *c = nullptr;
    ASSERT_EQ(dsm_pushdown_tail(&c, s.data(), (uint16_t)s.size(), &dsm_large_item_pool, __FILE_NAME__, __LINE__),
              s.size());
    sio_transmit(streams[i], c);
  }
};

// The second modem function presents subclass 0xFE, the first 0xFF.
TEST_F(ser_acm2_usbip, TheSecondModemFunctionHasItsOwnSubclass) {
  with_stack([this] {
    bring_up();
    open_both();
    EXPECT_EQ(ifs[0].subclass, 0xFF);
    EXPECT_EQ(ifs[1].subclass, 0xFE);
    for (sio_stream_id s : streams) sio_close(s, nullptr);
    take_down();
  });
}

// Two mode changes at once on two ports whose hosts do not read: when the
// first port's stream closes, its caller wakes and the other keeps waiting
// until its own port's data has left (its flush gives up after 200 ms).
TEST_F(ser_acm2_usbip, TwoModeChangesAtOnceEachWaitForTheirOwnFlush) {
  with_stack([this] {
    bring_up();
    open_both();
    for (int i = 0; i < 7; i++) {
      send_to(0, "one " + std::to_string(i) + "\r\n");
      send_to(1, "two " + std::to_string(i) + "\r\n");
    }
    ASSERT_EQ(hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM2), 5u);
    sio_open_type raw[2] = {};
    sio_ioctl_param mp[2] = {};
    std::atomic<uint32_t> left_on_2{99};
    caller a, b;
    for (int i = 0; i < 2; i++) {
      raw[i].port_id = i ? SIO_PORT_USB_MODEM2 : SIO_PORT_USB_MODEM;
      raw[i].stream_mode = SIO_MODE_RAW;
      raw[i].rx_func_ptr = rx;
      mp[i].open = &raw[i];
    }
    a.start([&] { sio_ioctl(streams[0], SIO_CTL_SET_MODE, &mp[0]); });
    b.start([&] {
      sio_ioctl(streams[1], SIO_CTL_SET_MODE, &mp[1]);
      left_on_2 = hsu_al_ser_acm_in_flight(SIO_PORT_USB_MODEM2) + hsu_al_ser_acm_held(SIO_PORT_USB_MODEM2);
    });
    EXPECT_FALSE(a.done);
    EXPECT_FALSE(b.done);
    sio_close(streams[0], nullptr);
    ASSERT_TRUE(hsupt::wait_for([&] { return a.done.load(); })) << "the first caller woke with its stream's end";
    ASSERT_TRUE(hsupt::wait_for([&] { return b.done.load(); }));
    EXPECT_EQ(left_on_2, 0u) << "the second caller waited for its own port";
    sio_close(streams[1], nullptr);
    take_down();
  });
}

// A mode change waiting for its flush while its stream closes and the port
// opens again: the new stream keeps its own mode and receive callback.
TEST_F(ser_acm2_usbip, AModeChangeWhoseStreamClosedLeavesTheNextStreamAlone) {
  with_stack([this] {
    bring_up();
    open_both();
    for (int i = 0; i < 7; i++) send_to(0, "old " + std::to_string(i) + "\r\n");
    static std::atomic<int> to_old;
    to_old = 0;
    sio_open_type raw{};
    raw.port_id = SIO_PORT_USB_MODEM;
    raw.stream_mode = SIO_MODE_RAW;
    raw.rx_func_ptr = [](dsm_item_type **chain) {
      to_old++;
      dsm_free_packet(chain, __FILE_NAME__, __LINE__);
    };
    sio_ioctl_param mp{};
    mp.open = &raw;
    caller a;
    a.start([&] { sio_ioctl(streams[0], SIO_CTL_SET_MODE, &mp); });
    EXPECT_FALSE(a.done);
    sio_close(streams[0], nullptr);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    streams[0] = sio_open(&open);
    ASSERT_NE(streams[0], SIO_NO_STREAM_ID);
    ASSERT_TRUE(hsupt::wait_for([&] { return a.done.load(); }));
    EXPECT_EQ(out(ifs[0].ep_out, {'n', 'e', 'w'}).status, 0);
    EXPECT_TRUE(hsupt::wait_for([&] { return rx_now() == "new"; })) << "the new stream's own callback";
    EXPECT_EQ(to_old, 0);
    for (sio_stream_id s : streams) sio_close(s, nullptr);
    take_down();
  });
}

// Six flushes of one port while its host does not read: every caller is
// called back once when the flush ends, the fifth and sixth too.
TEST_F(ser_acm_usbip, EveryFlushWaiterIsCalledBackOnce) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_EQ(ctl(0x21, 0x22, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    for (int i = 0; i < 7; i++) send("unread " + std::to_string(i) + "\r\n");
    static std::atomic<int> flushed;
    flushed = 0;
    for (int i = 0; i < 6; i++) sio_flush_tx(stream, [] { flushed++; });
    EXPECT_EQ(flushed, 0) << "none before the flush ends";
    EXPECT_TRUE(hsupt::wait_for([] { return flushed == 6; })) << flushed.load();
    hsu_os_delay_ms(50);
    EXPECT_EQ(flushed, 6) << "once each";
    sio_close(stream, nullptr);
    take_down();
  });
}

// Received data reach the stream on the adaptation task, not in the
// controller's context; while the stream holds the flow off, what the host
// sent waits and comes once the flow is on again, in order.
TEST_F(ser_acm_usbip, ReceivedDataReachTheStreamOnTheAdaptationTaskAndWaitWhileTheFlowIsOff) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    static std::atomic<int> on_task, elsewhere;
    on_task = elsewhere = 0;
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = [](dsm_item_type **chain) {
      char name[32] = {};
      vekt_thread_get_name(name, sizeof name);
      (strcmp(name, "hsu_al_task") == 0 ? on_task : elsewhere)++;
      rx(chain);
    };
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    EXPECT_EQ(out(ep_out, {'A', 'T', '\r'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\r"; }));
    EXPECT_EQ(on_task, 1);
    EXPECT_EQ(elsewhere, 0);
    // The read queued before the flow went off still completes; its data
    // wait for the flow.
    sio_ioctl(stream, SIO_CTL_RX_FLOW_OFF, nullptr);
    EXPECT_EQ(out(ep_out, {'1', '2'}).status, 0);
    hsu_os_delay_ms(50);
    EXPECT_EQ(rx_now(), "AT\r") << "held while the flow is off";
    sio_ioctl(stream, SIO_CTL_RX_FLOW_ON, nullptr);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\r12"; }));
    EXPECT_EQ(out(ep_out, {'3'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return rx_now() == "AT\r123"; })) << "reading again";
    EXPECT_EQ(elsewhere, 0);
    sio_close(stream, nullptr);
    take_down();
  });
}

// The modem port's own commands: the receive size comes to the one buffer
// a read takes whatever is asked (below, at and past it), and the caller's
// word is kept as set, both ends of its range; the OBEX ports refuse them.
TEST_F(ser_acm_usbip, TheReceiveSizeAndTheCallersWordCommands) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    uint32_t v = 0;
    sio_ioctl_param p{};
    p.word = &v;
    for (uint32_t asked : {0u, 1u, HSU_AL_SER_ACM_BUFFER - 1, HSU_AL_SER_ACM_BUFFER, HSU_AL_SER_ACM_BUFFER + 1,
                           3 * HSU_AL_SER_ACM_BUFFER, 0xFFFFFFFFu}) {
      v = asked;
      sio_ioctl(stream, HSU_AL_SER_CTL_SET_RX_BUFFER_SIZE, &p);
      v = 7;
      sio_ioctl(stream, HSU_AL_SER_CTL_GET_RX_BUFFER_SIZE, &p);
      EXPECT_EQ(v, HSU_AL_SER_ACM_BUFFER) << asked;
    }
    for (uint32_t word : {0xFFFFFFFFu, 0u, 0x80000001u}) {
      v = word;
      sio_ioctl(stream, HSU_AL_SER_CTL_SET_WORD, &p);
      v = 0x5A5A5A5A;
      sio_ioctl(stream, HSU_AL_SER_CTL_GET_WORD, &p);
      EXPECT_EQ(v, word);
    }
    EXPECT_EQ(out(ep_out, {'o', 'k'}).status, 0);
    EXPECT_TRUE(hsupt::wait_for([&] { return rx_now() == "ok"; })) << "the port still reads";
    sio_close(stream, nullptr);
    take_down();
  });
}

// The modem port's bus: active once its function is enabled, inactive while
// the bus is suspended, active on resume; functions made again and again
// register once each, so the bus layer's table never fills.
TEST_F(ser_acm_usbip, TheModemPortFollowsTheBusModeAndRegistersOnceAFunction) {
  with_stack([this] {
    bring_up();
    config();
    EXPECT_EQ(hsu_al_ser_acm_bus_active(SIO_PORT_USB_MODEM), 0) << "not yet enabled";
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    EXPECT_EQ(hsu_al_ser_acm_bus_active(SIO_PORT_USB_MODEM), 1);
    {
      hsu_giant_guard hold;
      hsu_bus_mode_notify(0, HSU_BUS_MODE_SUSPENDED);
    }
    EXPECT_EQ(hsu_al_ser_acm_bus_active(SIO_PORT_USB_MODEM), 0);
    {
      hsu_giant_guard hold;
      hsu_bus_mode_notify(0, HSU_BUS_MODE_RESUMED);
    }
    EXPECT_EQ(hsu_al_ser_acm_bus_active(SIO_PORT_USB_MODEM), 1);
    for (int i = 0; i < 12; i++) {
      std::atomic<int> result{1};
      {
        hsu_giant_guard hold;
        ASSERT_EQ(core_reconfig(0, &hsutf::g_params,
                                [](void *arg, int rc) { *static_cast<std::atomic<int> *>(arg) = rc; }, &result),
                  0);
      }
      ASSERT_EQ(result.load(), 0) << i;
    }
    int probe = 0;
    EXPECT_EQ(hsu_bus_mode_register(0, hsupt::on_mode, &probe), 1) << "room left in the table";
    hsu_bus_mode_unregister(0, hsupt::on_mode, &probe);
    take_down();
  });
}

// An OBEX port's stream left open while a composition without its function
// is in force still closes (its callback runs), and once the function is
// back the port opens again and serves the new stream.
TEST_F(ser_acm_usbip, AnObexStreamClosedWhileItsFunctionIsGoneOpensAgain) {
  static fd_instance_t obex = {FD_TYPE_OBEX, 1, nullptr};
  hsutf::g_config = {1, &obex, nullptr, 0, 250};
  auto recompose = [](fd_instance_t *fd) {
    hsutf::g_config = {1, fd, nullptr, 0, 250};
    std::atomic<int> result{1};
    {
      hsu_giant_guard hold;
      ASSERT_EQ(core_reconfig(0, &hsutf::g_params,
                              [](void *arg, int rc) { *static_cast<std::atomic<int> *>(arg) = rc; }, &result),
                0);
    }
    ASSERT_EQ(result.load(), 0);
  };
  with_stack([&] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_NMEA;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    recompose(&g_acm);
    static std::atomic<int> closed;
    closed = 0;
    sio_close(stream, [] { closed++; });
    EXPECT_EQ(closed, 1);
    recompose(&obex);
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    open.port_id = SIO_PORT_USB_NMEA;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID) << "the port is free again";
    EXPECT_EQ(out(ep_out, {'g', 'p', 's'}).status, 0);
    EXPECT_TRUE(hsupt::wait_for([&] { return rx_now() == "gps"; })) << "and serves the new stream";
    sio_close(stream, nullptr);
    take_down();
  });
}

// A virtual serial device the AT stack linked to the modem port: its line
// commands reach the ACM function through the USB serial layer, those given
// before the link at the link, and a read answers from the host's lines.
TEST_F(ser_acm_usbip, AVirtualPortLinkedToTheModemPortDrivesItsLines) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_NE(ep_notify, 0);
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    sio_open_type open{};
    open.port_id = SIO_PORT_USB_MODEM;
    open.rx_func_ptr = rx;
    stream = sio_open(&open);
    ASSERT_NE(stream, SIO_NO_STREAM_ID);
    open.port_id = M2M_VSD_PORT_BASE;
    open.stream_mode = SIO_MODE_RAW;
    const sio_stream_id vsd = sio_open(&open);
    ASSERT_NE(vsd, SIO_NO_STREAM_ID);
    EXPECT_EQ(ctl(0x21, 0x22, 1, 0, 0).status, 0) << "the host raises DTR";
    sio_ioctl(vsd, SIO_CTL_CARRIER_ON, nullptr);  // kept until the link
    ASSERT_EQ(m2m_vsd_link_phy_dev(0, SIO_PORT_USB_MODEM, 1), 1u);
    EXPECT_EQ(in(ep_notify, 16).data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 1, 0}));
    uint8_t state = 9;
    sio_ioctl_param rp{};
    rp.state = &state;
    sio_ioctl(vsd, SIO_CTL_READ_DTR, &rp);
    EXPECT_EQ(state, 1);
    sio_ioctl(vsd, SIO_CTL_DSR_ON, nullptr);
    EXPECT_EQ(in(ep_notify, 16).data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 3, 0}));
    sio_close(vsd, nullptr);
    sio_close(stream, nullptr);
    take_down();
  });
}

}  // namespace
