// The trace service and family 22: trace classes enabled by bit, lines
// sent as diagnostic messages, and the outputs an application prints its
// own lines to, each device open while the output has a user.
#include "nimb_trace.h"

#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "nimb_rm_internal.h"
#include "nimb_uart.h"
#include "nimb_usb.h"
#include "tx_api.h"
#include "vekt.h"
#include "vekt_intlock.h"

using namespace nimb_rm;

namespace {

constexpr uint32_t kOutputs = 3;
// The family's own answer to a missing response.
constexpr uint32_t kNoResponse = 5;
constexpr uint32_t kPrefixLength = 13;  // "QV[%08X]:"
constexpr uint32_t kTextMax = 1024;

struct output_state {
  uint32_t users;
  void *device;  // the USB serial or UART handle
};

struct trace_state {
  uint32_t classes;  // bit n: class n enabled; read and set with interrupts held off
  output_state outputs[kOutputs];
  vekt_mutex_t lock;  // the outputs: a print holds it while its text is on the wire
};
trace_state g;
ULONG g_run = ~0ul;

// The state of this kernel run, its lock made by the first caller: the
// service has no start-up entry of its own, and no other thread runs
// while interrupts are held off.
void this_run() {
  if (tx_port_first_in_run(&g_run)) {
    g = trace_state{};
    vekt_pimutex_init(&g.lock);
  }
}

vekt_mutex_t *lock() {
  vekt_int_lock_guard hold;
  this_run();
  return &g.lock;
}

// Every trace line asks for its class: never behind a print that waits
// for a slow wire.
template <typename F>
uint8_t with_classes(F &&f) {
  vekt_int_lock_guard hold;
  this_run();
  return f(g.classes);
}

bool valid_output(uint32_t output) { return output >= NIMB_TRACE_OUTPUT_USB1 && output <= NIMB_TRACE_OUTPUT_UART; }

void *open_device(uint32_t output) {
  if (output == NIMB_TRACE_OUTPUT_UART) {
    nimb_uart_handle h = nimb_uart_open("/dev/tty0", 0);
    return h == NIMB_UART_HANDLE_INVALID ? nullptr : h;
  }
  nimb_usb_handle h = nimb_usb_open(output == NIMB_TRACE_OUTPUT_USB1 ? "/dev/USB0" : "/dev/USB1", 0);
  return h == NIMB_USB_HANDLE_INVALID ? nullptr : h;
}

void close_device(uint32_t output, void *device) {
  if (output == NIMB_TRACE_OUTPUT_UART)
    nimb_uart_close(static_cast<nimb_uart_handle>(device));
  else
    nimb_usb_close(static_cast<nimb_usb_handle>(device));
}

// Levels 1 (fatal) to 5 (debug) as the diagnostic message levels.
uint32_t f3_level(uint32_t level) {
  switch (level) {
  case 1: return F3_LVL_FATAL;
  case 2: return F3_LVL_ERROR;
  case 3: return F3_LVL_HIGH;
  case 4: return F3_LVL_MED;
  default: return F3_LVL_LOW;
  }
}

uint32_t word_at(const void *s, uint32_t offset) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(s) + offset, sizeof v);
  return v;
}

void put_byte(void *response, uint8_t value) {
  const uint32_t word = value;
  memcpy(static_cast<uint8_t *>(response) + 4, &word, sizeof word);
}

// The application's NUL-ended text, all of it in its memory, copied into
// out (kTextMax + 1 bytes); its length, or -1. The line is made from the
// copy: while it waits for the service another thread of the application
// may move the text's end, and the firmware would read on past its memory.
int32_t copy_text(nimb_rm_context *context, uint32_t address, char *out) {
  for (uint32_t n = 0; n < kTextMax; n++) {
    if (!address || !in_context(context, address + n, 1)) return -1;
    out[n] = *reinterpret_cast<const char *>(address + n);
    if (!out[n]) return static_cast<int32_t>(n);
  }
  return -1;
}

}  // namespace

extern "C" uint8_t nimb_trace_enable_all(void) {
  return with_classes([](uint32_t &c) {
    c = (1u << NIMB_TRACE_CLASSES) - 1;
    return uint8_t{1};
  });
}

extern "C" uint8_t nimb_trace_enable_class(uint32_t cls) {
  if (cls >= NIMB_TRACE_CLASSES) return 0;
  return with_classes([cls](uint32_t &c) {
    c |= 1u << cls;
    return uint8_t{1};
  });
}

