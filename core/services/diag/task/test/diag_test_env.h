// Test environment of the diagnostic task: a fresh board and kernel whose
// start-up framework starts the timer services and the task "diag", with a
// host port bound to a test binding that records what the host would get.
#ifndef DIAG_TEST_ENV_H
#define DIAG_TEST_ENV_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

namespace dgt {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kTxItems = 4;
constexpr uint32_t kTxItemSize = 8192;

// The test binding of the host port.
struct host_port {
  std::deque<bytes> inbound; // chunks not yet taken by the task
  bytes outbound;            // every byte the host was sent
  size_t decoded = 0;        // outbound bytes already turned into packets
  bool unframed = false;     // what the host expects from decoded on
  std::vector<bytes> packets;
  uint32_t items_out = 0;    // transmit items the task holds
  uint32_t item_limit = kTxItems;
  bool open = true;
};

host_port &host();

// Boots, runs body at priority 16 (above "diag") and ends the run.
void run(const std::function<void()> &body);
// What the next run() or isolated() does before the start-up groups run
// (so before the task starts), such as mounting a file system with the
// task's files.
void before_start(const std::function<void()> &setup);

// Host input: raw bytes in one chunk, or a request framed as the tool does.
void send_raw(const bytes &raw);
void send(const bytes &request);
void send_unframed(const bytes &request);

// Lets the task work: returns once the host has a packet for which pred is
// true (that packet), or after ms of board time without one (empty).
bytes wait_packet(const std::function<bool(const bytes &)> &pred, uint32_t ms = 2000);
// Turns what the host was sent so far into packets (host().packets), as
// wait_packet does while it waits.
void decode();
// The next packet whose first bytes are prefix.
bytes wait_prefix(const bytes &prefix, uint32_t ms = 2000);
// Lets ms of board time pass.
void idle(uint32_t ms);

// A request's framed bytes.
bytes framed(const bytes &request);

// Runs body as run() does, in a child process of its own, so that no state
// of one boot leaks into the next case; a failure in the child fails the
// case. Call it from a test.
void isolated(const std::function<void()> &body);

} // namespace dgt

#endif
