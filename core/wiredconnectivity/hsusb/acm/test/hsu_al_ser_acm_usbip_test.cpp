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
#include "sysdrv_test_env.h"
#include "usbip_host.h"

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
    static const sio_driver_init_fn inits[] = {hsu_al_ser_sio_init};
    sio_driver_init_table_set(inits, 1);
    sio_init();
    hsu_al_ser_acm_start(&dsm_large_item_pool);
    body();
    hsu_al_ser_acm_stop();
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

}  // namespace
