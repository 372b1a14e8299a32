// The bus arbiter's and the configuration layer's records: buses, master and
// slave ports as the arbiter aggregates them, their configuration and QoS
// settings, the route tree, and the calls between the two layers.
#ifndef ICB_INTERNAL_H
#define ICB_INTERNAL_H

#include <stdint.h>

#include "clock.h"
#include "icb_qos_hal.h"
#include "icbarb.h"
#include "npa_resource.h"

// ---- the configuration layer's records ---------------------------------------

enum : uint8_t { ICB_BUS_BIMC = 0, ICB_BUS_NOC = 1, ICB_BUS_NONE = 2 };

struct icb_scaling_entry {
  uint32_t threshold_mbps;
  uint32_t percentage;
};

struct icb_bus_scaling {
  uint8_t kind;  // 0 none, 1 fixed percentage, 2 percentage table
  uint32_t percentage;  // kind 2: the number of table entries
  uint32_t peak_percentage;
  const icb_scaling_entry *table;
};

struct icb_cfg_bus {
  const char *name;
  uint8_t skip_init;
  uint32_t map_a, map_b;
  uint8_t kind;
  uint32_t unused_a, unused_b;
  void *info;  // icb_bimc_info or icb_noc_info
  uint32_t cfg_clock_count;
  const char *const *cfg_clock_names;
  npa_client_handle *cfg_clock_clients;
  uint32_t dal_clock_count;
  const char *const *dal_clock_names;
  ClockIdType *dal_clock_ids;
  icb_bus_scaling scaling;
  uint32_t power_domain_count;
  const char *const *power_domain_names;
  ClockPowerDomainIdType *power_domain_ids;
};

struct icb_qos_bimc {
  uint8_t flags;  // bit 0 fixed_bw, bit 1 mode_by_threshold
  uint32_t mode[2];
  icb_bimc_priority priority;
  uint64_t bw;
  uint32_t window;
  uint32_t thr_high_pct, thr_med_pct, thr_low_pct;
  uint64_t mode_threshold;
  uint8_t applied[2];
};

struct icb_qos_noc {
  uint8_t mode;
  icb_noc_priority priority;
  uint32_t unused_a;
  uint64_t bw;
  uint32_t window;
  uint32_t unused_b;
  uint8_t flags;  // bit 0 fixed_bw
  uint8_t applied;
};

constexpr uint8_t ICB_QOS_FIXED_BW = 0x1, ICB_QOS_MODE_BY_THRESHOLD = 0x2;

struct icb_cfg_master {
  uint32_t id;
  icb_cfg_bus *bus;
  uint32_t port_count;
  const uint32_t *ports;
  const uint32_t *qos_ports;  // null: no local QoS
  uint8_t rpm_owned;
  uint32_t unused_a;
  void *qos_default;  // icb_qos_bimc or icb_qos_noc by the bus kind
  const uint32_t *halt_port;
  uint8_t latency_votes;
  uint32_t unused_b;
  void *qos_override;
  icb_noc_limiter *limiter;
};

struct icb_cfg_slave {
  uint32_t id;
  icb_cfg_bus *bus;
  uint32_t port_count;
  const uint32_t *ports;
  uint8_t rpm_owned;
  uint32_t unused;
  const uint8_t *slave_qos;  // the arbitration value
};

// ---- the arbiter's records -------------------------------------------------------

enum : uint32_t { ICB_CLASS_REQUIRED = 0, ICB_CLASS_SUPPRESSIBLE = 1, ICB_CLASS_SUPPRESSIBLE2 = 2, ICB_CLASSES = 3 };

struct icb_clock_entry {
  const char *resource;
  npa_client_handle clients[ICB_CLASSES];
};

struct icb_arb_bus {
  uint32_t port_count;
  icb_bus_scaling scaling;
  icb_cfg_bus *cfg_bus;
};

struct icb_pair_request {
  uint64_t ib;
  uint64_t ab;
  uint32_t type;  // the client type
  uint32_t latency;
  npa_client *owner;
  uint32_t vote_class;
};

struct icb_request_list {
  icb_pair_request **items;
  uint32_t count, capacity;
};

struct icb_update_item {
  icb_update_item *next;
  uint8_t queued;
  void (*handler)(void *port);
  void *port;
};

struct icb_master {
  const char *name;
  uint32_t id;
  uint32_t clock_count;
  icb_clock_entry *clocks;
  uint32_t width;
  icb_arb_bus *bus;
  uint64_t totals[ICB_CLASSES];
  icb_request_list requests;
  icb_update_item bw_item, latency_item;
  npa_client *latency_client;
  uint64_t demand;
};

struct icb_slave {
  const char *name;
  uint32_t id;
  uint32_t clock_count[2];
  icb_clock_entry *clocks[2];
  uint32_t width;
  icb_arb_bus *bus;
  uint64_t totals[ICB_CLASSES];
  icb_request_list requests;
  icb_update_item bw_item;
  uint64_t demand;
};

struct icb_hop {
  icb_master *master;
  icb_slave *slave;
};

struct icb_route {
  uint32_t hop_count;
  const icb_hop *hops;
};

struct icb_route_node {
  uint32_t key_low;   // master id
  uint32_t key_high;  // slave id
  const icb_route_node *smaller, *larger;
  icb_route route;
};

// ---- the configuration layer ------------------------------------------------------

uint32_t icb_cfg_init(void);
uint32_t icb_cfg_get_property(const char *name);
// What the votes, the halt and the release answer besides 0.
constexpr uint32_t ICB_CFG_UNKNOWN_PORT = 1;         // no such master or slave (or none that takes the vote)
constexpr uint32_t ICB_CFG_HALT_NOT_CONFIGURED = 3;  // no halt registers, no such master or no halt port
constexpr uint32_t ICB_CFG_HALT_FAILED = 4;          // a port out of range, or a halt not acknowledged
uint32_t icb_cfg_master_vote(uint32_t id, uint64_t selection, uint64_t total, uint64_t required, bool next_awake);
uint32_t icb_cfg_slave_vote(uint32_t id, uint64_t total, uint64_t required, bool next_awake);
uint8_t icb_cfg_master_has_latency(uint32_t id);
uint32_t icb_cfg_latency_vote(uint32_t id, uint32_t all, uint32_t required, bool next_awake);
void icb_cfg_rpm_wait(bool wait);
uint32_t icb_cfg_halt_master(uint32_t id, bool take_mutex);
uint32_t icb_cfg_unhalt_master(uint32_t id, bool take_mutex);

// Forget the previous run (tests boot several times).
void icb_cfg_reset_state(void);
void icb_props_reset(void);
void icb_reset_state(void);

#endif
