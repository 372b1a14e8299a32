/* The USB device core: the model of the device (configurations,
 * interfaces, alternate settings, pipes) between one controller driver and
 * the function drivers; it builds every configuration's function drivers,
 * allocates their pipes, queues their transfers, answers the standard
 * requests on endpoint 0 with the device's descriptors, and follows bus
 * suspend, resume, reset and remote wake-up. One core per controller; all
 * of it runs under the stack's giant mutex and takes no lock of its own. */
#ifndef HSU_CORE_H
#define HSU_CORE_H

#include <stdint.h>

#include "hsu_core_types.h"
#include "hsu_os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets out the contract by which start-up code, one controller driver and the function drivers
   share a core_t. Start-up parameters say what to build, and function drivers describe themselves
   with an fd_desc_t tree that the core refers to from the fd_t list and iface_entry_t array of
   each config_t. Calls go down to the controller through core_t.dcd_ops and out to function
   drivers through fd_ops_t and the interface handlers. Endpoint 0 traffic shares the one request
   in core_t.ep0_req, matched to its SETUP packet by setup_seq. */
#define HSU_CORE_EWRONGSTATE (-1)
#define HSU_CORE_EBUSY (-11)
#define HSU_CORE_ENOMEM (-12)
#define HSU_CORE_ENOTREADY (-16)
#define HSU_CORE_EINVAL (-22)
/* Doubles as "not mine" in request routing: a standard request that ends with this code is passed
   on to an interface handler, while any other result, error or not, is final. */
#define HSU_CORE_ENOTSUP (-95)
#define HSU_CORE_ESUSPENDED (-200)
#define HSU_CORE_EOVERFLOW (-7)

enum {
  CORE_DCD_REGISTERED = 2,
  CORE_FD_CONFIGURED = 3,
  CORE_REGISTER_FINISHED = 4,
  CORE_ENABLED = 5,
  CORE_SUSPENDED = 6,
};
/* The order matters. Descriptor code tests speed >= SPEED_HIGH to choose the interval, and speed
   >= SPEED_UNKNOWN to replace an unknown speed by SPEED_HIGH. */
enum { SPEED_LOW = 0, SPEED_FULL = 1, SPEED_HIGH = 2, SPEED_SUPER = 3, SPEED_UNKNOWN = 4 };
enum { FD_TYPE_ACM = 6, FD_TYPE_ECM = 7, FD_TYPE_OBEX = 8, FD_TYPE_VENDOR = 13 };

/* String indexes run from 1 to 32 and live at strings[index - 1]. Index 0 is not a slot: in a
   descriptor it means "no string", and in a string request it asks for the language list. */
#define HSU_CORE_STRINGS 32u
#define HSU_CORE_EP0_REQ_SIZE 512u
#define HSU_CORE_EP0_DMA_SIZE 8192u
#define HSU_CORE_REMOTE_WAKEUP_MS 2000u

struct core_t;

/* ---- what the function drivers declare ------------------------------- */
/* 0, an error, or -95 when the request is not the interface's. */
typedef int (*iface_request_fn)(void *fd_ctx, const uint8_t *setup);

/* One alternate setting. Its position in iface_desc_t.alts is the setting number the host sees, so
   reordering the array changes the device's behaviour on the bus. */
typedef struct alt_desc_t {
  uint8_t pipe_count;
  /* Has to be writable and outlive the configuration: enabling and disabling write the packet
     size, interval bytes, status and queue pointers into these records. */
  pipe_desc_t *pipes;
  /* Sent after this setting's interface descriptor and before its endpoints. For setting 0 the
     interface's own extra_desc comes first. */
  const uint8_t *extra_desc;
  uint16_t extra_len;
} alt_desc_t;

typedef struct iface_desc_t {
  /* May be null. A request routed to such an interface is then refused, and a request offered to
     all interfaces in turn skips it. */
  iface_request_fn handler;
  /* Needs at least one entry, because SET_CONFIGURATION selects alts[0] without looking at
     alt_count. */
  alt_desc_t *alts;
  uint8_t alt_count;
  uint8_t cur_alt; /* kept by the core */
  const uint8_t *extra_desc; /* class descriptors of alternate setting 0 */
  uint16_t extra_len;
  uint8_t number; /* 0xff: the core numbers it */
  uint8_t if_class, if_subclass, if_protocol;
  uint8_t string_index;
} iface_desc_t;

