// The diagnostic family's kernel calls: an application's F3 messages, log
// records and events. Records, texts and payloads are copied out of the
// module's memory, checked against it, before the services see them; the
// console line of a message is formatted here, with %s texts read from the
// module the same way.
#include "zubo_diag.h"

#include <stdio.h>
#include <string.h>

#include "diag_event.h"
#include "diag_log.h"
#include "txm_module.h"
#include "zubo_handles.h"

static_assert(sizeof(void *) == 4, "a module's argument word holds a kernel address");

namespace {

constexpr uint32_t kTextMax = 512;  // a packet's format or file is cut there
constexpr uint32_t kFileMax = 64;
constexpr uint32_t kStringMax = 256;  // one %s text, cut there
constexpr uint32_t kSites = 16;

const void *ptr(uint32_t a) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(a)); }
uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A text of the calling module's memory, cut to fit out: false when it is
// null or leaves the module's memory before its end.
bool read_text(uint32_t address, char *out, uint32_t cap) {
  if (!address) return false;
  uint32_t i = 0;
  for (; i + 1 < cap; i++) {
    if (!zubo_handles::in_app_memory(address + i, 1)) return false;
    out[i] = static_cast<const char *>(ptr(address))[i];
    if (!out[i]) return true;
  }
  out[i] = '\0';
  return true;
}

// What a module's message is made of, in kernel memory.
struct app_message {
  f3_msg_const_full rec;  // the module's line, ssid and level; the texts below
  char format[kTextMax + 1];
  char file[kFileMax + 1];
  uint32_t count;
  uint32_t args[F3_MSG_MAX_ARGS];  // past count: 0, as the counted sends pass them
  char text[kTextMax + 1];         // formatted
};

// One conversion of printf's on 32-bit argument words. Only those that
// read a word as an integer, a character or a text of the module's are
// taken: %n would write, and the floating and 64-bit ones read past the
// word.
bool format_one(const char *&p, uint32_t value, char *out, uint32_t cap) {
  char spec[24] = "%";
  uint32_t s = 1;
  while (*p && strchr("-+ #0", *p) && s < 8) spec[s++] = *p++;
  while (*p >= '0' && *p <= '9' && s < 12) spec[s++] = *p++;
  if (*p == '.') {
    spec[s++] = *p++;
    while (*p >= '0' && *p <= '9' && s < 16) spec[s++] = *p++;
  }
  if (*p >= '0' && *p <= '9') return false;  // a width or precision too long to be meant
  // Every length taken is of a 32-bit word, or narrows it as the module's
  // own printf would.
  if (*p == 'h' || *p == 'l' || *p == 'z' || *p == 't') {
    const char first = *p;
    spec[s++] = *p++;
    if (first == 'h' && *p == 'h') spec[s++] = *p++;
    if (first == 'l' && *p == 'l') return false;  // 64 bits
  }
  const char conversion = *p;
  if (!conversion) return false;
  p++;
  spec[s++] = conversion;
  spec[s] = '\0';
  int n = 0;
  switch (conversion) {
  case 'd':
  case 'i':
    n = snprintf(out, cap, spec, static_cast<int>(value));
    break;
  case 'u':
  case 'x':
  case 'X':
  case 'o':
  case 'c':
    n = snprintf(out, cap, spec, static_cast<unsigned>(value));
    break;
  case 'p':
    n = snprintf(out, cap, spec, ptr(value));
    break;
  case 's': {
    char text[kStringMax];
    if (!read_text(value, text, sizeof text)) return false;
    n = snprintf(out, cap, spec, text);
    break;
  }
  default:
    return false;
  }
  return n >= 0;
}

// The message's text as the console and the formatted send show it.
bool format_text(app_message *m) {
  uint32_t at = 0, next = 0;
  const uint32_t cap = sizeof m->text;
  for (const char *p = m->format; *p && at + 1 < cap;) {
    if (*p != '%') {
      m->text[at++] = *p++;
      continue;
    }
    if (p[1] == '%') {
      m->text[at++] = '%';
      p += 2;
      continue;
    }
    ++p;
    const uint32_t value = next < F3_MSG_MAX_ARGS ? m->args[next] : 0;
    next++;
    char piece[kTextMax + 1];
    if (!format_one(p, value, piece, sizeof piece)) return false;
    for (const char *c = piece; *c && at + 1 < cap; c++) m->text[at++] = *c;
  }
  m->text[at] = '\0';
  return true;
}

// The module's record and its texts into m; false for a null or foreign
// pointer or a format the kernel does not take.
bool take_message(uint32_t record, uint32_t count, const uint32_t *words, app_message *m) {
  f3_msg_const_full user;
  if (!record || !zubo_handles::in_app_memory(record, sizeof user)) return false;
  memcpy(&user, ptr(record), sizeof user);
  if (!read_text(addr(user.desc.text.str), m->format, sizeof m->format) ||
      !read_text(addr(user.file), m->file, sizeof m->file))
    return false;
  m->rec = {{user.desc.line, user.desc.ssid, user.desc.level, {m->format}}, m->file};
  m->count = count < F3_MSG_MAX_ARGS ? count : F3_MSG_MAX_ARGS;
  for (uint32_t i = 0; i < F3_MSG_MAX_ARGS; i++) m->args[i] = i < m->count ? words[i] : 0;
  return format_text(m);
}

// The records of the counted sends: a tool's second stream keeps the record's
// address and reads its texts when the drain expands it, after the call has
// returned, so each call site of a module keeps its copy here; the least
// recently used one makes room.
struct site {
  const void *module;
  uint32_t record;  // its address in the module
  uint32_t used;
  f3_msg_const_full rec;
  char format[kTextMax + 1];
  char file[kFileMax + 1];
};

