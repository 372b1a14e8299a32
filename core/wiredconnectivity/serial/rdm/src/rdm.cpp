// The runtime device mapper: the service and device tables, the map with
// its persistence in "rdm_config.csv", the start-up opens and the step by
// step moves of a service between devices.
#include "memheap.h"
#include "rdm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "efs.h"
#include "fs_lib.h"
#include "err.h"
#include "f3_msg.h"
#include "rdm_internal.h"
#include "ulog.h"
#include "vekt.h"

namespace {

constexpr uint32_t kServiceNameSize = 32;
constexpr uint32_t kDeviceNameSize = 40;
// Rounded up to whole words: (145 + 31) / 32 gives 5 words, which is 160 bits for 145 device ids.
constexpr uint32_t kCompatWords = (RDM_DEV_MAX + 31) / 32;
constexpr uint32_t kLogSize = 5120;
constexpr uint32_t kLogFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;
constexpr uint32_t kVersionBufferSize = 200;
// These numbers make the first line of the file, "#Format Version:145.4.2". rdm_parse_config
// refuses a file that starts differently, so changing one of them makes the next start replace the
// file with the built-in map.
constexpr uint32_t kVersionMajor = 145, kVersionMinor = 4, kVersionPatch = 2;
// A field is read into a buffer of this many bytes with its terminator.
constexpr uint32_t kFieldSize = 40;

// Indexed by service id, so the order must follow the enum. Ids 18 and 19 have no name, and
// service_of_name passes over empty names. The file holds these names too: after a rename, an old
// line with the former name reads back as no service.
constexpr const char *kServiceNames[RDM_SRVC_MAX] = {
    "RDM_DIAG_SRVC",     "RDM_DATA_SRVC",     "RDM_MMC_SRVC",      "RDM_NMEA_SRVC",   "RDM_RPC_SRVC",
    "RDM_DATA_WWAN_SRVC", "RDM_DATA_MUX_SRVC", "RDM_CSVT_SRVC",     "RDM_DUN_SRVC",    "RDM_SYSM_SRVC",
    "RDM_RMTS_SRVC",     "RDM_KOVA_SRVC",     "RDM_KOVA_EXTENDED_SRVC", "RDM_STRIDE_SRVC", "RDM_DIAG_DCI_SRVC",
    "RDM_ALT_DIAG_SRVC", "RDM_ALT_DUN_SRVC",  "RDM_RSP_SRVC",      "",                "",
};

// Indexed by device id. Ids 10, 102, 138 and 144 have no name but keep their empty places, or the
// names after them would move to the wrong devices.
constexpr const char *kDeviceNames[RDM_DEV_MAX] = {
    "RDM_NULL_DEV",
    "RDM_UART1_DEV",
    "RDM_UART2_DEV",
    "RDM_UART3_DEV",
    "RDM_USB_VCX_DEV",
    "RDM_USB_VCX2_DEV",
    "RDM_USB_MMC_DEV",
    "RDM_USB_SER1_DEV",
    "RDM_LSM_CSD_DEV",
    "RDM_USB_SER2_DEV",
    "",
    "RDM_USB_NET_WWAN_DEV",
    "RDM_SMD_DS_DEV",
    "RDM_SMD_DATA1_DEV",
    "RDM_SMD_DATA2_DEV",
    "RDM_SMD_DATA3_DEV",
    "RDM_SMD_DATA4_DEV",
    "RDM_SMD_DATA11_DEV",
    "RDM_APS_SERIAL_VSP_DEV",
    "RDM_SMD_NMEA_DEV",
    "RDM_MUX_PHYSICAL_DEV",
    "RDM_MUX_DEV_1",
    "RDM_MUX_DEV_2",
    "RDM_MUX_DEV_3",
    "RDM_MUX_DEV_4",
    "RDM_MUX_DEV_5",
    "RDM_MUX_DEV_6",
    "RDM_MUX_DEV_7",
    "RDM_MUX_DEV_8",
    "RDM_MUX_DEV_9",
    "RDM_MUX_DEV_10",
    "RDM_MUX_DEV_11",
    "RDM_MUX_DEV_12",
    "RDM_MUX_DEV_13",
    "RDM_MUX_DEV_14",
    "RDM_MUX_DEV_15",
    "RDM_MUX_DEV_16",
    "RDM_USB_NET_WWAN2_DEV",
    "RDM_USB_NET_WWAN3_DEV",
    "RDM_USB_NET_WWAN4_DEV",
    "RDM_SMD_DATA5_DEV",
    "RDM_SMD_DATA6_DEV",
    "RDM_SMD_DATA7_DEV",
    "RDM_SMD_DATA8_DEV",
    "RDM_SMD_DATA9_DEV",
    "RDM_SMD_DATA12_DEV",
    "RDM_SMD_DATA13_DEV",
    "RDM_SMD_DATA14_DEV",
    "RDM_SMD_DATA32_DEV",
    "RDM_SMD_DATA33_DEV",
    "RDM_SMD_DATA34_DEV",
    "RDM_SMD_DATA35_DEV",
    "RDM_SMD_DATA36_DEV",
    "RDM_SMD_DATA37_DEV",
    "RDM_SMD_DATA38_DEV",
    "RDM_SMD_DATA39_DEV",
    "RDM_SMD_DATA40_DEV",
    "RDM_A2_VCX_DEV",
    "RDM_A2_RMNET_1_DEV",
    "RDM_A2_RMNET_2_DEV",
    "RDM_A2_RMNET_3_DEV",
    "RDM_USB_SER3_DEV",
    "RDM_SDIO_MUX_A2_RMNET_0_DEV",
    "RDM_SDIO_MUX_A2_RMNET_1_DEV",
    "RDM_SDIO_MUX_A2_RMNET_2_DEV",
    "RDM_SDIO_MUX_A2_RMNET_3_DEV",
    "RDM_SDIO_MUX_A2_RMNET_4_DEV",
    "RDM_SDIO_MUX_A2_RMNET_5_DEV",
    "RDM_SDIO_MUX_A2_RMNET_6_DEV",
    "RDM_SDIO_MUX_A2_RMNET_7_DEV",
    "RDM_SDIO_MUX_A2_RMNET_TETH_0_DEV",
    "RDM_SDIO_MUX_A2_DUN_0_DEV",
    "RDM_SDIO_MUX_A2_CSVT_DEV",
    "RDM_USB_NET_WWAN5_DEV",
    "RDM_SDIO_MUX_A2_RMNET_8_DEV",
    "RDM_SDIO_MUX_A2_RMNET_9_DEV",
    "RDM_SDIO_MUX_A2_CH_0_DEV",
    "RDM_SDIO_MUX_A2_CH_1_DEV",
    "RDM_SDIO_MUX_A2_CH_2_DEV",
    "RDM_SDIO_MUX_A2_CH_3_DEV",
    "RDM_SDIO_MUX_A2_CH_4_DEV",
    "RDM_SDIO_MUX_A2_CH_5_DEV",
    "RDM_SDIO_MUX_A2_CH_6_DEV",
    "RDM_SDIO_MUX_A2_CH_7_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_0_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_1_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_2_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_3_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_4_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_5_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_6_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_7_DEV",
    "RDM_SDIO_MUX_A2_REV_CH_8_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_0_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_1_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_2_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_3_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_4_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_5_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_6_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_7_DEV",
    "RDM_SDIO_MUX_A2_REV_IP_8_DEV",
    "",
    "RDM_USB_SER4_DEV",
    "RDM_USB_SER5_DEV",
    "RDM_USB_SER6_DEV",
    "RDM_USB_KELP_DEV",
    "RDM_USB_CSVT_DEV",
    "RDM_SMUX_0_DEV",
    "RDM_SMUX_1_DEV",
    "RDM_SMUX_2_DEV",
    "RDM_SMUX_3_DEV",
    "RDM_SMUX_4_DEV",
    "RDM_SMUX_5_DEV",
    "RDM_SMUX_6_DEV",
    "RDM_SMUX_7_DEV",
    "RDM_SMUX_8_DEV",
    "RDM_SMUX_9_DEV",
    "RDM_SMUX_10_DEV",
    "RDM_SMUX_11_DEV",
    "RDM_SMUX_12_DEV",
    "RDM_SMUX_13_DEV",
    "RDM_SMUX_14_DEV",
    "RDM_SMUX_15_DEV",
    "RDM_SMD_DATA23_DEV",
    "RDM_SMD_DATA24_DEV",
    "RDM_SMD_DATA25_DEV",
    "RDM_SMD_DATA26_DEV",
    "RDM_SMD_DATA27_DEV",
    "RDM_SMD_DATA28_DEV",
    "RDM_SMD_DATA29_DEV",
    "RDM_SMD_DATA30_DEV",
    "RDM_SMD_DATA31_DEV",
    "RDM_WYD_DIAG_DEV",
    "RDM_USB_SMCT_DEV",
    "RDM_USB_DCI_DEV",
    "RDM_USB_IPCR_DEV",
    "RDM_USB_LWIP_DEV",
    "",
    "RDM_M2M_VSD_0_DEV",
    "RDM_M2M_VSD_1_DEV",
    "RDM_M2M_VSD_2_DEV",
    "RDM_M2M_VSD_3_DEV",
    "RDM_M2M_VSD_4_DEV",
    ""
};

// How a service's open and close handlers are called.
enum class rdm_handler_kind : uint32_t { none = 0, plain = 1, with_data = 2 };

// kind selects the pair of handlers that rdm_send_service_cmd calls: open and close for plain,
// ext_open and ext_close with user for with_data. The latest registration sets kind; pointers of
// the other pair stay stored but are not called. compat holds one bit for each device id.
struct service_record {
  rdm_handler_kind kind;
  rdm_open_func open;
  rdm_close_func close;
  rdm_ext_open_func ext_open;
  rdm_ext_close_func ext_close;
  void *user;
  uint32_t compat[kCompatWords];
};

// A service's handler is given the port from this record, not the device id. While available is
// false the port is 0 and rdm_assign_port refuses the device.
struct device_record {
  uint16_t id;
  char name[RDM_DEVICE_NAME_MAX + 1];
  bool available;
  sio_port_id port;
};

// Entry d describes device d, so a device has at most one service, while a service may stand in
// several entries. mapped is the current owner and dflt the default column of the file; both are
// signed because RDM_SRVC_NONE is -1. An entry with persist 0 is left out of the file unless the
// port configuration took a service from it.
struct map_entry {
  int8_t mapped;
  int8_t dflt;
  uint8_t persist;
};

// kReserved marks a request that has been taken but has not sent a handler command yet.
// kStartupOpens lasts from rdm_init_tables until the start-up opens have reported, and an
// otherwise valid assignment is answered busy during it.
enum : uint32_t { kIdle = 0, kClosing = 1, kOpening = 2, kStartupOpens = 3, kReserved = 4 };

// There is one request at a time. The requested fields hold what the caller asked for and stay the
// same to the end; the step fields name the service and device whose handler is at work now, which
// may be another service being moved out of the way. RDM_SRVC_NONE and RDM_DEV_MAX stand for no
// service and no device.
struct request_state {
  uint32_t state;
  rdm_service_id requested_service;
  uint16_t requested_device;
  rdm_service_id step_service;
  uint16_t step_device;
  rdm_assign_port_cb cb;
  uint8_t persist;
};

struct rdm_state {
  char service_names[RDM_SRVC_MAX][kServiceNameSize];
  char device_names[RDM_DEV_MAX][kDeviceNameSize];
  service_record services[RDM_SRVC_MAX];
  device_record devices[RDM_DEV_MAX];
  map_entry map[RDM_DEV_MAX];
  request_state req;
  uint32_t startup_count;
  uint8_t port_config;
  int8_t taken_by_port_config[RDM_DEV_MAX]; // the service each device had before; none when untouched
  bool restored;
};

rdm_state g;
// Guards the taking of the request and the start-up count. Moves in the map are ordered by the
// single request instead.
vekt_mutex_t g_lock;
ULogHandle g_log;

bool valid_service(rdm_service_id s) { return s >= 0 && s < RDM_SRVC_MAX; }
bool valid_device(rdm_device_id d) { return d >= 0 && d < RDM_DEV_MAX; }

const char *service_name(rdm_service_id s) { return valid_service(s) ? g.service_names[s] : " "; }
const char *device_name(rdm_device_id d) { return valid_device(d) ? g.device_names[d] : "?"; }

// Device 137 is word 137 / 32 = 4, bit 137 % 32 = 9. Neither id is checked here, so a caller must
// have tested both before.
bool compatible(rdm_service_id s, rdm_device_id d) {
  return (g.services[s].compat[d / 32] >> (d % 32)) & 1u;
}

void set_compat(rdm_service_id s, rdm_device_id d) { g.services[s].compat[d / 32] |= 1u << (d % 32); }

// This drops the callback along with the rest, so a caller that still has to run it must hold its
// own copy.
void reset_request() {
  g.req = request_state{kIdle, RDM_SRVC_NONE, RDM_DEV_MAX, RDM_SRVC_NONE, RDM_DEV_MAX, nullptr, 0};
}

void set_device(uint16_t id, const char *name, bool available, sio_port_id port) {
  rdm_device_info info{id, name, (uint8_t)available, port};
  rdm_set_device_info(&info);
}

// Devices first through last named fmt with numbers from first_number, on
// ports from first_port.
void set_devices(uint16_t first, uint16_t last, const char *fmt, int first_number, sio_port_id first_port,
                 bool available) {
  // Number and port advance with the device id: for devices 13 to 16 with first number 1 and first
  // port 0x040B, device 15 becomes "APPS uP DATA3" on port 0x040D.
  for (uint16_t d = first; d <= last; d++) {
    char name[RDM_DEVICE_NAME_MAX + 8];
    snprintf(name, sizeof name, fmt, first_number + (d - first));
    set_device(d, name, available, (sio_port_id)(first_port + (d - first)));
  }
}

void set_device_records() {
  // Each record starts as a placeholder, so an id not named below, such as 6, 9, 20, 61 or 105,
  // stays unavailable until its data comes through rdm_set_device_info. For the entries given as
  // false the port is not kept either: the record stores 0.
  for (uint16_t d = 0; d < RDM_DEV_MAX; d++) set_device(d, "UNKNOWN_DEV", false, 0);
  set_device(0, "NULL_DEV", true, 0);
  set_device(1, "UART1", true, SIO_PORT_UART1);
  set_device(2, "UART2", true, SIO_PORT_UART2);
  set_device(3, "UART3", false, SIO_PORT_UART3);
  set_device(4, "USB CDC", true, SIO_PORT_USB_MODEM);
  set_device(5, "USB CDC2", true, SIO_PORT_USB_MODEM2);
  set_device(7, "USB DIAG", true, SIO_PORT_USB_DIAG);
  set_device(11, "USB NET WWAN", true, SIO_PORT_USB_NET_WWAN);
  set_device(37, "USB NET WWAN2", false, SIO_PORT_USB_NET_WWAN2);
  set_device(38, "USB NET WWAN3", false, SIO_PORT_USB_NET_WWAN3);
  set_device(39, "USB NET WWAN4", false, SIO_PORT_USB_NET_WWAN4);
  set_device(73, "USB NET WWAN5", false, SIO_PORT_USB_NET_WWAN5);
  set_device(106, "USB KELP", true, SIO_PORT_USB_KELP);
  set_device(136, "USB IPCR", true, SIO_PORT_USB_IPCR);
  set_device(137, "USB LWIP", true, SIO_PORT_USB_LWIP);
  set_device(138, "USB DPL", true, SIO_PORT_USB_DPL);
  set_device(12, "APPS uP DATA", true, 0x0401);
  set_devices(13, 16, "APPS uP DATA%d", 1, 0x040B, true);
  set_device(17, "APPS DATA11", true, 0x0415);
  set_device(19, "APPS NMEA", true, 0x0433);
  set_devices(40, 44, "SMD DATA%d", 5, 0x040F, true);
  set_devices(45, 47, "SMD DATA%d", 12, 0x0416, true);
  set_devices(124, 132, "SMD DATA%d", 23, 0x0421, true);
  set_devices(48, 56, "SMD DATA%d", 32, 0x042A, true);
  set_device(18, "3RD PARTY OS", false, SIO_PORT_THIRD_PARTY_OS);
  set_device(133, "WYD DIAG", false, 0x0E01);
  set_device(57, "A2 VCX", false, 0x0800);
  set_devices(58, 60, "A2 RMNET%d", 1, 0x0801, false);
  set_devices(62, 69, "A2 SDIO RMNET%d", 0, 0x0804, false);
  set_devices(74, 75, "A2 SDIO RMNET%d", 8, 0x0811, false);
  set_device(70, "A2 RMNET TETH0", false, 0x080C);
  set_device(71, "A2 SDIO DUN0", false, 0x080D);
  set_device(72, "A2 SDIO CSVT", false, 0x080F);
  set_devices(76, 83, "A2 SDIO CH_%d", 0, 0x081C, false);
  set_devices(84, 92, "A2 SDIO REV_CH_%d", 0, 0x0824, false);
  set_devices(93, 101, "A2 SDIO REV IP%d", 0, 0x0813, false);
  set_devices(139, 143, "M2M_VSD_%d", 0, 0x1C00, true);
}

// The devices a service may be assigned to before any registration; rdm_set_service_compat adds
// further bits and nothing removes one. A built-in default that is not allowed here, such as the
// data service on device 138, is dropped in rdm_opens_init unless the pair has been added by then.
void set_builtin_compat() {
  for (rdm_service_id s = 0; s < RDM_SRVC_MAX; s++) set_compat(s, RDM_NULL_DEV);
  for (rdm_device_id d : {1, 2, 3, 4, 7}) set_compat(RDM_DIAG_SRVC, d);
  for (rdm_device_id d : {1, 12, 13, 14, 15, 16, 17, 61, 72, 103, 104, 107, 134, 135, 136, 137})
    set_compat(RDM_DATA_SRVC, d);
  set_compat(RDM_NMEA_SRVC, 9);
  set_compat(RDM_DATA_WWAN_SRVC, 11);
  for (rdm_device_id d : {1, 139, 140, 141, 142, 143}) set_compat(RDM_DUN_SRVC, d);
  set_compat(RDM_DIAG_DCI_SRVC, 135);
  set_compat(RDM_ALT_DIAG_SRVC, 7);
  set_compat(RDM_ALT_DUN_SRVC, 4);
  set_compat(RDM_RSP_SRVC, 105);
}

void set_default(rdm_device_id d, rdm_service_id s) { g.map[d] = map_entry{(int8_t)s, (int8_t)s, 1}; }

// The map as it stands without a file. The file is parsed over it, so a device whose line is
// missing keeps the service set here. Devices 1, 2, 4 and 5 need the dial-up service as both
// mapped and default: the first file is written from this map, and rdm_parse_config asks for
// exactly those entries.
void set_builtin_defaults() {
  for (rdm_device_id d = 0; d < RDM_DEV_MAX; d++) g.map[d] = map_entry{RDM_SRVC_NONE, RDM_SRVC_NONE, 1};
  for (rdm_device_id d : {1, 2, 4, 5}) set_default(d, RDM_DUN_SRVC);
  set_default(7, RDM_DIAG_SRVC);
  set_default(11, RDM_DATA_WWAN_SRVC);
  for (rdm_device_id d = 12; d <= 17; d++) set_default(d, RDM_DATA_SRVC);
  set_default(20, RDM_DATA_MUX_SRVC);
  for (rdm_device_id d : {61, 103, 104, 134, 135, 136, 137, 138}) set_default(d, RDM_DATA_SRVC);
  set_default(105, RDM_RSP_SRVC);
  for (rdm_device_id d = 139; d <= 143; d++) set_default(d, RDM_DUN_SRVC);
}

bool has_handlers(rdm_service_id s) { return valid_service(s) && g.services[s].kind != rdm_handler_kind::none; }

// Under the lock; only the acquiring caller and the notifying service touch
// the rest of the request.
bool acquire_request() {
  // An interrupt is turned away before the mutex is touched. The idle test and the change to
  // kReserved then happen under one lock, so of two callers at the same moment just one gets true.
  if (vekt_isr_context()) return false;
  vekt_mutex_guard lock(&g_lock);
  if (g.req.state != kIdle) return false;
  g.req.state = kReserved;
  return true;
}

// What the callback needs is copied before the reset, and the callback runs with the request
// already idle, so it may itself call rdm_assign_port. A reset after the callback would wipe out
// that new request.
void end_request(int32_t status) {
  rdm_assign_port_cb cb = g.req.cb;
  rdm_service_id s = g.req.requested_service;
  rdm_device_id d = g.req.requested_device;
  reset_request();
  if (cb) cb(status, s, d);
}

// Starts the step on the requested device: open it there when free, else
// close the service that holds it. False when the command was refused.
bool step_onto_requested() {
  rdm_device_id d = g.req.requested_device;
  rdm_service_id holder = g.map[d].mapped;
  // State and step are written before the command goes out, because a handler may call rdm_notify
  // before it returns, and rdm_notify checks both.
  if (holder == RDM_SRVC_NONE) {
    g.req.state = kOpening;
    g.req.step_service = g.req.requested_service;
  } else {
    g.req.state = kClosing;
    g.req.step_service = holder;
  }
  g.req.step_device = (uint16_t)d;
  return rdm_send_service_cmd(g.req.step_service, holder == RDM_SRVC_NONE ? RDM_CMD_OPEN : RDM_CMD_CLOSE, d) != 0;
}

// The name of a service as the file gives it: none for an empty field, one
// of 32 characters or more, or one not in the table.
rdm_service_id service_of_name(const char *field) {
  size_t n = strlen(field);
  if (n == 0 || n >= kServiceNameSize) return RDM_SRVC_NONE;
  for (rdm_service_id s = 0; s < RDM_SRVC_MAX; s++)
    if (g.service_names[s][0] && !strcmp(g.service_names[s], field)) return s;
  return RDM_SRVC_NONE;
}

// A blank ends a field too, so a name in the file cannot contain one, and a lone blank between two
// commas reads as an empty field.
bool field_end(uint8_t c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

// ---- the file ---------------------------------------------------------------

uint32_t rdm_config_text(char *buf, uint32_t size) {
  char version[kVersionBufferSize];
  int vn = snprintf(version, sizeof version, "#Format Version:%d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
  if (vn < 0 || (uint32_t)vn >= sizeof version) ERR_FATAL(vn, 0, 0);
  uint32_t at = 0;
  auto put = [&](const char *fmt, auto... args) {
    // at is the length so far, and size + 1 marks that a line did not fit. From then on nothing
    // more is added and the function returns 0 rather than the length of a cut text. With size
    // 2049 the longest text accepted is 2048 characters and its terminator.
    if (at > size) return;
    int n;
    // A line without arguments is text, never a format.
    if constexpr (sizeof...(args) == 0) n = snprintf(buf + at, size - at, "%s", fmt);
    else n = snprintf(buf + at, size - at, fmt, args...);
    at = n < 0 || (uint32_t)n >= size - at ? size + 1 : at + (uint32_t)n;
  };
  put("%s", version);
  put("#------HEADER: May be removed------\n");
  put("# Do NOT modify Format Version above or file will be regenerated!\n");
  put("# Total size for file MUST remain exactly %d bytes!\n", (int)RDM_CONFIG_FILE_SIZE);
  put("# Required line format: \"ID,Device_Name,Mapped_Service,Default_Service,\"\n");
  put("# \"ID,Device_Name\" pair must be valid RDM device ID coupled with correct name!\n");
  put("# \"Mapped_Service\", and \"Default_Service\" if present, must be valid RDM services!\n");
  put("#------HEADER: May be removed------\n");
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++) {
    const map_entry &e = g.map[d];
    // A device the port configuration took keeps, in the file, the service
    // the map had given it: unmapped only in RAM, its line left out would
    // make the next boot regenerate the whole map from the built-in one
    // (the diagnostic service's UART2 lost after any start-up write).
    const rdm_service_id taken = g.taken_by_port_config[d];
    const rdm_service_id mapped = taken != RDM_SRVC_NONE ? taken : e.mapped;
    // A device closed for good still needs its line. Device 7 then reads "7,RDM_USB_SER1_DEV,
    // ,RDM_DIAG_SRVC," and stays closed at the next start; without the line the built-in map would
    // give it its service again.
    if ((!e.persist && taken == RDM_SRVC_NONE) || (mapped == RDM_SRVC_NONE && e.dflt == RDM_SRVC_NONE)) continue;
    // A device without a name is written as a blank, as a service that is
    // none is: an empty field would shift the line's fields when read back.
    const char *name = g.device_names[d][0] ? g.device_names[d] : " ";
    put("%d,%s,%s,%s,\n", (int)d, name, service_name(mapped), service_name(e.dflt));
  }
  return at > size ? 0 : at;
}

void rdm_write_config(void) {
  char *buf = static_cast<char *>(sys_malloc(RDM_CONFIG_FILE_SIZE + 1));
  if (!buf) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "no buffer to write the device map");
    return;
  }
  // The extra byte is for the terminator, which the file itself does not hold when the text fills
  // all 2048 bytes.
  uint32_t n = rdm_config_text(buf, RDM_CONFIG_FILE_SIZE + 1);
  if (n == 0 || n > RDM_CONFIG_FILE_SIZE) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "the device map does not fit its file");
    sys_free(buf);
    return;
  }
  // Zeros fill the file up to its fixed size; the parser skips them in front of a field.
  memset(buf + n, 0, RDM_CONFIG_FILE_SIZE - n);
  int fd = efs_open(RDM_CONFIG_FILE, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0600);
  if (fd < 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "device map not written: error %d", efs_errno);
  } else {
    if (efs_write(fd, buf, RDM_CONFIG_FILE_SIZE) != (int32_t)RDM_CONFIG_FILE_SIZE)
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "device map write failed: error %d", efs_errno);
    efs_close(fd);
  }
  sys_free(buf);
}

