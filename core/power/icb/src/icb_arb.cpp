// The bus arbiter: "/icb/arbiter" takes one request per master/slave pair of
// a client, adds it to every master and slave port on the pair's route, and
// recomputes only the ports that changed: their class totals and peaks
// become clock votes on the port's clock resources and a vote of the
// configuration layer (RPM bandwidth or local QoS).
#include <stdarg.h>
#include <string.h>

#include "core_utils.h"
#include "err.h"
#include "icb_internal.h"
#include "ulog.h"

namespace {

// Vector lengths are counted in 32-bit words, so a pair count is multiplied by this on the way
// into NPA and divided by it on the way out.
constexpr uint32_t kEntryWords = 8;  // one icb_arb_request
constexpr uint32_t kListStep = 10;
constexpr uint32_t kLogSize = 4096;

// head and tail are either both null or both set. next_awake is written at the start of each
// update and read later by the port handlers, and pending_status carries a result from the update
// back to icb_arb_issue_request.
struct arb_state {
  ULogHandle log;
  uint32_t pending_status;
  icb_update_item *head, *tail;
  bool next_awake;  // of the request being processed
  const icb_route_node *routes;
  uint32_t master_count, slave_count;
  icb_master *const *masters;
  icb_slave *const *slaves;
  npa_resource *resource;
};
arb_state g;

// The three arrays run in parallel: index i is the same pair in each. Port lists hold pointers to
// the elements of requests, so that array must not move, and must be unlinked before it is freed.
struct client_block {
  uint32_t count;
  icb_arb_pair *pairs;
  const icb_route **routes;
  icb_pair_request *requests;
};

// count is the number of variable arguments and has to match the format. Without a log the call
// does nothing, so callers need no check.
void log_to(uint32_t count, const char *format, ...) {
  if (!g.log) return;
  va_list args;
  va_start(args, format);
  ULogFront_VPrintf(g.log, count, format, args);
  va_end(args);
}

// Rounds up so that a small demand never becomes zero: 10 / 4 gives 3. A zero divisor yields 0
// instead of trapping.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

const icb_route *find_route(uint32_t master, uint32_t slave) {
  // The slave is the high word and the master the low one, so master 1 with slave 2 gives
  // 0x0000000200000001. The comparison below is unsigned, and the tree has to be ordered the same
  // way or routes will be missed.
  uint64_t key = (uint64_t)slave << 32 | master;
  for (const icb_route_node *n = g.routes; n;) {
    uint64_t k = (uint64_t)n->key_high << 32 | n->key_low;
    if (key == k) return &n->route;
    n = key < k ? n->smaller : n->larger;
  }
  return nullptr;
}

// Grows by a fixed step into a new array. When memory runs out the old array and its count are
// untouched, so the caller can still undo its earlier additions.
bool list_add(icb_request_list *l, icb_pair_request *r) {
  if (l->count == l->capacity) {
    auto *grown = static_cast<icb_pair_request **>(Core_Malloc((l->capacity + kListStep) * sizeof(void *)));
    if (!grown) return false;
    if (l->items) memcpy(grown, l->items, l->count * sizeof(void *));
    Core_Free(l->items);
    l->items = grown;
    l->capacity += kListStep;
  }
  l->items[l->count++] = r;
  return true;
}

void list_remove(icb_request_list *l, icb_pair_request *r) {
  for (uint32_t i = 0; i < l->count; i++) {
    if (l->items[i] != r) continue;
    // The last item fills the gap, so list order is not kept; the code that reads these lists
    // takes minimums and maximums only. Removing a request that is not listed changes nothing,
    // which unlink_block relies on after a partial link.
    l->items[i] = l->items[--l->count];
    return;
  }
}

void unlink_block(client_block *b, uint32_t pairs) {
  for (uint32_t i = 0; i < pairs; i++) {
    const icb_route *route = b->routes[i];
    // The route is null for the pair whose lookup failed during creation, hence the test on each
    // pass.
    for (uint32_t h = 0; route && h < route->hop_count; h++) {
      list_remove(&route->hops[h].master->requests, &b->requests[i]);
      list_remove(&route->hops[h].slave->requests, &b->requests[i]);
    }
  }
}

void free_block(client_block *b) {
  Core_Free(b->pairs);
  Core_Free(b->routes);
  Core_Free(b->requests);
  Core_Free(b);
}

unsigned int create_client_ex(npa_client *client, unsigned int value, void *ref) {
  // value is the vector length in words: 24 means three pairs, and anything below 8 gives no pair
  // and is refused.
  uint32_t count = value / kEntryWords;
  auto *pairs = static_cast<const icb_arb_pair *>(ref);
  if (!count || !pairs) return ICBARB_ERROR_INVALID;
  auto *b = static_cast<client_block *>(Core_Malloc(sizeof(client_block)));
  if (!b) return ICBARB_ERROR_NO_MEMORY;
  memset(b, 0, sizeof(*b));
  b->pairs = static_cast<icb_arb_pair *>(Core_Malloc(count * sizeof(icb_arb_pair)));
  b->routes = static_cast<const icb_route **>(Core_Malloc(count * sizeof(void *)));
  b->requests = static_cast<icb_pair_request *>(Core_Malloc(count * sizeof(icb_pair_request)));
  if (!b->pairs || !b->routes || !b->requests) {
    free_block(b);
    return ICBARB_ERROR_NO_MEMORY;
  }
  // Requests start at zero, so linking them to the ports below changes no total or peak until the
  // first update.
  memset(b->requests, 0, count * sizeof(icb_pair_request));
  b->count = count;
  uint32_t vote_class = client->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR    ? ICB_CLASS_SUPPRESSIBLE
                        : client->type == NPA_CLIENT_SUPPRESSIBLE2_VECTOR ? ICB_CLASS_SUPPRESSIBLE2
                                                                          : ICB_CLASS_REQUIRED;
  for (uint32_t i = 0; i < count; i++) {
    b->pairs[i] = pairs[i];
    b->requests[i].owner = client;
    b->requests[i].type = client->type;
    b->requests[i].vote_class = vote_class;
    b->routes[i] = find_route(pairs[i].master, pairs[i].slave);
    bool linked = b->routes[i] != nullptr;
    for (uint32_t h = 0; linked && h < b->routes[i]->hop_count; h++) {
      const icb_hop &hop = b->routes[i]->hops[h];
      linked = list_add(&hop.master->requests, &b->requests[i]) && list_add(&hop.slave->requests, &b->requests[i]);
    }
    if (!linked) {
      // Undo everything linked so far, this pair's hops included.
      unsigned int rc = b->routes[i] ? ICBARB_ERROR_NO_MEMORY : ICBARB_ERROR_NO_ROUTE;
      // i + 1 takes in the failing pair, which may be linked to some of its hops and not to
      // others.
      unlink_block(b, i + 1);
      free_block(b);
      return rc;
    }
  }
  // Set only once every pair is linked, so a failed creation leaves no pointer to a freed block
  // here.
  client->resource_data = b;
  return 0;
}

// The port lists point into the block's requests, so unlinking has to come before freeing.
// Clearing resource_data makes a later update or issue on this client return early.
void destroy_client(npa_client *client) {
  auto *b = static_cast<client_block *>(client->resource_data);
  if (!b) return;
  unlink_block(b, b->count);
  free_block(b);
  client->resource_data = nullptr;
}

// {ib, ab, latency} of one entry; false when the entry is invalid.
bool translate(const uint32_t *w, icb_pair_request *out) {
  uint32_t type = w[0];
  uint64_t value = (uint64_t)w[3] << 32 | w[2];
  uint32_t p1 = w[4], p2 = w[5], p3 = w[6];
  out->latency = 0;
  switch (type) {
  case 0: case 3: case 6:
    // A zero value is a withdrawal and is accepted even with zero divisors; any other value needs
    // both p1 and p2.
    if (value == 0) {
      out->ib = out->ab = 0;
    } else {
      if (!p1 || !p2) return false;
      // The quotient is rounded up before it is scaled: value 1000 with p1 of 3 gives 334, then
      // 334000000.
      out->ib = ceil_div(value, p1) * 1000000;
      out->ab = ceil_div(value, p2) * 1000000;
    }
    if (type == 6) out->latency = p3;
    return true;
  case 1: case 4: case 7:
    out->ib = value;
    // p1 acts as a percentage of value, with the division rounded up first: value 250 and p1 40
    // give 3 * 40 = 120, not 100. Type 7 finds its latency in p2 because p3 is not needed here.
    out->ab = ceil_div(value, 100) * p1;
    if (type == 7) out->latency = p2;
    return true;
  case 2: case 5: case 8:
    out->ib = value;
    // The average is a 64-bit number split over two words, p1 low and p2 high, which moves the
    // latency of type 8 to p3.
    out->ab = (uint64_t)p2 << 32 | p1;
    if (type == 8) out->latency = p3;
    return true;
  default:
    return false;
  }
}

// The queued flag keeps an item from being linked twice, so a port shared by several pairs of one
// request is recomputed once.
void queue(icb_update_item *item) {
  if (item->queued) return;
  item->queued = 1;
  item->next = nullptr;
  if (g.tail) g.tail->next = item;
  else g.head = item;
  g.tail = item;
}

void process_pending() {
  // The transaction bracket "/icb/arb/transaction" is empty in this system.
  while (icb_update_item *item = g.head) {
    g.head = item->next;
    if (!g.head) g.tail = nullptr;
    // The item is off the list and its flag is clear before the handler runs, so it could be
    // queued again from there.
    item->queued = 0;
    item->handler(item->port);
  }
}

uint32_t class_of(uint32_t client_type) {
  return client_type == NPA_CLIENT_SUPPRESSIBLE_VECTOR    ? ICB_CLASS_SUPPRESSIBLE
         : client_type == NPA_CLIENT_SUPPRESSIBLE2_VECTOR ? ICB_CLASS_SUPPRESSIBLE2
                                                          : ICB_CLASS_REQUIRED;
}

// o must still hold the values and type of the previous request, because they are what gets taken
// out of the totals. The caller therefore overwrites o only after the last hop.
void apply_hop(const icb_hop &hop, const icb_pair_request &n, icb_pair_request *o, bool first, bool type_changed,
               uint32_t new_type) {
  icb_master *m = hop.master;
  icb_slave *s = hop.slave;
  // Latency concerns only the master of the route's first hop. It is checked before the bandwidth
  // test below, which returns early when only the latency changed.
  if (first && (n.latency != o->latency || type_changed)) {
    log_to(2, "Issue Master Latency Request (MID: %d) (Latency: 0x%4d)", m->id, n.latency);
    m->latency_client = o->owner;
    queue(&m->latency_item);
  }
  if (n.ib == o->ib && n.ab == o->ab && !type_changed) return;
  queue(&s->bw_item);
  queue(&m->bw_item);
  log_to(4, "Issue Pair Request (MID: %d, SID: %d) (request: Ib: 0x%08x Ab: 0x%08x)", m->id, s->id,
         (uint32_t)n.ib, (uint32_t)n.ab);
  uint32_t old_class = class_of(o->type), new_class = class_of(new_type);
  // Moves the pair's average from its old class to its new one. If a client goes from suppressible
  // with 100 to required with 150, the suppressible total loses 100 and the required total gains
  // 150. A change of peak alone leaves the totals equal, but the ports are already queued.
  m->totals[old_class] -= o->ab;
  s->totals[old_class] -= o->ab;
  m->totals[new_class] += n.ab;
  s->totals[new_class] += n.ab;
}

npa_resource_state icb_arb_update(npa_resource *, npa_client *client) {
  auto *b = static_cast<client_block *>(client->resource_data);
  if (!b) return 0;
  const npa_work_request &req = NPA_PENDING_REQUEST(client);
  // A missing vector, or one shorter than a single entry, counts as a withdrawal of all pairs.
  uint32_t entries = req.vector ? req.state / kEntryWords : 0;
  bool zeroing = entries == 0;
  bool type_changed = (client->request_attr & NPA_REQUEST_CHANGED_TYPE) != 0;
  g.next_awake = (client->request_attr & NPA_REQUEST_NEXT_AWAKE) != 0;
  for (uint32_t i = 0; i < b->count; i++) {
    icb_pair_request n{};
    // The index test comes first so that a vector with fewer entries than the client has pairs is
    // rejected without reading past its end.
    if (!zeroing && (i >= entries || !translate(reinterpret_cast<const uint32_t *>(req.vector) + i * kEntryWords, &n))) {
      // An invalid entry withdraws the client's whole request.
      g.pending_status = ICBARB_ERROR_INVALID;
      zeroing = true;
      // The loop's increment wraps this to 0 and the pass starts again with n all zero. Pairs
      // already applied are taken back through their stored values: one just raised to 300 now
      // drops by 300. With zeroing set, this branch cannot be entered a second time.
      i = (uint32_t)-1;
      continue;
    }
    icb_pair_request *o = &b->requests[i];
    const icb_route *route = b->routes[i];
    for (uint32_t h = 0; h < route->hop_count; h++) apply_hop(route->hops[h], n, o, h == 0, type_changed, client->type);
    o->ib = n.ib;
    o->ab = n.ab;
    o->latency = n.latency;
    o->type = client->type;
    o->vote_class = class_of(client->type);
  }
  // Handlers read peaks, latencies and classes from the stored requests, so they run only after
  // every pair has been updated.
  process_pending();
  icb_cfg_rpm_wait(!(client->request_attr & NPA_REQUEST_FIRE_AND_FORGET));
  return 0;
}

// Class totals made cumulative, each class's largest peak, and the demands
// the bus's scaling makes of them.
struct demands {
  uint64_t overall;
  uint64_t per_class[ICB_CLASSES];
};

// For a table, sc.percentage is the number of entries, not a percentage. The first threshold that
// reaches the total wins, so thresholds must ascend; the last entry serves everything above,
// whatever its own threshold. An empty table gives 100, which leaves the average as it is.
uint32_t table_percentage(const icb_bus_scaling &sc, uint64_t total) {
  uint64_t mbps = ceil_div(total, 1000000);
  for (uint32_t i = 0; i + 1 < sc.percentage; i++)
    if (sc.table[i].threshold_mbps >= mbps) return sc.table[i].percentage;
  return sc.percentage ? sc.table[sc.percentage - 1].percentage : 100;
}

demands demands_of(const uint64_t totals[ICB_CLASSES], const icb_request_list &requests, const icb_arb_bus *bus) {
  uint64_t c[ICB_CLASSES], p[ICB_CLASSES] = {0, 0, 0};
  // Each class carries the classes before it, but stays at 0 when it has no demand of its own:
  // totals 100, 50, 0 become 100, 150, 0.
  c[0] = totals[0];
  c[1] = totals[1] ? totals[0] + totals[1] : 0;
  c[2] = totals[2] ? totals[0] + totals[1] + totals[2] : 0;
  for (uint32_t i = 0; i < requests.count; i++) {
    const icb_pair_request *r = requests.items[i];
    if (r->ib > p[r->vote_class]) p[r->vote_class] = r->ib;
  }
  uint64_t n = bus && bus->port_count ? bus->port_count : 1;
  icb_bus_scaling sc = bus ? bus->scaling : icb_bus_scaling{};
  // A bus without scaling of its own takes that of its configuration bus.
  if (bus && sc.kind == 0 && bus->cfg_bus) sc = bus->cfg_bus->scaling;
  demands d{};
  uint64_t cmax = c[0] > c[1] ? c[0] : c[1];
  if (c[2] > cmax) cmax = c[2];
  // The overall demand is the larger of the busiest cumulative total shared among the bus's ports
  // and the highest single peak. Scaling is not applied to it, only to the per-class demands.
  d.overall = ceil_div(cmax, n);
  for (uint64_t v : p)
    if (v > d.overall) d.overall = v;
  for (uint32_t k = 0; k < ICB_CLASSES; k++) {
    uint64_t peak = p[k], avg;
    if (sc.kind == 1 || sc.kind == 2) {
      uint32_t pct = sc.kind == 1 ? sc.percentage : table_percentage(sc, c[k]);
      // With a peak percentage of 50 a peak of 100 becomes 200. With a percentage of 150 and two
      // ports a total of 300 becomes 450, then 225 per port, so the class demands 225.
      peak = sc.peak_percentage ? ceil_div(p[k] * 100, sc.peak_percentage) : p[k];
      avg = ceil_div(ceil_div(c[k] * pct, 100), n);
    } else {
      avg = ceil_div(c[k], n);
    }
    d.per_class[k] = peak > avg ? peak : avg;
  }
  return d;
}

void vote_clocks(icb_clock_entry *clocks, uint32_t count, uint32_t width, const demands &d) {
  // Normally the demand is divided by width times 1000: 1600000000 over a width of 8 votes 200000.
  // With the top bit set, the remaining bits are the divisor itself. A zero width makes every vote
  // 0.
  uint64_t divisor = (width & 0x80000000u) ? (width & 0x7FFFFFFFu) : (uint64_t)width * 1000;
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t k = 0; k < ICB_CLASSES; k++)
      if (clocks[i].clients[k]) npa_issue_request(clocks[i].clients[k], (npa_resource_state)ceil_div(d.per_class[k], divisor));
}

