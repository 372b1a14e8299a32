// The adaptation task's command ring. Producers run in any context, so the
// ring is guarded by masking interrupts; the task drains it in order. It is
// a watchdog client: a timer of the report period wakes it to report, and
// every received item it hands on is followed by a report.
#include "hsu_al_task.h"

#include <initializer_list>

#include "dog.h"
#include "err.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "queue.h"
#include "rcinit.h"
#include "timer.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

constexpr uint32_t kSigDog = 0x1u;
constexpr uint32_t kSigCommand = 0x2u;
constexpr uint32_t kSigData = 0x4u;
constexpr uint32_t kSigRemoteWakeup = 0x8u;
constexpr uint32_t kSigStop = 0x80u;
constexpr uint32_t kDogTimeoutMs = 60000;

struct entry {
  hsu_al_task_cmd_fn fn;
  uint32_t arg;
  uint8_t giant;
};

struct state {
  entry ring[HSU_AL_TASK_RING];
  uint32_t read, write;
  vekt_signal_t signal;
  vekt_signal_t stopped;
  vekt_thread_t thread;
  bool signal_ready, running, exited;
  uint32_t run;
  queue_type ecm_control, ecm_rx, serial_rx, serial_flow;
  bool queues_ready;
  uint32_t forwarding;
  hsu_al_task_forwarders fwd;
  // The serial layer's pair, set apart from the others so that neither
  // owner overwrites the other's; the lock keeps a forwarder from being
  // taken away while it runs (ordered before the giant mutex).
  hsu_al_task_serial_forwarders serial;
  vekt_mutex_t serial_lock;
  dog_handle dog;
  uint32_t dog_period_ms;
  timer_type dog_timer;
  bool dog_timer_defined;
};

state g;

void *task_body(void *) {
  hsu_al_task_main(0);
  return nullptr;
}

void init_queues() {
  if (g.queues_ready) return;
  queue_init(&g.ecm_control);
  queue_init(&g.ecm_rx);
  queue_init(&g.serial_rx);
  queue_init(&g.serial_flow);
  g.queues_ready = true;
}

// The queues keep their own locks.
void put(queue_type *q, void *item) {
  if (item) queue_put(q, item);
  if (g.signal_ready) vekt_signal_set(&g.signal, kSigData);
}

void *take(queue_type *q) {
  if (queue_cnt(q) <= 0) return nullptr;
  void *item = queue_get(q);
  if (item == nullptr) ERR_FATAL(0, 0, 0);
  return item;
}

void dog_report() {
  if (g.dog) dog_client_report(g.dog);
}

void drain(queue_type *q, void (*forward)(void *)) {
  if (!forward) return;
  while (void *item = take(q)) {
    forward(item);
    dog_report();
  }
}

void drain_serial() {
  vekt_pimutex_lock(&g.serial_lock);
  const hsu_al_task_serial_forwarders f = g.serial.rx ? g.serial : hsu_al_task_serial_forwarders{g.fwd.serial_rx,
                                                                                               g.fwd.port_rx_enabled};
  drain(&g.serial_rx, f.rx);
  // The flow-controlled queue keeps its order: a head whose port holds it
  // back holds back everything behind it.
  while (f.rx && f.rx_enabled) {
    void *head = queue_check(&g.serial_flow);
    if (!head) break;
    if (!f.rx_enabled(head)) {
      g.forwarding = 0;
      break;
    }
    take(&g.serial_flow);
    g.forwarding = 1;
    f.rx(head);
    dog_report();
  }
  vekt_pimutex_unlock(&g.serial_lock);
}

void deliver() {
  drain(&g.ecm_control, g.fwd.ecm_control);
  if (g.fwd.ecm_open && g.fwd.ecm_open()) drain(&g.ecm_rx, g.fwd.ecm_rx);
  drain_serial();
}

// The watchdog knows the task by its thread; a report period of 0 means
// the watchdog wants no reports.
void dog_start() {
  g.dog = dog_register((uint32_t)(uintptr_t)vekt_thread_get_id(), kDogTimeoutMs);
  g.dog_period_ms = dog_get_report_period(g.dog);
  if (!g.dog_period_ms) return;
  if (!g.dog_timer_defined) {
    timer_def(&g.dog_timer, nullptr, TIMER_NOTIFY_SIGNAL, &g.signal, kSigDog);
    g.dog_timer_defined = true;
  }
  timer_set(&g.dog_timer, g.dog_period_ms, 0, TIMER_UNIT_MSEC);
}

void dog_stop() {
  if (g.dog_timer_defined) {
    timer_clr(&g.dog_timer, TIMER_UNIT_MSEC, nullptr);
    timer_undef(&g.dog_timer);
    g.dog_timer_defined = false;
  }
  if (g.dog) dog_deregister(g.dog);
  g.dog = 0;
}

int prepare() {
  g.read = g.write = 0;
  for (entry &e : g.ring) e = {};
  g.run = 0;
  g.exited = false;
  g.queues_ready = false;
  init_queues();
  g.fwd = {};
  g.serial = {};
  g.forwarding = 0;
  g.dog = 0;
  g.dog_timer_defined = false;
  if (vekt_signal_init(&g.signal) != 0 || vekt_signal_init(&g.stopped) != 0 || vekt_pimutex_init(&g.serial_lock) != 0)
    return -1;
  g.signal_ready = true;
  return 0;
}

} // namespace