bool rdm_parse_config(const uint8_t *data, uint32_t len) {
  char version[kVersionBufferSize];
  int vn = snprintf(version, sizeof version, "#Format Version:%d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
  if (vn < 0 || (uint32_t)vn >= sizeof version) ERR_FATAL(vn, 0, 0);
  // The map has not been touched yet, so a refused version leaves the built-in map whole. An
  // accepted version line is not stepped over here: it starts with # and the loop skips it like a
  // comment.
  if (len < (uint32_t)vn || memcmp(data, version, (size_t)vn) != 0) return false;
  uint32_t at = 0;
  // Which of the dial-up devices the file itself gave the dial-up service.
  uint32_t dun_given = 0;
  while (at < len) {
    if (data[at] == '#') {
      while (at < len && data[at] != '\n') at++;
      if (at < len) at++;
      continue;
    }
    // A blank line holds no entry: it is passed over, and the lines after
    // it are read (ending the parse there lost them, the dial-up entries
    // with them).
    while (at < len && (data[at] == ' ' || data[at] == '\t')) at++;
    if (at < len && data[at] == '\n') {
      at++;
      continue;
    }
    char fields[4][kFieldSize];
    bool too_long = false;
    uint32_t got = 0;
    // A round skips blanks and zero bytes, copies up to the next separator, then passes commas and
    // line ends. Neighbouring commas are passed together, so an empty column must hold a blank: in
    // "138, ,RDM_DATA_SRVC,RDM_DATA_SRVC," the blank stops the passing and the second field comes
    // out empty.
    for (; got < 4; got++) {
      while (at < len && (data[at] == ' ' || data[at] == '\t' || data[at] == 0)) at++;
      uint32_t n = 0;
      while (at < len && !field_end(data[at])) {
        // A field longer than its buffer refuses the whole line rather
        // than run past the buffer.
        if (n + 1 >= kFieldSize) too_long = true;
        else fields[got][n++] = (char)data[at];
        at++;
      }
      fields[got][n] = 0;
      while (at < len && (data[at] == ',' || data[at] == '\n')) {
        bool nl = data[at] == '\n';
        at++;
        // The line's end also ends the fields of a refused line.
        if (nl && too_long) break;
      }
      if (too_long) break;
      if (at >= len) {
        got++;
        break;
      }
    }
    if (too_long) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "device map line with a field too long: ignored");
      // Whatever of the line is left goes with it.
      if (at > 0 && data[at - 1] != '\n') {
        while (at < len && data[at] != '\n') at++;
        if (at < len) at++;
      }
      continue;
    }
    // got is below 4 when the data ends within a line. The buffers not reached are uninitialised,
    // so they are emptied before they are read. The zero padding of the file ends here too: its
    // first field is empty, the id stays 0 and no entry is made.
    for (uint32_t f = got; f < 4; f++) fields[f][0] = 0;
    uint16_t id = 0;
    for (const char *p = fields[0]; *p; p++)
      if (*p >= '0' && *p <= '9') id = (uint16_t)(id * 10 + (*p - '0'));
    if (id >= 1 && id < RDM_DEV_MAX) {
      // An unknown or empty name becomes RDM_SRVC_NONE. The line replaces the whole entry,
      // built-in or from an earlier line with the same id.
      map_entry e{(int8_t)service_of_name(fields[2]), (int8_t)service_of_name(fields[3]), 1};
      g.map[id] = e;
      if (id == 1 || id == 2 || id == 4 || id == 5) {
        bool dun = e.mapped == RDM_DUN_SRVC && e.dflt == RDM_DUN_SRVC;
        // One bit for each dial-up device; 1, 2, 4 and 5 together give 0x36. The bit is cleared as
        // well as set, so the last line for an id decides.
        dun_given = dun ? dun_given | (1u << id) : dun_given & ~(1u << id);
      }
    }
  }
  bool dun_ok = dun_given == ((1u << 1) | (1u << 2) | (1u << 4) | (1u << 5));
  if (!dun_ok) {
    // Just the default column is put right; the mapped services, those of these four devices
    // included, stay as the lines gave them. The false answer then makes rdm_persistence_init
    // write the file from this merged map.
    for (rdm_device_id d : {1, 2, 4, 5}) g.map[d].dflt = RDM_DUN_SRVC;
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "device map lacks the dial-up entries: regenerated");
    return false;
  }
  return true;
}