uint64_t sum(const uint64_t t[ICB_CLASSES]) { return t[0] + t[1] + t[2]; }

void slave_update(void *port) {
  auto *s = static_cast<icb_slave *>(port);
  // Threshold notifications wait for their first client.
  icb_cfg_slave_vote(s->id, sum(s->totals), s->totals[ICB_CLASS_REQUIRED], g.next_awake);
  demands d = demands_of(s->totals, s->requests, s->bus);
  s->demand = d.overall;
  vote_clocks(s->clocks[0], s->clock_count[0], s->width, d);
  vote_clocks(s->clocks[1], s->clock_count[1], s->width, d);
}

void master_update(void *port) {
  auto *m = static_cast<icb_master *>(port);
  demands d = demands_of(m->totals, m->requests, m->bus);
  m->demand = d.overall;
  icb_cfg_master_vote(m->id, d.overall, sum(m->totals), m->totals[ICB_CLASS_REQUIRED], g.next_awake);
  vote_clocks(m->clocks, m->clock_count, m->width, d);
}

void latency_update(void *port) {
  auto *m = static_cast<icb_master *>(port);
  // A master without a latency setting in the configuration layer gets no latency vote.
  if (!icb_cfg_master_has_latency(m->id)) return;
  uint32_t all = 0, required = 0;
  for (uint32_t i = 0; i < m->requests.count; i++) {
    const icb_pair_request *r = m->requests.items[i];
    // Zero means no latency was asked for, so it must not win the minimum. Latencies 0, 500 from a
    // suppressible client and 800 from a required one give all = 500 and required = 800.
    if (!r->latency) continue;
    if (!all || r->latency < all) all = r->latency;
    if (r->type == NPA_CLIENT_VECTOR && (!required || r->latency < required)) required = r->latency;
  }
  icb_cfg_latency_vote(m->id, all, required, g.next_awake);
}

