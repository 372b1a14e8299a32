// SMS push handles: whitelists of sender numbers and queues of CoAP
// messages, all behind the agents' shared mutex.
#define LWM2M_SRC "ostra_lwm2m_sms_push"
#include "ostra_lwm2m_sms_push.h"

#include <string.h>

#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

namespace {

struct SmsPushMessage {
  SmsPushMessage *next;
  uint32_t length;
  uint8_t bytes[1];
};

struct white_entry {
  uint8_t used;
  char number[SMS_PUSH_NUMBER_SIZE];
};

struct SmsPushHandle {
  uint8_t used;
  SmsPushMessage *head, *tail;
  uint32_t count;
  white_entry white[SMS_PUSH_WHITELIST];
};
SmsPushHandle g_handles[SMS_PUSH_HANDLES];

class hold {
 public:
  hold() : m_(lwm2m_mtx_app_config()), ok_(m_ && nimb_os_mtx_get(m_, TX_WAIT_FOREVER) == 0) {}
  ~hold() {
    if (ok_) nimb_os_mtx_put(m_);
  }
  bool ok() const { return ok_; }

 private:
  nimb_os_mtx_t m_;
  bool ok_;
};

bool valid(int32_t h) { return h >= 0 && h < static_cast<int32_t>(SMS_PUSH_HANDLES) && g_handles[h].used; }

void empty(SmsPushHandle &h) {
  while (h.head) {
    SmsPushMessage *m = h.head;
    h.head = m->next;
    nimb_os_free(m);
  }
  h.tail = nullptr;
  h.count = 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// "+" and national forms of one number: the longer without its first
// character equals the shorter.
bool numbers_match(const char *a, size_t la, const char *b, size_t lb) {
  if (la == lb) return memcmp(a, b, la) == 0;
  if (la == lb + 1) return memcmp(a + 1, b, lb) == 0;
  if (lb == la + 1) return memcmp(b + 1, a, la) == 0;
  return false;
}

}  // namespace

extern "C" int32_t ostra_lwm2m_sms_push_open(int32_t *handle) {
  if (!handle) return -1;
  hold h;
  if (!h.ok()) return -1;
  for (uint32_t i = 0; i < SMS_PUSH_HANDLES; i++) {
    if (g_handles[i].used) continue;
    empty(g_handles[i]);
    memset(g_handles[i].white, 0, sizeof g_handles[i].white);
    g_handles[i].used = 1;
    *handle = static_cast<int32_t>(i);
    return 0;
  }
  return -1;
}

extern "C" int32_t ostra_lwm2m_sms_push_whitelist_add(int32_t handle, const char *number) {
  hold h;
  if (!h.ok()) return -1;
  if (!valid(handle) || !number || strlen(number) >= SMS_PUSH_NUMBER_SIZE) {
    LWM2M_ERR("invalid function parameters");
    return -1;
  }
  for (auto &e : g_handles[handle].white) {
    if (e.used) continue;
    strcpy(e.number, number);
    e.used = 1;
    return 0;
  }
  return -1;
}

extern "C" uint8_t ostra_lwm2m_sms_push_match(const char *number, int32_t *handles, uint32_t *count) {
  if (!number || !handles || !count || *count == 0) return 0;
  size_t ln = strnlen(number, 31);
  if (ln >= 31) return 0;
  hold h;
  if (!h.ok()) return 0;
  for (uint32_t i = 0; i < SMS_PUSH_HANDLES; i++) {
    if (!g_handles[i].used) continue;
    for (const auto &e : g_handles[i].white) {
      if (!e.used || !numbers_match(e.number, strlen(e.number), number, ln)) continue;
      LWM2M_DBG("Number whitelisted at index %d", (int)i);
      handles[0] = static_cast<int32_t>(i);
      *count = 1;
      return 1;
    }
  }
  return 0;
}

extern "C" int32_t SMS_push_add(int32_t handle, uint8_t kind, const void *text, uint32_t length) {
  if (kind != SMS_PUSH_BINARY && kind != SMS_PUSH_HEX_TEXT) return 0;  // other kinds are dropped
  if (!text && length) return -1;
  uint32_t n = kind == SMS_PUSH_BINARY ? length : length / 2;
  auto *m = static_cast<SmsPushMessage *>(nimb_os_calloc(1, sizeof(SmsPushMessage) + n));
  if (!m) {
    LWM2M_ERR("Not enough heap memory for internal use");
    return -1;
  }
  const auto *src = static_cast<const uint8_t *>(text);
  if (kind == SMS_PUSH_BINARY) {
    if (n) memcpy(m->bytes, src, n);
  } else {
    for (uint32_t i = 0; i < n; i++)
      m->bytes[i] = static_cast<uint8_t>(hex_value(static_cast<char>(src[2 * i])) << 4 |
                                         hex_value(static_cast<char>(src[2 * i + 1])));
  }
  m->length = n;
  hold h;
  if (!h.ok() || !valid(handle)) {
    nimb_os_free(m);
    return -1;
  }
  SmsPushHandle &ph = g_handles[handle];
  if (ph.tail)
    ph.tail->next = m;
  else
    ph.head = m;
  ph.tail = m;
  ph.count++;
  LWM2M_DBG("SMS_push_add (fd=%d)! (ASCII-len=%d)", (int)handle, (int)length);
  return 0;
}

extern "C" int32_t ostra_lwm2m_sms_push_get_message(int32_t handle, void *buffer, uint32_t size) {
  if (!buffer) return -1;
  SmsPushMessage *m = nullptr;
  {
    hold h;
    if (!h.ok() || !valid(handle) || !g_handles[handle].head) return -1;
    SmsPushHandle &ph = g_handles[handle];
    m = ph.head;
    ph.head = m->next;
    if (!ph.head) ph.tail = nullptr;
    ph.count--;
  }
  uint32_t n = m->length < size ? m->length : size;
  memcpy(buffer, m->bytes, n);
  nimb_os_free(m);
  return static_cast<int32_t>(n);
}

extern "C" uint8_t ostra_lwm2m_sms_push_pending(int32_t handle) {
  hold h;
  if (!h.ok() || !valid(handle)) return 0;
  return static_cast<uint8_t>(g_handles[handle].count > 255 ? 255 : g_handles[handle].count);
}

extern "C" int32_t ostra_lwm2m_sms_push_close(int32_t handle) {
  hold h;
  if (!h.ok() || !valid(handle)) return -1;
  memset(g_handles[handle].white, 0, sizeof g_handles[handle].white);
  g_handles[handle].used = 0;
  // The queued messages stay until the handle is opened again, which
  // empties it: none is lost to a reader that still holds the handle.
  return 0;
}

extern "C" void ostra_lwm2m_sms_push_reset_state(void) {
  for (auto &h : g_handles) {
    empty(h);
    h = SmsPushHandle{};
  }
}