// The answer tells rdm_persistence_init whether the file can stay as it is. False, for a file that
// cannot be opened, has another version or lacks the dial-up entries, makes it write a new one.
bool rdm_restore_config(void) {
  uint8_t *buf = static_cast<uint8_t *>(sys_malloc(RDM_CONFIG_FILE_SIZE));
  // Without the work buffer the built-in map stands.
  if (!buf) return true;
  bool ok = false;
  int fd = efs_open(RDM_CONFIG_FILE, EFS_O_RDONLY);
  if (fd >= 0) {
    uint32_t have = 0;
    // A read may give fewer bytes than asked for, so reading goes on until the buffer is full, the
    // file ends or a read fails. The buffer is not cleared, which is why the parser gets have and
    // not the buffer's size.
    for (;;) {
      int32_t n = efs_read(fd, buf + have, RDM_CONFIG_FILE_SIZE - have);
      if (n <= 0) break;
      have += (uint32_t)n;
      if (have == RDM_CONFIG_FILE_SIZE) break;
    }
    efs_close(fd);
    ok = rdm_parse_config(buf, have);
  }
  sys_free(buf);
  return ok;
}

void rdm_apply_port_config(void) {
  uint8_t b[2] = {0, 0};
  bool write = true;
  // A pair such as 3, 3 is left as stored, while 3, 8 becomes 3, 3 and is written back. When the
  // read does not give 2 bytes, 0, 0 is used and stored.
  if (efs_get_exact(RDM_PORTCFG_FILE, b, 2) == 2) {
    bool known = b[0] == 0 || b[0] == 3 || b[0] == 8 || b[0] == 13;
    if (known && b[1] == b[0]) write = false;
    else if (known) b[1] = b[0];
  } else {
    b[0] = b[1] = 0;
  }
  if (write) {
    // The item folder above it may not exist yet on a fresh file system.
    efs_auto_mkdir(RDM_PORTCFG_DIR);
    efs_mkdir(RDM_PORTCFG_DIR, 0666);
    int fd = efs_open(RDM_PORTCFG_FILE, EFS_O_CREAT | EFS_O_WRONLY, 0666);
    if (fd >= 0) {
      efs_write(fd, b, 2);
      efs_close(fd);
    }
  }
  // Their AT ports are served by the virtual serial devices instead. What
  // the map gave them is kept for a service that asks for its device back.
  for (rdm_device_id d : {1, 2, 4, 5}) {
    g.taken_by_port_config[d] = g.map[d].mapped;
    g.map[d] = map_entry{RDM_SRVC_NONE, RDM_SRVC_NONE, 1};
  }
  // With 13, devices 141 to 143 are given up in the same way, while 139 and 140 keep their
  // entries.
  if (b[0] == 13)
    for (rdm_device_id d : {141, 142, 143}) {
      g.taken_by_port_config[d] = g.map[d].mapped;
      g.map[d] = map_entry{RDM_SRVC_NONE, RDM_SRVC_NONE, 1};
    }
  g.port_config = b[0];
}

