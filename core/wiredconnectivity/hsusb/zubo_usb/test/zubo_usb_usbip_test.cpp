// A started module's USB serial channel, end to end: its kernel calls
// through the module manager's entry, the serial layer's port 0x0204 on an
// OBEX function of the composition, the controller driver and the tests'
// USB/IP host. Data both ways in order, the calls refused before the open
// and from another module, a host that never reads (the module is held
// back, nothing lost, memory bounded), a host that sends faster than the
// module reads (the host is held off, nothing lost), and the host letting
// the port go (what was unread is dropped, the module told once).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "dsm_pool.h"
#include "hsu_al_ser.h"
#include "hsu_al_ser_acm.h"
#include "hsu_usbip_fixture.h"
#include "sio.h"
#include "sysdrv_test_env.h"
#include "txm_module.h"
#include "zubo_registry.h"
#include "zubo_usb.h"

// The composition's first serial (OBEX) function is the ser3 type that
// port 0x0204 serves.
extern "C" uint8_t __wrap_hsu_conf_sel_function_index(uint8_t type) { return type == 4 ? 0 : 255; }

namespace {

constexpr sio_port_id kPort = 0x0204;

std::atomic<int> g_rx_events{0}, g_disconnects{0};

// The module's code: its two callbacks.
void module_rx(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
               unsigned long, unsigned long) {
  g_rx_events++;
}
void module_disconnect(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                       unsigned long, unsigned long) {
  g_disconnects++;
}
VOID module_entry(ULONG) {}

uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
uint32_t faddr(F *f) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f));
}

