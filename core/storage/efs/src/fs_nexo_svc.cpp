// The remote file-system service (NEXO service 229): the modem opens,
// reads, writes, sizes and lists files here and runs a few text commands.
// Every handler runs on the service thread "NEXO_FS_SVC". The modem is
// held to the applications' access rule, and reaches only the descriptors
// this service opened for it.
#include "fs_nexo_svc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "f3_msg.h"
#include "fs_app.h"
#include "fs_service_v01.h"
#include "m2m_vsd.h"
#include "memheap.h"
#include "sio.h"
#include "sys_m.h"
#include "vekt.h"

namespace {

constexpr uint32_t kSsid = 500;
constexpr const char *kListPath = "/m2m_dir_utils/m2m-list";
constexpr const char *kLwm2mCommand = "/sys/lwm2m/lwcommand";
constexpr uint16_t kMode = 0666;
constexpr uint32_t kListRoom = 2048;

struct service_state {
  bool dirs_created;
  bool list_ready;
  int32_t list_fd = -1;
  int32_t lwm2m_fd = -1;
  int32_t lwm2m_req[5];
  bool owned[EFS_MAX_DESCRIPTORS];
};
service_state g_svc;
// Set by the AT layer and the image, outside the service's own state: they
// outlive a registration, as does the data-context handle made with them.
fs_nexo_profile_cb g_profile_cb;
const fs_nexo_pdp_ops *g_pdp_ops;
void *g_pdp_handle;
const fs_nexo_pdp_ops *g_pdp_handle_ops;  // the calls that made the handle

bool owned(uint32_t handle) { return handle < EFS_MAX_DESCRIPTORS && g_svc.owned[handle]; }

// The canonical form of a path the modem gave (NUL-terminated in place),
// or false when it has none.
bool canonical(const char *path, char *out) { return efs_canonical_path(path, out) != nullptr; }

bool is(const char *path, const char *canon_target) {
  char c[EFS_PATH_MAX + 1];
  return canonical(path, c) && !strcmp(c, canon_target);
}

// The modem names paths as an application does, and is kept out of the
// same areas: the secure world's storage, the file system's private files
// and the secure images.
bool admitted(const char *path, bool removes) {
  if (zubo_fs_admit(path, removes) == 0) return true;
  F3_MSG(kSsid, F3_LVL_ERROR, "remote fs: path refused");
  return false;
}

uint32_t reply(nexo_csi_req_handle req, uint32_t msg_id, const void *resp, uint32_t len) {
  const uint32_t rc = nexo_csi_send_resp(req, msg_id, resp, len);
  if (rc == 0) return NEXO_CSI_CB_NO_ERR;
  F3_MSG_1(kSsid, F3_LVL_ERROR, "nexo_csi_send_resp returned error: %d", rc);
  return NEXO_CSI_CB_INTERNAL_ERR;
}

void make_dirs() {
  if (g_svc.dirs_created) return;
  g_svc.dirs_created = true;
  static const char *const kDirs[] = {"./core", "./m2m_dir_utils", "./sys", "./sys/lwm2m"};
  for (const char *d : kDirs)
    if (efs_mkdir(d, kMode) != 0) F3_MSG(kSsid, F3_LVL_MED, "Directory '/core' already exists or cannot create!");
}

// The listing of "./core", one line an entry, cut at the last whole line
// that fits the buffer.
uint32_t build_listing(char *buf, uint32_t room) {
  EFSDIR *dir = efs_opendir("./core");
  if (!dir && efs_mkdir("./core", kMode) == 0) dir = efs_opendir("./core");
  if (!dir) return 0;
  uint32_t used = 0;
  while (struct efs_dirent *e = efs_readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    char path[EFS_PATH_MAX + 8];
    snprintf(path, sizeof path, "./core/%s", e->d_name);
    efs_stat_type st;
    char line[EFS_PATH_MAX + 32];
    int n;
    if (efs_stat(path, &st) != 0) n = snprintf(line, sizeof line, "M2MLIST:  \"%s\"\n", e->d_name);
    else if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) n = snprintf(line, sizeof line, "M2MLIST:  <%s>\n", e->d_name);
    else if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFREG)
      n = snprintf(line, sizeof line, "M2MLIST:  \"%s\",%ld\n", e->d_name, (long)st.st_size);
    else n = snprintf(line, sizeof line, "M2MLIST:  \"%s\"\n", e->d_name);
    if (n < 0 || used + (uint32_t)n > room) break;
    memcpy(buf + used, line, (uint32_t)n);
    used += (uint32_t)n;
  }
  efs_closedir(dir);
  return used;
}