// ---- registration -------------------------------------------------------------

extern "C" void rdm_register_open_func(rdm_service_id service, rdm_open_func open) {
  if (!valid_service(service) || !open) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open handler of service %d refused", service);
    return;
  }
  // Either handler alone makes the service plain. A command for the one still missing is refused
  // in rdm_send_service_cmd, so both should be registered before rdm_opens_init counts the service
  // as one to open.
  g.services[service].kind = rdm_handler_kind::plain;
  g.services[service].open = open;
}

extern "C" void rdm_register_close_func(rdm_service_id service, rdm_close_func close) {
  if (!valid_service(service) || !close) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "close handler of service %d refused", service);
    return;
  }
  g.services[service].kind = rdm_handler_kind::plain;
  g.services[service].close = close;
}

extern "C" uint32_t rdm_register_ext_funcs(rdm_service_id service, rdm_ext_open_func open, rdm_ext_close_func close,
                                           void *user) {
  if (!valid_service(service) || !open || !close) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "handlers of service %d refused", service);
    return 0;
  }
  service_record &r = g.services[service];
  r.kind = rdm_handler_kind::with_data;
  r.ext_open = open;
  r.ext_close = close;
  r.user = user;
  return 1;
}

extern "C" void rdm_set_service_compat(rdm_service_id service, rdm_device_id device) {
  // The ids are used next as array index and shift count without another test, so ERR_FATAL is
  // relied on not to return.
  if (!valid_service(service) || !valid_device(device)) ERR_FATAL(service, device, 0);
  set_compat(service, device);
}