// The work is already done in icb_arb_update, so the driver just hands back the state.
npa_resource_state arb_driver(npa_resource *resource, npa_client *, npa_resource_state) {
  return resource->active_state;
}

const npa_resource_plugin kPlugin = {
    .update_fcn = icb_arb_update,
    .supported_clients = NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR | NPA_CLIENT_SUPPRESSIBLE2_VECTOR,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = destroy_client,
    .create_client_ex_fcn = create_client_ex,
    .cancel_client_fcn = nullptr,
};

npa_resource_definition g_arb_res = {
    .name = "/icb/arbiter",
    .units = "Arbitration Request",
    .max = 0xFFFFFFFFu,
    .plugin = &kPlugin,
    .attributes = NPA_RESOURCE_DRIVER_UNCONDITIONAL | NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
// "/bus/masters/inited" is defined at the end of clocks_ready, so the arbiter accepts no request
// before the ports have their handlers and clock clients.
npa_node_dependency g_arb_deps[3] = {{"/bus/masters/inited", NPA_NO_CLIENT, nullptr},
                                     {"/bus/axicfg/inited", NPA_NO_CLIENT, nullptr},
                                     {"/protocol/rpm/rpm", NPA_NO_CLIENT, nullptr}};
npa_node_definition g_arb_node = {
    .name = "/icb/arbiter",
    .driver_fcn = arb_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 3,
    .dependencies = g_arb_deps,
    .resource_count = 1,
    .resources = &g_arb_res,
};

void make_clients(icb_clock_entry *clocks, uint32_t count, const char *name) {
  // The order must follow the class indexes, since vote_clocks sends per_class[k] through
  // clients[k].
  static const uint32_t kTypes[ICB_CLASSES] = {NPA_CLIENT_REQUIRED, NPA_CLIENT_SUPPRESSIBLE, NPA_CLIENT_SUPPRESSIBLE2};
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t k = 0; k < ICB_CLASSES; k++)
      clocks[i].clients[k] = npa_create_sync_client(clocks[i].resource, name, kTypes[k], 0, nullptr);
}

