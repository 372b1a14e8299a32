// The stream layer through a test driver of its driver table: opens,
// transmits, receives, flushes and closes reach the driver of the stream's
// port with the stream and port; ids rotate; ports nobody drives fail
// their opens and only transmits on them are fatal.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dsm_pool.h"
#include "dsm_queue.h"
#include "kernel_fixture.h"
#include "sio.h"
#include "sio_internal.h"
#include "sysdrv_test_env.h"
#include "vekt.h"

namespace {

constexpr const char *kFile = "sio_test.cpp";

struct call {
  int slot;
  sio_stream_id stream;
  sio_port_id port;
  uint32_t cmd;
};

struct fake_driver {
  std::vector<call> calls;
  sio_status open_result = SIO_OPEN_OK;
  sio_open_type seen_open{};
  sio_rx_func_ptr rx = nullptr;
  dsm_watermark_type *rx_queue = nullptr;
  sio_ioctl_param last_param{};
  bool lock_free_in_close = true;
};
fake_driver *g_fake;

sio_status fake_open(sio_open_type *o) {
  g_fake->calls.push_back({0, (sio_stream_id)o->stream_id, o->port_id, 0});
  g_fake->seen_open = *o;
  g_fake->rx = o->rx_func_ptr;
  g_fake->rx_queue = o->rx_queue;
  return g_fake->open_result;
}
void fake_close(sio_stream_id s, sio_port_id p, sio_done_cb done) {
  g_fake->calls.push_back({1, s, p, 0});
  if (done) done();
}
void fake_ioctl(sio_stream_id s, sio_port_id p, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  g_fake->calls.push_back({2, s, p, cmd});
  if (param) g_fake->last_param = *param;
}
void fake_transmit(sio_stream_id s, sio_port_id p, dsm_item_type *chain) {
  g_fake->calls.push_back({3, s, p, dsm_length_packet(chain)});
  dsm_free_packet(&chain, kFile, __LINE__);
}
void fake_flush(sio_stream_id s, sio_port_id p, sio_done_cb done) {
  g_fake->calls.push_back({4, s, p, 0});
  if (done) done();
}

// UART-like: slots 0 to 4; the control slots are left to the defaults.
constexpr sio_port_driver_fns kFakeFns = {fake_open, fake_close, fake_ioctl, fake_transmit, fake_flush,
                                          nullptr,   nullptr,    nullptr,    nullptr,       nullptr};
// A driver that leaves its transmit slot empty.
constexpr sio_port_driver_fns kNoTransmitFns = {fake_open, fake_close, fake_ioctl, nullptr, nullptr,
                                                nullptr,   nullptr,    nullptr,    nullptr, nullptr};

uint32_t register_port(sio_port_id port, const sio_port_driver_fns *fns, uint8_t available = 1) {
  sio_device_registration reg{};
  reg.port_id = port;
  reg.driver_available = available;
  reg.driver_list = fns;
  return sio_register_device_driver(&reg);
}

uint32_t fake_init(sio_register_fn reg) {
  sio_device_registration r{};
  r.driver_available = 1;
  r.driver_list = &kFakeFns;
  for (sio_port_id p : {SIO_PORT_UART1, SIO_PORT_UART2}) {
    r.port_id = p;
    if (!reg(&r)) return 0;
  }
  return 1;
}

// A booted kernel with the shared pools, the stream layer started with the
// fake driver's init in a free slot of the init table, and the fake reset.
void with_sio(const std::function<void(fake_driver &)> &body) {
  kt::run([&] {
    dsm_init();
    fake_driver fake;
    g_fake = &fake;
    // The fake stands where the UART driver's init would register major 1.
    static const sio_driver_init_fn inits[] = {sio_third_party_os_init, fake_init};
    sio_driver_init_table_set(inits, std::size(inits));
    sio_init();
    body(fake);
    g_fake = nullptr;
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
  });
}

int g_rx_chains;
uint32_t g_rx_bytes;
void rx_cb(dsm_item_type **chain) {
  g_rx_chains++;
  g_rx_bytes += dsm_length_packet(*chain);
  dsm_free_packet(chain, kFile, __LINE__);
}

int g_done;
void done_cb() { g_done++; }

dsm_item_type *chain_of(const char *text) {
  dsm_item_type *item = dsm_new_buffer(&dsm_small_item_pool, kFile, __LINE__);
  EXPECT_NE(item, nullptr);
  memcpy(item->data, text, strlen(text));
  item->used = (uint16_t)strlen(text);
  return item;
}

sio_open_type rx_tx_open(sio_port_id port, dsm_watermark_type *tx) {
  sio_open_type o{};
  o.port_id = port;
  o.stream_mode = SIO_MODE_RAW;
  o.rx_func_ptr = rx_cb;
  o.tx_queue = tx;
  o.tx_flow = 3;
  o.rx_flow = 4;
  return o;
}

TEST(Sio, AStreamOpensTransmitsReceivesFlushesAndClosesThroughItsPortsDriver) {
  with_sio([](fake_driver &fake) {
    sdt::log_record log("SIO Log");
    dsm_watermark_type tx{};
    queue_type q;
    dsm_queue_init(&tx, 10000, &q);
    g_rx_chains = 0;
    g_rx_bytes = 0;
    g_done = 0;
    sio_open_type o = rx_tx_open(SIO_PORT_UART2, &tx);
    sio_stream_id s = sio_open(&o);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(o.stream_id, 0u);
    EXPECT_EQ(o.stream_type, SIO_DIR_BOTH);
    EXPECT_EQ(o.port_id, 0u) << "the record's port is cleared for a caller that opens again";
    EXPECT_EQ(fake.seen_open.port_id, SIO_PORT_UART2) << "the driver saw the port";
    // The flow methods of the record go to the driver right after its open.
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1].slot, 2);
    EXPECT_EQ(fake.calls[1].cmd, SIO_CTL_SET_FLOW);
    EXPECT_EQ(fake.last_param.flow.tx_flow, 3u);
    EXPECT_EQ(fake.last_param.flow.rx_flow, 4u);
    EXPECT_EQ(sio_stream_to_port(s), SIO_PORT_UART2);

    // Received data goes from the driver straight to the caller.
    dsm_item_type *in = chain_of("AT\r");
    fake.rx(&in);
    EXPECT_EQ(g_rx_chains, 1);
    EXPECT_EQ(g_rx_bytes, 3u);

    sio_transmit(s, chain_of("OK\r\n"));
    sio_ioctl_param rate{};
    rate.bitrate = 12;
    sio_ioctl(s, SIO_CTL_SET_BITRATE, &rate);
    sio_flush_tx(s, done_cb);
    sio_close(s, done_cb);
    ASSERT_EQ(fake.calls.size(), 6u);
    const call want[] = {{3, s, SIO_PORT_UART2, 4}, {2, s, SIO_PORT_UART2, SIO_CTL_SET_BITRATE},
                         {4, s, SIO_PORT_UART2, 0}, {1, s, SIO_PORT_UART2, 0}};
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(fake.calls[2 + i].slot, want[i].slot) << i;
      EXPECT_EQ(fake.calls[2 + i].stream, want[i].stream) << i;
      EXPECT_EQ(fake.calls[2 + i].port, want[i].port) << i;
      EXPECT_EQ(fake.calls[2 + i].cmd, want[i].cmd) << i;
    }
    EXPECT_EQ(fake.last_param.bitrate, 12u);
    EXPECT_EQ(g_done, 2) << "the flush and the close called back";
    EXPECT_EQ(sio_stream_to_port(s), 0u) << "a closed stream has no port";
    EXPECT_TRUE(log.has("+sio_open () - Port ID : 0x00000102"));
    EXPECT_TRUE(log.has("-sio_open () - Port ID : 0x00000102, Stream ID : 0x00000000"));
    EXPECT_TRUE(log.has("+sio_close () - Port ID : 0x00000102, Stream ID : 0x00000000"));
    EXPECT_EQ(dsm_small_item_pool.free_count, dsm_small_item_pool.item_count) << "no chain leaked";
  });
}