alignas(8) UCHAR g_module_memory[32 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
// The module's data: its argument block, a buffer pointer word and its
// buffers.
struct module_data {
  zubo_request_args args;
  uint32_t buffer_ptr;
  uint8_t in[2048];
  uint8_t out[2048];
};
alignas(8) module_data g_data;
// The record outlives the run: the kernel still links its threads.
TXM_MODULE_INSTANCE g_module;

fd_instance_t g_obex = {FD_TYPE_OBEX, 1, nullptr};

struct zubo_usb_usbip : hsutf::usbip_fixture {
  void SetUp() override {
    hsutf::make_params(0x90E3);
    hsutf::g_config = {1, &g_obex, nullptr, 0, 250};
    g_rx_events = g_disconnects = 0;
  }

  // Starts the module and makes the calling kernel thread one of its threads.
  void start_module() {
    g_module = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    zubo_registry_init();
    ASSERT_EQ(zubo_register_handler_range(ZUBO_USB_ID_BASE, ZUBO_USB_ID_COUNT, zubo_usb_dispatch), 0);
    TXM_MODULE_DESCRIPTOR d{};
    d.areas.code_start = std::min(faddr(module_rx), faddr(module_disconnect));
    d.areas.code_end = std::max(faddr(module_rx), faddr(module_disconnect)) + 1;
    d.areas.data_start = addr(&g_data);
    d.areas.data_end = addr(&g_data) + sizeof g_data;
    d.start_entry = module_entry;
    d.start_priority = 30;
    d.callback_priority = 20;
    d.start_stack_size = d.callback_stack_size = 2048;
    ASSERT_EQ(txm_module_manager_instance_setup(&g_module, const_cast<CHAR *>("usb_app"), &d), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    tx_thread_identify()->tx_thread_module_instance_ptr = &g_module;
  }
  void leave_module() { tx_thread_identify()->tx_thread_module_instance_ptr = nullptr; }

  int32_t kcall(uint32_t id, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t w0 = 0) {
    g_data.args = zubo_request_args{};
    g_data.args.w[0] = w0;
    return static_cast<int32_t>(txm_module_manager_kernel_dispatch(id, a1, a2, addr(&g_data.args)));
  }
  int32_t app_write(const std::string &s) {
    memcpy(g_data.out, s.data(), s.size());
    return kcall(ZUBO_USB_WRITE, addr(g_data.out), (uint32_t)s.size());
  }
  // One packet into the module's buffer; the packet's bytes come back.
  int32_t app_read(std::string *got, uint16_t room = sizeof(module_data::in)) {
    memset(g_data.in, 0, sizeof g_data.in);
    g_data.buffer_ptr = addr(g_data.in);
    const int32_t rc = kcall(ZUBO_USB_READ, addr(&g_data.buffer_ptr), room);
    if (got) *got = std::string(reinterpret_cast<char *>(g_data.in), strnlen(reinterpret_cast<char *>(g_data.in), room));
    return rc;
  }
  int32_t app_register(uint8_t command, void (*fn)(unsigned long, unsigned long, unsigned long, unsigned long,
                                                   unsigned long, unsigned long, unsigned long, unsigned long)) {
    return kcall(ZUBO_USB_IOCTL, command, 0, faddr(fn));
  }
  // What the host takes from the bulk IN endpoint until it has n bytes.
  std::string host_read(size_t n) {
    std::string got;
    hsutf::on_host([&] {
      while (got.size() < n) {
        usbip_ret r;
        if (!host.bulk_in(ep_in, 4096, &r, 10000) || r.status != 0) break;
        got.append(r.data.begin(), r.data.end());
      }
    });
    return got;
  }
  static std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
};

void with_stack(const std::function<void()> &body) {
  hsupt::with_usb_platform([&] {
    dsm_init();
    hsu_al_ser_acm_start(&dsm_large_item_pool);
    zubo_usb_reset();
    body();
    zubo_usb_reset();
    hsu_al_ser_acm_stop();
    zubo_usb_reset();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
      dsm_remove_pool(pool);
    }
  }, hsupt::controller::driver);
}

TEST_F(zubo_usb_usbip, AModuleWritesAndReadsTheHostInOrderAndOnlyItsOwnChannel) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_NE(ep_in, 0);
    ASSERT_NE(ep_out, 0);
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    start_module();

    EXPECT_EQ(app_write("x"), ZUBO_USB_ERR_NOT_OPEN);
    EXPECT_EQ(app_read(nullptr), ZUBO_USB_ERR_NOT_OPEN);
    EXPECT_EQ(app_register(ZUBO_USB_IOCTL_RX_CB, module_rx), ZUBO_USB_ERR_NOT_OPEN);
    ASSERT_EQ(kcall(ZUBO_USB_OPEN), ZUBO_USB_OK);
    EXPECT_EQ(kcall(ZUBO_USB_OPEN), ZUBO_USB_ERR_OPEN);
    EXPECT_EQ(static_cast<uint32_t>(kcall(ZUBO_USB_OPEN)), 0xFFFD8EFFu);
    EXPECT_EQ(kcall(ZUBO_USB_IOCTL, 2, 0, faddr(module_rx)), ZUBO_USB_ERR_IOCTL);
    EXPECT_EQ(kcall(ZUBO_USB_IOCTL, ZUBO_USB_IOCTL_RX_CB, 0, addr(&g_data)), ZUBO_USB_ERROR)
        << "a callback outside the module's code";
    EXPECT_EQ(app_read(nullptr), ZUBO_USB_ERR_NO_DATA);

    // Before a receive callback is registered a packet is dropped (it
    // reaches the channel on the adaptation task, after its read).
    hsu_al_ser_stats st{};
    sdt::log_record log("usb_dbg_e");
    log.lines();
    log.clear();
    EXPECT_EQ(out(ep_out, bytes("early")).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return hsu_al_ser_acm_get_stats(kPort, &st) == 0 && st.bytes_rx == 5; }));
    ASSERT_TRUE(hsupt::wait_for([&] {
      return log.has("hsu_al_zubo_app_rx_cb_func, zubo_app_cb_func not registered, dropping the DSM");
    }));
    EXPECT_EQ(zubo_usb_queued(), 0u);
    EXPECT_EQ(app_read(nullptr), ZUBO_USB_ERR_NO_DATA);

    ASSERT_EQ(app_register(ZUBO_USB_IOCTL_RX_CB, module_rx), ZUBO_USB_OK);
    ASSERT_EQ(app_register(ZUBO_USB_IOCTL_DISCONNECT_CB, module_disconnect), ZUBO_USB_OK);
    for (const char *s : {"one", "two", "three"}) EXPECT_EQ(out(ep_out, bytes(s)).status, 0);
    // The module is told: notices that come while one waits for the
    // module's callback thread fold into it (on a loaded host that thread
    // may take seconds), so there are one to three of them.
    ASSERT_TRUE(hsupt::wait_for([] { return zubo_usb_queued() == 3 && g_rx_events >= 1; }, 60000))
        << zubo_usb_queued() << " queued, " << g_rx_events << " notices";
    EXPECT_LE(g_rx_events, 3);
    std::string got;
    // Too small a buffer, or a buffer pointer that is not the module's:
    // refused, and the packet stays to be read.
    EXPECT_EQ(app_read(&got, 2), ZUBO_USB_ERROR);
    g_data.buffer_ptr = addr(&g_module);
    EXPECT_EQ(kcall(ZUBO_USB_READ, addr(&g_data.buffer_ptr), 64), ZUBO_USB_ERROR);
    EXPECT_EQ(kcall(ZUBO_USB_READ, 0, 64), ZUBO_USB_ERROR);
    for (const char *want : {"one", "two", "three"}) {
      EXPECT_EQ(app_read(&got), ZUBO_USB_OK);
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(app_read(&got), ZUBO_USB_ERR_NO_DATA);

    EXPECT_EQ(app_write("hello host"), ZUBO_USB_OK);
    EXPECT_EQ(host_read(10), "hello host");
    static const char firmware_buf[] = "firmware";
    EXPECT_EQ(kcall(ZUBO_USB_WRITE, addr(firmware_buf), 8), ZUBO_USB_ERROR) << "not the module's memory";
    EXPECT_EQ(kcall(ZUBO_USB_WRITE, addr(g_data.out), 0), ZUBO_USB_ERROR);
    EXPECT_EQ(kcall(ZUBO_USB_WRITE, addr(g_data.out), 1500), ZUBO_USB_ERR_NO_BUFFER)
        << "larger than the pool's item";

    // Another module's calls on the channel.
    static TXM_MODULE_INSTANCE other;
    tx_thread_identify()->tx_thread_module_instance_ptr = &other;
    EXPECT_EQ(zubo_usb_dispatch(ZUBO_USB_WRITE, addr(g_data.out), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ZUBO_USB_ERROR);
    EXPECT_EQ(zubo_usb_dispatch(ZUBO_USB_READ, addr(&g_data.buffer_ptr), 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              ZUBO_USB_ERROR);
    tx_thread_identify()->tx_thread_module_instance_ptr = &g_module;

    // The host lets the port go: what was unread goes, the module is told once.
    const int notices = g_rx_events;
    EXPECT_EQ(out(ep_out, bytes("unread")).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return zubo_usb_queued() == 1 && g_rx_events > notices; }, 60000));
    EXPECT_EQ(zubo_usb_queued(), 1u);
    ASSERT_EQ(ctl(0x00, 9, 0, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([] { return g_disconnects == 1; }, 60000));
    EXPECT_EQ(zubo_usb_queued(), 0u);
    EXPECT_EQ(app_read(nullptr), ZUBO_USB_ERR_NO_DATA);
    EXPECT_EQ(g_disconnects, 1);
    leave_module();
    take_down();
  });
}