extern "C" void rdm_set_device_info(const rdm_device_info *info) {
  if (!info || info->id >= RDM_DEV_MAX) ERR_FATAL(info ? info->id : 0, 0, 0);
  device_record &r = g.devices[info->id];
  r.id = info->id;
  // A longer name is cut to the record's field, as the table always kept it.
  const char *name = info->name ? info->name : "";
  size_t n = strnlen(name, sizeof r.name - 1);
  memcpy(r.name, name, n);
  r.name[n] = '\0';
  r.available = info->available != 0;
  // The port of an unavailable device is not remembered, so a later call that makes the device
  // available must give the port again.
  r.port = r.available ? info->port : 0;
}

// ---- commands and requests ------------------------------------------------------

extern "C" uint32_t rdm_send_service_cmd(rdm_service_id service, uint32_t command, rdm_device_id device) {
  if (!valid_device(device) || !valid_service(service)) return 0;
  ULogFront_Printf(g_log, 3, "rdm_send_service_cmd(SRV=%s, CMD=%d, DEV=%s)", service_name(service), command,
                   device_name(device));
  sio_port_id port = g.devices[device].port;
  const service_record &r = g.services[service];
  if (command != RDM_CMD_CLOSE && command != RDM_CMD_OPEN) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "unknown service command %u", command);
    return 0;
  }
  // A handler a service never gave is never called: the command is refused.
  if (r.kind == rdm_handler_kind::plain && command == RDM_CMD_CLOSE && r.close) {
    r.close();
  } else if (r.kind == rdm_handler_kind::plain && command == RDM_CMD_OPEN && r.open) {
    r.open(port);
  } else if (r.kind == rdm_handler_kind::with_data && command == RDM_CMD_CLOSE) {
    // No null test is needed here: with_data is set in rdm_register_ext_funcs alone, which refuses
    // a missing handler.
    r.ext_close(port, r.user);
  } else if (r.kind == rdm_handler_kind::with_data && command == RDM_CMD_OPEN) {
    r.ext_open(port, r.user);
  } else {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "service %d has no handler for command %u", service, command);
    return 0;
  }
  // 1 means that the handler was called, not that the port is open or closed. The outcome comes
  // through rdm_notify, possibly before this returns.
  return 1;
}

