// The configuration selector: NV items, platform, composition, device
// parameters and the stack's start; composition switch, restart and
// stack stop/start on the adaptation task under the giant mutex.
#include "hsu_conf_sel.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "board.h"
#include "chipinfo.h"
#include "dal.h"
#include "efs.h"
#include "efs_types.h"
#include "err.h"
#include "fs_lib.h"
#include "hsu_al_bam.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_task.h"
#include "hsu_dload.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_phy_init.h"
#include "hsu_plat.h"
#include "jos_mem.h"
#include "jstart.h"
#include "pm.h"

namespace {

// The formats passed here start with a %s for which the callers give no argument, so a new message
// must keep that leading %s and list only the values after it.
#define CS_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

constexpr char kNvDir[] = "/nv/item_files/hsusb/";
constexpr char kConfPrefix[] = "/nv/item_files/conf/hsusb";
constexpr uint32_t kConfMax = 1024;
constexpr uint32_t kMaxPostStart = 10;

// One stored setting: size is the byte count of its file (1 or 4), def the value used when the
// file can't be read at that size, and value what the queries return after hsu_conf_sel_nv_init.
struct nv_item {
  uint8_t index;
  const char *name;
  uint8_t size;
  uint32_t def;
  uint32_t value;
};

// The rows must stay in the order of the HSU_NV_ constants, because the code indexes the table
// with them; hsu_conf_sel_nv_init stops on a row whose index differs from its position. A default
// of 0xFFFFFFFF on a one-byte item can't be mistaken for a stored value, which is at most 255.
nv_item g_nv[HSU_NV_ITEMS] = {
    {0, "usb_core_select", 1, 0, 0},
    {1, "hide_ftl", 1, 0, 0},
    {2, "remote_wakeup_delay", 4, 0, 0},
    {3, "disable_lpm", 1, 0, 0},
    {4, "reconnect_on_reset_during_suspend", 1, 0, 0},
    {5, "disable_sleep_voting", 1, 1, 0},
    {6, "phy_config", 4, 0xFFFFFFFFu, 0},
    {7, "device_composition", 1, 0xFFFFFFFFu, 0},
    {8, "ldo_power_collapse", 1, 1, 0},
    {9, "gpio_remote_wakeup_timeout", 4, 0, 0},
    {10, "aggressive_ep0_error_capturing", 1, 0, 0},
    {11, "disable_a2_pc_for_suspend", 1, 0, 0},
    {12, "a2_pc_debounce_time_for_suspend", 4, 0xFFFFFFFFu, 0},
    {13, "ahb2ahb_bypass", 1, 0, 0},
    {14, "ignore_dtr_drop", 1, 0, 0},
    {15, "performance_settings", 1, 1, 0},
    {16, "ul_bam_bypass", 1, 1, 0},
    {17, "ecm_rx_dsm_item_size", 4, 16384, 0},
    {18, "ecm_rx_dsm_item_cnt", 4, 25, 0},
    {19, "ecm_rx_timeout_ms", 4, 0, 0},
    {20, "dun_log_enabled", 4, 0, 0},
    {21, "audio_self_loopback_enabled", 1, 0, 0},
    {22, "compliance_test_mode_enabled", 1, 0, 0},
    {23, "ss_phy_disabled", 1, 0, 0},
};

// Each row's position equals its platform_type. The seventh value is the NV id of the composition
// used when the stored one can't be, for instance 128 for row 0.
const platform_record kPlatforms[6] = {
    {0, 0, 0, 0, 0, 0, 128, {0, 0, 0}, 0, 5, 0}, {1, 0, 0, 0, 0, 0, 0, {0, 0, 0}, 0, 5, 0},
    {2, 0, 0, 24, 0, 0, 60, {0, 0, 0}, 0, 5, 0}, {3, 0, 0, 7, 0, 0, 33, {0, 0, 0}, 0, 5, 0},
    {4, 0, 0, 0, 0, 0, 0, {0, 0, 0}, 0, 5, 0},   {5, 0, 0, 0, 0, 0, 1, {0, 0, 0}, 0, 5, 0},
};

// A composition row: class counts and the function types in their slots.
constexpr usb_composition comp(uint8_t en, uint8_t nv, uint16_t pid, uint8_t kind, uint8_t ser, uint8_t mdm, uint8_t net,
                               std::initializer_list<uint8_t> types, uint8_t enabled = 1) {
  // Zeroing first matters: counts[0] must stay 0 for hsu_conf_sel_build_fd_instances, and the type
  // slots left at 0 are the ones build_function_index skips. The counts passed in must agree with
  // the types listed, or selecting the row is fatal.
  usb_composition c{};
  c.enumerator = en;
  c.nv_id = nv;
  c.product_id = pid;
  c.kind = kind;
  c.counts[1] = ser;
  c.counts[2] = mdm;
  c.counts[3] = net;
  uint8_t i = 0;
  for (uint8_t t : types) c.types[i++] = t;
  c.enabled = enabled;
  return c;
}

// The rows of the compositions this product ships, in enumerator order.
const usb_composition kComps[] = {
    comp(0, 1, 0x9001, 0, 2, 1, 1, {2, 3, 11, 15}),
    comp(3, 255, 0xF001, 7, 0, 0, 0, {}, 0),
    comp(6, 15, 0x900B, 1, 1, 0, 1, {2, 15}),
    comp(14, 30, 0x920B, 6, 2, 1, 5, {2, 3, 11, 15, 16, 17, 18, 19}),
    comp(24, 40, 0x9062, 0, 1, 1, 8, {2, 11, 15, 16, 17, 18, 19, 20, 21, 22}),
    comp(37, 53, 0x920B, 6, 2, 1, 1, {2, 5, 11, 15}),
    comp(50, 66, 0x90A8, 0, 3, 1, 1, {2, 5, 9, 11, 15}),
    comp(59, 79, 0x908B, 0, 2, 2, 1, {2, 3, 11, 12, 15}),
    comp(61, 128, 0x110A, 0, 1, 2, 1, {2, 11, 12, 15}),
    comp(62, 84, 0x90E3, 0, 4, 1, 1, {2, 4, 6, 7, 11, 15}),
    comp(65, 131, 0x1102, 0, 1, 2, 1, {2, 11, 12, 15}),
};

// Ties an SIO port to a function type and is searched in both directions; a port or type without a
// row gives 0.
struct port_map { uint32_t port; uint8_t type; };
const port_map kPorts[] = {{0x201, 11}, {0x202, 2},  {0x203, 3},  {0x204, 4},  {0x20F, 5},  {0x214, 9},
                           {0x217, 8},  {0x21B, 12}, {0x21C, 6},  {0x21D, 7},  {0x307, 15}, {0x308, 16},
                           {0x309, 17}, {0x30D, 18}, {0x30E, 19}, {0x311, 20}, {0x312, 21}, {0x313, 22},
                           {0x316, 25}, {0x318, 26}, {0x319, 27}};

// A registered callback and its core; a slot whose cb is null is free.
struct post_start { uint8_t core; hsu_post_start_cb cb; };

// All the state of the selector apart from the NV table. The parameter blocks point at each other
// (params to info and config, config to fds, info to serial), so they are kept here, where they
// outlive the functions that fill them.
struct selector {
  platform_record platform = kPlatforms[0];
  uint32_t chip_value;
  // A value that holds until hsu_conf_sel_init takes the platform's default; no row of kComps has
  // NV id 35, so selecting with it would be fatal.
  uint8_t default_comp = 35;
  uint8_t primary = 0;
  uint8_t initialised, enum24, reconfig_pending, stopped;
  int configured = -1;
  hsu_core_config core{};
  uint8_t func_index[HSU_FUNC_TYPES];
  char serial[128];
  usb_device_info_t info;
  config_param_t config;
  fd_instance_t fds[9];
  device_params_t params;
  void *pool_virt;
  uint32_t pool_phys;
  // Stays registered after a restart, so later restarts call it too until another callback
  // replaces it.
  void (*restart_cb)(void);
  post_start posts[kMaxPostStart];
  hsu_conf_sel_cb switch_cb;
  void *switch_arg;
  // The run-time switch builds into these while the core keeps its copy.
  usb_device_info_t re_info;
  config_param_t re_config;
  fd_instance_t re_fds[9];
  device_params_t re_params;
} g;

uint32_t nv_read(const nv_item &it) {
  char path[96];
  snprintf(path, sizeof path, "%s%s", kNvDir, it.name);
  uint8_t buf[4] = {};
  // A missing file and a result of another length both give the default, so a damaged item is
  // never half used.
  if (efs_get(path, buf, it.size) != it.size) return it.def;
  // Four-byte items are little-endian: the bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
  // The cast on the last byte keeps its top bit from being shifted into the sign of an int.
  return it.size == 1 ? buf[0] : (uint32_t)(buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24);
}

// Stores the value in the byte order nv_read expects. A one-byte item gets the low byte alone, so
// a caller must keep its value within 255. The callers treat a nonzero result as a failure.
int nv_write(const nv_item &it, uint32_t value) {
  char path[96];
  snprintf(path, sizeof path, "%s%s", kNvDir, it.name);
  const uint8_t buf[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
  return efs_put(path, buf, it.size, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR, 0666);
}

}  // namespace

extern "C" int hsu_conf_sel_comp_is_usable(uint32_t nv_id) {
  // The range check comes before the cast: the unset default 0xFFFFFFFF would otherwise shrink to
  // 255, which is the id of a real, though disabled, row.
  const usb_composition *c = nv_id <= 255 ? hsu_conf_sel_comp_by_nv_id((uint8_t)nv_id) : nullptr;
  if (!c || !c->enabled) return false;
  // Two platform types accept one kind of composition each; the other types take any enabled row.
  if (g.platform.platform_type == 2 && c->kind != 3) return false;
  if (g.platform.platform_type == 3 && c->kind != 5) return false;
  return true;
}

namespace {

// Gives each function its index within its class, counting up in order of type number and not of
// slot. For the types 2, 5, 9, 11, 15 the serial functions 2, 5 and 9 get 0, 1 and 2, while modem
// 11 and network 15 each get 0. A type not in the composition keeps 255.
void build_function_index(const usb_composition *c) {
  memset(g.func_index, 255, sizeof g.func_index);
  uint8_t ser = 0, mdm = 0, net = 0;
  // Collecting the types as flags makes the numbering independent of their order in the row and
  // counts a repeated type once.
  uint8_t present[HSU_FUNC_TYPES] = {};
  for (uint8_t t : c->types)
    if (t && t != 255 && t < HSU_FUNC_TYPES) present[t] = 1;
  for (uint8_t t = 1; t < HSU_FUNC_TYPES; t++) {
    if (!present[t]) continue;
    if (t >= 2 && t <= 9) g.func_index[t] = ser++;
    if (t >= 11 && t <= 12) g.func_index[t] = mdm++;
    if (t >= 15 && t <= 27) g.func_index[t] = net++;
  }
  // Catches a table row whose counts don't match its types, for example a type listed twice or one
  // outside the three ranges that was counted all the same.
  if (ser != c->counts[1] || mdm != c->counts[2] || net != c->counts[3]) ERR_FATAL(ser, mdm, net);
}

int vendor_in(uint8_t request, uint16_t, uint16_t, uint8_t *, uint16_t, uint16_t *reply_len) {
  // Request 0x81 is answered with an empty reply; the others are turned down as not supported.
  if (request != 0x81) return HSU_CORE_ENOTSUP;
  *reply_len = 0;
  return 0;
}

void std_notifier(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t) {}

// Reduces the value to 0 or 1, so that -1 keeps its meaning of no change seen yet.
void config_changed(void *, uint32_t configured) { g.configured = configured ? 1 : 0; }

void build_into(usb_device_info_t *info, config_param_t *cfg, fd_instance_t *fds, device_params_t *p,
                const usb_composition *c) {
  // Shared by the first start, which fills the main blocks, and the run-time switch, which fills
  // the re_ ones. The configuration text is read from g.core, so apply_composition must have run.
  // The parameters are cleared on the way, so enable_at_start is 0 unless the caller sets it
  // afterwards.
  hsu_conf_sel_build_device_info(info, c);
  hsu_conf_sel_build_config_params(cfg, fds, c);
  *p = device_params_t{};
  p->full_speed_only = g.core.sel.full_speed_only;
  p->dev_info = info;
  p->config_count = 1;
  p->configs = cfg;
  p->vendor_in = vendor_in;
  p->std_notifier = std_notifier;
}

// Makes the row the current one for the queries and for the parameter building that follows. It
// keeps a pointer to the row, so the row must have static storage, as those of kComps do.
void apply_composition(const usb_composition *c) {
  hsu_config_record &r = g.core.sel.configs[0];
  memcpy(r.counts, c->counts, sizeof r.counts);
  r.comp = c;
  r.config_str = "Ostra Configuration";
  g.core.product_id = c->product_id;
}

// Reached as the core's completion, or directly from reconfig_cmd when the core refuses the
// request, so the switch's caller hears the result on both paths. The flag is cleared first, so
// the callback no longer sees a change pending.
void reconfig_done(void *, int result) {
  g.reconfig_pending = 0;
  if (g.switch_cb) g.switch_cb(g.switch_arg, result);
}

void reconfig_cmd(uint32_t) {
  // Set before the call because the completion clears it: if that ran inside core_reconfig,
  // setting the flag afterwards would leave it stuck at 1.
  g.reconfig_pending = 1;
  const int rc = core_reconfig(0, &g.re_params, reconfig_done, nullptr);
  if (rc) reconfig_done(nullptr, rc);
}

}  // namespace

extern "C" void hsu_conf_sel_start_core(uint8_t core) {
  if (core == g.primary) hsu_conf_sel_hw_init();
  // Without a controller device, one is set up from the parameters built at the stack's start, so
  // those must exist by now. Type 2 is the same controller type hsu_conf_sel_start_stack uses for
  // a device core.
  if (!hsu_os_controller_device(core)) {
    stack_start_args a{};
    a.controller_count = 1;
    a.controllers[0] = controller_entry_t{core, 2, &g.params};
    hsu_os_hw_init(&a);
  }
  if (g.core.core_type == 1) core_enable_by_index(core);
  if (core == g.primary) {
    // Allowed again after a stop (which disallowed it); at the first start
    // it is allowed already, and its check would only wake the idle
    // processor a second time.
    if (!hsu_os_bus_get_lpm_info(core)->lpm_allowed) hsu_os_bus_lpm_enable(core);
    hsu_os_bus_schedule_lpm_entry(core);
  }
}

extern "C" void hsu_conf_sel_stop_core(uint8_t core) {
  jdevice_t dev = hsu_os_controller_device(core);
  // With no device there is nothing to disable, and returning here also leaves the low-power
  // setting untouched.
  if (!dev) return;
  // The driver's disable touches the controller: a core in low power (no
  // host since start, or since the cable went) has its clocks back first,
  // and does not go down again under the disable.
  if (core == g.primary) hsu_os_bus_lpm_disable(core);
  hsu_os_hw_uninit();
}

namespace {

}  // namespace

// ---- device parameters ----------------------------------------------------------------

extern "C" void hsu_conf_sel_build_device_info(usb_device_info_t *info, const usb_composition *c) {
  *info = usb_device_info_t{};
  info->vendor = HSU_VENDOR_ID;
  info->product = c->product_id;
  // Class 2 declares the whole device a communications device; with 0 the host takes the class
  // from each interface instead.
  info->dev_class = c->kind == 1 ? 2 : 0;
  info->product_str = c->kind == 6 ? "Tovi CDMA Tech" : "Ostra HX900";
  info->manufacturer_str = "Ostra";
  info->config_str = "Ostra Configuration";
  // Points at the text instead of copying it, so the serial number must be built before this; an
  // empty text becomes a null pointer.
  info->serial_str = g.serial[0] ? g.serial : nullptr;
  info->bcd_usb = 0x0200;
}

extern "C" uint8_t hsu_conf_sel_build_fd_instances(fd_instance_t *fds, const usb_composition *c) {
  if (c->counts[0]) ERR_FATAL(c->counts[0], c->nv_id, 0);
  uint8_t n = 0;
  // Pairs a function driver type with the count it takes from the row. The row of enumerator 59
  // has two serial, two modem and one network function and so gives three instances, with counts
  // 2, 2 and 1.
  const uint8_t kinds[4][2] = {{FD_TYPE_OBEX, 1}, {FD_TYPE_ACM, 2}, {FD_TYPE_ECM, 3}, {11, 4}};
  for (const auto &k : kinds)
    if (c->counts[k[1]]) fds[n++] = fd_instance_t{k[0], c->counts[k[1]], nullptr};
  // A composition without any function can't be built; the disabled row of enumerator 3 would end
  // here.
  if (n == 0 || n > 9) ERR_FATAL(n, c->nv_id, 1);
  return n;
}

extern "C" void hsu_conf_sel_build_config_params(config_param_t *cfg, fd_instance_t *fds, const usb_composition *c) {
  // The configuration keeps the pointer to fds, so the caller's array needs room for nine entries
  // and must live as long as cfg.
  const uint8_t n = hsu_conf_sel_build_fd_instances(fds, c);
  *cfg = config_param_t{n, fds, g.core.sel.configs[0].config_str, CONFIG_ATTR_SELF_POWERED | CONFIG_ATTR_REMOTE_WAKEUP, 250};
}

extern "C" void hsu_conf_sel_build_serial_number(char *out128) {
  const uint32_t fuse = board_reg_read32(HSU_SERIAL_NUM_REG);
  // A chip without a serial number would make every module "0" to the
  // host: the modem's identity (stored before the stack starts) names it.
  char id[16] = {};
  // The ESN is asked for only when there is no IMEI. A fuse that isn't 0 skips both.
  if (fuse == 0 && (hsu_get_imei_string(id) || hsu_get_esn_string(id))) {
    // Forces an end to the text whatever was filled in; a 15-digit IMEI just fits with its
    // terminator. An identity that is empty falls through to the fuse text below, which is then
    // "0".
    id[sizeof id - 1] = '\0';
    if (id[0]) {
      snprintf(out128, 128, "%s", id);
      return;
    }
  }
  hsu_conf_sel_format_serial(fuse, out128);
}

// ---- NV -------------------------------------------------------------------------

extern "C" void hsu_conf_sel_nv_write_conf(void) {
  if (g.platform.nv_disabled) return;
  char file[64], body[kConfMax + 1];
  uint32_t len = 0, number = 0;
  // Writes the lines gathered so far as one numbered file, the first being hsusb0.conf, and
  // empties the buffer for the next.
  auto flush = [&]() {
    snprintf(file, sizeof file, "%s%d.%s", kConfPrefix, (int)number, "conf");
    // The old file is compared by length, not by text: a list that still has the same number of
    // bytes costs no flash write at boot.
    char old[kConfMax + 1];
    // The list is for the tools that read the items; a module whose file
    // system did not mount still starts its USB stack without it.
    if (efs_get(file, old, sizeof old) != (int)len &&
        efs_put(file, body, len, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR, 0666) != 0)
      CS_LOG("%s, conf_file_not_written, number %u, len %u", (unsigned)number, (unsigned)len);
    number++;
    len = 0;
  };
  for (const nv_item &it : g_nv) {
    char line[96];
    const int n = snprintf(line, sizeof line, "%s%s\n", kNvDir, it.name);
    // Flushing before the line is added keeps each line whole within one file and the body within
    // its 1024 bytes. The 24 lines now come to 995 bytes and fit one file; another item with a
    // name of eight characters or more would start a second.
    if (len + (uint32_t)n > kConfMax) flush();
    memcpy(body + len, line, (size_t)n);
    len += (uint32_t)n;
  }
  if (len) flush();
}

extern "C" void hsu_conf_sel_nv_init(void) {
  for (uint32_t i = 0; i < HSU_NV_ITEMS; i++)
    if (g_nv[i].index != i || g_nv[i].size > 4) ERR_FATAL(i, g_nv[i].size, 0);
  // The one default that depends on the platform; it must be set before the loop copies the
  // defaults into the values.
  g_nv[HSU_NV_SS_PHY_DISABLED].def = g.platform.ss_phy_disabled_default ? 1 : 0;
  for (nv_item &it : g_nv) {
    it.value = it.def;
    // The core selection keeps its default and is never read from its file; with NV disabled for
    // the platform, all the items do.
    if (it.index == HSU_NV_USB_CORE_SELECT || g.platform.nv_disabled) continue;
    it.value = nv_read(it);
  }
  // Starts from the current options, so that those without an NV item here keep their setting.
  hsu_os_bus_options o = *hsu_os_bus_options_get();
  o.disable_lpm = g_nv[HSU_NV_DISABLE_LPM].value ? 1 : 0;
  o.disable_a2_pc_for_suspend = (uint8_t)g_nv[HSU_NV_DISABLE_A2_PC_FOR_SUSPEND].value;
  o.reconnect_on_reset_during_suspend = (uint8_t)g_nv[HSU_NV_RECONNECT_ON_RESET_DURING_SUSPEND].value;
  o.remote_wakeup_delay_ms = g_nv[HSU_NV_REMOTE_WAKEUP_DELAY].value;
  hsu_os_bus_options_set(&o);
  // Honoured only while core 0 is the primary one; it also turns a nonzero stored value into 1.
  g_nv[HSU_NV_IGNORE_DTR_DROP].value = g_nv[HSU_NV_IGNORE_DTR_DROP].value && g.primary == 0 ? 1 : 0;
}

extern "C" uint32_t hsu_conf_sel_nv_get(uint32_t index) {
  if (index >= HSU_NV_ITEMS) ERR_FATAL(index, 0, 0);
  return g_nv[index].value;
}
extern "C" uint32_t hsu_conf_sel_nv_device_composition(void) { return g_nv[HSU_NV_DEVICE_COMPOSITION].value; }
extern "C" uint8_t hsu_conf_sel_ep0_err_capture(uint32_t bit) {
  const uint32_t v = g_nv[HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING].value;
  // Bit 2 is inverted: it reports 1 while the stored bit is clear. A stored 5 gives 1 for bit 0, 0
  // for bit 1 and 0 for bit 2, and the default 0 gives 0, 0 and 1. Other bit numbers are folded
  // onto bits 0 and 1.
  if (bit == 2) return (v & 4) ? 0 : 1;
  return (v >> (bit & 1)) & 1;
}

// ---- composition -----------------------------------------------------------------

extern "C" const usb_composition *hsu_conf_sel_comp_by_nv_id(uint8_t nv_id) {
  // Finds disabled rows as well, so a caller that means to use the result checks enabled, as
  // hsu_conf_sel_comp_is_usable does.
  for (const usb_composition &c : kComps)
    if (c.nv_id == nv_id) return &c;
  return nullptr;
}

extern "C" const usb_composition *hsu_conf_sel_comp_by_enum(uint8_t e) {
  for (const usb_composition &c : kComps)
    if (c.enumerator == e) return &c;
  return nullptr;
}

extern "C" void hsu_conf_sel_select_composition(void) {
  const uint32_t strap = board_reg_read32(HSU_BOOT_CONFIG_REG) & 0x3Fu;
  uint32_t value = g_nv[HSU_NV_DEVICE_COMPOSITION].value;
  // The ids 79 and 84 are replaced even though their rows are enabled. The boot configuration
  // decides by what: with bits 1 to 5 equal to 1, that is a value of 2 or 3, composition 66 is
  // taken, otherwise the platform's default.
  if (value == 79 || value == 84 || !hsu_conf_sel_comp_is_usable(value)) {
    const usb_composition *c = ((strap >> 1) & 0x1F) == 1 ? hsu_conf_sel_comp_by_nv_id(66)
                                                            : hsu_conf_sel_comp_by_nv_id(g.default_comp);
    if (!c) ERR_FATAL(g.default_comp, strap, 0);
    if (nv_write(g_nv[HSU_NV_DEVICE_COMPOSITION], c->nv_id) != 0) {
      // Not stored (no file system): the replacement still starts, and is
      // chosen again at the next boot.
      CS_LOG("%s, composition_not_stored, nv_id %u", (unsigned)c->nv_id);
      value = g_nv[HSU_NV_DEVICE_COMPOSITION].value = c->nv_id;
    } else {
      // Reads the item back, so the running composition is the one the next boot will find. If the
      // read fails, the value is 0xFFFFFFFF again and the check below stops the start.
      value = g_nv[HSU_NV_DEVICE_COMPOSITION].value = nv_read(g_nv[HSU_NV_DEVICE_COMPOSITION]);
    }
  }
  const usb_composition *c = value <= 255 ? hsu_conf_sel_comp_by_nv_id((uint8_t)value) : nullptr;
  if (!c) ERR_FATAL(value, 0, 2);
  g.core.core_type = 1;
  g.core.sel.config_count = 1;
  apply_composition(c);
  build_function_index(c);
}

extern "C" const device_params_t *hsu_conf_sel_build_device_params(uint8_t core) {
  if (core != 0) ERR_FATAL(core, 0, 0);
  // The serial text comes first because the device information points to it only when it isn't
  // empty. enable_at_start is set last because build_into clears the parameters.
  hsu_conf_sel_build_serial_number(g.serial);
  build_into(&g.info, &g.config, g.fds, &g.params, g.core.sel.configs[0].comp);
  g.params.enable_at_start = g.core.core_type == 1 ? 1 : 0;
  return &g.params;
}

extern "C" void hsu_conf_sel_format_serial(uint32_t fuse, char *out) {
  strcpy(out, "1234567890ABCDEF");
  // Lowercase hex without leading zeros: a fuse of 0x00A1B2C3 gives "a1b2c3". The caller's buffer
  // must hold 128 bytes.
  snprintf(out, 128, "%lx", (unsigned long)fuse);
}

extern "C" const char *hsu_conf_sel_serial_number(void) { return g.serial; }

// ---- start-up ----------------------------------------------------------------------

extern "C" void hsu_conf_sel_hw_init(void) {
  // The bus layer's per-core platform hook first (its rail, clock and
  // oscillator clients); the controller and PHY bring-up is the primary core's.
  hsu_os_bus_platform_init();
  // The mode is chosen from the platform type before the initialisation that follows it.
  hsu_init_snps_usb_mode_set(g.platform.platform_type);
  hsu_init_snps_usb();
}

extern "C" void hsu_err_fatal(void) { HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, ERROR_FATAL"); }

extern "C" int hsu_conf_sel_start_stack(void) {
  stack_start_args a{};
  const hsu_core_config &cc = g.core;
  // Translates the core type into the stack's controller type: 1 becomes 2, 0 becomes 4 and 2
  // becomes 1. The last has no device core and therefore gets no parameters.
  uint8_t type = 0;
  switch (cc.core_type) {
  case 2: type = 1; break;
  case 0: type = 4; break;
  case 1: type = 2; break;
  default: return HSU_CORE_EINVAL;
  }
  const device_params_t *p = type == 1 ? nullptr : hsu_conf_sel_build_device_params(0);
  if (cc.core_type == 0) g.params.enable_at_start = 0;
  a.controller_count = 1;
  a.controllers[0] = controller_entry_t{0, type, const_cast<device_params_t *>(p)};
  hsu_dload_set_pid(cc.product_id);
  if (g.serial[0])
    hsu_dload_set_serial(g.serial);
  else
    hsu_dload_set_no_serial(1);
  hsu_dload_info_update();
  // Compositions of kind 6 start without the clock manager.
  if (!cc.sel.configs[0].comp || cc.sel.configs[0].comp->kind != 6) hsu_clkmgr_init();
  a.mem_virt = g.pool_virt;
  a.mem_phys = g.pool_phys;
  a.mem_size = cc.sel.mem_pool_size;
  const int rc = jstart_stack(&a);
  // Both failures are fatal; -30 only gets a code of its own in the crash record.
  if (rc == -30) ERR_FATAL(rc, 0, 1);
  if (rc) ERR_FATAL(rc, 0, 0);
  core_set_config_change_cb(config_changed, nullptr);
  // The host wake-up the BAM and ECM layers signal to the adaptation task.
  hsu_al_task_wakeup_host_set(core_wakeup_host);
  // What the bus layer asks of the core on VBUS and wake-up.
  hsu_os_bus_core_ops ops{};
  ops.restart_core = hsu_conf_sel_stack_utils_device_restart_core;
  ops.allow_enumeration = [](uint32_t core) { core_allow_enumeration((uint8_t)core); };
  ops.disallow_enumeration = [](uint32_t core) { core_disallow_enumeration((uint8_t)core); };
  ops.wakeup_host = [](uint32_t core) { core_wakeup_host((uint8_t)core); };
  hsu_os_bus_core_ops_set(&ops);
  // The OS port start took the giant mutex for the stack's start.
  if (hsu_os_giant_is_held()) HSU_GIANT_UNLOCK();
  hsu_os_bus_start_disconnected_check();
  return 0;
}

extern "C" void hsu_conf_sel_init(void) {
  DalDeviceHandle *h = nullptr;
  uint32_t type = 0;
  if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h) != 0 || !h || PlatformInfo_GetPlatform(h, &type) != 0)
    ERR_FATAL(0, 0, 0);
  // Platform types 15 and 16 have rows 4 and 5; the rest share row 0. This is a copy, so the
  // fields set below don't touch the table.
  g.platform = kPlatforms[type == 15 ? 4 : type == 16 ? 5 : 0];
  DalDeviceHandle *chip = nullptr;
  uint32_t id = 0, version = 0;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &chip) != 0 || !chip || ChipInfo_GetChipId(chip, &id) != 0 ||
      ChipInfo_GetChipVersion(chip, &version) != 0)
    ERR_FATAL(1, 0, 0);
  g.chip_value = id;
  g.platform.chip_word = version;
  g.platform.startup_byte = 0;
  // The order from here to the selection matters: the default composition and the NV values must
  // both be in place before hsu_conf_sel_select_composition reads them.
  hsu_conf_sel_comp_utils_update_default_comp_nv_value(g.platform.default_comp_nv_id);
  hsu_conf_sel_nv_write_conf();
  hsu_conf_sel_nv_init();
  g.primary = 0;
  hsu_conf_sel_select_composition();
  hsu_log_init(0, g_nv[HSU_NV_DUN_LOG_ENABLED].value);
  // With the log enabled the pool grows from 73936 to 90320 bytes. The size is fixed before the
  // allocation, and the same figure is handed to the stack at its start.
  g.core.sel.mem_pool_size = HSU_MEM_POOL_SIZE + (g_nv[HSU_NV_DUN_LOG_ENABLED].value ? HSU_DUN_LOG_EXTRA : 0);
  if (!usb_alloc_memory(g.core.sel.mem_pool_size, &g.pool_virt, &g.pool_phys)) ERR_FATAL(g.core.sel.mem_pool_size, 0, 2);
  hsu_al_dsm_utils_init();
  // The composition's BAM is the KELP trace function's hardware path.
  hsu_al_bam_set_composition_uses_bam(hsu_conf_sel_has_type9_on_primary());
  hsu_al_bam_init();
  // The bus modes drive the BAM pipes: a host that configures the device
  // again gets the KELP path restarted.
  hsu_no_ecm_bam_sm_init(nullptr);
  g.enum24 = hsu_conf_sel_get_comp_enum() == 24;
  hsu_conf_sel_hw_init();
  hsu_diag_register();
  hsu_conf_sel_start_stack();
  hsu_vregmgr_pmic_vbus_register();
  g.initialised = 1;
  // Looks for the handler among the registered crash callbacks first, so that initialising again
  // doesn't use up a second slot. The slots hold the address as a 32-bit number, hence the cast.
  bool registered = false;
  for (const err_crash_cb_slot &slot : err_crash_record.callbacks)
    registered = registered || slot.function == (uint32_t)(uintptr_t)hsu_err_fatal;
  if (!registered && !err_crash_cb_register(hsu_err_fatal)) ERR_FATAL(0, 0, 3);
  // Runs the callbacks registered before the start finished; those that come later are called at
  // registration.
  for (post_start &p : g.posts)
    if (p.cb && p.core == 0) p.cb();
  // The system monitor hears of the USB start through the PMIC's events.
  pm_app_event_signal(PM_APP_EVENT_USB_STARTED);
}