// A host that does not read: the module's writes are taken up to the
// queue's limit and then refused (it writes again later), the pool keeps
// most of its items, and once the host reads every accepted byte arrives
// in order.
TEST_F(zubo_usb_usbip, AHostThatNeverReadsHoldsTheModuleBackWithNothingLost) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    start_module();
    ASSERT_EQ(kcall(ZUBO_USB_OPEN), ZUBO_USB_OK);
    std::string want;
    int refused = 0;
    for (int i = 0; i < 200 && refused < 3; i++) {
      std::string s(1000, (char)('a' + i % 26));
      s[0] = (char)('A' + i % 26);
      const int32_t rc = app_write(s);
      if (rc == ZUBO_USB_OK) {
        want += s;
        refused = 0;
      } else {
        ASSERT_EQ(rc, ZUBO_USB_ERR_NO_BUFFER);
        refused++;
      }
    }
    ASSERT_EQ(refused, 3) << "the module is held back";
    EXPECT_LE(want.size(), ZUBO_USB_TX_LIMIT + (HSU_AL_SER_ACM_WRITES_IN_FLIGHT + 1) * 1000u);
    EXPECT_GE(dsm_large_item_pool.free_count, dsm_large_item_pool.item_count / 2) << "memory bounded";
    EXPECT_EQ(hsu_al_ser_acm_in_flight(kPort), HSU_AL_SER_ACM_WRITES_IN_FLIGHT);
    const std::string got = host_read(want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "in order, nothing lost";
    EXPECT_TRUE(hsupt::wait_for([] { return hsu_al_ser_acm_held(kPort) == 0 && hsu_al_ser_acm_in_flight(kPort) == 0; }));
    EXPECT_EQ(app_write("again"), ZUBO_USB_OK);
    EXPECT_EQ(host_read(5), "again");
    leave_module();
    take_down();
  });
}