// The first step of an assignment that must close the service's current
// device: the close goes out, or the request ends failed.
static uint32_t close_step(rdm_service_id service, rdm_device_id held, rdm_assign_port_cb cb) {
  // The request describes the step before the command goes out, since the handler may report from
  // within the call. If the command is refused the map is unchanged, and the callback is given
  // device 0 rather than the requested one.
  g.req.state = kClosing;
  g.req.step_service = service;
  g.req.step_device = (uint16_t)held;
  if (!rdm_send_service_cmd(service, RDM_CMD_CLOSE, held)) {
    reset_request();
    if (cb) cb(RDM_FAILED_S, service, 0);
    return 0;
  }
  return 1;
}

extern "C" uint32_t rdm_assign_port(rdm_service_id service, rdm_device_id device, rdm_assign_port_cb cb,
                                    uint32_t persist) {
  if (vekt_isr_context()) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "assignment of service %d to device %d from an interrupt", service, device);
    if (cb) cb(RDM_ISR_S, service, device);
    return 0;
  }
  if (!valid_device(device) || !valid_service(service)) {
    if (cb) cb(RDM_FAILED_S, service, device);
    return 0;
  }
  ULogFront_Printf(g_log, 3, "rdm_assign_port(SRVC=%s, DEV=%s, CB=%x)", service_name(service), device_name(device),
                   (uint32_t)(uintptr_t)cb);
  // These refusals come before the request is taken, so they are answered even while another
  // request runs and leave nothing to release. Device 0 needs neither test because nothing is
  // opened on it.
  if (device != RDM_NULL_DEV && (!g.devices[device].available || !compatible(service, device))) {
    if (cb) cb(RDM_FAILED_S, service, device);
    return 0;
  }
  if (!acquire_request()) {
    if (cb) cb(RDM_BUSY_S, service, device);
    return 0;
  }
  g.req.requested_service = service;
  g.req.requested_device = (uint16_t)device;
  g.req.cb = cb;
  g.req.persist = (uint8_t)(persist != 0);
  rdm_device_id held = rdm_get_device_of_service(service);
  if (device == RDM_NULL_DEV) {
    if (held == 0) {
      end_request(RDM_DONE_S);
      return 1;
    }
    return close_step(service, held, cb);
  }
  // A plain close handler is not told a port, so such a service must leave its old device first; a
  // with_data service keeps the devices it has. Example: plain service 0 on device 7 asks for
  // device 1, held by service 8. Service 0 is closed on 7, its report starts the close of service
  // 8 on 1, that report starts the open of service 0 on 1, and the third report ends the request.
  if (g.services[service].kind == rdm_handler_kind::plain && held != 0 && held != device) {
    return close_step(service, held, cb);
  }
  if (g.map[device].mapped == service) {
    end_request(RDM_DONE_S);
    return 1;
  }
  if (!step_onto_requested()) {
    reset_request();
    if (cb) cb(RDM_FAILED_S, service, device);
    return 0;
  }
  // The handler may have reported already, in which case the callback has run and g.req may belong
  // to a newer request. Nothing of it may be touched after a successful step.
  return 1;
}