// ---- queries -----------------------------------------------------------------------

extern "C" uint8_t hsu_conf_sel_primary_core_get(void) {
  if (g.primary != 0) {
    ERR_FATAL(g.primary, 0, 0);
    g.primary = 0;
  }
  return g.primary;
}
extern "C" const usb_composition *hsu_conf_sel_get_comp(void) { return g.core.sel.configs[0].comp; }
extern "C" uint8_t hsu_conf_sel_get_comp_enum(void) { return hsu_conf_sel_get_comp() ? hsu_conf_sel_get_comp()->enumerator : 0; }
extern "C" uint16_t hsu_conf_sel_get_pid(void) { return g.core.product_id; }
extern "C" uint8_t hsu_conf_sel_function_index(uint8_t type) {
  // Accepts types 1 to 29; a valid type that the composition lacks returns 255.
  if (type < 1 || type > 29) ERR_FATAL(type, 0, 0);
  return g.func_index[type];
}
extern "C" uint8_t hsu_conf_sel_port_to_function(uint32_t port) {
  for (const port_map &p : kPorts)
    if (p.port == port) return p.type;
  return 0;
}
extern "C" uint32_t hsu_conf_sel_function_to_port(uint8_t type) {
  for (const port_map &p : kPorts)
    if (p.type == type) return p.port;
  return 0;
}
extern "C" uint8_t hsu_conf_sel_modem_count(void) { return g.core.sel.configs[0].counts[2]; }
extern "C" uint8_t hsu_conf_sel_net_count(void) {
  const usb_composition *c = hsu_conf_sel_get_comp();
  // Starts from the network count and takes off the functions of types 25 and 26. A row with types
  // 15, 16 and 25 and a count of 3 would give 2. The test of n keeps the count from wrapping below
  // 0.
  uint8_t n = g.core.sel.configs[0].counts[3];
  for (uint8_t t : c ? c->types : g.func_index)
    if (c && (t == 25 || t == 26) && n) n--;
  return n;
}
extern "C" uint8_t hsu_conf_sel_is_std_ecm(void) {
  const uint8_t e = hsu_conf_sel_get_comp_enum();
  return hsu_conf_sel_get_comp() && (e == 6 || e == 65) ? 1 : 0;
}
// Meaningful only after the composition has been selected: until then the table holds zeros, which
// would read as present.
extern "C" uint8_t hsu_conf_sel_has_type9_on_primary(void) { return g.func_index[9] != 255 ? 1 : 0; }
extern "C" uint8_t hsu_conf_sel_is_ecm_type_24_25(uint8_t index) {
  // An absent type is stored as 255, so without the last test an index of 255 would match it.
  return (g.func_index[24] == index || g.func_index[25] == index) && index != 255 ? 1 : 0;
}
extern "C" uint8_t hsu_conf_sel_is_type_27(uint8_t index) { return g.func_index[27] == index && index != 255 ? 1 : 0; }
extern "C" uint8_t hsu_conf_sel_comp_enum24(void) { return g.enum24; }
extern "C" uint8_t hsu_conf_sel_uses_alt_product_string(void) {
  return hsu_conf_sel_get_comp() && hsu_conf_sel_get_comp()->kind == 6 ? 1 : 0;
}
extern "C" uint8_t hsu_conf_sel_stack_initialised(void) { return g.initialised; }
extern "C" uint8_t hsu_conf_sel_is_primary_core(uint8_t core) { return core == g.primary ? 1 : 0; }
extern "C" hsu_core_config *hsu_core_config_get(uint8_t core) { return core < 1 ? &g.core : nullptr; }
extern "C" uint8_t hsu_core_config_count(void) { return 1; }
extern "C" const platform_record *hsu_platform_get(void) { return &g.platform; }
extern "C" uint8_t hsu_conf_sel_default_comp(void) { return g.default_comp; }
extern "C" int hsu_conf_sel_configured(void) { return g.configured; }