void clocks_ready(void *, unsigned int, void *, unsigned int) {
  for (uint32_t i = 0; g.masters && i < g.master_count; i++) {
    icb_master *m = g.masters[i];
    m->bw_item = {nullptr, 0, master_update, m};
    m->latency_item = {nullptr, 0, latency_update, m};
    make_clients(m->clocks, m->clock_count, m->name);
  }
  for (uint32_t i = 0; g.slaves && i < g.slave_count; i++) {
    icb_slave *s = g.slaves[i];
    s->bw_item = {nullptr, 0, slave_update, s};
    make_clients(s->clocks[0], s->clock_count[0], s->name);
    make_clients(s->clocks[1], s->clock_count[1], s->name);
  }
  // This has to stay last: the arbiter node waits for the marker, and its first request will queue
  // the items filled in above.
  npa_define_marker("/bus/masters/inited");
}

void arbiter_ready(void *, unsigned int, void *, unsigned int) { g.resource = g_arb_res.handle; }

npa_client_handle create(const char *name, const icb_arb_pair *pairs, uint32_t count, uint32_t type) {
  if (!pairs || !count) return nullptr;
  // The pair array travels as the client reference and reaches create_client_ex as ref, with the
  // length converted to words.
  return npa_create_sync_client("/icb/arbiter", name, type, count * kEntryWords,
                                const_cast<icb_arb_pair *>(pairs));
}

}  // namespace

