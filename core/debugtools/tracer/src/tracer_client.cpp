// Tracer clients and the simple software events: records framed on a
// stimulus port (a header with entity and protocol, the payload, a closing
// flag), written only when the tracer's switches let them through.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "kelp_hal.h"
#include "memheap.h"
#include "trace_rate_limit.h"
#include "tracer_internal.h"

using namespace tracer;

namespace {

// Offsets within a stimulus port.
constexpr uint32_t kDataMarkTs = 0x80, kDataMark = 0x88, kDataMarkG = 0x08, kData = 0x98, kDataG = 0x18,
                   kDataTs = 0x90, kDataTsG = 0x10, kFlag = 0xE8, kFlagTs = 0xE0, kFlagG = 0x68, kFlagTsG = 0x60;

// The handle given to callers is the address of the client member inside this node, which is how
// tracer_unregister finds the node again.
struct client_node {
  tracer_client client;
  uint32_t size;
  client_node *prev, *next;
};
struct client_list {
  client_node *first;
  uint32_t count;
};
// Newest client first. tracer_register and tracer_unregister change the list under the tracer
// mutex.
client_list g_clients;

// The simple-event ports.
tracer_simple_ports g_ports;
// Tells tracer_pool_port_take and tracer_simple_ports_release whether the ports are held; the
// event writers test g_flags.ports_ready, which tracer_simple sets from the result of the init.
uint8_t g_ports_ready;

// Entity 2 with protocol 1, as tracer_event_args uses it, gives 0x01021010.
uint32_t header_word(uint8_t entity, uint8_t protocol) {
  return 0x1010u + (uint32_t(entity) << 16) + (uint32_t(protocol) << 24);
}

// The widest accesses alignment allows, every one to the same address.
void write_payload(uint32_t addr, const uint8_t *p, uint32_t n) {
  // A byte and then a halfword bring the pointer to a 4-byte boundary. Eight bytes from an address
  // ending in 1 go out as 1, 2, 4 and 1.
  if (n && (uintptr_t(p) & 1)) {
    board_reg_write8(addr, *p);
    p++, n--;
  }
  if (n >= 2 && (uintptr_t(p) & 2)) {
    uint16_t h;
    memcpy(&h, p, 2);
    board_reg_write16(addr, h);
    p += 2, n -= 2;
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    board_reg_write32(addr, w);
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t h;
    memcpy(&h, p, 2);
    board_reg_write16(addr, h);
  }
  if (n) board_reg_write8(addr, *p);
}

void write_record(const tracer_client &c, uint32_t options, const uint8_t *p, uint32_t n) {
  const bool g = options & TRACER_OPT_GUARANTEED, ts = options & TRACER_OPT_TIMESTAMP;
  const uint32_t data = g ? kDataG : kData;
  // Entity NONE is written raw, without header or closing flag, so a timestamp has to be asked for
  // on the data writes themselves; framed records carry it on the closing flag.
  if (c.entity == TRACER_ENTITY_NONE) {
    write_payload(c.port + (ts ? (g ? kDataTsG : kDataTs) : data), p, n);
    return;
  }
  board_reg_write32(c.port + (g ? kDataMarkG : kDataMark), header_word(c.entity, c.protocol));
  if (c.entity == TRACER_ENTITY_TDS) {
    // TDS records start with one extra word that names the thread: two reserved bytes, then the
    // thread number, low byte first.
    uint8_t sub[4] = {c.reserved[0], c.reserved[1], uint8_t(c.thread), uint8_t(c.thread >> 8)};
    uint32_t w;
    memcpy(&w, sub, 4);
    board_reg_write32(c.port + data, w);
  }
  write_payload(c.port + data, p, n);
  board_reg_write32(c.port + (ts ? (g ? kFlagTsG : kFlagTs) : (g ? kFlagG : kFlag)), 0);
}

// Takes no mutex, as it runs for every record. A null client is simply refused.
bool client_may_write(const tracer_client *c) {
  return c && g_flags.initialised && tracer_is_enabled() && tracer_entity_is_enabled(c->entity);
}

uint32_t alloc_port(uint32_t *port) { return StmTrace_AllocPort(g_stm_port_dev, nullptr, port) == 0 ? 1 : 0; }

}  // namespace

void tracer::clients_reset() { g_clients = client_list{nullptr, 0}; }

void tracer::ports_reset() {
  g_ports = tracer_simple_ports{};
  g_ports_ready = 0;
}

// The event number sits above a fixed low byte: event 104 is written as 0x6880.
void tracer::write_event_word(uint32_t port, uint32_t event) { board_reg_write32(port + kDataMarkTs, event * 256 + 0x80); }