TEST(Sio, TheStreamTypeFollowsTheSidesTheRecordGives) {
  with_sio([](fake_driver &) {
    dsm_watermark_type rx{}, tx{};
    queue_type qr, qt;
    dsm_queue_init(&rx, 1000, &qr);
    dsm_queue_init(&tx, 1000, &qt);
    struct row {
      sio_rx_func_ptr cb;
      dsm_watermark_type *rxq, *txq;
      sio_stream_type want;
    } rows[] = {{rx_cb, nullptr, nullptr, SIO_DIR_RX},
                {nullptr, &rx, nullptr, SIO_DIR_RX},
                {nullptr, nullptr, &tx, SIO_DIR_TX},
                {nullptr, &rx, &tx, SIO_DIR_BOTH},
                {rx_cb, nullptr, &tx, SIO_DIR_BOTH}};
    for (const row &r : rows) {
      sio_open_type o{};
      o.port_id = SIO_PORT_UART1;
      o.rx_func_ptr = r.cb;
      o.rx_queue = r.rxq;
      o.tx_queue = r.txq;
      o.stream_type = 0xEE;
      sio_stream_id s = sio_open(&o);
      ASSERT_NE(s, SIO_NO_STREAM_ID);
      EXPECT_EQ(o.stream_type, r.want);
      sio_close(s, nullptr);
    }
  });
}