uint32_t on_open(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  if (!st || len != sizeof(fs_svc_open_req_v01)) return NEXO_CSI_CB_INTERNAL_ERR;
  auto *in = static_cast<fs_svc_open_req_v01 *>(st);
  in->path[sizeof in->path - 1] = 0;
  make_dirs();
  int fd = -1;
  if (admitted(in->path, false)) {
    fd = efs_open(in->path, (int)in->flags, kMode);
    if (fd >= 0 && is(in->path, kListPath)) {
      auto *buf = static_cast<char *>(sys_malloc(kListRoom));
      const uint32_t n = buf ? build_listing(buf, kListRoom) : 0;
      if (n && efs_write(fd, buf, n) != (int32_t)n) F3_MSG(kSsid, F3_LVL_ERROR, "Failed to write file");
      if (buf) sys_free(buf);
      efs_lseek(fd, 0, 0);
      g_svc.list_ready = true;
      g_svc.list_fd = fd;
    } else if (fd >= 0 && is(in->path, kLwm2mCommand)) {
      g_svc.lwm2m_fd = fd;
    }
  }
  if (fd >= 0 && fd < (int)EFS_MAX_DESCRIPTORS) g_svc.owned[fd] = true;
  if (fd < 0) F3_MSG(kSsid, F3_LVL_ERROR, "Failed to open file");
  fs_svc_open_resp_v01 out{};
  out.resp.result = fd < 0 ? 1 : 0;
  out.handle = (uint32_t)fd;
  out.param = in->param;
  return reply(req, msg_id, &out, sizeof out);
}

uint32_t on_close(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  if (!st || len != sizeof(fs_svc_close_req_v01)) return NEXO_CSI_CB_INTERNAL_ERR;
  const auto *in = static_cast<const fs_svc_close_req_v01 *>(st);
  fs_svc_close_resp_v01 out{};
  out.resp.result = 1;
  if (owned(in->handle)) {
    const int fd = (int)in->handle;
    out.resp.result = efs_close(fd) == 0 ? 0 : 1;
    g_svc.owned[fd] = false;
    // The listing goes with its own descriptor only, and a descriptor that
    // stood for the LwM2M command file stops doing so whatever else was
    // open: the next file to get this number is an ordinary file.
    if (g_svc.list_ready && fd == g_svc.list_fd) {
      efs_unlink(kListPath);
      g_svc.list_ready = false;
      g_svc.list_fd = -1;
    }
    if (fd == g_svc.lwm2m_fd) g_svc.lwm2m_fd = -1;
  }
  return reply(req, msg_id, &out, sizeof out);
}

uint16_t moved(int32_t n, uint32_t asked) {
  if (n < 0) return 1;
  if (n == 0) return 2;
  return (uint32_t)n == asked ? 0 : 1;
}

uint32_t on_write(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  if (!st || len != sizeof(fs_svc_write_req_v01)) return NEXO_CSI_CB_INTERNAL_ERR;
  const auto *in = static_cast<const fs_svc_write_req_v01 *>(st);
  const uint32_t count = in->count < FS_SVC_DATA_LEN_V01 ? in->count : FS_SVC_DATA_LEN_V01;
  int32_t n = -1;
  if (g_svc.lwm2m_fd >= 0 && in->handle == (uint32_t)g_svc.lwm2m_fd) {
    // The write carries "%d,%d,%d,%d,%d,%s" for the LwM2M agent's write
    // callback. The agent in this image installs none: what it does with
    // the command file's requests is defined nowhere, so the write fails.
    n = -1;
  } else if (owned(in->handle)) {
    n = efs_write((int)in->handle, in->data, count);
  }
  if (n < 0) F3_MSG(kSsid, F3_LVL_ERROR, "Failed to write file");
  fs_svc_write_resp_v01 out{};
  out.resp.result = moved(n, count);
  return reply(req, msg_id, &out, sizeof out);
}