extern "C" void hsu_conf_sel_comp_utils_update_default_comp_nv_value(uint32_t value) {
  // An out-of-range value is logged and the earlier default stays.
  if (value > 254) {
    CS_LOG("%s, nv_value_greater_than_limit, nv_value %u", value);
    return;
  }
  g.default_comp = (uint8_t)value;
}

extern "C" void hsu_conf_sel_set_comp_by_pid(uint16_t pid) {
  // The first enabled row with the product id wins: 0x920B stands in two rows, and the one with NV
  // id 30 is stored. Only the NV item changes, so the running composition stays until the next
  // selection. An unknown id is fatal.
  for (const usb_composition &c : kComps)
    if (c.product_id == pid && c.enabled) {
      if (nv_write(g_nv[HSU_NV_DEVICE_COMPOSITION], c.nv_id) != 0) ERR_FATAL(pid, c.nv_id, 1);
      return;
    }
  ERR_FATAL(pid, 0, 0);
}

extern "C" int hsu_conf_sel_register_post_start(uint8_t core, hsu_post_start_cb cb) {
  for (post_start &p : g.posts)
    if (!p.cb) {
      p = {core, cb};
      // Once the stack is up, the loop in hsu_conf_sel_init is past, so the callback runs at once,
      // in the caller's context. The result is 1 when a slot was found and 0 when all ten are
      // taken.
      if (g.initialised && core == 0) cb();
      return 1;
    }
  return 0;
}

