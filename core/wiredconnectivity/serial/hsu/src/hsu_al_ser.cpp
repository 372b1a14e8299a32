// The USB serial adaptation layer's SIO entries over the functions the USB
// device stack gives it, and the SIO driver of the USB serial ports. Until
// a stack is there nothing opens, so that an open never claims a stream
// that carries nothing.
#include "hsu_al_ser.h"

#include "dsm_packet.h"
#include "f3_msg.h"
#include "hsu_log.h"

namespace {

// The port test and the SIO registration both walk this list, so a port added here is at once
// accepted by open and registered with the driver; the array size must grow with it.
constexpr sio_port_id kPorts[10] = {0x201, 0x21B, 0x202, 0x203, 0x204, 0x20F, 0x21C, 0x21D, 0x217, 0x214};

// Both pointers refer to tables the caller owns: the structures are not copied, so they must stay
// valid while they are set. A release store paired with an acquire load lets a reader that sees
// the pointer also see the fields filled in before it. The entries load a pointer once and work on
// that copy, so a set to null cannot come between the test and the call.
const hsu_al_ser_functions *g_functions;
const hsu_al_ser_line_functions *g_lines;

}  // namespace

extern "C" void hsu_al_ser_functions_set(const hsu_al_ser_functions *functions) {
  __atomic_store_n(&g_functions, functions, __ATOMIC_RELEASE);
}

extern "C" void hsu_al_ser_line_functions_set(const hsu_al_ser_line_functions *functions) {
  __atomic_store_n(&g_lines, functions, __ATOMIC_RELEASE);
}

extern "C" int hsu_al_ser_port_is_usb(sio_port_id port) {
  for (sio_port_id p : kPorts)
    if (p == port) return 1;
  return 0;
}

extern "C" sio_status hsu_al_ser_open(sio_open_type *open) {
  const hsu_al_ser_functions *f = __atomic_load_n(&g_functions, __ATOMIC_ACQUIRE);
  // The stack is tested before the record: a null record answers 3 without a stack and 1 with one.
  if (!f || !f->open) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, usb_not_init, open_ptr 0x%8X", (unsigned)(uintptr_t)open);
    return HSU_AL_SER_NOT_INITIALISED;
  }
  if (!open) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, open_ptr_null, open_ptr 0x%8X", 0u);
    return HSU_AL_SER_BAD_PORT;
  }
  if (!hsu_al_ser_port_is_usb(open->port_id)) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, unknown, port_id 0x%8X", (unsigned)open->port_id);
    return HSU_AL_SER_BAD_PORT;
  }
  const int32_t rc = f->open(open);
  // Just 0 and HSU_AL_SER_NO_SLOT pass through. An answer of 3 or -1 from the function becomes
  // HSU_AL_SER_BAD_PORT, so HSU_AL_SER_NOT_INITIALISED comes from this layer alone.
  return rc == 0 || rc == HSU_AL_SER_NO_SLOT ? (sio_status)rc : HSU_AL_SER_BAD_PORT;
}

extern "C" void hsu_al_ser_close(sio_stream_id stream, sio_port_id port, void (*close_done)(void)) {
  const hsu_al_ser_functions *f = __atomic_load_n(&g_functions, __ATOMIC_ACQUIRE);
  // The function that takes a callback becomes responsible for it, so it is not called here as
  // well. On the other path the callback runs before this returns, even for an unlisted port or
  // without a stack, so the caller is not left waiting.
  if (f && f->close_done && hsu_al_ser_port_is_usb(port)) {
    f->close_done(stream, port, close_done);
    return;
  }
  if (f && f->close && hsu_al_ser_port_is_usb(port)) f->close(stream, port);
  if (close_done) close_done();
}

extern "C" void hsu_al_ser_transmit(sio_stream_id stream, sio_port_id port, dsm_item_type *chain) {
  if (!chain) {
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "hsu_al_ser_transmit: no data for port 0x%X",
                   static_cast<unsigned>(port));
    return;
  }
  const hsu_al_ser_functions *f = __atomic_load_n(&g_functions, __ATOMIC_ACQUIRE);
  if (!f || !f->transmit || !hsu_al_ser_port_is_usb(port)) {
    // Nobody to send it: the chain is freed, as a driver frees what it sent.
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  f->transmit(stream, port, chain);
}

extern "C" dsm_pool_id hsu_al_ser_pool(void) {
  const hsu_al_ser_functions *f = __atomic_load_n(&g_functions, __ATOMIC_ACQUIRE);
  return f ? f->pool : nullptr;
}

extern "C" void hsu_al_ser_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  const hsu_al_ser_line_functions *f = __atomic_load_n(&g_lines, __ATOMIC_ACQUIRE);
  if (f && f->ioctl && hsu_al_ser_port_is_usb(port)) {
    f->ioctl(stream, port, cmd, param);
    return;
  }
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "hsu_al_ser_ioctl: no function for port 0x%X, cmd 0x%X",
                 static_cast<unsigned>(port), static_cast<unsigned>(cmd));
  // The read commands answer through param->state; writing 0 there keeps the caller from using
  // whatever the target held before.
  const bool read = cmd == SIO_CTL_READ_DTR || cmd == SIO_CTL_READ_RTS || cmd == SIO_CTL_READ_CARRIER ||
                    cmd == SIO_CTL_READ_RING;
  if (read && param && param->state) *param->state = 0;
}

extern "C" void hsu_al_ser_flush_tx(sio_stream_id stream, sio_port_id port, sio_done_cb done) {
  const hsu_al_ser_line_functions *f = __atomic_load_n(&g_lines, __ATOMIC_ACQUIRE);
  if (f && f->flush_tx && hsu_al_ser_port_is_usb(port)) {
    f->flush_tx(stream, port, done);
    return;
  }
  if (done) done();
}

namespace {

const sio_port_driver_fns kDriver = {hsu_al_ser_open,     hsu_al_ser_close, hsu_al_ser_ioctl, hsu_al_ser_transmit,
                                     hsu_al_ser_flush_tx, nullptr,          nullptr,          nullptr,
                                     nullptr,             nullptr};

}  // namespace

extern "C" uint32_t hsu_al_ser_sio_init(sio_register_fn register_fn) {
  for (sio_port_id p : kPorts) {
    sio_device_registration reg{};
    reg.port_id = p;
    reg.driver_available = 1;
    reg.driver_list = &kDriver;
    // The first refused registration ends the loop with 0, and ports registered before it are not
    // taken back. The record lives on the stack for one round, while the driver table it points to
    // is static.
    if (register_fn(&reg) == 0) return 0;
  }
  return 1;
}
