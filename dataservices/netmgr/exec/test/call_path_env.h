// The data-call tests' boot against the modem peer: the shared-memory and
// router links, BAM-DMUX, the IP stack on the data links and the network
// manager's task, on a state directory of the test's own. The peer and the
// host answer in host time, so the test's thread steps aside while it
// waits, within a generous bound.
#ifndef CALL_PATH_ENV_H
#define CALL_PATH_ENV_H

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modem_wait.h"
#include "netmgr_service.h"
#include "tx_api.h"

namespace cpe {

// The running call path's state directory.
const std::string &dir();
// A line to the modem peer's control socket, and its answer.
std::string ask(const std::string &line);

// Lets the firmware's threads run before the caller goes on, and waits for
// a condition so (modem_wait.h): the peer answers in host time, and an idle
// virtual clock would jump to the callers' time-outs.
using modem_wait::eventually;
using modem_wait::step_aside;
// Runs fn on a firmware thread of its own and waits for it to end (the
// waiting helpers above need no call path; the rest of this file does).
void run_on_thread(const std::function<void()> &fn, const char *name = "caller");

struct options {
  const char *name;                        // the state directory's prefix
  std::string scenario;                    // the modem peer's scenario
  void (*tap)(const char *line) = nullptr; // the data services' log lines
  uint32_t first_handle = 0x1000;          // handles drawn from a counter
};
// Boots the call path, runs body, and takes it all down again.
void with_call_path(const options &o, const std::function<void()> &body);

// The events the data services raised to a handle, in order; the firmware's
// threads add them while the test's thread reads.
class call_events {
 public:
  void record(int32_t event);
  bool saw(int32_t event) const;
  std::vector<int32_t> all() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<int32_t> events_;
};

using call_event_cb = void (*)(netmgr_hndl, void *user_data, int32_t event, dss_evt_payload *, int32_t link_index);
// A handle for a call on apn in family (4, 6, or 10 for both) whose events
// reach cb with user_data; 0 when the service manager refuses a step. The
// client record is the manager's from here on.
netmgr_hndl new_call_handle(const char *apn, int32_t family, call_event_cb cb, void *user_data = nullptr);
// The same, with the events recorded in *events.
netmgr_hndl new_call_handle(const char *apn, int32_t family, call_events *events);

}  // namespace cpe

#endif