// ---- run-time ---------------------------------------------------------------------

extern "C" void hsu_conf_sel_reconfig(const usb_composition *c) {
  // Built here in the caller's context; the queued command then passes the finished block to the
  // core. The serial text is the one made at the start.
  build_into(&g.re_info, &g.re_config, g.re_fds, &g.re_params, c);
  hsu_al_task_enqueue_cmd_with_lock(reconfig_cmd, 0);
}

extern "C" int hsu_conf_sel_switch_composition(uint8_t enumerator, hsu_conf_sel_cb cb, void *arg) {
  const usb_composition *c = hsu_conf_sel_comp_by_enum(enumerator);
  if (!c) ERR_FATAL(enumerator, 0, 0);
  // The queries report the new composition from here on, before the core has carried out the
  // change. The NV item isn't written, so the next boot returns to the stored one. The outcome
  // reaches cb through reconfig_done.
  apply_composition(c);
  g.switch_cb = cb;
  g.switch_arg = arg;
  hsu_conf_sel_reconfig(c);
  return 1;
}

extern "C" void hsu_conf_sel_stack_utils_device_restart_core(uint32_t core) {
  core_disallow_enumeration((uint8_t)core);
  // A composition change that hasn't completed would be cut off by the restart: the core's
  // progress mark is cleared and the command queued again, with the parameters still in the re_
  // blocks.
  if (g.reconfig_pending) {
    core_t *c = core_get((uint8_t)core);
    if (c) c->reconfig_in_progress = 0;
    hsu_al_task_enqueue_cmd_with_lock(reconfig_cmd, 0);
  }
  {
    // Held for the stop and start together, so that no other holder of the mutex sees the
    // controller halfway. The scope ends before the restart callback is called.
    hsu_giant_guard hold;
    CS_LOG("%s, core_index %u", core);
    core_t *c = core_get((uint8_t)core);
    if (c && c->remote_wakeup_pending) {
      // The wake-up tasks are stopped before the controller goes down, so that none fires during
      // the restart.
      jtask_stop(c->remote_wakeup_task);
      c->remote_wakeup_pending = 0;
    }
    if (c && c->function_wake_task) jtask_stop(c->function_wake_task);
    hsu_conf_sel_stop_core((uint8_t)core);
    hsu_conf_sel_start_core((uint8_t)core);
  }
  if (g.restart_cb) g.restart_cb();
  core_allow_enumeration((uint8_t)core);
}

