// Ctrl-C and SIGTERM for the image's process: the first one asks for the
// orderly shutdown the --for end takes; a second one ends the process at
// once. A host thread of its own takes the signals with sigwait, so that the
// request is made under the machine lock like any other board event.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "board_internal.h"

namespace {

sigset_t g_signals;

void *signal_main(void *) {
  int taken = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&g_signals, &sig) != 0) continue;
    const char *what = sig == SIGINT ? "SIGINT" : "SIGTERM";
    if (++taken > 1) {
      fprintf(stderr, "board: %s again, stopping at once\n", what);
      _exit(128 + sig);
    }
    board_lock();
    board_trace("board: %s, shutting down", what);
    board_run_end_request_locked();
    board_unlock();
  }
  return nullptr;
}

}  // namespace

extern "C" void board_signals_install(void) {
  sigemptyset(&g_signals);
  sigaddset(&g_signals, SIGINT);
  sigaddset(&g_signals, SIGTERM);
  // Blocked here, before any other thread exists, so that every thread
  // inherits the mask and only the signal thread takes them.
  pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);
  pthread_t tid;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  if (pthread_create(&tid, &attr, signal_main, nullptr) != 0) board_fatal("board: cannot start the signal thread");
  pthread_attr_destroy(&attr);
}
