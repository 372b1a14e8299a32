// Family 16 of the request dispatcher: loaded applications reach the nimb
// UART API through handles of their own, every text, buffer and output
// place checked against their memory, and their events delivered by the
// request-support tasks.
#include <string.h>

#include <string>

#include "nimb_rm_internal.h"
#include "nimb_uart.h"

using namespace nimb_rm;

namespace {

// The terminator counts too: text_of looks at 64 bytes at most, so the longest path it accepts has
// 63 characters.
constexpr uint32_t kPathMax = 64;
uint32_t g_next_handle;

// The result goes into bytes 4 to 7 of the response, so the caller's buffer must hold at least 8
// bytes.
void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// Each byte is checked before it is read, so a text ending right at the edge of the application's
// memory still passes. On false, `out` may hold the part read so far.
bool text_of(nimb_rm_context *c, uint32_t address, std::string &out) {
  out.clear();
  for (uint32_t n = 0; n < kPathMax; n++) {
    if (!in_context(c, address + n, 1)) return false;
    char ch = *reinterpret_cast<const char *>(address + n);
    if (!ch) return true;
    out += ch;
  }
  return false;
}

void deliver(uint32_t handle, uint32_t event, uint16_t, uint32_t value, nimb_rm_context *context) {
  nimb_event20 ev{};
  ev.size = sizeof ev;
  // The pairing is looked up at delivery, not at posting: an event that finds no application
  // handle by then is dropped below.
  ev.handle = nimb_rm_handle_application(context, NIMB_FAMILY_UART, handle);
  ev.event = static_cast<uint16_t>(event);
  ev.event_size = event == NIMB_UART_EVENT_DTR ? 1 : 4;
  ev.value = value;
  if (ev.handle) nimb_rm_ind(NIMB_FAMILY_UART, 0, &ev, sizeof ev, nullptr, 0, context);
}

// On the platform's callback context: only posts.
void service_callback(nimb_uart_handle h, uint32_t event, uint32_t size, void *data, void *user) {
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(h);
  r.words[1] = event;
  uint32_t value = 0;
  // The record carries a value and no pointer, so the data is copied now, 4 bytes at most; a
  // shorter event leaves the remaining bytes zero.
  if (data) memcpy(&value, data, size < sizeof value ? size : sizeof value);
  r.words[3] = value;
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = deliver;
  nimb_rm_post_callback(&r);
}

// Bytes an odd command copies to the application, and so the size its memory check uses: command 3
// gives 4, 15 gives 2, and an unlisted one such as 5 gives 1.
uint32_t out_size(uint32_t command) {
  switch (command) {
  case 1: return sizeof(nimb_uart_cfg);
  case 3: return 4;
  case 15:
  case 17: return 2;
  default: return 1;
  }
}

// Command 20 sets the context before 18 installs the function, so the callback finds its user
// value in place. The OR is 0 only when both calls returned 0.
int32_t set_callback(nimb_uart_handle h, nimb_rm_context *context, bool wanted) {
  if (!wanted) return nimb_uart_ioctl(h, 18, 0);
  int32_t a = nimb_uart_ioctl(h, 20, reinterpret_cast<uintptr_t>(context));
  int32_t b = nimb_uart_ioctl(h, 18, reinterpret_cast<uintptr_t>(service_callback));
  return a | b;
}

}  // namespace

// The return value reports a malformed request; what the UART API itself answered, failure
// included, goes into the response word with a return of 0.
extern "C" uint32_t nimb_uart_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                  nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_uart_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_UART, req.handle));
  if (!h) h = NIMB_UART_HANDLE_INVALID;
  switch (subfamily) {
  case NIMB_UART_SUB_OPEN: {
    std::string path;
    if (!text_of(context, req.pointer, path)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    nimb_uart_handle made = nimb_uart_open(path.c_str(), req.value);
    uint32_t app = 0xFFFFFFFFu;
    if (made != NIMB_UART_HANDLE_INVALID) {
      // 0 means no handle and 0xFFFFFFFF a failed open, so both are skipped: after 0xFFFFFFFE the
      // next handle is 1.
      do app = ++g_next_handle; while (app == 0 || app == 0xFFFFFFFFu);
      if (!nimb_rm_handle_add(context, NIMB_FAMILY_UART, reinterpret_cast<uint32_t>(made), app)) {
        nimb_uart_close(made);
        app = 0xFFFFFFFFu;
      }
    }
    put_word(response, app);
    return 0;
  }
  case NIMB_UART_SUB_CLOSE: {
    int32_t r = nimb_uart_close(h);
    // The pairing goes only after a successful close, so the application can still use its handle
    // when the close failed.
    if (r == 0) nimb_rm_handle_remove(context, NIMB_FAMILY_UART, req.handle);
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  case NIMB_UART_SUB_IOCTL: {
    const uint32_t c = req.command;
    int32_t r;
    if (c == 0) {
      nimb_uart_cfg cfg;
      if (!in_context(context, req.pointer, sizeof cfg)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      // Working on a copy lets the callback and user fields be replaced without touching the
      // application's own structure.
      memcpy(&cfg, reinterpret_cast<const void *>(req.pointer), sizeof cfg);
      const bool wanted = cfg.callback != nullptr;
      // The application's own function is no firmware callback.
      cfg.callback = nullptr;
      cfg.user = nullptr;
      r = nimb_uart_ioctl(h, 0, reinterpret_cast<uintptr_t>(&cfg));
      if (r == 0) r = set_callback(h, context, wanted);
    } else if (c == 18) {
      r = set_callback(h, context, req.pointer != 0);
    } else if (c <= 17 && (c & 1u)) {
      nimb_uart_cfg out{};
      const uint32_t n = out_size(c);
      if (!req.pointer || !in_context(context, req.pointer, n)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      r = nimb_uart_ioctl(h, c, reinterpret_cast<uintptr_t>(&out));
      // The callback and user value held here are the firmware's, so they are blanked before the
      // structure reaches the application.
      if (c == 1) out.callback = nullptr, out.user = nullptr;
      if (r == 0) memcpy(reinterpret_cast<void *>(req.pointer), &out, n);
    } else if (c <= 16) {
      r = nimb_uart_ioctl(h, c, req.value);
    } else {
      // Commands from 19 up stop here with the response word untouched; 20 is among them, so an
      // application cannot replace the context set_callback stored.
      return 0;
    }
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  case NIMB_UART_SUB_READ:
  case NIMB_UART_SUB_WRITE: {
    if (req.length && (!req.pointer || !in_context(context, req.pointer, req.length)))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    auto *buffer = reinterpret_cast<void *>(req.pointer);
    int32_t r = subfamily == NIMB_UART_SUB_READ ? nimb_uart_read(h, buffer, req.length)
                                                : nimb_uart_write(h, buffer, req.length);
    put_word(response, static_cast<uint32_t>(r));
    return 0;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

// A stopped module's UARTs are closed: nobody would read them any more.
void nimb_uart_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_UART, &app, &firmware))
    nimb_uart_close(reinterpret_cast<nimb_uart_handle>(firmware));
}