extern "C" void hsu_al_task_enqueue_cmd(hsu_al_task_cmd_fn fn, uint32_t arg, uint8_t giant) {
  if (fn == nullptr) ERR_FATAL(arg, 0, 0);
  uint32_t saved = vekt_int_lock();
  entry &e = g.ring[g.write];
  uint32_t next = (g.write + 1) % HSU_AL_TASK_RING;
  if (e.fn != nullptr || e.arg != 0 || next == g.read) ERR_FATAL(g.write, g.read, 0);
  e = {fn, arg, giant};
  g.write = next;
  vekt_int_unlock(saved);
  if (g.signal_ready) vekt_signal_set(&g.signal, kSigCommand);
}

extern "C" void hsu_al_task_enqueue_cmd_with_lock(hsu_al_task_cmd_fn fn, uint32_t arg) {
  hsu_al_task_enqueue_cmd(fn, arg, 1);
}

extern "C" void hsu_al_task_main(uint32_t) {
  // Started as the start-up task, the ring and signals are made here; the
  // selector of the next group queues onto them once the hand-shake is done.
  const bool from_startup = !g.running;
  if (from_startup) {
    if (prepare() != 0) ERR_FATAL(0, 0, 0);
    g.running = true;
  }
  dog_start();
  if (from_startup) rcinit_handshake_startup();
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g.signal, kSigDog | kSigCommand | kSigData | kSigRemoteWakeup | kSigStop,
                                     VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    if (bits & kSigDog) {
      dog_report();
      timer_set(&g.dog_timer, g.dog_period_ms, 0, TIMER_UNIT_MSEC);
    }
    if (bits & kSigRemoteWakeup) {
      HSU_GIANT_LOCK();
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, al_task_remote_wakeup_sig");
      if (g.fwd.wakeup_host) g.fwd.wakeup_host(0);
      HSU_GIANT_UNLOCK();
    }
    if (bits & kSigCommand) {
      for (;;) {
        uint32_t saved = vekt_int_lock();
        if (g.read == g.write) {
          vekt_int_unlock(saved);
          break;
        }
        entry e = g.ring[g.read];
        g.ring[g.read] = {};
        g.read = (g.read + 1) % HSU_AL_TASK_RING;
        vekt_int_unlock(saved);
        if (e.giant) HSU_GIANT_LOCK();
        e.fn(e.arg);
        if (e.giant) HSU_GIANT_UNLOCK();
        g.run++;
      }
    }
    if (bits & kSigData) deliver();
    if (bits & kSigStop) break;
  }
  dog_stop();
  g.exited = true;
  vekt_signal_set(&g.stopped, 1);
}

extern "C" int hsu_al_task_start(void) {
  if (g.running) return 0;
  if (prepare() != 0) return -1;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "hsu_al_task");
  vekt_thread_attr_set_priority(&attr, HSU_AL_TASK_PRIORITY);
  vekt_thread_attr_set_stack_size(&attr, HSU_AL_TASK_STACK);
  if (vekt_thread_create(&g.thread, &attr, task_body, nullptr) != 0) return -1;
  g.running = true;
  return 0;
}

extern "C" void hsu_al_task_stop(void) {
  if (!g.running) return;
  vekt_signal_set(&g.signal, kSigStop);
  vekt_signal_wait(&g.stopped, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  g.running = false;
  g.signal_ready = false;
  vekt_signal_destroy(&g.signal);
  vekt_signal_destroy(&g.stopped);
  vekt_pimutex_destroy(&g.serial_lock);
  // Their locks are made again by the next start.
  for (queue_type *q : {&g.ecm_control, &g.ecm_rx, &g.serial_rx, &g.serial_flow}) queue_destroy(q);
  g.queues_ready = false;
}

extern "C" uint32_t hsu_al_task_commands_run(void) { return g.run; }

extern "C" void hsu_al_task_put_ecm_control(void *item) { put(&g.ecm_control, item); }
extern "C" void hsu_al_task_put_ecm_rx(void *item) { put(&g.ecm_rx, item); }
extern "C" void hsu_al_task_put_serial_rx(void *item) { put(&g.serial_rx, item); }
extern "C" void hsu_al_task_put_serial_rx_flow(void *item) { put(&g.serial_flow, item); }

extern "C" void hsu_al_task_signal_remote_wakeup(void) {
  if (g.signal_ready) vekt_signal_set(&g.signal, kSigRemoteWakeup);
}

extern "C" void hsu_al_task_forwarders_set(const hsu_al_task_forwarders *f) {
  g.fwd = f ? *f : hsu_al_task_forwarders{};
  if (g.signal_ready) vekt_signal_set(&g.signal, kSigData);
}

extern "C" void hsu_al_task_serial_forwarders_set(const hsu_al_task_serial_forwarders *f) {
  if (!g.signal_ready) return;
  vekt_pimutex_lock(&g.serial_lock);
  g.serial = f ? *f : hsu_al_task_serial_forwarders{};
  vekt_pimutex_unlock(&g.serial_lock);
  vekt_signal_set(&g.signal, kSigData);
}

extern "C" void hsu_al_task_serial_drain(void (*each)(void *item)) {
  if (!g.signal_ready || !each) return;
  vekt_pimutex_lock(&g.serial_lock);
  while (void *item = take(&g.serial_rx)) each(item);
  while (void *item = take(&g.serial_flow)) each(item);
  vekt_pimutex_unlock(&g.serial_lock);
}

extern "C" void hsu_al_task_wakeup_host_set(int (*wakeup_host)(uint8_t core)) { g.fwd.wakeup_host = wakeup_host; }

extern "C" uint32_t hsu_al_task_forwarding(void) { return g.forwarding; }