extern "C" void icbarb_init(void) {
  // Clears g as well, so it must come before the log and the port lists are stored there.
  icb_reset_state();  // a boot starts from the configuration as shipped
  icb_cfg_init();
  ULogHandle h = nullptr;
  int rc = ULogFront_CreateLog(&h, "ICB Arb Log", kLogSize, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                               ULOG_LOCK_NONE);
  // A log that already exists is reused; after any other failure the arbiter runs without one.
  g.log = rc == ULOG_ERR_ALREADY_CREATED ? ULogCore_FindLog("ICB Arb Log") : rc == ULOG_SUCCESS ? h : nullptr;
  if (g.log) ULogCore_SetHeader(g.log, "Content-Type: text/tagged-log-1.0;");
  g.routes = reinterpret_cast<const icb_route_node *>(icb_cfg_get_property("icb_arb_route_tree"));
  g.master_count = icb_cfg_get_property("icb_arb_master_count");
  g.masters = reinterpret_cast<icb_master *const *>(icb_cfg_get_property("icb_arb_master_list"));
  g.slave_count = icb_cfg_get_property("icb_arb_slave_count");
  g.slaves = reinterpret_cast<icb_slave *const *>(icb_cfg_get_property("icb_arb_slave_list"));
  uint32_t clocks = icb_cfg_get_property("icb_arb_clk_count");
  auto *names = reinterpret_cast<const char *const *>(icb_cfg_get_property("icb_arb_clock_node_list"));
  if (!clocks || !names) ERR_FATAL(clocks, 0, 0);
  // clocks_ready walks g.masters and g.slaves, so both lists must be loaded before it is
  // registered.
  npa_resources_available(clocks, names, clocks_ready, nullptr);
  npa_resource_state zero = 0;
  npa_define_node(&g_arb_node, &zero, arbiter_ready, nullptr);
}

