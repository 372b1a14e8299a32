// What the tracer's files share: the state record, its flags and the
// device handle of the stimulus ports.
#ifndef TRACER_INTERNAL_H
#define TRACER_INTERNAL_H

#include "dal.h"
#include "tracer.h"
#include "vekt.h"

namespace tracer {

struct tracer_flags {
  uint8_t mutex_made;
  uint8_t initialised;
  uint8_t ports_ready;
};

extern tracer_state g_state;
extern tracer_flags g_flags;
extern vekt_mutex_t g_mutex;
extern DalDeviceHandle *g_stm_port_dev;

// The client list (nodes from the heap).
void clients_reset();
void ports_reset();
void diag_register();
void diag_forget();
// The stimulus-port writes shared by the clients and the simple events.
void write_event_word(uint32_t port, uint32_t event);

}  // namespace tracer

#endif