TEST(Sio, IdsRotateAndThe129thOpenFailsWithoutLeakingAnId) {
  with_sio([](fake_driver &fake) {
    sio_open_type o = rx_tx_open(SIO_PORT_UART1, nullptr);
    sio_stream_id a = sio_open(&o);
    o.port_id = SIO_PORT_UART1;
    sio_stream_id b = sio_open(&o);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    sio_close(a, nullptr);
    o.port_id = SIO_PORT_UART1;
    EXPECT_EQ(sio_open(&o), 2) << "a just-closed id is not handed out at once";
    // A failed driver open gives its id back.
    fake.open_result = SIO_OPEN_NOT_READY;
    o.port_id = SIO_PORT_UART1;
    EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID);
    EXPECT_EQ(o.port_id, 0u);
    fake.open_result = SIO_OPEN_OK;
    // 126 more fill the table (ids 1 and 2 are open): the 129th fails.
    for (int i = 0; i < 126; i++) {
      o.port_id = SIO_PORT_UART1;
      ASSERT_NE(sio_open(&o), SIO_NO_STREAM_ID) << i;
    }
    o.port_id = SIO_PORT_UART1;
    EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID);
    EXPECT_EQ(o.port_id, 0u);
    sio_close(77, nullptr);
    o.port_id = SIO_PORT_UART1;
    EXPECT_EQ(sio_open(&o), 77) << "the one id freed is found";
  });
}

TEST(Sio, PortsWithoutADriverFailTheirOpensAndOnlyLogOtherCalls) {
  with_sio([](fake_driver &fake) {
    // 0x0800 is registered by nobody; 0x0501 is registered without a driver.
    for (sio_port_id port : {(sio_port_id)0x0800, (sio_port_id)SIO_PORT_THIRD_PARTY_OS, (sio_port_id)0x0205}) {
      sio_open_type o = rx_tx_open(port, nullptr);
      EXPECT_EQ(sio_open(&o), SIO_NO_STREAM_ID) << port;
      EXPECT_EQ(o.port_id, 0u);
    }
    EXPECT_TRUE(fake.calls.empty());
    // A stream that is not open leads to the null driver: logged only.
    sio_ioctl(55, SIO_CTL_SET_BITRATE, nullptr);
    sio_flush_tx(55, done_cb);
    // A null chain never reaches the driver.
    sio_open_type o = rx_tx_open(SIO_PORT_UART1, nullptr);
    sio_stream_id s = sio_open(&o);
    size_t before = fake.calls.size();
    sio_transmit(s, nullptr);
    EXPECT_EQ(fake.calls.size(), before);
    // The control slots the driver left empty only log; the chain stays the caller's.
    dsm_item_type *c = chain_of("x");
    sio_control_transmit(s, c);
    EXPECT_EQ(fake.calls.size(), before);
    dsm_free_packet(&c, kFile, __LINE__);
    // The first registration of a major fixes its functions.
    register_port(SIO_PORT_UART3, &kNoTransmitFns);
    o.port_id = SIO_PORT_UART3;
    sio_stream_id s3 = sio_open(&o);
    sio_transmit(s3, chain_of("y"));
    EXPECT_EQ(fake.calls.back().slot, 3) << "UART3 got the major's transmit, not an empty slot";
  });
}

