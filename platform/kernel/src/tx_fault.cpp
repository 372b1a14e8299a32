// Processor exceptions of kernel threads. On this host a thread's fault is
// a signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) of its host thread: the handler
// runs on the thread's own signal stack, suspends the thread where it stood
// and hands the fault to the kernel's exception handler thread, as the
// core's abort vectors hand a fault to the kernel.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "tx_internal.h"

namespace txk {
namespace {

constexpr size_t kSignalStackBytes = 64 * 1024;
thread_local void *tls_signal_stack;
// The stack the thread had before (the sanitizer's own, which it frees at
// the thread's end only when it finds it in place again).
thread_local stack_t tls_previous_stack;
bool g_installed;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

ULONG instruction_of(void *context) {
  const ucontext_t *uc = static_cast<const ucontext_t *>(context);
  return (ULONG)uc->uc_mcontext.gregs[REG_EIP];
}

// A real fault the kernel cannot take (outside a kernel thread, in an
// interrupt, inside the kernel itself, or with no handler waiting) ends the
// process as it would have without us: the previous handler (the
// sanitizer's report) runs now, or, for the host's default, it is put back
// and returning re-runs the faulting instruction.
void fall_back(int sig, siginfo_t *info, void *context) {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) {
    if (kSignals[i] != sig) continue;
    const struct sigaction &p = g_previous[i];
    if ((p.sa_flags & SA_SIGINFO) && p.sa_sigaction) {
      p.sa_sigaction(sig, info, context);
    } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
      p.sa_handler(sig);
    }
    sigaction(sig, &p, nullptr);
  }
}

// Only write(2) here: the signal may have come in anywhere.
void put_text(char *&at, const char *end, const char *text) {
  while (*text && at < end) *at++ = *text++;
}

void put_number(char *&at, const char *end, unsigned long n) {
  char digits[12];
  int len = 0;
  do digits[len++] = (char)('0' + n % 10);
  while ((n /= 10) && len < (int)sizeof digits);
  while (len && at < end) *at++ = digits[--len];
}

void report_stray(int sig, const siginfo_t *info) {
  char line[128];
  char *at = line;
  const char *end = line + sizeof line - 1;
  put_text(at, end, "kernel: stray fault signal ");
  put_number(at, end, (unsigned long)sig);
  put_text(at, end, " from pid ");
  put_number(at, end, (unsigned long)info->si_pid);
  put_text(at, end, " ignored\n");
  ssize_t n = write(STDERR_FILENO, line, (size_t)(at - line));
  (void)n;
}

void on_fault(int sig, siginfo_t *info, void *context) {
  // A fault signal that a process sent (kill, tgkill, sigqueue) is no
  // exception of the processor: there is nothing to re-run and nothing to
  // dump. It is reported and the handler stays, so that the next real
  // fault still leaves its dump.
  if (info->si_code <= 0) {
    report_stray(sig, info);
    return;
  }
  TX_THREAD *t = host_self();
  if (!t || board_lock_held() || in_unlocked_service()) {
    fall_back(sig, info, context);
    return;
  }
  board_lock();
  if (t != k.current || k.isr_depth || !k.exception_handler || k.fault_thread) {
    board_unlock();
    fall_back(sig, info, context);
    return;
  }
  k.fault_thread = t;
  k.fault_instruction = instruction_of(context);
  k.fault_address = (ULONG)(uintptr_t)info->si_addr;
  ready_remove(t);
  t->tx_thread_state = TX_SUSPENDED;
  TX_THREAD *h = k.exception_handler;
  if (h->tx_thread_state == TX_SUSPENDED) {
    h->tx_thread_state = TX_READY;
    ready_insert_tail(h);
  }
  // The faulting thread stays here until it is ended; resuming it would
  // only fault again.
  for (;;) switch_away();
}

}  // namespace

void fault_handlers_install() {
  if (g_installed) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) sigaction(kSignals[i], &sa, &g_previous[i]);
  g_installed = true;
}

// The stack is mapped, not taken from the heap: thousands of kernel runs in
// one process (the tests) give it back to the host at once, where a freed
// heap block would sit in the sanitizer's quarantine.
void fault_thread_setup() {
  // A thread that overruns its stack must still reach the handler.
  void *p = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) board_fatal("kernel: no signal stack for a thread: %s", strerror(errno));
  stack_t ss;
  ss.ss_sp = p;
  ss.ss_size = kSignalStackBytes;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, &tls_previous_stack) != 0) board_fatal("kernel: signal stack not taken: %s", strerror(errno));
  tls_signal_stack = p;
}

void fault_thread_teardown() {
  if (!tls_signal_stack) return;
  sigaltstack(&tls_previous_stack, nullptr);
  munmap(tls_signal_stack, kSignalStackBytes);
  tls_signal_stack = nullptr;
}

}  // namespace txk

using namespace txk;

extern "C" UINT tx_port_exception_wait(TX_THREAD **thread, ULONG *instruction, ULONG *fault_address) {
  service s;
  TX_THREAD *self = k.current;
  if (!can_block()) return TX_CALLER_ERROR;
  if (k.exception_handler && k.exception_handler != self) return TX_NOT_AVAILABLE;
  k.exception_handler = self;
  while (!k.fault_thread) {
    ready_remove(self);
    self->tx_thread_state = TX_SUSPENDED;
    switch_away();
  }
  if (thread) *thread = k.fault_thread;
  if (instruction) *instruction = k.fault_instruction;
  if (fault_address) *fault_address = k.fault_address;
  k.fault_thread = nullptr;
  return TX_SUCCESS;
}
