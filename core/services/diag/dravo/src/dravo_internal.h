// The file logger's state shared by the application logs and the host
// channel of this component.
#ifndef DRAVO_INTERNAL_H
#define DRAVO_INTERNAL_H

#include <stdint.h>

#include "dravo.h"
#include "vekt.h"

namespace dravo {

struct logger_state {
  vekt_mutex_t lock{};
  bool lock_ready = false;
  char line[DRAVO_LINE_MAX] = {};
  bool forward = false;
};

extern logger_state g_logger;

// Takes the logger lock; false while the logger has not started.
bool logger_lock();
void logger_unlock();

// One frame to the host: {tid, command or status, packet, total, length,
// 0, payload}; a frame longer than 512 bytes is not sent.
void send_frame(uint8_t tid, uint8_t cmd, uint16_t packet, uint32_t total, const uint8_t *payload, uint32_t length);
void send_status(uint8_t tid, uint8_t status);

// A name usable as a directory and file name under "/datatx/".
bool name_ok(const char *name);

// Host commands on logs, under the logger lock (dravo_log.cpp).
void log_config(uint8_t tid, const uint8_t *payload, uint32_t length);
// Flushes the named application's buffer to its file first; false for a
// name that cannot be a log (the pull then fails).
bool log_pull_prepare(const char *name);
// The file pull of the host channel (dravo_host.cpp): path relative to
// "/datatx/"; false when it failed before anything was sent.
bool pull_file(uint8_t tid, const char *relative);

} // namespace dravo

#endif
