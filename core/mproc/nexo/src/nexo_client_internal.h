// What the parts of the NEXO client core share: the client and transaction
// records, the client table and the transport list, and the reference and
// completion rules every part follows (nexo_client_record.cpp gives them).
#ifndef NEXO_CLIENT_INTERNAL_H
#define NEXO_CLIENT_INTERNAL_H

#include "nexo_client.h"
#include "vekt.h"

// A transaction's kind.
constexpr uint8_t kSync = 0x1, kAsync = 0x2, kStruct = 0x4, kEncoded = 0x8;
// A client's state.
constexpr uint8_t kNotifier = 0, kServiceGone = 1, kConnected = 2;
constexpr uint32_t kRespBit = 1;
// The client table's buckets, by the low bits of the handle.
constexpr uint32_t kBuckets = 4;
// The direction a trace callback is told.
constexpr uint32_t kTraceRequest = 0, kTraceResponse = 1, kTraceError = 2;

struct nexo_client_txn {
  nexo_client_txn *next_pending;
  nexo_client_txn *next_tx;
  uint8_t kind;
  uint16_t txn_id;
  uint16_t msg_id;
  nexo_client_recv_msg_async_cb resp_cb;
  void *resp_cb_data;
  void *resp;
  uint32_t resp_size;
  uint32_t rx_len;
  volatile int32_t result;
  int32_t refs;
  struct nexo_client *client;
  uint8_t *msg;
  uint32_t msg_len;
  vekt_mutex_t mutex;
  vekt_signal_t signal; // synchronous transactions
};

struct nexo_client {
  nexo_client_type handle;
  int32_t refs;
  nexo_client *next; // in its bucket
  const nexo_idl_service_object *service;
  const nexo_client_xport_ops *ops;
  void *conn;
  uint32_t addr_len;
  nexo_client_release_cb release_cb;
  void *release_data;
  uint8_t state;
  nexo_client_error_cb err_cb;
  void *err_data;
  uint32_t pending_event;
  nexo_client_ind_cb ind_cb;
  void *ind_data;
  nexo_client_trace_cb trace_cb;
  void *trace_data;
  uint8_t server_addr[NEXO_CLIENT_ADDR_LEN];
  nexo_client_txn *pending;
  uint16_t next_txn_id;
  vekt_mutex_t pending_mutex;
  nexo_client_txn *tx_head, *tx_tail;
  bool tx_enabled;
  vekt_mutex_t tx_mutex;
  vekt_mutex_t mutex;
  // A notifier's: a connection on each transport, its caller's wait
  // parameters and its callback.
  const nexo_client_xport_ops *n_ops[NEXO_CLIENT_MAX_XPORTS];
  void *n_conn[NEXO_CLIENT_MAX_XPORTS];
  uint32_t n_count;
  nexo_client_os_params *os;
  nexo_client_notify_cb notify_cb;
  void *notify_data;
};

struct nexo_client_xport_entry {
  const nexo_client_xport_ops *ops;
  void *data;
  uint8_t id;
};

struct nexo_client_registry {
  bool up;
  unsigned long run; // the kernel run whose heap and locks the table uses
  vekt_mutex_t table_mutex;
  vekt_mutex_t xport_mutex;
  nexo_client_xport_entry xports[NEXO_CLIENT_MAX_XPORTS];
  uint32_t xport_count;
  uint8_t next_xport_id;
  nexo_client_type next_handle = 1;
  nexo_client *buckets[kBuckets];
};
extern nexo_client_registry nexo_client_g;

// The client table (its mutex held where the name says so).
bool nexo_client_table_remove_locked(nexo_client *c);
void nexo_client_table_insert(nexo_client *c);
// The client with a reference taken, or null.
nexo_client *nexo_client_lookup(nexo_client_type h);
void nexo_client_destroy(nexo_client *c);
void nexo_client_unref(nexo_client *c);
void nexo_client_txn_unref(nexo_client *c, nexo_client_txn *t);
// Takes the transaction off the pending list; false when it was not there.
bool nexo_client_unpend(nexo_client *c, nexo_client_txn *t);
void nexo_client_trace(uint32_t id, nexo_client *c, uint8_t flags, uint16_t txn_id, uint16_t msg_id, const void *msg,
                       uint32_t len);
// An error ends the transaction: the waiter is woken or the callback told,
// with no lock held.
void nexo_client_complete_error(nexo_client_txn *t, int32_t error);
void nexo_client_fail_all(nexo_client *c, int32_t error);
void nexo_client_service_removed(nexo_client *c, const void *addr);

// A notifier's caller's wait parameters.
int32_t nexo_client_os_init(nexo_client_os_params *p);
void nexo_client_os_set(nexo_client_os_params *p);
void nexo_client_os_clear(nexo_client_os_params *p);
// Waits for the signal bit; a time-out sets the timer bit and the flag.
void nexo_client_os_wait(nexo_client_os_params *p, uint32_t ms);
void nexo_client_os_deinit(nexo_client_os_params *p);

// Forgets the table of an earlier kernel run, whose heap and locks are gone.
void nexo_client_forget_boot(void);

#endif