uint32_t on_read(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  if (!st || len != sizeof(fs_svc_read_req_v01)) return NEXO_CSI_CB_INTERNAL_ERR;
  const auto *in = static_cast<const fs_svc_read_req_v01 *>(st);
  auto *out = static_cast<fs_svc_read_resp_v01 *>(sys_calloc(1, sizeof(fs_svc_read_resp_v01)));
  if (!out) return NEXO_CSI_CB_NO_MEM;
  if (g_svc.lwm2m_fd >= 0 && in->handle == (uint32_t)g_svc.lwm2m_fd) {
    // The agent's start over the command file and its read callback are
    // not in this image (see the write); without the callback the answer
    // is no data.
    out->resp.result = 0;
    out->count = 0;
    memset(&g_svc.lwm2m_req[1], 0, sizeof g_svc.lwm2m_req - sizeof g_svc.lwm2m_req[0]);
  } else {
    efs_stat_type fst;
    if (!owned(in->handle) || efs_fstat((int)in->handle, &fst) != 0) {
      out->resp.result = 1;
    } else {
      uint32_t want = in->count ? in->count : fst.st_size;
      if (want > FS_SVC_DATA_LEN_V01) want = FS_SVC_DATA_LEN_V01;
      const int32_t n = efs_read((int)in->handle, out->data, want);
      if (n < 0) F3_MSG(kSsid, F3_LVL_ERROR, "Failed to read file");
      out->resp.result = moved(n, want);
      out->count = n > 0 ? (uint32_t)n : 0;
    }
  }
  const uint32_t rc = reply(req, msg_id, out, sizeof *out);
  sys_free(out);
  return rc;
}

uint32_t on_size(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  if (!st || len != sizeof(fs_svc_size_req_v01)) return NEXO_CSI_CB_INTERNAL_ERR;
  auto *in = static_cast<fs_svc_size_req_v01 *>(st);
  in->path[sizeof in->path - 1] = 0;
  fs_svc_size_resp_v01 out{};
  efs_stat_type fst;
  if (admitted(in->path, false) && efs_stat(in->path, &fst) == 0) {
    out.size = fst.st_size;
  } else {
    out.resp.result = 1;
  }
  return reply(req, msg_id, &out, sizeof out);
}

// ---- the text commands ----

// The text after a command's prefix and its one separator.
const char *argument(const char *text, size_t prefix_len) {
  const char *a = text + prefix_len;
  return *a ? a + 1 : a;
}

uint16_t cmd_delete(const char *text, size_t n) {
  const char *path = argument(text, n);
  efs_stat_type st;
  if (!*path || !admitted(path, true) || efs_stat(path, &st) != 0 || (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR ||
      efs_unlink(path) != 0) {
    F3_MSG(kSsid, F3_LVL_ERROR, "erasing file not successful!");
    return 1;
  }
  return 0;
}

uint16_t cmd_lwm2m_read(const char *text, size_t n) {
  int32_t *r = g_svc.lwm2m_req;
  sscanf(text + n, "%d,%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3], &r[4]);
  return 0;
}

uint16_t cmd_lwm2m_skip(const char *text, size_t) {
  int v = -1;
  if (sscanf(text, "lwm2m-skip,%d", &v) != 1) return 1;
  if (v == 0) return efs_unlink("lwm2m_dont_start") == 0 || efs_errno == EFS_ENOENT ? 0 : 1;
  if (v != 1) return 1;
  const int fd = efs_open("lwm2m_dont_start", EFS_O_CREAT | EFS_O_WRONLY, kMode);
  if (fd < 0) return 1;
  efs_close(fd);
  return 0;
}

uint16_t cmd_poweroff(const char *, size_t) {
  sys_m_request_poweroff();
  return 1;
}

// The LwM2M command and configuration call the LwM2M agent's callbacks,
// which nothing in this image registers: the agent's side of the command
// file is not defined here. They answer 1 (not done) meanwhile.
uint16_t cmd_not_yet(const char *, size_t) { return 1; }

// ---- the serial-port settings

// The ports the modem's names stand for: the serial bridge's stream of each
// virtual serial device linked to one of the UARTs asked for. The commands
// go down that stream, so the device's link carries them to its UART.
constexpr uint32_t kUart1 = 1, kUart2 = 2;
uint32_t uart_streams(uint32_t which, sio_stream_id out[M2M_VSD_DEV_COUNT]) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < M2M_VSD_DEV_COUNT; i++) {
    sio_port_id phy = 0, port = 0;
    if (!m2m_vsd_get_linked_phy_dev(i, &phy, nullptr)) continue;
    if (!((which & kUart1) && phy == SIO_PORT_UART1) && !((which & kUart2) && phy == SIO_PORT_UART2)) continue;
    sio_stream_id *rec = nullptr;
    if (!m2m_vsd_dev2port_id(i, &port) || !m2m_vsd_bridge_port_rec(port, &rec) || !rec) continue;
    if (*rec == SIO_NO_STREAM_ID) continue;  // the bridge closed its side
    out[n++] = *rec;
  }
  return n;
}