// A host that sends faster than the module reads: past the channel's limit
// the host is held off (its transfers wait), and everything it sent is read
// in order once the module drains the channel.
TEST_F(zubo_usb_usbip, AHostFasterThanTheModuleIsHeldOffWithNothingLost) {
  with_stack([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    start_module();
    ASSERT_EQ(kcall(ZUBO_USB_OPEN), ZUBO_USB_OK);
    ASSERT_EQ(app_register(ZUBO_USB_IOCTL_RX_CB, module_rx), ZUBO_USB_OK);
    constexpr int kPackets = 40;
    std::vector<std::string> sent;
    std::vector<uint32_t> seqs;
    hsutf::on_host([&] {
      for (int i = 0; i < kPackets; i++) {
        std::string s(1000, (char)('a' + i % 26));
        s += std::to_string(i);
        sent.push_back(s);
        seqs.push_back(host.submit(ep_out, false, nullptr, reinterpret_cast<const uint8_t *>(s.data()),
                                   (uint32_t)s.size()));
      }
    });
    // The channel fills to its limit and reading stops there.
    ASSERT_TRUE(hsupt::wait_for([] { return zubo_usb_queued() >= ZUBO_USB_RX_LIMIT / 1010; }));
    const uint32_t held = zubo_usb_queued();
    hsu_os_delay_ms(100);
    EXPECT_LE(zubo_usb_queued(), held + 2) << "the host is held off";
    EXPECT_LT(zubo_usb_queued(), (uint32_t)kPackets);
    EXPECT_GE(dsm_large_item_pool.free_count, dsm_large_item_pool.item_count / 3) << "memory bounded";
    std::vector<std::string> got;
    for (int spins = 0; got.size() < sent.size() && spins < 2000; spins++) {
      std::string s;
      g_data.buffer_ptr = addr(g_data.in);
      memset(g_data.in, 0, sizeof g_data.in);
      const int32_t rc = kcall(ZUBO_USB_READ, addr(&g_data.buffer_ptr), sizeof g_data.in);
      if (rc == ZUBO_USB_OK) {
        got.emplace_back(reinterpret_cast<char *>(g_data.in));
      } else {
        ASSERT_EQ(rc, ZUBO_USB_ERR_NO_DATA);
        hsu_os_delay_ms(2);
      }
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    hsutf::on_host([&] {
      for (uint32_t s : seqs) {
        usbip_ret r;
        EXPECT_TRUE(host.wait(s, &r, 5000));
        EXPECT_EQ(r.status, 0);
      }
    });
    leave_module();
    take_down();
  });
}

}  // namespace