TEST(SioDeath, TransmitOnAPortWithoutADriverIsFatal) {
  EXPECT_DEATH(with_sio([](fake_driver &) {
                 register_port(0x0401, &kNoTransmitFns);
                 sio_open_type o = rx_tx_open(0x0401, nullptr);
                 sio_stream_id s = sio_open(&o);
                 sio_transmit(s, chain_of("z"));
               }),
               "err_fatal_raise sio.cpp:[0-9]+");
}

TEST(SioDeath, AnOpenWithNeitherQueueNorCallbackIsFatal) {
  EXPECT_DEATH(with_sio([](fake_driver &) {
                 sio_open_type o{};
                 o.port_id = SIO_PORT_UART1;
                 sio_open(&o);
               }),
               "err_fatal_raise sio.cpp:[0-9]+");
}

// A second thread that looks the stream up while the driver's close runs
// waits for the layer's lock, and finds the stream already gone when it
// gets it: the close and the freeing of the id are one step.
struct close_race {
  vekt_signal_t go, done;
  sio_stream_id stream;
  sio_port_id seen = 0xFFFF;
  std::vector<std::string> order;
};
close_race *g_race;

void *looker(void *) {
  vekt_signal_wait(&g_race->go, 1, VEKT_SIGNAL_ANY);
  g_race->seen = sio_stream_to_port(g_race->stream);
  g_race->order.push_back("looked up");
  vekt_signal_set(&g_race->done, 1);
  return nullptr;
}

void racing_close(sio_stream_id, sio_port_id, sio_done_cb) {
  // The looker is of higher priority: it runs at once and meets the lock.
  vekt_signal_set(&g_race->go, 1);
  g_race->order.push_back("driver closed");
}

TEST(Sio, ACloseHoldsTheLayerAcrossTheDriversClose) {
  with_sio([](fake_driver &) {
    static const sio_port_driver_fns kRacing = {fake_open, racing_close, fake_ioctl, fake_transmit, fake_flush,
                                                nullptr,   nullptr,      nullptr,    nullptr,       nullptr};
    register_port(0x0601, &kRacing);
    close_race race;
    g_race = &race;
    vekt_signal_init(&race.go);
    vekt_signal_init(&race.done);
    sio_open_type o = rx_tx_open(0x0601, nullptr);
    race.stream = sio_open(&o);
    ASSERT_GE(race.stream, 0);
    vekt_thread_t t = nullptr;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "looker");
    vekt_thread_attr_set_priority(&attr, 1);
    vekt_thread_attr_set_stack_size(&attr, 4096);
    ASSERT_EQ(vekt_thread_create(&t, &attr, looker, nullptr), 0);
    sio_close(race.stream, nullptr);
    race.order.push_back("close returned");
    vekt_signal_wait(&race.done, 1, VEKT_SIGNAL_ANY);
    EXPECT_EQ(race.order, (std::vector<std::string>{"driver closed", "looked up", "close returned"}));
    EXPECT_EQ(race.seen, 0u) << "the id was free once the lock was given back";
    // The lock is free again for anyone.
    o.port_id = SIO_PORT_UART1;
    sio_stream_id next = sio_open(&o);
    EXPECT_EQ(sio_stream_to_port(next), SIO_PORT_UART1);
    vekt_thread_reap();
    vekt_signal_destroy(&race.go);
    vekt_signal_destroy(&race.done);
    g_race = nullptr;
  });
}

}  // namespace