// A command whose parameter block holds a plain value.
void ioctl_value(sio_stream_id s, sio_ioctl_cmd cmd, uint32_t value) {
  sio_ioctl_param p{};
  memcpy(&p, &value, sizeof value);
  sio_ioctl(s, cmd, &p);
}

constexpr sio_ioctl_cmd kAutosuspend = 0x3B;
constexpr uint32_t kAutosuspendMs = 100;

uint16_t cmd_autosuspend(const char *, size_t) {
  sio_stream_id s[M2M_VSD_DEV_COUNT];
  const uint32_t n = uart_streams(kUart1 | kUart2, s);
  for (uint32_t i = 0; i < n; i++) ioctl_value(s[i], kAutosuspend, kAutosuspendMs);
  return 0;
}

uint16_t cmd_power_on(const char *, size_t) {
  sio_stream_id s[M2M_VSD_DEV_COUNT];
  const uint32_t n = uart_streams(kUart1 | kUart2, s);
  for (uint32_t i = 0; i < n; i++) ioctl_value(s[i], M2M_VSD_IOCTL_WAKE, 0);
  return 0;
}

uint16_t cmd_power_other(const char *, size_t) {
  sio_stream_id s[M2M_VSD_DEV_COUNT];
  return uart_streams(kUart1 | kUart2, s) ? 0 : 1;
}

// The serial layer's bit-rate code of a rate in bits per second, or 0.
uint16_t bitrate_code(uint32_t bps) {
  static constexpr struct {
    uint32_t bps;
    uint16_t code;
  } kCodes[] = {{300, 6},      {600, 7},      {1200, 8},     {2400, 9},     {4800, 10},    {9600, 11},
                {14400, 12},   {19200, 13},   {38400, 14},   {57600, 15},   {115200, 17},  {230400, 18},
                {460800, 19},  {921600, 20},  {1000000, 21}, {1200000, 22}, {1209677, 23}, {1250000, 24},
                {1293103, 25}, {1339286, 26}, {1388889, 27}, {1442308, 28}, {1500000, 29}, {1562500, 30},
                {1630435, 31}, {1704545, 32}, {1785714, 33}, {2000000, 34}, {2900000, 35}, {3000000, 36},
                {3200000, 37}, {3686400, 38}, {4000000, 39}};
  for (const auto &c : kCodes)
    if (c.bps == bps) return c.code;
  return 0;
}

// Flow control both ways: RTS/CTS (8) or none (1), one byte a direction.
constexpr uint32_t kFlowRtsCts = 0x808, kFlowNone = 0x101;
constexpr uint64_t kRateSettleCounts = 100 * VEKT_COUNTS_PER_MS;

// "stty -F /dev/ttyHSn" with "crtscts", "-crtscts" or a rate: done (0) when
// the argument is one of those and a port stands behind the name.
uint16_t stty(const char *text, size_t n, uint32_t which) {
  const char *arg = argument(text, n);
  if (!*arg) return 1;
  sio_stream_id s[M2M_VSD_DEV_COUNT];
  const uint32_t ports = uart_streams(which, s);
  if (!strcmp(arg, "crtscts") || !strcmp(arg, "-crtscts")) {
    for (uint32_t i = 0; i < ports; i++) ioctl_value(s[i], SIO_CTL_SET_FLOW, *arg == '-' ? kFlowNone : kFlowRtsCts);
    return ports ? 0 : 1;
  }
  char *end = nullptr;
  const unsigned long bps = strtoul(arg, &end, 10);
  const uint16_t code = end != arg && *end == 0 ? bitrate_code((uint32_t)bps) : 0;
  if (!code) return 1;
  for (uint32_t i = 0; i < ports; i++) {
    uint16_t current = 0;
    sio_ioctl_param get{};
    get.bitrate_out = &current;
    sio_ioctl(s[i], SIO_CTL_GET_BITRATE, &get);
    if (current == code) continue;
    // The line is let drain before it changes speed.
    vekt_timer_sleep(kRateSettleCounts);
    sio_ioctl_param set{};
    set.bitrate = code;
    sio_ioctl(s[i], SIO_CTL_SET_BITRATE_NOW, &set);
  }
  return ports ? 0 : 1;
}
uint16_t cmd_stty0(const char *text, size_t n) { return stty(text, n, kUart1); }
uint16_t cmd_stty1(const char *text, size_t n) { return stty(text, n, kUart2); }