extern "C" uint8_t nimb_trace_disable_class(uint32_t cls) {
  if (cls >= NIMB_TRACE_CLASSES) return 0;
  return with_classes([cls](uint32_t &c) {
    c &= ~(1u << cls);
    return uint8_t{1};
  });
}

extern "C" uint8_t nimb_trace_class_enabled(uint32_t cls) {
  if (cls >= NIMB_TRACE_CLASSES) return 0;
  return with_classes([cls](uint32_t &c) { return static_cast<uint8_t>((c >> cls) & 1u); });
}

extern "C" uint8_t nimb_trace_set_output(uint32_t output) {
  if (!valid_output(output)) return 0;
  vekt_mutex_guard l(lock());
  output_state &o = g.outputs[output - 1];
  if (!o.users && !(o.device = open_device(output))) return 0;
  o.users++;
  return 1;
}

extern "C" uint8_t nimb_trace_release_output(uint32_t output) {
  if (!valid_output(output)) return 0;
  vekt_mutex_guard l(lock());
  output_state &o = g.outputs[output - 1];
  if (!o.users) return 0;
  if (--o.users == 0) {
    close_device(output, o.device);
    o.device = nullptr;
  }
  return 1;
}

extern "C" uint8_t nimb_trace_app_print(uint32_t output, const char *text) {
  if (!valid_output(output) || !text) return 0;
  vekt_mutex_guard l(lock());
  const output_state &o = g.outputs[output - 1];
  if (!o.users) return 0;
  const auto n = static_cast<uint32_t>(strlen(text));
  const int32_t wrote = output == NIMB_TRACE_OUTPUT_UART
                            ? nimb_uart_write(static_cast<nimb_uart_handle>(o.device), text, n)
                            : nimb_usb_write(static_cast<nimb_usb_handle>(o.device), text, n);
  return wrote == static_cast<int32_t>(n) ? 1 : 0;
}

extern "C" uint8_t nimb_trace_log_text(const char *file, uint32_t line, uint32_t cls, uint32_t level,
                                       const char *text) {
  if (!text || !nimb_trace_class_enabled(cls)) return 0;
  f3_msg_const_full rec{};
  rec.desc.line = static_cast<uint16_t>(line);
  rec.desc.ssid = F3_SSID_DFLT;
  rec.desc.level = f3_level(level);
  rec.desc.text.str = "%s";
  rec.file = file ? file : "";
  f3_msg_sprintf(&rec, text);
  return 1;
}

extern "C" uint32_t nimb_trace_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                   nimb_rm_context *context) {
  if (!response) return kNoResponse;
  uint8_t r = 0;
  switch (subfamily) {
  case 0:
    r = nimb_trace_enable_all();
    if (request && valid_output(word_at(request, 8))) r = nimb_trace_set_output(word_at(request, 8));
    break;
  case 1:
    if (request && valid_output(word_at(request, 8))) r = nimb_trace_release_output(word_at(request, 8));
    break;
  case 2:
  case 3:
    if (!request) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = subfamily == 2 ? nimb_trace_enable_class(word_at(request, 4)) : nimb_trace_disable_class(word_at(request, 4));
    break;
  case 4: {
    // The application's text leaves room for the prefix at its start.
    if (!request) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    const uint32_t text = word_at(request, 28), file = word_at(request, 20);
    char line_text[kTextMax + 1], file_name[kTextMax + 1];
    if (copy_text(context, text, line_text) < static_cast<int32_t>(kPrefixLength) ||
        (file && copy_text(context, file, file_name) < 0))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    char prefix[kPrefixLength + 1];
    snprintf(prefix, sizeof prefix, "QV[%08X]:", static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
    memcpy(reinterpret_cast<void *>(text), prefix, kPrefixLength);
    memcpy(line_text, prefix, kPrefixLength);
    const uint32_t output = word_at(request, 12);
    if (output == 0)
      r = nimb_trace_log_text(file ? file_name : nullptr, word_at(request, 24), word_at(request, 4),
                              word_at(request, 8), line_text);
    else if (output <= NIMB_TRACE_OUTPUT_UART)
      r = nimb_trace_app_print(output, line_text);
    break;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_byte(response, r);
  return 0;
}

extern "C" void nimb_trace_reset_state(void) {
  vekt_mutex_guard l(lock());
  for (uint32_t i = 0; i < kOutputs; i++) {
    if (g.outputs[i].users) close_device(i + 1, g.outputs[i].device);
    g.outputs[i] = output_state{};
  }
  with_classes([](uint32_t &c) {
    c = 0;
    return uint8_t{1};
  });
}
