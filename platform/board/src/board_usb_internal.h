// What the parts of the USB controller model share: the USB/IP wire format's
// and the controller's constants, the URB and endpoint records, the model's
// state and the calls one part makes into another.
#ifndef BOARD_USB_INTERNAL_H
#define BOARD_USB_INTERNAL_H

#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "board_bam.h"
#include "board_internal.h"
#include "board_usb.h"

namespace board_usb_impl {

// ---- USB/IP wire format ----------------------------------------------------

constexpr uint16_t kUsbipVersion = 0x0111;
constexpr uint16_t kOpReqDevlist = 0x8005, kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003, kOpRepImport = 0x0003;
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr size_t kOpHeader = 8, kBusidLen = 32, kPathLen = 256, kUrbHeader = 48;
constexpr uint32_t kUrbZeroPacket = 0x40;  // URB_ZERO_PACKET
constexpr uint32_t kUsbSpeedHigh = 3;      // enum usb_device_speed
constexpr int32_t kEpipe = -32, kEconnreset = -104, kEshutdown = -108, kEnodev = -19, kEinval = -22, kEnomem = -12;
constexpr size_t kMaxClients = 4;
constexpr uint32_t kMaxIsoPackets = 1024;
// What one connection's waiting URBs may hold in the board: their records
// and buffers (an IN URB's whole buffer comes from 48 bytes of the host's).
constexpr uint32_t kMaxHeldBytes = 16 * BOARD_USB_MAX_TRANSFER;

// ---- the controller ----------------------------------------------------------

constexpr uint32_t kTrbHwo = 1u << 0, kTrbLst = 1u << 1, kTrbCsp = 1u << 3, kTrbIsp = 1u << 10, kTrbIoc = 1u << 11;
constexpr uint32_t kTrbTypeSetup = 2, kTrbTypeLink = 8;
constexpr uint32_t kTrbSetupPending = 2u << 28;  // TRB status 2
constexpr uint32_t kCmdActive = 1u << 10, kCmdIoc = 1u << 8;
constexpr uint32_t kDctlRunStop = 1u << 31, kDctlSoftReset = 1u << 30;
constexpr uint32_t kEvntMask = 1u << 31;
constexpr uint32_t kDstsHalted = 1u << 22;
constexpr uint32_t kLinkU0 = 0, kLinkU3 = 3;
constexpr uint32_t kPhyRun = 1u << 30, kPhyWrite = 1u << 29;
constexpr uint32_t kHsCommand = 0x140, kHsReset = 1u << 1;
// GUSB2PHYCFG's suspend enables, and the wrapper's L2 power events.
constexpr uint32_t kPhySuspendUsb20 = 1u << 6, kPhyEnblSlpm = 1u << 8;
constexpr uint32_t kPwrL2Entry = 1u << 4, kPwrL2Exit = 1u << 5;

enum : uint32_t { EP_XFER_COMPLETE = 1, EP_XFER_IN_PROGRESS = 2, EP_XFER_NOT_READY = 3, EP_CMD_COMPLETE = 7 };
enum : uint32_t { DEV_DISCONNECT = 0, DEV_RESET = 1, DEV_CONNECT_DONE = 2, DEV_LINK_CHANGE = 3, DEV_WAKEUP = 4, DEV_SUSPEND = 6 };
enum : uint32_t { CMD_SET_EP_CONFIG = 1, CMD_SET_XFER_RESOURCE = 2, CMD_SET_STALL = 4, CMD_CLEAR_STALL = 5,
                  CMD_START_XFER = 6, CMD_UPDATE_XFER = 7, CMD_END_XFER = 8, CMD_START_NEW_CONFIG = 9 };
// XferNotReady status on a control endpoint: the stage the host wants.
constexpr uint32_t kNotReadyData = 1, kNotReadyStatus = 2;

enum class urb_stage : uint8_t { setup, data, status };

struct urb {
  uint32_t seq = 0;
  int client = -1;  // -1: the board's own enumeration
  uint32_t ep = 0;
  bool in = false;
  uint8_t setup[8] = {};
  std::vector<uint8_t> buf;  // IN: room for len bytes; OUT: the data
  uint32_t len = 0, actual = 0, flags = 0;
  urb_stage stage = urb_stage::setup;
  bool data_in = false, not_ready_sent = false;
  uint32_t charged = 0;  // what it counts in its connection's held bytes
  urb() = default;
  ~urb();  // gives back what it was charged
  urb(const urb &) = delete;
  urb &operator=(const urb &) = delete;
};

struct phys_ep {
  bool active = false, stalled = false, fresh = true;
  uint32_t trb = 0;         // the TRB the endpoint looks at next
  uint32_t orig_size = 0;   // size of that TRB when the endpoint first took it
  uint32_t type = 0, maxp = 0, event_enables = 0;
};

// A device BAM manager endpoint: what its BAM pipe consumed for the host,
// not yet taken by an IN transfer, and whether that holds the pipe.
struct dbm_ep {
  std::deque<uint8_t> to_host;
  bool held = false;
};
constexpr uint32_t kDbmEps = 4;

struct client {
  int fd = -1;
  std::string in, out;
  bool imported = false, import_pending = false, closing = false;
  uint32_t held = 0;  // bytes its waiting URBs hold, up to kMaxHeldBytes
};

struct usb_state {
  std::vector<uint32_t> regs, wrap;
  uint8_t phy[256];
  phys_ep ep[BOARD_USB_PHYS_EPS];
  uint32_t evt_pos, evt_count, dropped;
  bool hung;  // commands and the soft reset stay active (a test hook)
  // The link.
  bool vbus, connected, suspended, enumerated, enum_failed;
  bool listed;  // in the device list: enumerated since the link came up (a port reset keeps it)
  bool phy_l2;  // the high-speed PHY is in L2 (suspended, its clock off)
  bool phy_l2_in_session;  // it went there on a suspended bus, not for want of one
  uint32_t link;
  uint8_t address, config_value, reconfig_value;
  uint32_t enum_step, remote_wakeups;
  std::vector<uint8_t> dev_desc, cfg_desc;
  std::deque<urb *> q[BOARD_USB_PHYS_EPS / 2][2];  // logical endpoint, IN; endpoint 0 uses [0][0]
  urb *reset_urb;  // a host's port reset, answered when enumeration is done again
  // The USB/IP server.
  int listener = -1, wake[2] = {-1, -1};
  uint16_t port;
  pthread_t thread;
  bool running, stopping;
  client clients[kMaxClients];
  int importer;
  bool vbus_by_host;
  // The cable as the server moves it: levels applied in order, outside the
  // lock, each once the firmware has taken the change before it.
  int vbus_steps[2];
  uint32_t vbus_step_count;
  dbm_ep dbm[kDbmEps];
  bool dbm_moving;  // an endpoint is moving DBM data: the BAM's callbacks only queue
};
extern usb_state g;
// Held while a VBUS level is applied (outside the machine lock, which the
// charger and the PMIC take): the server's steps and the control socket's
// level come one after the other, the socket's last.
extern std::mutex g_vbus_apply;

// The controller: its registers, events, lines and TRBs, URBs answered, and
// the link (board_usb.cpp).
uint32_t &reg(uint32_t off);
uint32_t &wrap(uint32_t off);
uint16_t le16(const uint8_t *p);
void kick_server();
int vbus_target();
void queue_vbus(int level);
void update_lines();
void ep_event(uint32_t n, uint32_t type, uint32_t status, uint32_t param);
void dev_event(uint32_t type, uint32_t info);
uint32_t *next_trb(uint32_t n);
void finish_trb(uint32_t n, uint32_t *t, uint32_t remaining, bool short_packet);
std::deque<urb *> &queue_of(const urb *u);
void complete(urb *u, int32_t status);
void bus_reset();
void try_connect();
void link_down(bool event);

// The endpoints' transfers and the device BAM manager (board_usb_ep.cpp).
void service(uint32_t n);
void service_all();
void cancel_all(int32_t status);
extern const board_bam_port kDbmPort;

// The board's own enumeration (board_usb_enum.cpp).
void enum_done(urb *u, int32_t status);
void start_enumeration();

// The register blocks (board_usb_regs.cpp).
extern const board_mmio_ops kCoreOps;
extern const board_mmio_ops kWrapperOps;

// The USB/IP server (board_usbip.cpp).
void send_ret_submit(urb *u, int32_t status);
void answer_import(client &c, bool ok);
void start_server();

}  // namespace board_usb_impl

#endif