// The digit after the prefix and the character after it, as the modem
// writes them ("restore profile_1", "soft-reset profile_12").
uint16_t profile(const char *text, size_t n, int kind) {
  const fs_nexo_profile_cb cb = __atomic_load_n(&g_profile_cb, __ATOMIC_ACQUIRE);
  if (!cb) return 1;
  const uint8_t digit = (uint8_t)(text[n] - '0');
  const uint8_t next = text[n] ? (uint8_t)(text[n + 1] - '0') : (uint8_t)(0 - '0');
  int32_t r;
  if (kind == 0) r = cb(1, digit, 0, next != 0 ? 1 : 0);
  else r = cb(0, digit, next, kind == 2 ? 1 : 0);
  return r != 0 ? 0 : 1;
}
uint16_t cmd_restore(const char *text, size_t n) { return profile(text, n, 0); }
uint16_t cmd_soft_reset(const char *text, size_t n) { return profile(text, n, 1); }
uint16_t cmd_ext_reset(const char *text, size_t n) { return profile(text, n, 2); }

// "pdp_ctx <0|1>,<cid>" deactivates the context, and
// "pdp_ctx <0|1>,<cid>,<apn>,<user>,<password>,<type>" activates it: the
// application layer's data-context calls, through the handle made at the
// first command.
bool pdp_handle() {
  const fs_nexo_pdp_ops *ops = __atomic_load_n(&g_pdp_ops, __ATOMIC_ACQUIRE);
  if (g_pdp_handle_ops != ops) g_pdp_handle = nullptr;
  if (!g_pdp_handle && ops && ops->init(&g_pdp_handle) != 1) g_pdp_handle = nullptr;
  g_pdp_handle_ops = ops;
  if (g_pdp_handle) return true;
  F3_MSG(kSsid, F3_LVL_ERROR, "unable to init PDP\n");
  return false;
}

bool pdp_type(const char *text, uint8_t *type) {
  static constexpr struct {
    const char *name;
    uint8_t type;
  } kTypes[] = {{"IPV4V6", 2}, {"IPV4", 0}, {"IPV6", 1}};
  for (const auto &t : kTypes)
    if (!strcmp(text, t.name)) {
      *type = t.type;
      return true;
    }
  return false;
}

uint16_t cmd_pdp(const char *text, size_t n) {
  if (!pdp_handle()) return 1;
  const fs_nexo_pdp_ops *ops = g_pdp_handle_ops;
  const char *a = text + n;
  if (a[0] != ' ' || (a[1] != '0' && a[1] != '1') || a[2] != ',' || a[3] < '0' || a[3] > '9' ||
      (a[4] != 0 && a[4] != ','))
    return 1;
  const uint8_t cid = (uint8_t)(a[3] - '0');
  if (a[4] == 0) return a[1] == '0' && ops->deactivate(g_pdp_handle, cid) == 1 ? 0 : 1;
  // Three text fields and the type, split at commas in a copy of the rest.
  char rest[FS_SVC_PATH_LEN_V01];
  snprintf(rest, sizeof rest, "%s", a + 5);
  char *field[4] = {rest, nullptr, nullptr, nullptr};
  for (int i = 1; i < 4; i++) {
    char *comma = strchr(field[i - 1], ',');
    if (!comma) return 1;
    *comma = 0;
    field[i] = comma + 1;
  }
  uint8_t type;
  if (!pdp_type(field[3], &type)) return 1;
  const char *user = *field[1] ? field[1] : nullptr;
  const char *password = *field[2] ? field[2] : nullptr;
  return ops->activate(g_pdp_handle, cid, field[0], user, password, type) == 1 ? 0 : 1;
}