extern "C" int tracer_register(tracer_client_handle *client, uint8_t entity, uint8_t protocol) {
  if (!client) return 1;
  *client = nullptr;
  if (entity == TRACER_ENTITY_SWEVT) return 1;
  // Called before the mutex is taken because tracer_init locks it itself; the flag is tested again
  // below in case the set-up failed.
  if (!g_flags.initialised) tracer_init();
  vekt_mutex_guard hold(&g_mutex);
  if (!g_flags.initialised) return 1;
  auto *node = static_cast<client_node *>(sys_malloc(sizeof(client_node)));
  if (!node) return 1;
  memset(node, 0, sizeof *node);
  node->size = sizeof(tracer_client);
  // The node is linked only once it owns a port, so a failure here has nothing to undo but the
  // allocation.
  if (!alloc_port(&node->client.port)) {
    sys_free(node);
    return 1;
  }
  node->client.entity = entity;
  node->client.protocol = protocol;
  // Keeps 16 bits of the thread id above its lowest four: 0x81234560 becomes 0x3456.
  if (entity == TRACER_ENTITY_TDS) node->client.thread = uint16_t(uintptr_t(vekt_thread_get_id()) >> 4);
  node->next = g_clients.first;
  if (g_clients.first) g_clients.first->prev = node;
  g_clients.first = node;
  g_clients.count++;
  *client = &node->client;
  return 0;
}

extern "C" void tracer_unregister(tracer_client_handle *client) {
  if (!client || !*client) return;
  vekt_mutex_guard hold(&g_mutex);
  if (!g_clients.count) return;
  for (client_node *n = g_clients.first; n; n = n->next) {
    // The handle is only compared until a node matches, so one that is not in the list is ignored
    // and left as it was.
    if (&n->client != *client) continue;
    StmTrace_FreePort(g_stm_port_dev, n->client.port);
    if (n->prev) n->prev->next = n->next;
    else g_clients.first = n->next;
    if (n->next) n->next->prev = n->prev;
    g_clients.count--;
    sys_free(n);
    *client = nullptr;
    return;
  }
}

extern "C" int tracer_data(tracer_client_handle client, uint32_t options, uint32_t length, const void *data, ...) {
  if (!client_may_write(client) || !data) return 0;
  char small[132];
  char *heap = nullptr;
  const uint8_t *payload = static_cast<const uint8_t *>(data);
  uint32_t n = length;
  // Length 0 means that data is a printf format for the arguments after it. The result is 1 only
  // when memory for a long text runs out; a record held back by the switches or the rate limit
  // still returns 0.
  if (length == 0) {
    va_list ap;
    va_start(ap, data);
    int got = vsnprintf(small, sizeof small, static_cast<const char *>(data), ap);
    va_end(ap);
    if (got < 0) {
      small[0] = '!';
      // vsnprintf's result leaves out the terminator: a text of 131 characters fits the buffer,
      // one of 132 is formatted again into 133 bytes of heap.
      n = 1;
    } else if (got >= int(sizeof small)) {
      heap = static_cast<char *>(sys_malloc(uint32_t(got) + 1));
      if (!heap) return 1;
      // The first pass used up the argument list, so it is started again for the second.
      va_start(ap, data);
      vsnprintf(heap, uint32_t(got) + 1, static_cast<const char *>(data), ap);
      va_end(ap);
      n = uint32_t(got);
    } else {
      n = uint32_t(got);
    }
    payload = reinterpret_cast<const uint8_t *>(heap ? heap : small);
  }
  if (trace_rate_limit_check(n) == 0) write_record(*client, options, payload, n);
  // Reached for a rate-limited record too, so the heap text is released either way.
  if (heap) sys_free(heap);
  return 0;
}

extern "C" void tracer_event(tracer_client_handle client, uint32_t event) {
  if (!client_may_write(client) || !tracer_event_is_enabled(int32_t(event))) return;
  write_event_word(client->port, event);
}

extern "C" void tracer_event_simple(uint32_t event) {
  if (!tracer_event_is_enabled(int32_t(event)) || !tracer_is_enabled() || !g_flags.ports_ready) return;
  write_event_word(g_ports.event_port, event);
}

// Tests no switch itself; the caller does that and supplies a port. The argument words follow the
// event number, and the closing flag carries the timestamp.
extern "C" void tracer_event_args(uint32_t port, uint32_t event, uint32_t count, const uint32_t *words) {
  board_reg_write32(port + kDataMark, header_word(TRACER_ENTITY_SWEVT, 1));
  board_reg_write32(port + kData, event);
  for (uint32_t i = 0; i < count; i++) board_reg_write32(port + kData, words[i]);
  board_reg_write32(port + kFlagTs, 0);
}