extern "C" npa_client_handle icb_arb_create_client(const char *name, const icb_arb_pair *pairs, uint32_t count) {
  return create(name, pairs, count, NPA_CLIENT_SUPPRESSIBLE_VECTOR);
}

extern "C" npa_client_handle icb_arb_create_required_client(const char *name, const icb_arb_pair *pairs,
                                                            uint32_t count) {
  return create(name, pairs, count, NPA_CLIENT_VECTOR);
}

extern "C" uint32_t icb_arb_issue_request(npa_client_handle client, const icb_arb_request *requests, uint32_t count) {
  if (!client || !requests || !client->resource_data) return ICBARB_ERROR_INVALID;
  // A request always covers all pairs of the client; there is no way to update just some of them.
  if (count != static_cast<client_block *>(client->resource_data)->count) return ICBARB_ERROR_COUNT;
  npa_issue_vector_request(client, count * kEntryWords,
                           reinterpret_cast<npa_resource_state *>(const_cast<icb_arb_request *>(requests)));
  // The update callback cannot return an error itself, so it leaves one in g. Clearing it keeps it
  // from being reported for the next request. An invalid result also means the client's pairs now
  // all stand at zero.
  uint32_t status = g.pending_status;
  g.pending_status = 0;
  return status;
}

void icb_reset_state(void) {
  icb_cfg_reset_state();
  icb_props_reset();
  g = arb_state{};
  // The resource definition lives outside g, so its handle needs clearing separately.
  g_arb_res.handle = nullptr;
}