extern "C" uint32_t rdm_assign_port_flagged(rdm_service_id service, rdm_device_id device, rdm_assign_port_cb cb) {
  return rdm_assign_port(service, device, cb, 1);
}

extern "C" void rdm_notify(rdm_service_id service, int32_t status) {
  ULogFront_Printf(g_log, 2, "rdm_notify(SRVC=%s, STATUS=%d)", service_name(service), status);
  uint32_t state = g.req.state;
  bool step = (state == kClosing || state == kOpening) && g.req.step_service == service;
  // Outside start-up a report must come from the service whose step is running; one that arrives
  // while idle or from another service is fatal. During start-up several opens may be outstanding
  // together, so the service is not compared.
  if (state != kStartupOpens && !step) ERR_FATAL(service, status, state);
  if (vekt_isr_context()) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "notify of service %d from an interrupt", service);
  switch (state) {
  case kClosing: {
    // A failed close ends the request with the handler's own status and leaves the map as it was,
    // so the service still counts as the device's owner.
    if (status != 0) {
      end_request(status);
      return;
    }
    rdm_device_id d = g.req.step_device;
    g.map[d].mapped = RDM_SRVC_NONE;
    // With persist 0 the change stays in RAM: no file is written now, and the next write for
    // another reason leaves this entry out under the rule in rdm_config_text.
    g.map[d].persist = g.req.persist;
    if (g.req.persist) rdm_write_config();
    if (g.req.requested_device == RDM_NULL_DEV) {
      end_request(RDM_DONE_S);
      return;
    }
    // This opens the requested device, or first closes another service that still holds it. A
    // service closed for that reason is not given a new device.
    if (!step_onto_requested()) end_request(RDM_FAILED_S);
    return;
  }
  case kOpening: {
    // A failed open changes nothing in the map. Closes done earlier in the same request are not
    // undone, so the service may end without its old device and without the new one.
    if (status == 0) {
      rdm_device_id d = g.req.step_device;
      if (d < 1 || d >= RDM_DEV_MAX) ERR_FATAL(d, service, 0);
      g.map[d].mapped = (int8_t)service;
      g.map[d].persist = g.req.persist;
      if (g.req.persist) rdm_write_config();
    }
    end_request(status);
    return;
  }
  case kStartupOpens: {
    if (status != 0) {
      rdm_device_id d = rdm_get_device_of_service(service);
      if (d != 0) g.map[d].mapped = RDM_SRVC_NONE;
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "start-up open of service %d failed: %d", service, status);
    }
    bool last;
    {
      // Opens may report at the same time. Counting down and testing for 0 under one lock keeps
      // two reports from both missing, or both claiming, the end of start-up.
      vekt_mutex_guard lock(&g_lock);
      if (g.startup_count > 0) g.startup_count--;
      last = g.startup_count == 0;
    }
    if (last) {
      // The file is written once for the whole start-up instead of after each open. The reset that
      // follows sets the state to idle, and from then on assignments are accepted.
      rdm_write_config();
      reset_request();
    }
    return;
  }
  default: F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "notify in state %u", state); return;
  }
}

