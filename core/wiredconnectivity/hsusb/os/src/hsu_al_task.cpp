// The adaptation task's command ring. Producers run in any context, so the
// ring is guarded by masking interrupts; the task drains it in order.
#include "hsu_al_task.h"

#include "err.h"
#include "hsu_os.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

constexpr uint32_t kSigCommand = 0x2u;
constexpr uint32_t kSigStop = 0x80u;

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
};

state g;

void *task_body(void *) {
  hsu_al_task_main(0);
  return nullptr;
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
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g.signal, kSigCommand | kSigStop, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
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
    if (bits & kSigStop) break;
  }
  g.exited = true;
  vekt_signal_set(&g.stopped, 1);
}

extern "C" int hsu_al_task_start(void) {
  if (g.running) return 0;
  g.read = g.write = 0;
  for (entry &e : g.ring) e = {};
  g.run = 0;
  g.exited = false;
  if (vekt_signal_init(&g.signal) != 0 || vekt_signal_init(&g.stopped) != 0) return -1;
  g.signal_ready = true;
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
}

extern "C" uint32_t hsu_al_task_commands_run(void) { return g.run; }
