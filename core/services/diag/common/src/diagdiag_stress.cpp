// The stress test (subsystem 18 code 6): each descriptor of the request
// starts a thread that floods the service with one kind of traffic (F3
// messages, log records, events, a fatal error) at its own priority; the
// diag task reaps finished threads from its idle processing.
#include <string.h>

#include "diag.h"
#include "diag_event.h"
#include "diag_log.h"
#include "diagdiag.h"
#include "diagpkt.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "osal.h"
#include "queue.h"
#include "rcinit.h"
#include "timer.h"

namespace {

constexpr uint16_t kStressCmd = 6;
constexpr uint32_t kDescBytes = 16;
constexpr uint32_t kStackBytes = 1024;
constexpr char kThreadName[] = "diagdiag_test_task";
// The least urgent priority of the kernel, the bound when no "sleep" task
// exists.
constexpr int kLeastUrgent = 255;

// A test thread's work, as the host sends it (little-endian).
struct __attribute__((packed)) stress_desc {
  uint8_t relative;   // 1: priority is an offset from the diag task's
  uint8_t reserved0;
  int16_t priority;   // kernel priority (0 most urgent), or the offset
  uint16_t kind;
  uint16_t reserved1;
  uint32_t count;     // items to send
  uint16_t pacing_ms; // wait between items; 0 only yields
  uint16_t reserved2;
};
static_assert(sizeof(stress_desc) == kDescBytes);

enum : uint8_t { kNew = 0, kRunning = 1, kFinished = 2 };

struct stress_task {
  queue_link_type link;
  volatile uint8_t state;
  uint8_t relative;
  int16_t priority;
  stress_desc desc;
  osal_tcb_type tcb;
  char name[sizeof kThreadName];
};

queue_type g_tasks;
bool g_ready;
bool g_cleanup_registered;
constexpr uint16_t kLogCode = 0x1000 | 0x0C7; // equipment 1, a test item
constexpr uint16_t kEventId = 414;

// The kinds a thread can send; any other is refused before a thread starts.
bool kind_known(uint16_t kind) {
  return kind <= 6 || (kind >= 11 && kind <= 18) || (kind >= 40 && kind <= 63);
}

void send_log(uint32_t payload, const uint32_t *id) {
  uint32_t length = (uint32_t)sizeof(diag_log_record) + payload;
  auto *r = static_cast<uint8_t *>(id ? diag_log_record_alloc_ex(kLogCode, length, 1, id)
                                      : diag_log_record_alloc(kLogCode, length));
  if (!r) return;
  memset(r + sizeof(diag_log_record), 0xA5, payload);
  diag_log_record_commit(r);
}

void send_one(uint16_t kind, uint32_t i) {
  // Texts are aligned so that their addresses never read as hashes.
  alignas(4) static const char kIdText[] = "stress id %d %d %d";
  alignas(4) static const char kLoggedText[] = __FILE_NAME__ ":stress logged %d %d %d";
  static const f3_msg_const_full kId = {{__LINE__, F3_SSID_DIAG, F3_LVL_LOW, {kIdText}}, __FILE_NAME__};
  static const f3_msg_const_full kLogged = {{__LINE__, F3_SSID_DIAG, F3_LVL_ERROR, {kLoggedText}}, __FILE_NAME__};
  const uint32_t id = 0x57000000u | kind;
  switch (kind) {
  case 0: F3_MSG(F3_SSID_DIAG, F3_LVL_LOW, "stress 0"); break;
  case 1: F3_MSG_1(F3_SSID_DIAG, F3_LVL_LOW, "stress 1 %d", i); break;
  case 2: F3_MSG_2(F3_SSID_DIAG, F3_LVL_LOW, "stress 2 %d %d", i, 2); break;
  case 3: F3_MSG_3(F3_SSID_DIAG, F3_LVL_LOW, "stress 3 %d %d %d", i, 2, 3); break;
  case 4: {
    F3_MSG_SITE_(F3_SSID_DIAG, F3_LVL_LOW, "stress 4 %d %d %d %d");
    f3_msg_send_var(&f3_site_, 4, i, 2, 3, 4);
    break;
  }
  case 5: {
    F3_MSG_SITE_(F3_SSID_DIAG, F3_LVL_LOW, "stress 5 %d %d %d %d %d");
    f3_msg_send_var(&f3_site_, 5, i, 2, 3, 4, 5);
    break;
  }
  case 6: {
    F3_MSG_SITE_(F3_SSID_DIAG, F3_LVL_LOW, "stress 6 %d %d %d %d %d %d");
    f3_msg_send_var(&f3_site_, 6, i, 2, 3, 4, 5, 6);
    break;
  }
  case 11: F3_MSG_3(F3_SSID_DIAG, F3_LVL_MED, "stress 11 %d %d %d", i, 11, 0); break;
  case 12: F3_MSG_3(F3_SSID_DIAG, F3_LVL_HIGH, "stress 12 %d %d %d", i, 12, 0); break;
  case 13: F3_MSG_3(F3_SSID_DIAG, F3_LVL_ERROR, "stress 13 %d %d %d", i, 13, 0); break;
  case 14: f3_msg_send3_log(&kLogged, i, 14, 0); break;
  case 15: ERR_FATAL(i, 15, 0);
  case 16: send_log(16, nullptr); break;
  case 17: diag_event_report(kEventId); break;
  case 18: diag_event_report_payload(kEventId, sizeof i, &i); break;
  default:
    if (kind >= 40 && kind <= 46) send_log(32u << (kind - 40), nullptr);
    else if (kind >= 47 && kind <= 52) f3_msg_send_ext3(&kId, F3_MSG_ID_32, &id, i, kind, 0);
    else send_log(16u * (kind - 52), &id);
    break;
  }
}

void *test_task(void *arg) {
  auto *t = static_cast<stress_task *>(arg);
  t->state = kRunning;
  for (uint32_t i = 0; i < t->desc.count; i++) {
    send_one(t->desc.kind, i);
    if (t->desc.pacing_ms) timer_sleep(t->desc.pacing_ms, TIMER_UNIT_MSEC, 1);
    else vekt_thread_yield();
  }
  t->state = kFinished;
  return nullptr;
}

int clamp_priority(int p) { return p < 1 ? 1 : p > kLeastUrgent ? kLeastUrgent : p; }

// The kernel counts priorities down (0 most urgent): a relative task runs
// offset steps more urgently than "diag", but never at or below "sleep".
int16_t task_priority(const stress_task &t) {
  if (t.relative != 1) return t.priority;
  int sleep = rcinit_lookup_prio("sleep");
  if (sleep <= 0) sleep = kLeastUrgent;
  int p = rcinit_lookup_prio(DIAG_TASK_NAME) - t.priority;
  return (int16_t)clamp_priority(p < sleep ? p : sleep - 1);
}

void cleanup(void *) {
  for (auto *t = static_cast<stress_task *>(queue_check(&g_tasks)); t;) {
    auto *next = static_cast<stress_task *>(queue_next(&g_tasks, &t->link));
    if (t->state == kFinished) {
      osal_thread_join(&t->tcb, nullptr);
      osal_delete_thread(&t->tcb);
      queue_delete(&g_tasks, &t->link);
      sys_free(t);
    }
    t = next;
  }
  if (queue_cnt(&g_tasks) == 0) {
    diag_idle_processing_unregister(cleanup, nullptr);
    g_cleanup_registered = false;
  }
}

void start(stress_task *t) {
  t->priority = task_priority(*t);
  memcpy(t->name, kThreadName, sizeof kThreadName);
  osal_thread_attr_type attr = {
      .stack_size = kStackBytes, .entry = test_task, .arg = t, .name = t->name, .priority = (uint16_t)t->priority};
  if (osal_create_thread(&t->tcb, &attr) != OSAL_SUCCESS) {
    F3_MSG(F3_SSID_DIAG, F3_LVL_ERROR, "diag stress: thread not created");
    queue_delete(&g_tasks, &t->link);
    sys_free(t);
  }
}

void *stress_cmd(void *request, uint16_t length) {
  auto *req = static_cast<const uint8_t *>(request);
  uint32_t n = 0;
  if (length >= 8) memcpy(&n, req + 4, 4);
  if (length < 8 || n > (0xFFFFu - 8) / kDescBytes || length != 8 + kDescBytes * n)
    return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  for (uint32_t i = 0; i < n; i++) {
    stress_desc d;
    memcpy(&d, req + 8 + kDescBytes * i, kDescBytes);
    if (!kind_known(d.kind)) return diagpkt_error_response(DIAG_BAD_PARM_F, request, length);
  }
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, kStressCmd, length));
  if (!r) return nullptr;
  memcpy(r, req, length);
  if (!g_ready) {
    queue_init(&g_tasks);
    g_ready = true;
  }
  for (uint32_t i = 0; i < n; i++) {
    auto *t = static_cast<stress_task *>(sys_malloc(sizeof(stress_task)));
    if (!t) {
      F3_MSG_2(F3_SSID_DIAG, F3_LVL_ERROR, "diag stress: no memory for task %d of %d", i, n);
      break;
    }
    memset(t, 0, sizeof *t);
    memcpy(&t->desc, req + 8 + kDescBytes * i, kDescBytes);
    t->state = kNew;
    t->relative = t->desc.relative;
    t->priority = t->desc.priority;
    queue_link(t, &t->link);
    queue_put(&g_tasks, t);
  }
  diagpkt_response_commit(r);
  for (auto *t = static_cast<stress_task *>(queue_check(&g_tasks)); t;) {
    auto *next = static_cast<stress_task *>(queue_next(&g_tasks, &t->link));
    if (t->state == kNew && !t->tcb.thread) start(t);
    t = next;
  }
  if (!g_cleanup_registered && queue_cnt(&g_tasks))
    g_cleanup_registered = diag_idle_processing_register(cleanup, nullptr);
  return nullptr;
}

const diagpkt_table_entry kRows[] = {{kStressCmd, kStressCmd, stress_cmd, 0}};
diagpkt_table_desc g_table = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kRows};

} // namespace

extern "C" void diagdiag_stress_init(void) { diagpkt_table_register(&g_table); }
