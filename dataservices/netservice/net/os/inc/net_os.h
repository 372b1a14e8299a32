/* The IP stack's OS port and start-up: the 14 resource locks, events, tasks,
 * the stack clock (cticks, 19200 a second), interval timers, buffer-pool
 * profiles, the stack modules and the initialiser of the start-up table.
 * Every other part of the stack reaches the RTOS only through these. */
#ifndef NET_OS_H
#define NET_OS_H

#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the stack's internal operations. */
#define NET_OK 0
#define NET_ERR_PARAM (-10)
#define NET_ERR_REFUSED (-11)
#define NET_ERR_NOT_ALLOWED (-13)
#define NET_ERR_NO_MEMORY (-20)
#define NET_ERR_NO_BUFFER (-21)
#define NET_ERR_FULL (-22)
#define NET_ERR_LINK (-30)
#define NET_ERR_HEADER (-32)
#define NET_ERR_NO_ROUTE (-33)
#define NET_ERR_UNREACHABLE (-34) /* no interface or source address for the destination */
#define NET_ERR_FRAG_BUILD (-36)
#define NET_ERR_FRAG_COPY (-37)

/* The resource locks (index: what it guards). */
#define NET_LOCK_RXQ 1u      /* received-packet queue */
#define NET_LOCK_POOLS 2u    /* packet-buffer pools */
#define NET_LOCK_SOCKBUF 3u  /* socket send and receive loops */
#define NET_LOCK_CORE 4u     /* sockets, control blocks, routes, interfaces */
#define NET_LOCK_SHM 5u      /* application memory registry */
#define NET_LOCK_DNS 7u
#define NET_LOCK_DNS_RELAY 8u
#define NET_LOCK_PING 9u
#define NET_LOCK_SOCK_TABLE 10u
#define NET_LOCK_TLS 11u
#define NET_LOCK_DEVINFO 12u
#define NET_LOCK_COUNT 14u

#define NET_CTICKS_PER_SEC 19200u
#define NET_MS_TO_CTICKS(ms) ((uint32_t)((uint64_t)(ms) * 19200u / 1000u))

/* Stack global state. */
typedef struct {
  uint8_t dns_enabled;
  uint8_t stack_ready;
  uint8_t start_suspended;
  uint16_t console_stream; /* 0xFFFF: no console */
  void *ulog;              /* "NET_TX_INFO" */
  void *pool_mem[2];       /* behind the two DSM pools */
  void *console_mem;
} net_stack_state;
extern net_stack_state net_state;

/* A stack module: six hooks, any of which may be absent. */
typedef struct {
  int (*pre_init)(void);
  int (*init)(void); /* 0 done, 3 call again, < 0 error */
  int (*start)(int arg);
  int (*stop)(void);
  int (*reserved)(void);
  void (*needs)(uint32_t *task_count, uint32_t *stack_bytes);
  const char *name;
  const char *version;
} net_component;

/* Interface configuration row: prepare function, address, mask, gateway (host
 * order) and the flags ORed into the interface's flags. */
typedef struct {
  int (*prepare)(int slot);
  uint32_t addr;
  uint32_t mask;
  uint32_t gateway;
  uint32_t flags;
} net_iface_config;

/* Start-up. net_stack_init returns 0, or the negative result of the step
 * that ended a failed start; net_stack_rcinit is the start-up table's
 * entry. The component table and interface configuration rows can be
 * replaced before the start (tests); null restores the built-in ones. */
int net_stack_init(void);
void net_stack_rcinit(void);
void net_stack_set_tables(const net_component *const *components, uint32_t component_count,
                          const net_iface_config *rows, uint32_t row_count);
/* The modem's data links under slots 0 to 3 (the RmNet driver, above the
 * stack, which the image registers): each slot's interface set-up, the
 * channel they share, opened once at the start, and the loopback's
 * transmit through the driver's framing and receive path. */
typedef struct {
  int (*iface_prepare)(int slot);
  int (*channel_open)(void);
  int (*loopback_tx)(struct net_pkt *packet);
} net_data_links;
void net_stack_data_links_set(const net_data_links *links);
/* The image's interface rows: the registered data links in slots 0 to 3,
 * their channel opened at the start (net_stack_rcinit's choice;
 * net_stack_set_tables goes back to the stack alone). */
void net_stack_use_data_links(void);
/* The largest link-header length and MTU over the interfaces. */
extern uint32_t net_max_link_hdr;
extern uint32_t net_max_mtu;
/* The ICMP error switch of IPv4 (destination unreachable, time exceeded). */
extern uint8_t net_icmp_errors_on;

/* Locks. */
void net_locks_init(void);
int net_lock(uint32_t index, int32_t timeout);
int net_unlock(uint32_t index);
uint32_t net_component_tasks(void);
uint32_t net_component_stack_bytes(void);

