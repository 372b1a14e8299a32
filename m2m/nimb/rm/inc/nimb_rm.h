/* The request manager of the application layer: the kernel-side entry of
 * the nimb request, the contexts of loaded applications, the dispatch of a
 * request to its family (or to an application that serves the family), the
 * size adaptation of structures, and the request-support tasks that carry
 * callbacks into applications. */
#ifndef NIMB_RM_H
#define NIMB_RM_H

#include <stdint.h>

#include "nimb_list.h"
#include "nimb_rm_api.h"
#include "tx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What one application may hold of the hardware timer family: timers,
 * and the shortest period (as the application timers' share). */
#define NIMB_RM_APP_HW_TIMERS 8u
#define NIMB_RM_APP_HW_TIMER_MIN_US 1000u

/* Ticks a delivery waits for an application's answer (and for the one
 * before it to the same application and family) before it gives up: an
 * application that never answers holds a support record only this long. */
#define NIMB_RM_ANSWER_TIMEOUT_TICKS 500u
/* A delivery that got no answer in time, or went to an application whose
 * earlier delivery is still unanswered. */
#define NIMB_RM_ERR_NO_ANSWER (-4)

struct nimb_rm_binding;

typedef struct {
  nimbList_record *clients; /* {client context, client id} pairs, on a serving context */
  nimbList_record *handles; /* {application handle, firmware handle} pairs */
  uint32_t descriptor;      /* the application's descriptor, as last submitted */
  struct nimb_rm_binding *binding;
} nimb_rm_family_entry;

typedef struct nimb_rm_context {
  nimbList_record *support; /* support records serving this context */
  nimb_rm_family_entry families[NIMB_FAMILIES];
  void *module; /* the TXM_MODULE_INSTANCE that made it; null for the firmware */
} nimb_rm_context;

/* The kernel entry: (operation, descriptor, record). */
int32_t nimb_rm_module_request(uint32_t operation, uint32_t descriptor, uint32_t record);
/* The same entry reached through the file system's id 0x10150, whose
 * argument block is the record (or the query record), read from the
 * caller's memory by the registry. */
int32_t nimb_rm_module_request_words(uint32_t operation, uint32_t descriptor, const uint32_t *words);
uint32_t nimb_rm_dispatcher_req_priv(nimb_module_request *record);
uint32_t nimb_rm_adapt_sizes(nimb_module_request *record, uint32_t *saved_request, uint32_t *saved_response);
void nimb_rm_restore_records(nimb_module_request *record, uint32_t saved_request, uint32_t current_request,
                             uint32_t saved_response, uint32_t current_response);
/* size(subfamily, which): the firmware's size of a family's request (0) or
 * response (1); 0 out of range. */
uint16_t nimb_rm_private_size(uint16_t family, uint16_t subfamily, uint32_t which);

/* Readiness: item n is bit n-1. */
void nimb_rm_set_ready(uint32_t item);
int nimb_rm_is_ready(uint32_t item);
int nimb_rm_mark_ready(void);
uint32_t nimb_rm_ready_mask(void);

/* The live contexts. */
int nimb_rm_context_is_live(const nimb_rm_context *context);
/* Which application may serve a family besides the firmware: the module of
 * that name. Crypto, secure storage and the request manager's own families
 * are the firmware's alone (refused: -1). */
int nimb_rm_family_owner_set(uint16_t family, const char *module_name);

/* Handle lists of a context's family: {application handle, firmware handle}. */
int nimb_rm_handle_add(nimb_rm_context *context, uint16_t family, uint32_t firmware, uint32_t application);
uint32_t nimb_rm_handle_firmware(nimb_rm_context *context, uint16_t family, uint32_t application);
uint32_t nimb_rm_handle_application(nimb_rm_context *context, uint16_t family, uint32_t firmware);
/* 1 with the application's handle of the firmware one (0 is a handle like
 * any other), 0 when the list holds no pair for it. */
int nimb_rm_handle_lookup_application(nimb_rm_context *context, uint16_t family, uint32_t firmware,
                                      uint32_t *application);
int nimb_rm_handle_remove(nimb_rm_context *context, uint16_t family, uint32_t application);
/* Takes the first pair out of a family's list: 1, or 0 when it is empty. */
int nimb_rm_handle_take_first(nimb_rm_context *context, uint16_t family, uint32_t *application, uint32_t *firmware);

/* A module's stop: the objects its context holds in the families go, and
 * its deliveries bind anew once it is started again. */
void nimb_rm_module_stopped(const void *module);
/* The firmware objects of a context's families, deleted (the module that
 * made them has stopped). */
void nimb_rm_release_family_objects(nimb_rm_context *context);
/* Expiries of application hardware timers dropped while the one before was
 * still on its way. */
uint32_t nimb_rm_hw_timer_expiries_dropped(void);

/* Delivery of a record to a context's descriptor for the record's family;
 * the answer, or 2 (null descriptor), -1, -3 (unknown kind), -4 (no answer). */
int32_t nimb_rm_deliver_callback(nimb_rm_context *context, nimb_module_request *record);
/* An indication the firmware builds for a context (source 3). */
uint32_t nimb_rm_ind(uint16_t family, uint16_t subfamily, void *request, uint16_t request_size, void *response,
                     uint16_t response_size, nimb_rm_context *receiver);

/* The indication of an event of a family's object whose record starts with
 * the 20-byte event (`head`, `size` bytes in all): the firmware handle in
 * head->handle becomes the application's, the event code is the record's
 * subfamily, and head->user takes the application's context. Nothing is
 * delivered for a firmware handle the family's list does not hold (the
 * object has gone): NIMB_REQIND_ERROR_CONTEXT. */
uint32_t nimb_rm_ind_event(uint16_t family, nimb_event20 *head, uint16_t size, nimb_rm_context *receiver);

/* What a family's service callback posts (on the service's thread). */
typedef void (*nimb_rm_worker)(uint32_t w0, uint32_t w1, uint16_t w2, uint32_t w3, nimb_rm_context *context);
typedef struct {
  uint32_t words[4];
  nimb_rm_context *context;
  nimb_rm_worker worker;
} nimb_rm_callback_record;
/* 0 once the record is on a support task's queue; -1 when it was dropped
 * (no record to be had, or the context is gone). */
int32_t nimb_rm_post_callback(const nimb_rm_callback_record *record);
/* The same for a caller that must not wait for an application (a driver's
 * context, holding its locks): -1 at once when every support record is
 * busy or the record's queue is full. */
int32_t nimb_rm_post_callback_no_wait(const nimb_rm_callback_record *record);

/* The support records and tasks. */
typedef uint32_t (*nimb_rm_dispatcher)(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
typedef struct {
  nimb_rm_context *context;
  uint16_t subfamily;
  uint16_t pad;
  void *request;
  void *response;
  uint32_t result;
  nimb_rm_dispatcher dispatcher;
} nimb_rm_support_request;
uint32_t nimb_rm_support_init(void);
uint32_t nimb_rm_support_call(nimb_rm_support_request *request);
/* The reply queue (one message of message_size bytes) of the calling
 * support task, made on first use; null on any other task. */
struct nimb_os_q_record *nimb_rm_module_queue(uint32_t message_size);
/* The support state, for what tests and the console show. */
uint8_t nimb_rm_support_dynamic_count(void);
uint8_t nimb_rm_support_dynamic_high_water(void);

/* The request path for loaded applications: the request-support tasks,
 * then readiness item 2; once a kernel run (a second call finds it done).
 * Returns 1. */
uint32_t nimb_rm_init(void);
/* Start-up: the nimb memory pool, the request path (nimb_rm_init), and the
 * kernel entry's hook. */
void nimb_rm_startup(void);

/* The family dispatchers. */
uint32_t nimb_rm_ind_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context,
                                         uint32_t target);
uint32_t nimb_os_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
uint32_t nimb_hwTmr_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
uint32_t nimb_uart_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_uart_release_context(nimb_rm_context *context);
uint32_t nimb_info_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_info_release_context(nimb_rm_context *context);
uint32_t nimb_ati_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_ati_release_context(nimb_rm_context *context);
/* The callback workers of the families (their records' words, then the
 * context), on the request-support tasks. */
void nimb_ati_callback_priv(uint32_t handle, uint32_t event, uint16_t size, uint32_t value, nimb_rm_context *context);
void nimb_atp_callback_priv(uint32_t record, uint32_t, uint16_t, uint32_t, nimb_rm_context *context);
void nimb_gnss_callback_priv(uint32_t handle, uint32_t event, uint16_t, uint32_t block, nimb_rm_context *context);
uint32_t nimb_atp_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_atp_release_context(nimb_rm_context *context);
uint32_t nimb_gnss_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_gnss_release_context(nimb_rm_context *context);
uint32_t nimb_pdp_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_pdp_release_context(nimb_rm_context *context);
uint32_t nimb_net_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_net_release_context(nimb_rm_context *context);
uint32_t nimb_sms_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_sms_release_context(nimb_rm_context *context);
uint32_t nimb_socket_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_socket_release_context(nimb_rm_context *context);
uint32_t nimb_ssl_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_ssl_release_context(nimb_rm_context *context);
uint32_t nimb_ipraw_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_ipraw_release_context(nimb_rm_context *context);
void nimb_ipraw_callback_priv(uint32_t handle, uint32_t event, uint16_t, uint32_t count, nimb_rm_context *context);
/* The socket family's tables: a platform error as nimb's, a nimb socket-level
 * option as the platform's (0: not offered, or not the level 0xFFFF). */
int32_t nimb_socket_map_errno(int32_t platform);
uint32_t nimb_socket_map_sockopt(int32_t level, uint32_t option);
uint32_t nimb_gpio_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_gpio_release_context(nimb_rm_context *context);
void nimb_gpio_callback_priv(uint32_t handle, uint32_t, uint16_t, uint32_t, nimb_rm_context *context);
uint32_t nimb_i2c_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_i2c_release_context(nimb_rm_context *context);
uint32_t nimb_spi_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_spi_release_context(nimb_rm_context *context);
uint32_t nimb_usb_dispatcher_req_priv(uint16_t subfamily, void *request, void *response, nimb_rm_context *context);
void nimb_usb_release_context(nimb_rm_context *context);
/* The dispatcher of a family, null for family 0 (it takes the target too). */
nimb_rm_dispatcher nimb_rm_family_dispatcher(uint16_t family);

#ifdef __cplusplus
}
#endif

#endif
