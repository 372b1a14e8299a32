// What the PSM daemon's parts share: the OS layer and RTC access, the
// key-value files, the client list and its voting, the modem interface and
// the daemon's state record. Everything but the OS layer runs on the
// daemon's event task, so none of it takes a lock.
#ifndef PSM_INTERNAL_H
#define PSM_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "f3_msg.h"
#include "psm.h"
#include "timer.h"
#include "ulog.h"
#include "vekt.h"

// ---- OS layer ---------------------------------------------------------------
int psm_os_format(char *buffer, uint32_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int psm_os_mutex_init(vekt_mutex_t *mutex);
int psm_os_mutex_destroy(vekt_mutex_t *mutex);
int psm_os_mutex_lock(vekt_mutex_t *mutex);
int psm_os_mutex_unlock(vekt_mutex_t *mutex);
int psm_os_signal_init(vekt_signal_t *signal);
int psm_os_signal_destroy(vekt_signal_t *signal);
int psm_os_cond_signal(vekt_signal_t *signal);
int psm_os_cond_wait(vekt_signal_t *signal, vekt_mutex_t *mutex);
int psm_os_cond_wait_all(vekt_signal_t *signal, vekt_mutex_t *mutex);
int psm_os_cond_timedwait(vekt_signal_t *signal, vekt_mutex_t *mutex, const uint32_t *milliseconds);
uint64_t psm_os_ms_to_ticks(const uint32_t *milliseconds);
int psm_os_sleep(uint32_t milliseconds);
int psm_os_pipe_attr_init(vekt_pipe_attr_t *attr);
int psm_os_pipe_attr_set_elements(vekt_pipe_attr_t *attr, uint32_t elements);
int psm_os_pipe_attr_set_element_size(vekt_pipe_attr_t *attr, uint32_t bytes);
int psm_os_pipe_create(vekt_pipe_t *pipe, vekt_pipe_attr_t *attr);
int psm_os_pipe_receive(vekt_pipe_t pipe, void *buffer);
int psm_os_pipe_try_send(vekt_pipe_t pipe, const void *element);
int psm_os_timer_start(timer_type *timer, void (*callback)(timer_cb_data_type), timer_cb_data_type data,
                       uint32_t milliseconds);
int psm_os_timer_restart(timer_type *timer, uint32_t milliseconds);
int psm_os_timer_stop(timer_type *timer);
int psm_os_timer_delete(timer_type *timer);
// A timer runs while it is defined: stopping it undefines it.
bool psm_os_timer_defined(const timer_type *timer);
uintptr_t psm_os_boot_cookie_address(void);
uint32_t psm_os_boot_cookie_magic(void);
void *psm_os_malloc(size_t size);
void psm_os_free(void *p);

// F3 messages of subsystem 63, "function: text" cut at 99 characters.
#define PSM_SSID 63u
void psm_log(uint32_t level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define PSM_LOG_LOW(...) psm_log(F3_LVL_LOW, __func__, __VA_ARGS__)
#define PSM_LOG_MED(...) psm_log(F3_LVL_MED, __func__, __VA_ARGS__)
#define PSM_LOG_ERR(...) psm_log(F3_LVL_ERROR, __func__, __VA_ARGS__)
#define PSM_LOG_ENTRY() PSM_LOG_LOW("function entry")
#define PSM_LOG_RETURN() PSM_LOG_LOW("function return")

// The ULog "PSM": its lines keep their format, so the function's name is
// passed as the first argument of a "CORE %s: " or "NEXO %s: " format.
ULogHandle psm_ulog_handle(void);
int psm_ulog_create(void);
inline uint32_t psm_word(const char *s) { return reinterpret_cast<uintptr_t>(s); }
inline uint32_t psm_word(int32_t v) { return static_cast<uint32_t>(v); }
inline uint32_t psm_word(uint32_t v) { return v; }
template <typename... A>
void psm_ulog(const char *format, const char *function, A... args) {
  if (ULogHandle h = psm_ulog_handle()) ULogFront_Printf(h, 1 + sizeof...(A), format, psm_word(function), psm_word(args)...);
}
#define PSM_ULOG(fmt, ...) psm_ulog(fmt, __func__, ##__VA_ARGS__)
#define PSM_ULOG_NEXO(fmt, ...) psm_ulog("NEXO %s: " fmt, __func__, ##__VA_ARGS__)

// ---- RTC access -------------------------------------------------------------
int psm_rtc_enable_rtc(void);
int psm_rtc_get_time(uint32_t *seconds);
int psm_rtc_set_alarm(uint32_t seconds);

// ---- key-value files ----------------------------------------------------------
#define PSM_DIR "/ril/psm"
#define PSM_SERVER_CONFIG "/ril/psm/server_config"
#define PSM_NV_BACKUP "/ril/psm/psm_nv_backup.txt"
#define PSM_MODEM_FLAG "/ril/psm/modem_flag"
#define PSM_LOG_FILE "/ril/psm/psm_log.txt"
#define PSM_KV_TEXT 128u

// A lock of the PSM components: a mutex, and a signal used as its condition
// when attribute bit 0 asks for one. A null lock is ignored.
constexpr uint64_t PSM_SYNC_ATTR_COND = 1ull << 0;
struct psm_sync_lock {
  vekt_mutex_t mutex;
  vekt_signal_t signal;
  uint64_t attr;
  uint8_t ready;  // the mutex exists
};
int psm_sync_lock_init(psm_sync_lock *lock, uint64_t attr);
int psm_sync_lock_deinit(psm_sync_lock *lock);
int psm_sync_lock_lock(psm_sync_lock *lock);
int psm_sync_lock_unlock(psm_sync_lock *lock);
int psm_sync_lock_signal(psm_sync_lock *lock);
// Null milliseconds: wait without limit.
int psm_sync_lock_wait(psm_sync_lock *lock, const uint32_t *milliseconds);
void psm_sync_lock_attr_set(uint64_t *attr, uint64_t bits);

// The general list the key-value reader keeps its lines in.
constexpr uint64_t PSM_KV_LIST_OPT_ALLOCATED = 1ull << 0;  // create allocates it, destroy frees it
constexpr uint64_t PSM_KV_LIST_OPT_LOCKED = 1ull << 2;     // every operation takes the list's lock
constexpr uint64_t PSM_KV_LIST_OPT_COND = 1ull << 3;       // the list's lock has a condition signal
constexpr int PSM_KV_LIST_ERR = 5;
struct psm_kv_list_node {
  psm_sync_lock lock;
  uint64_t options;
  void *data;
  psm_kv_list_node *prev;
  psm_kv_list_node *next;
};
typedef int (*psm_kv_list_compare_fn)(const psm_kv_list_node *added, const psm_kv_list_node *existing);
typedef void (*psm_kv_list_free_fn)(psm_kv_list_node *node);
typedef int (*psm_kv_list_match_fn)(const psm_kv_list_node *node, const void *argument);
struct psm_kv_list {
  char name[PSM_KV_TEXT];
  psm_sync_lock lock;
  psm_kv_list_node *head;
  psm_kv_list_node *tail;
  psm_kv_list_compare_fn compare;
  psm_kv_list_free_fn free_data;
  uint64_t options;
  int32_t count;
};
psm_kv_list *psm_kv_list_create(psm_kv_list *storage, psm_kv_list_compare_fn compare, psm_kv_list_free_fn free_data,
                                uint64_t options);
int psm_kv_list_insert(psm_kv_list *list, void *data, psm_kv_list_compare_fn compare, uint64_t node_options);
psm_kv_list_node *psm_kv_list_find(psm_kv_list *list, psm_kv_list_match_fn match, const void *argument);
void psm_kv_list_remove(psm_kv_list *list, psm_kv_list_node *node, int release, psm_kv_list_free_fn free_data);
void psm_kv_list_destroy(psm_kv_list *list, psm_kv_list_free_fn free_data);

// One line of a key-value file.
struct psm_kv_record {
  char key[PSM_KV_TEXT];
  char value[PSM_KV_TEXT];
};
static_assert(sizeof(psm_kv_record) == 256);
psm_kv_list *psm_kv_file_load(const char *path);
int32_t psm_kv_read_line(char **buffer, uint32_t *size, int fd);
enum { PSM_KV_INT = 0, PSM_KV_TEXT_KIND = 1 };
int psm_kv_get(psm_kv_list *list, const char *key, int kind, void *out);
void psm_kv_list_free(psm_kv_list *list);
int32_t psm_kv_atoi(const char *text);

// ---- client list and voting -----------------------------------------------------
struct psm_list_node {
  int32_t client_fd; // -1 auto-ready pseudo-client, -2 out-of-service pseudo-client
  int32_t wakeup_type;
  uint32_t active_time;
  uint32_t start_psm_time;
  uint32_t end_psm_time;
  uint32_t rem_start;
  uint32_t rem_end;
  uint32_t arrival_time;
  int32_t healthcheck_pending;
  psm_list_node *next;
};
constexpr int32_t PSM_AUTO_READY_FD = -1;
constexpr int32_t PSM_OOS_FD = -2;

int psm_list_add_newclient(int32_t client_fd);
int psm_list_remove_client(int32_t client_fd);
int psm_list_update_info(int32_t client_fd, uint32_t active, uint32_t start, uint32_t end, int32_t wakeup_type);
int psm_list_reset_timeinfo(int32_t client_fd);
void psm_list_reset_all_clients_timeinfo(void);
int psm_list_get_number_of_clients(int include_pseudo);
int psm_list_add_auto_ready_info(uint32_t tau_seconds);
int psm_list_add_oos_info(uint32_t duration, int32_t wakeup_type);
uint8_t psm_list_get_last_nw_status(void);
void psm_list_set_last_nw_status(uint8_t status);
int psm_list_adjust_psm_time(void);
int psm_list_check_all_clients_ready(void);
int psm_list_check_client_voted(int32_t client_fd);
int psm_list_get_max_active_time(uint32_t *out);
int psm_list_make_interval_group(psm_interval_group *group);
int psm_list_get_psm_time(uint32_t *psm_time, uint32_t *load_modem);
int psm_list_send_psmstatus_to_allclients(int32_t status, int32_t reason);
void psm_list_reset_healthcheck_flag(void);
void psm_list_client_healthcheck(int32_t client_fd);
int psm_list_handle_healthcheck(void);
void psm_list_healthcheck_failure(int32_t client_fd);
const psm_list_node *psm_list_head(void);
void psm_list_free_all(void);
void psm_client_sort_intervals(psm_interval_group *group);
int psm_client_convert_julian_sec(psm_interval_group *group);

// ---- daemon core ------------------------------------------------------------------
struct psm_request {
  int32_t client_id;
  uint8_t request_type;
  uint8_t pad[3];
  uint32_t wakeup_type;
  uint32_t active_time;
  uint32_t start_psm_time;
  uint32_t end_psm_time;
};
static_assert(sizeof(psm_request) == 24);
enum {
  PSM_REQ_REGISTER = 1,
  PSM_REQ_READY = 2,
  PSM_REQ_NOT_READY = 3,
  PSM_REQ_UNREGISTER = 4,
  PSM_REQ_LOAD_MODEM = 5,
  PSM_REQ_HEALTH_CHECK_ACK = 6,
  PSM_REQ_BACKOFF = 7,
};
enum {
  PSM_EVENT_REGISTER = 1,
  PSM_EVENT_READY,
  PSM_EVENT_NOT_READY,
  PSM_EVENT_UNREGISTER,
  PSM_EVENT_LOAD_MODEM,
  PSM_EVENT_CLIENT_HEALTH_CHECK,
  PSM_EVENT_SERVER_HEALTH_CHECK,
  PSM_EVENT_NEXO_INDICATION,
  PSM_EVENT_AUTO_READY,
  PSM_EVENT_ACTIVE_TIMER_EXPIRY,
  PSM_EVENT_BACKOFF,
  PSM_EVENT_INACTIVITY_TIMER_EXPIRY,
};
struct psm_event {
  uint32_t event_id;
  int32_t client_id;
  void *payload;
  uint32_t reserved;
};
static_assert(sizeof(psm_event) == 16);

// modem_state: whether the modem is loaded with its message-interface client up.
constexpr uint8_t PSM_MODEM_STATE_NOT_LOADED = 1;
constexpr uint8_t PSM_MODEM_STATE_LOADED = 3;
// psm_state: how far the way into PSM has gone. 3 is not used; there is no
// way back from complete (the device powers down).
constexpr uint8_t PSM_PSM_STATE_NONE = 0;
constexpr uint8_t PSM_PSM_STATE_MODEM_READY = 1;
constexpr uint8_t PSM_PSM_STATE_READY_REJECTED = 2;
constexpr uint8_t PSM_PSM_STATE_COMPLETE = 4;
constexpr uint8_t PSM_PSM_STATE_LIMIT = 5;  // values from here on are ignored

struct psm_daemon_state {
  uint8_t modem_state = PSM_MODEM_STATE_NOT_LOADED;
  uint8_t psm_state = PSM_PSM_STATE_NONE;
  uint32_t ulog_lock_flag = 1;
  uint32_t ready_received = 0;
  uint32_t gpio_enabled = 0;
  uint32_t gpio_pin_number = 10;
  int32_t bootup_delay = 13;
  int32_t hibernation_threshold = 0;
  uint32_t inactivity_enabled = 1;
  int32_t inactivity_timeout = 0;
  uint32_t pull_default_duration = 1800;
  uint32_t pon_suppress = 1;
  int32_t randomization_time = 0;
  uint32_t healthcheck_started = 0;
  void *tlmm_handle = nullptr;
  void *poweroff_handle = nullptr;
  uint32_t gpio_config = 0;
  uint32_t events_dropped = 0;  // events lost to a full pipe or a heap without room for the payload copy
  vekt_pipe_t event_pipe = nullptr;
  vekt_pipe_t status_pipe = nullptr;
  vekt_pipe_t request_pipe = nullptr;
};
psm_daemon_state &psm_state(void);

int psm_core_server_init(void);
void psm_core_server_release(void);
int psm_core_init(void);
void psm_core_gpio_init(void);
int psm_core_process_request_from_client(const psm_request *request);
int psm_core_process_event(psm_event *event);
// 0 once queued; PSM_QUEUE_FULL or PSM_QUEUE_NO_MEMORY when the event is
// dropped (counted): the caller still owns what the payload points at.
enum { PSM_QUEUE_FULL = -1, PSM_QUEUE_NO_MEMORY = -2 };
int psm_queue_event(uint32_t event_id, int32_t client_id, const void *payload, uint32_t length);
int psm_core_send_psm_status(int32_t client_id, int32_t status, int32_t reason);
void psm_core_set_psm_state(uint8_t state);
int psm_core_check_if_ready_for_shutdown(uint32_t from_complete_indication, uint32_t indicated_psm_time);
int psm_core_set_psm_ready(void);
int psm_core_check_if_enter_psm_ready(void);
int psm_core_set_no_client_oos(void);
int psm_core_adjust_psm_bootup_time(uint32_t *time);
int psm_core_adjust_psm_randomization_time(uint32_t *time);
int psm_core_shutdown_device(uint32_t seconds);
int psm_core_handle_register_request(psm_event *event);
int psm_core_handle_ready_request(psm_event *event);
int psm_core_handle_not_ready_request(psm_event *event);
int psm_core_handle_unregister_request(psm_event *event);
int psm_core_handle_load_modem_request(psm_event *event);
int psm_core_handle_client_health_check_request(psm_event *event);
int psm_core_handle_server_health_check_request(psm_event *event);
int psm_core_handle_auto_ready(psm_event *event);
int psm_core_handle_event_active_timer_expiry(psm_event *event);
int psm_core_handle_backoff_request(psm_event *event);
int psm_core_handle_inactivity_timer_expiry(psm_event *event);
void psm_active_timer_expiry_cb(timer_cb_data_type data);
void psm_core_healthcheck_timer_cb(timer_cb_data_type data);
void psm_core_inactivity_timer_expiry_cb(timer_cb_data_type data);
void psm_core_gpio_set(uint32_t value);
void psm_core_read_config_file(void);
int psm_core_start_inactivity_timer(void);
int psm_core_stop_inactivity_timer(void);
int psm_client_send_msg(const psm_request *request);

// ---- modem interface ----------------------------------------------------------------
struct psm_nexo_value {
  uint8_t valid;
  int32_t value;
};
struct psm_nexo_cfg {
  psm_nexo_value psm_enabled, psm_threshold, oos_duration, randomization_window, periodic_tau, tau_rcvd_time,
      app_active_time, bootup_delay, modem_cap_version;
};
psm_nexo_cfg &psm_nexo_config(void);
int psm_nexo_init(void);
int psm_nexo_broadcast_and_nexo_init(void);
int psm_nexo_client_init(void);
int psm_nexo_dms_client_init(void);
int psm_nexo_fetch_modem_operational_status(void);
void psm_nexo_client_release(void);
int psm_nexo_fetch_psm_configuration(void);
uint32_t psm_nexo_is_psm_supported(void);
int psm_nexo_is_modem_controlled_psm(uint32_t *out);
uint32_t psm_nexo_get_oos_duration(void);
int32_t psm_nexo_get_bootup_delay(void);
int32_t psm_nexo_get_randomization_time(void);
int psm_nexo_set_psm_active_time(uint32_t active);
int psm_nexo_set_psm_ready(uint32_t psm_time, uint32_t ready);
int psm_nexo_update_apps_active_time_info(uint32_t active);
int psm_nexo_update_periodic_timer_info(uint32_t tau);
int psm_nexo_get_boot_type(uint32_t *type);
int psm_nexo_start_modem_subsystem(uint32_t boot_type);
void psm_nexo_handle_indication(psm_event *event);
// The DMS client's indication call-back (message-interface thread): queues event 8.
void psm_nexo_unsol_ind_cb(uint32_t client, uint32_t msg_id, const void *buffer, uint32_t length, void *data);
int psm_nexo_backup_configuration_info(void);
void psm_nexo_fetch_backup_psm_configuration(void);
int psm_nexo_read_modem_loading_flag(uint32_t *flag);
// The deferred modem start of a PSM wake-up, and what it is decided from.
int psm_nexo_get_threshold_time(uint32_t *out);
int psm_nexo_modify_modem_load_based_on_boot(uint32_t *load);
int psm_nexo_tau_timer_evaluate_load_modem(uint32_t *load);
int psm_nexo_auto_start_modem(uint32_t seconds);
void psm_nexo_modem_timer_expiry_cb(timer_cb_data_type data);
void psm_modem_start_cb_fn(int result);
uint32_t psm_nexo_convert_reject_reason(uint32_t reason);
uint32_t psm_nexo_modem_online(void);
void psm_nexo_reset_state(void);
void psm_list_reset_state(void);
void psm_client_reset_state(void);



// The module that registered a client (null for a firmware task or a free
// slot), and whether the id is registered.
const void *psm_client_owner(int32_t client_id);
int psm_client_is_valid(int32_t client_id);
void psm_client_handle_recv_msg(psm_status_msg *m);
void psm_healthcheck_timer_cb(timer_cb_data_type data);
#endif