typedef struct fd_desc_t {
  uint8_t max_speed;
  uint8_t current_speed; /* written by the core before every enable */
  uint8_t iface_count;
  iface_desc_t *ifaces;
  /* Placed before the function's first interface descriptor. Both the length calculation and the
     copy use exactly 8 bytes. */
  const uint8_t *iad; /* 8 bytes, null when none */
} fd_desc_t;

/* During chapter 9 handling, enable runs after the pipes are up and disable runs before they are
   taken down. A null enable counts as success. Changing one interface's alternate setting disables
   and enables the whole function driver, so both must cope with repeated use. */
typedef struct fd_ops_t {
  fd_desc_t *(*get_pipe_config)(void *ctx);
  int (*enable)(void *ctx);
  void (*disable)(void *ctx);
  void (*suspend)(void *ctx);
  void (*resume)(void *ctx);
  void (*uninit)(void *ctx);
} fd_ops_t;

/* ---- the core's model ---------------------------------------------- */
typedef struct fd_t {
  struct fd_t *next;
  /* Set once the driver has been told to disable, and cleared after its enable returns 0, so that
     disable is not called twice in a row. */
  uint8_t disabled;
  const fd_ops_t *ops;
  fd_desc_t *desc;
  void *ctx;
} fd_t;

/* One interface within a configuration. Its slot in config_t.ifaces need not equal its number, and
   core_find_iface translates. Entries of one function driver must be adjacent, because the
   descriptor builder emits the driver's iad each time the owner changes. */
typedef struct iface_entry_t {
  iface_request_fn handler;
  uint8_t number;
  uint8_t index_in_fd;
  fd_t *fd;
  iface_desc_t *desc;
  /* The same choice as desc->cur_alt, held as a pointer; the two are updated together. */
  alt_desc_t *cur_alt;
  uint8_t func_suspended, suspend2, func_rw_enabled, feature;
} iface_entry_t;

/* configs[i] answers to configuration value i + 1 and is described by params[i], so both arrays
   must keep the same order. */
typedef struct config_t {
  fd_t *fds;
  iface_entry_t *ifaces;
  uint8_t iface_count;
  uint8_t string_index;
} config_t;

/* ---- what the start-up code gives ------------------------------------ */
typedef struct usb_device_info_t {
  /* May be null, which leaves bit 0 of bits as given. Otherwise each device GET_STATUS calls it
     and overwrites that bit with the answer. */
  int (*self_powered)(void);
  uint32_t bits; /* bit 0 self-powered */
  uint16_t vendor, product, release;
  uint8_t dev_class, dev_subclass, dev_protocol;
  const char *product_str, *manufacturer_str, *serial_str;
  uint16_t bcd_usb;
  const char *config_str;
} usb_device_info_t;

typedef struct fd_instance_t {
  uint8_t type;
  uint8_t count;
  int (*init)(struct core_t *core); /* vendor type only */
} fd_instance_t;

#define CONFIG_ATTR_SELF_POWERED 0x1u
#define CONFIG_ATTR_REMOTE_WAKEUP 0x2u
typedef struct config_param_t {
  uint8_t fd_count;
  fd_instance_t *fds;
  const char *config_str;
  /* CONFIG_ATTR_* bits, translated when the descriptor is built. The remote wake-up bit also
     decides whether the host may enable that feature at all. */
  uint8_t attributes;
  /* Copied unscaled into the descriptor below SuperSpeed, so it counts units of 2 mA: 250 declares
     500 mA. */
  uint8_t max_power;
} config_param_t;

/* Asked after the core's own table has no string for the index. Null refuses the request. */
typedef const char *(*core_string_provider_fn)(uint8_t index);
/* Fills at most length bytes and stores the count in reply_len. A nonzero result lets the
   interfaces try the request. */
typedef int (*vendor_in_fn)(uint8_t request, uint16_t value, uint16_t index, uint8_t *buffer, uint16_t length,
                            uint16_t *reply_len);
/* Runs on the SETUP packet, before any data has arrived. Returning 0 accepts the request and lets
   the data or status stage follow. */