extern "C" rdm_service_id rdm_get_service_on_device(rdm_device_id device) {
  if (device < 1 || device >= RDM_DEV_MAX) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "no device %d", device);
    return RDM_SRVC_NONE;
  }
  return g.map[device].mapped;
}

extern "C" rdm_device_id rdm_get_device_of_service(rdm_service_id service) {
  // The lowest device id wins when a service holds several: with the data service on 12 to 17 and
  // nothing lower, the answer is 12. The service test in the loop keeps -1 from matching an
  // unmapped device.
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++)
    if (g.map[d].mapped == service && valid_service(service)) return d;
  return 0;
}

extern "C" rdm_device_id rdm_get_port_config_device_of_service(rdm_service_id service) {
  // Without this test RDM_SRVC_NONE would match the first device that the port configuration left
  // alone.
  if (!valid_service(service)) return 0;
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++)
    if (g.taken_by_port_config[d] == service) return d;
  return 0;
}

extern "C" rdm_service_id rdm_get_port_config_service_of_device(rdm_device_id device) {
  if (!valid_device(device)) return RDM_SRVC_NONE;
  return g.taken_by_port_config[device];
}

extern "C" uint8_t rdm_port_config_byte(uint32_t set, uint8_t value) {
  // This changes the value in RAM; neither the map nor the stored item follows it.
  if (set) g.port_config = value;
  return g.port_config;
}

// ---- start-up -------------------------------------------------------------------

extern "C" void rdm_init_tables(void) {
  // This wipes handlers, compatibilities and device data, so services must register after this
  // call. Zeroed memory would read as service 0 in taken_by_port_config, which is why the none
  // mark is set in a loop of its own.
  g = rdm_state{};
  for (int8_t &s : g.taken_by_port_config) s = RDM_SRVC_NONE;
  for (rdm_service_id s = 0; s < RDM_SRVC_MAX; s++) {
    if (strlen(kServiceNames[s]) >= kServiceNameSize) ERR_FATAL(s, 0, 0);
    strcpy(g.service_names[s], kServiceNames[s]);
  }
  for (rdm_device_id d = 0; d < RDM_DEV_MAX; d++) {
    if (strlen(kDeviceNames[d]) >= kDeviceNameSize) ERR_FATAL(d, 0, 0);
    strcpy(g.device_names[d], kDeviceNames[d]);
  }
  vekt_pimutex_init(&g_lock);
  int rc = ULogFront_CreateLog(&g_log, "RDM Log", kLogSize, kLogFlags, ULOG_LOCK_OS);
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) g_log = nullptr;
  set_device_records();
  set_builtin_compat();
  set_builtin_defaults();
  reset_request();
  g.port_config = 0xFF;
  // No assignment may start before the start-up opens.
  g.req.state = kStartupOpens;
}

extern "C" void rdm_persistence_init(void) {
  // The restore must come first. Parsing after the port configuration would map the taken devices
  // again, and a file regenerated here is written while those devices still have their services in
  // the map.
  if (!rdm_restore_config()) rdm_write_config();
  rdm_apply_port_config();
  g.restored = true;
}

extern "C" void rdm_opens_init(void) {
  // These mappings hold whatever the file said, but they still go through the test below: device
  // 20, for one, is dropped again unless it has been made available and compatible with its
  // service by now.
  for (rdm_device_id d = 12; d <= 17; d++) g.map[d].mapped = RDM_DATA_SRVC;
  g.map[20].mapped = RDM_DATA_MUX_SRVC;
  g.map[6].mapped = RDM_SRVC_NONE;
  for (rdm_device_id d = 0; d < RDM_DEV_MAX; d++) {
    int8_t s = g.map[d].mapped;
    if (s == RDM_SRVC_NONE) continue;
    // The range of s is tested before compatible, which indexes the service table with it. A
    // dropped entry loses just its mapped service; dflt stays and still appears in the file.
    if (!g.devices[d].available || s < -1 || s >= (int)RDM_SRVC_MAX || !compatible(s, d) || s == RDM_KOVA_SRVC ||
        s == RDM_KOVA_EXTENDED_SRVC)
      g.map[d].mapped = RDM_SRVC_NONE;
  }
  uint32_t count = 0;
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++) count += has_handlers(g.map[d].mapped);
  // With nothing to open no report would come to end start-up, so the request is made idle here.
  // The file is not written on this path.
  if (count == 0) {
    vekt_mutex_guard lock(&g_lock);
    reset_request();
    return;
  }
  {
    vekt_mutex_guard lock(&g_lock);
    // The full count stands before the first open goes out. A handler may report before it
    // returns; if the opens were counted one by one, the first such report would bring the count
    // to 0 and end start-up with other opens still to be sent.
    g.startup_count = count;
  }
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++) {
    rdm_service_id s = g.map[d].mapped;
    if (!has_handlers(s)) continue;
    // A refused open reports nothing: it is counted off here, or start-up
    // would never end and no assignment could ever run.
    if (!rdm_send_service_cmd(s, RDM_CMD_OPEN, d)) rdm_notify(s, RDM_FAILED_S);
  }
}