struct command {
  const char *prefix;
  uint16_t (*run)(const char *text, size_t prefix_len);
};
// Entries 12 to 15 are tried first, then 0 to 11.
const command kCommands[] = {
    {"echo 100 > /sys/devices/78b1000.uart/power/autosuspend_delay_ms", cmd_autosuspend},
    {"echo \"on\" > /sys/devices/78b1000.uart/power/control", cmd_power_on},
    {"echo \"off\" > /sys/devices/78b1000.uart/power/control", cmd_power_other},
    {"echo \"auto\" > /sys/devices/78b1000.uart/power/control", cmd_power_other},
    {"stty -F /dev/ttyHS0", cmd_stty0},
    {"stty -F /dev/ttyHS1", cmd_stty1},
    {"shutdown -P -h now", cmd_poweroff},
    {"m2m-delete", cmd_delete},
    {"restore profile_", cmd_restore},
    {"soft-reset profile_", cmd_soft_reset},
    {"ext-reset profile_", cmd_ext_reset},
    {"pdp_ctx", cmd_pdp},
    {"lwm2m-read", cmd_lwm2m_read},
    {"lwm2m-cmd", cmd_not_yet},
    {"lwm2m-cfg", cmd_not_yet},
    {"lwm2m-skip", cmd_lwm2m_skip},
};
constexpr uint32_t kOrder[] = {12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

uint32_t on_command(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  if (!st || len != sizeof(fs_svc_command_req_v01)) return NEXO_CSI_CB_INTERNAL_ERR;
  auto *in = static_cast<fs_svc_command_req_v01 *>(st);
  in->text[sizeof in->text - 1] = 0;
  fs_svc_command_resp_v01 out{};
  out.resp.result = 1;
  for (uint32_t i : kOrder) {
    const size_t n = strlen(kCommands[i].prefix);
    if (strncmp(in->text, kCommands[i].prefix, n) != 0) continue;
    out.resp.result = kCommands[i].run(in->text, n);
    break;
  }
  return reply(req, msg_id, &out, sizeof out);
}

uint32_t on_connect(nexo_csi_client_handle client, void *, void **connection) {
  if (!connection) return NEXO_CSI_CB_CONN_REFUSED;
  auto *rec = static_cast<nexo_csi_client_handle *>(sys_malloc(sizeof(nexo_csi_client_handle)));
  if (!rec) return NEXO_CSI_CB_CONN_REFUSED;
  *rec = client;
  *connection = rec;
  return NEXO_CSI_CB_NO_ERR;
}

void on_disconnect(void *connection, void *) {
  if (connection) sys_free(connection);
}

const nexo_csi_req_handler_entry kHandlers[] = {
    {FS_SVC_OPEN_V01, 1, 0, on_open},       {FS_SVC_CLOSE_V01, 1, 0, on_close},
    {FS_SVC_WRITE_V01, 1, 0, on_write},     {FS_SVC_READ_V01, 1, 0, on_read},
    {FS_SVC_COMMAND_V01, 1, 0, on_command}, {FS_SVC_SIZE_V01, 1, 0, on_size},
};

}  // namespace

const nexo_idl_service_object *fs_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  if (major != 1 || minor != 0 || library != 6) return nullptr;
  return &fs_service_v01::kObject;
}

void fs_nexo_svc_set_profile_cb(fs_nexo_profile_cb callback) {
  __atomic_store_n(&g_profile_cb, callback, __ATOMIC_RELEASE);
}

void fs_nexo_svc_set_pdp_ops(const fs_nexo_pdp_ops *ops) { __atomic_store_n(&g_pdp_ops, ops, __ATOMIC_RELEASE); }

nexo_csi_service_handle fs_nexo_svc_register(const nexo_csi_os_params *os_params) {
  const nexo_idl_service_object *object = fs_service_object_v01(1, 0, 6);
  if (!object || !os_params) return 0;
  g_svc = service_state{};
  nexo_csi_options opts{};
  opts.options_set = NEXO_CSI_OPT_INSTANCE_ID | NEXO_CSI_OPT_REQ_HANDLER_CB;
  opts.instance_id = 1;
  opts.req_handler_tbl = kHandlers;
  opts.req_handler_tbl_entries = sizeof kHandlers / sizeof kHandlers[0];
  nexo_csi_service_handle h = 0;
  if (nexo_csi_register(object, on_connect, on_disconnect, nullptr, nullptr, os_params, &opts, &h) != 0) return 0;
  return h;
}