typedef int (*vendor_out_setup_fn)(uint8_t request, uint16_t value, uint16_t index, uint16_t length);
/* Runs when the data has arrived. 0 sends the status stage, anything else stalls endpoint 0. */
typedef int (*vendor_out_data_fn)(uint8_t *buffer, uint32_t length);
typedef void (*std_notifier_fn)(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

typedef struct device_params_t {
  uint8_t enable_at_start;
  uint8_t full_speed_only;
  usb_device_info_t *dev_info;
  uint8_t config_count;
  config_param_t *configs;
  core_string_provider_fn string_provider;
  vendor_in_fn vendor_in;
  vendor_out_setup_fn vendor_out_setup;
  vendor_out_data_fn vendor_out_data;
  vendor_in_fn reserved_in;
  vendor_out_setup_fn reserved_out_setup;
  vendor_out_data_fn reserved_out_data;
  std_notifier_fn std_notifier;
  uint32_t explicit_iface_numbering;
} device_params_t;

typedef struct controller_entry_t {
  uint8_t number;
  uint8_t type; /* 1: no device core */
  device_params_t *params;
} controller_entry_t;

typedef void (*core_config_change_fn)(void *arg, uint32_t configured);
typedef int (*core_ep0_handler_fn)(struct core_t *core, const uint8_t *setup, uint8_t sequence);
typedef void (*core_reconfig_cb)(void *arg, int result);

typedef struct core_t {
  uint8_t stack_core_index;
  uint8_t configured_state; /* 1 default/address, 0 configured */
  uint8_t core_state;
  /* The configuration value, not an array index: 0 is unconfigured and n means configs[n - 1]. */
  uint8_t cur_config;
  uint8_t speed;
  uint8_t max_speed;
  uint32_t iad_used;
  void *dcd;
  const dcd_ops_t *dcd_ops;
  config_t *configs;
  uint8_t config_count;
  /* May point for a while at a larger temporary request whose caller_word holds the regular one,
     so read it again after each stage instead of keeping a copy. */
  request_t *ep0_req;
  /* The SETUP packet being served. A reply that carries another number is dropped. */
  uint8_t setup_seq;
  const char *strings[HSU_CORE_STRINGS];
  uint8_t msos_vendor_code;
  /* Nonzero enables the reply to string index 0xEE and the routing of device requests whose code
     is msos_vendor_code. */
  uint32_t msos_enabled;
  uint8_t product_index, manufacturer_index, serial_index;
  uint32_t remote_wakeup_enabled, remote_wakeup_pending;
  jtask_h *remote_wakeup_task;
  uint32_t u1_enable, u2_enable, ltm_enable;
  uint16_t isoch_delay;
  jtask_h *reconfig_task;
  core_reconfig_cb reconfig_cb;
  void *reconfig_arg;
  usb_device_info_t *pending_info;
  uint8_t pending_config_count;
  config_param_t *pending_configs;
  uint8_t saved_state;
  uint32_t reconfig_in_progress;
  uint8_t full_speed_only;
  usb_device_info_t *dev_info;
  uint8_t param_count;
  config_param_t *params;
  core_string_provider_fn string_provider;
  vendor_in_fn vendor_in;
  vendor_out_setup_fn vendor_out_setup;
  vendor_out_data_fn vendor_out_data;
  vendor_in_fn reserved_in;
  vendor_out_setup_fn reserved_out_setup;
  vendor_out_data_fn reserved_out_data;
  std_notifier_fn std_notifier;
  uint32_t explicit_iface_numbering;
  uint8_t controller_number;
  core_config_change_fn config_change;
  void *config_change_arg;
  core_ep0_handler_fn ep0_handler;
  jtask_h *function_wake_task;
  void *ep0_dma_virt;
  uint32_t ep0_dma_phys;
  uint32_t ep0_dma_size;
  void *ep0_dma_handle;
  uint8_t bcd_usb_last; /* 1 when the last device descriptor declared 0x0200 */
  uint32_t config_desc_string_index; /* the device information's configuration string, once given */
} core_t;

/* ---- lifecycle (start-up code, stack start, controller driver) ------- */
int core_init(const controller_entry_t *entries, uint8_t count);
void core_uninit(void);
int core_enable(core_t *core);
int core_disable(core_t *core);
int core_enable_by_index(uint8_t index);
int core_disable_by_index(uint8_t index);
int core_reconfig(uint8_t core_index, const device_params_t *params, core_reconfig_cb cb, void *arg);
core_t *core_get(uint8_t index); /* by controller number; null when none */
uint8_t core_count(void);
/* The configuration-change callback the start-up code installs at
 * registration (1 configured, 0 not). */
void core_set_config_change_cb(core_config_change_fn fn, void *arg);
void core_set_ep0_handler(core_t *core, core_ep0_handler_fn fn);

/* ---- controller driver side ----------------------------------------- */
int core_register_dcd(void *dcd, const dcd_ops_t *ops, core_t **out);
void core_unregister_dcd(core_t *core);
int core_handle_ep0(void *core, const uint8_t *setup, uint8_t speed);
void core_disconnect(void *core);
void core_suspend(void *core);
void core_resume(void *core);
extern const core_events_t core_events;

/* ---- function driver side ------------------------------------------- */
int core_register_fd(core_t *core, const fd_ops_t *ops, void *ctx);
request_t *core_request_alloc_ex(uint32_t size, void *buffer, uint32_t dma_flags);
request_t *core_request_alloc(uint32_t size, void *buffer);
request_t *core_request_alloc_for_ep0(uint32_t size, core_t *core);
void core_request_free(request_t *req);
/* Chapter 9 passes a null pipe to mean endpoint 0. */
int core_send_data(core_t *core, pipe_desc_t *pipe, request_t *req);
int core_read_data(core_t *core, pipe_desc_t *pipe, request_t *req);
void core_abort_pipe(core_t *core, pipe_desc_t *pipe);
void core_stall_pipe(core_t *core, pipe_desc_t *pipe, int set);
void core_handle_tx_completion(core_t *core, pipe_desc_t *pipe);
uint8_t core_get_iface_count(core_t *core);
uint16_t core_max_packet_limit(uint8_t type, uint8_t speed);
int core_allow_enumeration(uint8_t number);
int core_disallow_enumeration(uint8_t number);

/* ---- remote wake-up ---------------------------------------------------- */
int core_wakeup_host(uint8_t number);
int core_any_func_remote_wakeup(core_t *core);
void core_function_request_remote_wakeup_all_iface(uint8_t core_index);

/* ---- lookups ------------------------------------------------------------ */
int core_number_to_index(uint8_t number); /* -1 when no core has it */
core_t *core_get_by_index(uint8_t index);
uint8_t core_get_curr_configuration(core_t *core);
uint8_t core_get_speed(core_t *core);
uint8_t core_get_speed_by_number(uint8_t number);
void core_calc_pipe_interval_bytes(pipe_desc_t *pipe, uint8_t speed);
/* The standard ECM function's open state (its compositions enumerate
 * only once it is open). */
void core_set_std_ecm_opened(uint32_t opened);

/* ---- BAM/DBM forwarding ------------------------------------------------ */
int core_dbm_init(core_t *core);
int core_dbm_ep_init(core_t *core, uint8_t dbm_ep);
int core_dbm_ep_reset(core_t *core, uint8_t dbm_ep);
int core_dbm_ep_set_fifo(core_t *core, uint8_t dbm_ep, uint32_t addr, uint32_t size);
void core_set_bam_pipe_params_for_dbm(core_t *core, uint32_t connection, pipe_desc_t *prod, uint8_t prod_idx,
                                      const uint32_t prod_words[4], pipe_desc_t *cons, uint8_t cons_idx,
                                      const uint32_t cons_words[4]);
int core_begin_hw_accel_xfer(core_t *core, pipe_desc_t *pipe, uint32_t trb_phys, uint8_t channel, int use_doorbell);
int core_init_ep_trbs_hw_accel(core_t *core, pipe_desc_t *pipe, void **handle, void **virt, uint32_t *phys,
                               uint32_t n);
int core_populate_ep_trb_hw_accel(core_t *core, pipe_desc_t *pipe, uint32_t n, uint32_t *buf_addr, uint32_t buf_size,
                                  void *trbs, uint32_t trbs_phys, uint32_t *link_phys, uint8_t interrupter);

/* ---- chapter 9 -------------------------------------------------------- */
int chp9_handle_usb_command(core_t *core, const uint8_t *setup, uint8_t sequence);
int post_command_reply(core_t *core, uint32_t size, uint16_t w_length, uint8_t sequence);
int get_command_data(core_t *core, uint32_t size, request_complete_cb cb, uint8_t direction);
int chp9_handle_set_configuration(core_t *core, uint8_t n);
int core_set_interface(core_t *core, uint8_t iface, uint8_t alt);
uint8_t core_find_iface(core_t *core, uint8_t number);
uint8_t core_string_alloc(core_t *core, const char *string, uint8_t preferred);
void core_string_clear(core_t *core, uint8_t index);
void core_string_set(core_t *core, uint8_t index, const char *string);
const char *core_string_get(core_t *core, uint8_t index);
void core_strings_build(core_t *core);
void core_strings_reset(core_t *core);
/* The endpoint-0 request's buffer (the reply is written here). */
uint8_t *core_ep0_buffer(core_t *core);

#ifdef __cplusplus
}
#endif

#endif