struct family_state {
  zubo_handles::family_lock lock;
  site sites[kSites];
  uint32_t clock;
};
family_state g;

site *site_of(const void *module, uint32_t record) {
  site *oldest = &g.sites[0];
  for (site &s : g.sites) {
    if (s.module == module && s.record == record) return &s;
    if (s.used < oldest->used) oldest = &s;
  }
  oldest->module = module;
  oldest->record = record;
  return oldest;
}

int32_t msg_send(uint32_t record, uint32_t count, const uint32_t *words) {
  app_message m;
  if (!take_message(record, count, words, &m)) return ZUBO_DIAG_ERR;
  {
    zubo_handles::guard hold(g.lock);
    site *s = site_of(zubo_handles::caller_module(), record);
    s->used = ++g.clock;
    memcpy(s->format, m.format, sizeof s->format);
    memcpy(s->file, m.file, sizeof s->file);
    s->rec = {{m.rec.desc.line, m.rec.desc.ssid, m.rec.desc.level, {s->format}}, s->file};
    const uint32_t *a = m.args;
    f3_msg_send_n(&s->rec, m.count, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
  }
  txm_module_manager_print(m.text);
  return ZUBO_DIAG_OK;
}

int32_t msg_sprintf(uint32_t record, uint32_t count, const uint32_t *words) {
  app_message m;
  if (!take_message(record, count, words, &m)) return ZUBO_DIAG_ERR;
  // Formatted here, where its %s texts were checked: the message service
  // formats the finished text alone.
  static const char kAsIs[] __attribute__((aligned(4))) = "%s";
  const f3_msg_const_full as_is = {{m.rec.desc.line, m.rec.desc.ssid, m.rec.desc.level, {kAsIs}}, m.file};
  f3_msg_sprintf_n(&as_is, 1, addr(m.text));
  txm_module_manager_print(m.text);
  return ZUBO_DIAG_OK;
}

// The log calls work on a copy: the module's record may sit at any
// address, and may change while the service reads it.
int32_t log_submit(uint32_t record) {
  diag_log_record head;
  if (!record || !zubo_handles::in_app_memory(record, sizeof head)) return ZUBO_DIAG_ERR;
  memcpy(&head, ptr(record), sizeof head);
  if (head.len < ZUBO_DIAG_LOG_MIN_LENGTH || head.len > ZUBO_DIAG_LOG_MAX_LENGTH || !diag_log_status(head.code))
    return 0;
  if (!zubo_handles::in_app_memory(record, head.len)) return ZUBO_DIAG_ERR;
  static uint8_t copy[ZUBO_DIAG_LOG_MAX_LENGTH] __attribute__((aligned(4)));
  zubo_handles::guard hold(g.lock);
  memcpy(copy, ptr(record), head.len);
  memcpy(copy, &head, sizeof head);  // the length checked, whatever the module wrote since
  return diag_log_submit(copy) ? 1 : 0;
}

int32_t log_set(uint32_t id, uint32_t record, uint32_t value) {
  diag_log_record head;
  if (!record || !zubo_handles::in_app_memory(record, sizeof head)) return ZUBO_DIAG_ERR;
  memcpy(&head, ptr(record), sizeof head);
  if (id == ZUBO_DIAG_ID_LOG_SET_LENGTH) head.len = static_cast<uint16_t>(value);
  if (id == ZUBO_DIAG_ID_LOG_SET_CODE) diag_log_set_code(&head, static_cast<uint16_t>(value));
  if (id == ZUBO_DIAG_ID_LOG_SET_TIME) diag_log_set_timestamp(&head);
  memcpy(const_cast<void *>(ptr(record)), &head, sizeof head);
  return ZUBO_DIAG_OK;
}

int32_t event_payload(uint32_t event, uint32_t length, uint32_t payload) {
  uint8_t copy[255];
  if (!payload || length > sizeof copy || !zubo_handles::in_app_memory(payload, length)) return ZUBO_DIAG_ERR;
  memcpy(copy, ptr(payload), length);
  diag_event_report_payload(static_cast<uint16_t>(event), static_cast<uint8_t>(length), copy);
  return ZUBO_DIAG_OK;
}

}  // namespace

extern "C" int32_t zubo_diag_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1,
                                           uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6,
                                           uint32_t w7, uint32_t w8, uint32_t) {
  const uint32_t words[F3_MSG_MAX_ARGS] = {w0, w1, w2, w3, w4, w5, w6, w7, w8};
  switch (id) {
  case ZUBO_DIAG_ID_MSG_SEND: return msg_send(a1, a2, words);
  case ZUBO_DIAG_ID_MSG_SPRINTF: return msg_sprintf(a1, a2, words);
  case ZUBO_DIAG_ID_LOG_SUBMIT: return log_submit(a1);
  case ZUBO_DIAG_ID_LOG_SET_LENGTH:
  case ZUBO_DIAG_ID_LOG_SET_CODE:
  case ZUBO_DIAG_ID_LOG_SET_TIME: return log_set(id, a1, a2);
  case ZUBO_DIAG_ID_LOG_STATUS: return diag_log_status(static_cast<uint16_t>(a1));
  case ZUBO_DIAG_ID_EVENT:
    diag_event_report(static_cast<uint16_t>(a1));
    return ZUBO_DIAG_OK;
  case ZUBO_DIAG_ID_EVENT_PAYLOAD: return event_payload(a1, a2, w0);
  default: return ZUBO_DIAG_ERR;  // ids of the family without an operation
  }
}
