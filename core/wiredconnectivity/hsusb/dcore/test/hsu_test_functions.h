// Two vendor functions for the device core's end-to-end tests, and the
// device parameters of a composition of both.
#ifndef HSU_TEST_FUNCTIONS_H
#define HSU_TEST_FUNCTIONS_H

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hsu_core.h"
#include "hsu_os.h"

namespace hsutf {

// ---- two vendor functions --------------------------------------------------
// A: an interface association of a notification interface (interrupt IN)
// and a data interface (bulk IN and OUT). B: one interface whose
// alternate setting 1 has a bulk pair, with class requests of its own.
struct fn_a {
  pipe_desc_t notify{}, data[2]{};
  alt_desc_t alt_notify{}, alt_data{};
  iface_desc_t ifaces[2]{};
  uint8_t iad[8] = {8, 0x0B, 0, 2, 2, 2, 1, 0};
  std::vector<uint8_t> extra;  // class descriptors of the notification interface
  fd_desc_t desc{};
  int enables = 0, disables = 0;
};
inline fn_a g_a;

struct fn_b {
  pipe_desc_t pipes[2]{};
  alt_desc_t alts[2]{};
  iface_desc_t iface{};
  fd_desc_t desc{};
  int enables = 0, disables = 0, class_requests = 0;
  core_t *core = nullptr;
};
inline fn_b g_b;

inline void bulk(pipe_desc_t *p, bool out) {
  *p = pipe_desc_t{};
  p->type = PIPE_BULK;
  p->attributes = out ? PIPE_ATTR_OUT : 0;
  p->max_packet_fs = 64;
  p->max_packet_hs = 512;
  p->max_packet_ss = 1024;
}

inline fd_desc_t *a_config(void *) { return &g_a.desc; }
inline int a_enable(void *) { return ++g_a.enables, 0; }
inline void a_disable(void *) { g_a.disables++; }
inline const fd_ops_t kOpsA = {a_config, a_enable, a_disable, nullptr, nullptr, nullptr};

inline fd_desc_t *b_config(void *) { return &g_b.desc; }
inline int b_enable(void *) { return ++g_b.enables, 0; }
inline void b_disable(void *) { g_b.disables++; }
inline const fd_ops_t kOpsB = {b_config, b_enable, b_disable, nullptr, nullptr, nullptr};

// Class request 0x21/0x22 (IN, 4 bytes) on B's interface.
inline int b_request(void *, const uint8_t *setup) {
  if (setup[0] != 0xA1 || setup[1] != 0x22) return HSU_CORE_ENOTSUP;
  g_b.class_requests++;
  uint8_t *buf = core_ep0_buffer(g_b.core);
  memcpy(buf, "\x01\x02\x03\x04", 4);
  return post_command_reply(g_b.core, 4, (uint16_t)(setup[6] | setup[7] << 8), g_b.core->setup_seq);
}

inline int init_a(core_t *core) {
  g_a.notify = pipe_desc_t{};
  g_a.notify.type = PIPE_INTR;
  g_a.notify.max_packet_fs = g_a.notify.max_packet_hs = g_a.notify.max_packet_ss = 16;
  g_a.notify.poll_interval = 9;
  bulk(&g_a.data[0], false);
  bulk(&g_a.data[1], true);
  g_a.alt_notify = {1, &g_a.notify, nullptr, 0};
  g_a.alt_data = {2, g_a.data, nullptr, 0};
  g_a.ifaces[0] = iface_desc_t{};
  g_a.ifaces[0].alts = &g_a.alt_notify;
  g_a.ifaces[0].alt_count = 1;
  g_a.ifaces[0].number = 0xFF;
  g_a.ifaces[0].if_class = 2;
  g_a.ifaces[0].if_subclass = 2;
  g_a.ifaces[0].if_protocol = 1;
  g_a.ifaces[0].extra_desc = g_a.extra.data();
  g_a.ifaces[0].extra_len = (uint16_t)g_a.extra.size();
  g_a.ifaces[1] = iface_desc_t{};
  g_a.ifaces[1].alts = &g_a.alt_data;
  g_a.ifaces[1].alt_count = 1;
  g_a.ifaces[1].number = 0xFF;
  g_a.ifaces[1].if_class = 0x0A;
  g_a.desc = {SPEED_HIGH, 0, 2, g_a.ifaces, g_a.iad};
  return core_register_fd(core, &kOpsA, &g_a);
}

inline int init_b(core_t *core) {
  g_b.core = core;
  bulk(&g_b.pipes[0], false);
  bulk(&g_b.pipes[1], true);
  g_b.alts[0] = {0, nullptr, nullptr, 0};
  g_b.alts[1] = {2, g_b.pipes, nullptr, 0};
  g_b.iface = iface_desc_t{};
  g_b.iface.handler = b_request;
  g_b.iface.alts = g_b.alts;
  g_b.iface.alt_count = 2;
  g_b.iface.number = 0xFF;
  g_b.iface.if_class = 0xFF;
  g_b.iface.if_subclass = 0x42;
  g_b.desc = {SPEED_HIGH, 0, 1, &g_b.iface, nullptr};
  return core_register_fd(core, &kOpsB, &g_b);
}

inline fd_instance_t g_fds[2] = {{FD_TYPE_VENDOR, 1, init_a}, {FD_TYPE_VENDOR, 1, init_b}};
inline usb_device_info_t g_info;
inline config_param_t g_config;
inline device_params_t g_params;

inline void make_params(uint16_t product) {
  g_info = usb_device_info_t{};
  g_info.vendor = 0x05C6;
  g_info.product = product;
  g_info.product_str = "Ostra HX900";
  g_info.manufacturer_str = "Ostra";
  g_info.serial_str = "12ab0";
  g_info.config_str = "Ostra Configuration";
  g_info.bcd_usb = 0x0200;
  g_config = {2, g_fds, nullptr, CONFIG_ATTR_REMOTE_WAKEUP, 250};
  g_params = device_params_t{};
  g_params.enable_at_start = 1;
  g_params.dev_info = &g_info;
  g_params.config_count = 1;
  g_params.configs = &g_config;
}

// The host's calls block on its socket: they run on a host thread of their
// own while the kernel thread sleeps, so that the stack serves them.
template <class F>
inline void on_host(F f) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  while (!done) hsu_os_delay_ms(1);
  t.join();
}

}  // namespace hsutf

#endif