/* Events: bit 0 is the wake-up. Time-outs in timetick counts. */
typedef vekt_signal_t net_event;
net_event *net_event_create(void);
void net_event_delete(net_event *event);
int net_event_init_at(net_event *event, void *scratch);
int net_event_destroy(net_event *event);
int net_wait_event(net_event *event, uint32_t timeout);
int net_set_event(net_event *event, uint32_t bits);
void net_wake(net_event *event);

/* Tasks and time. */
typedef vekt_thread_t net_task;
int net_task_create(void (*entry)(void *), uint32_t stack_size, const char *name, uint16_t priority,
                    void *stack_address, void *argument, net_task *task);
int net_task_suspend(net_task task);
int net_task_resume(net_task task);
int net_task_exit(int code);
void net_task_yield(void);
void net_sleep_ms(uint32_t ms);
/* As net_sleep_ms, but its end wakes an idle processor. */
void net_sleep_ms_nondeferrable(uint32_t ms);
void net_sleep_ticks(uint32_t counts);
uint32_t net_get_time_ms(void); /* cticks */
uint32_t net_cticks(void);
/* Whole seconds since the board started, from its 64-bit count: spans of
 * hours (leases) compared on it do not wrap as cticks do after 62 hours. */
uint32_t net_uptime_s(void);

/* Memory and helpers. */
void *net_zalloc(uint32_t size);
void net_free(void *block);
void net_memcpy(void *dst, const void *src, uint32_t n);
uint32_t secure_random_u32(void);
uint32_t net_random_range(uint32_t low, uint32_t high);
static inline void net_enter_critical(void) {}
static inline void net_exit_critical(void) {}

/* Exit hooks run when start-up fails. */
void net_exit_hook_add(void (*hook)(void));
void net_exit_hooks_run(void);

/* Interval timers run by "timer tick". */
typedef struct net_timer {
  struct net_timer *next;
  void (*callback)(void *arg);
  void *arg;
  uint32_t period;
  uint32_t due;
  uint32_t last_run;
} net_timer;
net_timer *net_timer_add(void (*callback)(void *), uint32_t period_ms, void *arg);
int net_timer_set_period(net_timer *timer, uint32_t period_ms);
int net_timer_remove(net_timer *timer);
void net_timer_run(void);
int net_timer_any(void);

/* Buffer-pool profiles: {count, size} pairs. */
typedef struct {
  int32_t count;
  int32_t size;
} net_pool_pair;
/* A profile is a list of at most three pairs. */
typedef net_pool_pair net_pool_profile;
int net_pool_profile_get(const net_pool_pair **list, uint32_t *pair_count, uint8_t *profile);
int net_pool_profile_set(uint32_t profile);
int net_pool_profile_set_user(const net_pool_pair *list, uint32_t pair_count);
/* Creates (or releases) the pools of a list under lock 2: 0 or the first
 * negative result. */
int net_pool_list_create(const net_pool_pair *list, uint32_t pair_count);
int net_pool_list_release(const net_pool_pair *list, uint32_t pair_count);

/* The stack modules and tasks. */
int netmain_prepare(void);
int netmain_init(void);
int netmain_start(int arg);
int netmain_stop(void);
void netmain_status(uint32_t *task_count, uint32_t *stack_bytes);
extern const net_component *const net_component_table[];
extern const uint32_t net_component_count;
/* Wakes a stack task: "netmain", "timer tick", "Ip Frag tick", "arp_nat tick", "tcp tick", "dnstick",
 * "dns_proxy". */
typedef enum {
  NET_TASK_NETMAIN = 0,
  NET_TASK_TIMER_TICK,
  NET_TASK_FRAG_TICK,
  NET_TASK_ARP_TICK,
  NET_TASK_TCP_TICK,
  NET_TASK_DNS_TICK,
  NET_TASK_DNS_PROXY,
  NET_TASK_COUNT
} net_task_index;
void net_task_wake(net_task_index task);

/* Frees and forgets everything the stack holds (tests start each case on a
 * fresh board); called on the board the stack ran on. */
void net_stack_reset(void);

/* The halting path of the stack: an allocation that start-up cannot do
 * without ("net alloc", "mutex"). */
void net_fatal(const char *text) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Holds one of the stack's locks for its scope, however long the wait. The
 * one guard for a stack lock: components use it rather than one of their own. */
class net_lock_guard {
 public:
  explicit net_lock_guard(uint32_t index) : index_(index) { net_lock(index_, -1); }
  ~net_lock_guard() { net_unlock(index_); }
  net_lock_guard(const net_lock_guard &) = delete;
  net_lock_guard &operator=(const net_lock_guard &) = delete;

 private:
  uint32_t index_;
};
#endif

#endif