extern "C" uint8_t tracer_simple_ports_init(void) {
  g_ports.next_slot = g_ports.in_use = g_ports.max_in_use = 0;
  // The shared and event ports are both required, while the pool may come up partly.
  if (!alloc_port(&g_ports.shared_port)) return g_ports_ready = 0;
  if (!alloc_port(&g_ports.event_port)) {
    StmTrace_FreePort(g_stm_port_dev, g_ports.shared_port);
    return g_ports_ready = 0;
  }
  uint32_t failed = 0;
  for (auto &slot : g_ports.pool) {
    if (alloc_port(&slot.port)) {
      slot.busy = 0;
    } else {
      // A slot without a port is marked busy for good, so tracer_pool_port_take passes over it. It
      // also counts as in use: with one failure in_use starts at 1.
      slot.busy = 1;
      slot.port = 0;
      failed++;
    }
  }
  g_ports.in_use = failed;
  return g_ports_ready = failed < 4 ? 1 : 0;
}

extern "C" void tracer_simple_ports_release(void) {
  if (!g_ports_ready) return;
  // Cleared before the ports are freed, so that a later take finds the pool closed.
  g_ports_ready = 0;
  for (auto &slot : g_ports.pool)
    if (slot.port) StmTrace_FreePort(g_stm_port_dev, slot.port);
  StmTrace_FreePort(g_stm_port_dev, g_ports.event_port);
  StmTrace_FreePort(g_stm_port_dev, g_ports.shared_port);
}

extern "C" uint32_t tracer_pool_port_take(int32_t *slot) {
  *slot = -1;
  if (g_ports_ready != 1) return 0;
  for (int tries = 0; tries < 4; tries++) {
    uint32_t i = __atomic_load_n(&g_ports.next_slot, __ATOMIC_ACQUIRE);
    // Each caller moves next_slot on by one, 3 wrapping to 0, and keeps the old value in i. A
    // failed exchange reloads i, so the empty loop just tries again.
    while (!__atomic_compare_exchange_n(&g_ports.next_slot, &i, (i + 1) % 4, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    uint32_t expected = 0;
    // The turn only picks a candidate; this exchange from 0 to 1 is what claims the slot.
    if (__atomic_compare_exchange_n(&g_ports.pool[i].busy, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      uint32_t now = __atomic_add_fetch(&g_ports.in_use, 1, __ATOMIC_ACQ_REL);
      uint32_t max = __atomic_load_n(&g_ports.max_in_use, __ATOMIC_ACQUIRE);
      // Raises the high-water mark without a lock; if another thread has meanwhile stored a value
      // at least as high, the reloaded max ends the loop.
      while (now > max &&
             !__atomic_compare_exchange_n(&g_ports.max_in_use, &max, now, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      }
      *slot = int32_t(i);
      return g_ports.pool[i].port;
    }
  }
  // After four busy slots the caller shares this port, with slot still -1 so that the release does
  // nothing.
  return g_ports.shared_port;
}

extern "C" void tracer_pool_port_release(int32_t slot) {
  // Lets callers release whatever take gave them, including the -1 of the shared port.
  if (slot < 0 || slot > 3) return;
  __atomic_store_n(&g_ports.pool[slot].busy, 0u, __ATOMIC_RELEASE);
  __atomic_sub_fetch(&g_ports.in_use, 1, __ATOMIC_ACQ_REL);
}

extern "C" void tracer_event_simple_args(int32_t event, int32_t count, ...) {
  if (!tracer_event_is_enabled(event) || !tracer_is_enabled() || !g_flags.ports_ready) return;
  uint32_t words[16];
  if (count < 0) count = 0;
  if (count > 16) count = 16;  // an event record carries at most sixteen argument words
  va_list ap;
  va_start(ap, count);
  // Arguments are read as 32-bit words, so callers must not pass 64-bit or floating-point values.
  for (int32_t i = 0; i < count; i++) words[i] = va_arg(ap, uint32_t);
  va_end(ap);
  int32_t slot;
  // The record takes several writes, so it gets a pool port of its own while it lasts; otherwise
  // records of two threads could mix on one port.
  uint32_t port = tracer_pool_port_take(&slot);
  tracer_event_args(port, uint32_t(event), uint32_t(count), words);
  tracer_pool_port_release(slot);
}

extern "C" bool tracer_simple_ports_ready(void) { return g_flags.ports_ready; }
// Points at the live state, not a copy, so the values can change while they are read.
extern "C" const tracer_simple_ports *tracer_simple_ports_view(void) { return &g_ports; }