extern "C" void hsu_conf_sel_restart_core(uint8_t core, void (*cb)(void)) {
  if (cb) g.restart_cb = cb;
  // Queued without the lock, unlike the reconfiguration, because the restart takes the giant mutex
  // itself for just the part that needs it.
  hsu_al_task_enqueue_cmd(hsu_conf_sel_stack_utils_device_restart_core, core, 0);
}

extern "C" void hsu_conf_sel_stack_stop(void (*cb)(uint32_t)) {
  // A second stop does nothing and reports 0, while one that was carried out reports 1. The
  // callback runs after the guard's scope has ended.
  if (g.stopped) {
    if (cb) cb(0);
    return;
  }
  g.stopped = 1;
  {
    hsu_giant_guard hold;
    hsu_conf_sel_stop_core(g.primary);
  }
  if (cb) cb(1);
}

extern "C" void hsu_conf_sel_stack_start(void (*cb)(uint32_t)) {
  // Only undoes an earlier stop; on a running stack it reports 0 and leaves the core alone.
  if (!g.stopped) {
    if (cb) cb(0);
    return;
  }
  g.stopped = 0;
  {
    hsu_giant_guard hold;
    hsu_conf_sel_start_core(g.primary);
  }
  if (cb) cb(1);
}

extern "C" void hsu_conf_sel_reset(void) {
  g.~selector();
  // The empty braces matter: they zero the members without an initialiser of their own, which a
  // plain new would leave undefined in reused storage.
  new (&g) selector{};
  for (nv_item &it : g_nv) it.value = 0;
  // The only default that hsu_conf_sel_nv_init changes, so it is the only one to put back.
  g_nv[HSU_NV_SS_PHY_DISABLED].def = 0;
}
