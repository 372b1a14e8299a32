// The pin multiplexer device: start-up from board data, the register layer,
// pin configuration and levels, the shared low-power pin state and the
// ownership ids that drivers and applications reserve pins under.
#include <string.h>

#include "board.h"
#include "chipinfo.h"
#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalglbctxt.h"
#include "dalprop.h"
#include "err.h"
#include "hwio.h"
#include "memheap.h"
#include "tlmm.h"
#include "tlmm_internal.h"
#include "ulog.h"
#include "vekt.h"

namespace {

constexpr uint32_t kLogSize = 512;
constexpr uint32_t kLogFlags = 0x10301;
constexpr const char *kSharedName = "DALTLMM";
// Each pin has its own block of registers, so pin 3 has its configuration register at base +
// 0x3000 and its level register at base + 0x3004.
constexpr uint32_t kPinStride = 0x1000;
constexpr uint32_t kInOut = 4;
constexpr uint32_t kCfgOe = 1u << 9;
constexpr uint32_t kCfgFuncMask = 0xFu << 2;
constexpr uint32_t kInOutOut = 1u << 1;

// The pin state every processor sees, in the DAL global context.
struct tlmm_shared_pin {
  // The function, direction, pull, drive and output fields hold the pin's inactive configuration,
  // not what the register holds now. apply_inactive writes them to the hardware.
  uint8_t function;
  uint8_t direction;
  uint8_t pull;
  uint8_t drive;
  // 1 after apply_active and 0 after apply_inactive; the other writers of the pin's registers
  // leave it as it is.
  uint8_t active;
  // Level to drive while inactive, stored as 0 or 1 and not as the request code used in a
  // configuration word.
  uint8_t output;
  uint8_t reserved[2];
};
struct tlmm_shared {
  DALGLBCTXT_HDR hdr;
  // Once set, device_init skips the board's sleep table, so a later start does not overwrite
  // inactive configurations stored since then.
  uint32_t sleep_applied;
  uint32_t initialised;
  uint32_t reserved[2];
  // Declared with one element but allocated for the chip's real pin count, so sizeof(tlmm_shared)
  // must not be used to size the context.
  tlmm_shared_pin pins[1]; // pin_count of them
};
static_assert(sizeof(tlmm_shared_pin) == 8);
static_assert(offsetof(tlmm_shared, pins) == 48, "48-byte header before the pins");

// One pin's ownership. The last word names the application that reserved
// the pin through a kernel call (null for drivers), so that an id alone,
// which an application could guess, never lets it touch another's pin.
struct tlmm_owner {
  // The caller's own pointer from op_get_gpio_id; the string is not copied.
  const char *name;
  // 0 means that nobody has reserved the pin, and it is also the id under which the calls that
  // take plain configuration words run.
  uint32_t id;
  const TLMMPinRecord *record;
  // Points into the board's property data and stays set after a release, so the next reservation
  // of the pin skips the mode lookup.
  const TLMMModeRecord *modes;
  uint32_t mode_count;
  const void *app;
};
// Six fields in 24 bytes means 4-byte pointers. The property code depends on this too, since it
// turns 32-bit property values into pointers. The record sizes below matter because the tables are
// read straight from property data as arrays of these structs.
static_assert(sizeof(tlmm_owner) == 24);
static_assert(sizeof(TLMMPlatformGroup) == 32);
static_assert(sizeof(TLMMPortEntry) == 20);
static_assert(sizeof(TLMMModeRecord) == 16);
static_assert(sizeof(zubo_TLMM_Config) == 20);
static_assert(sizeof(vekt_mutex_t) == 64);

// All private state of the one controller. device_init fills it, the operations read it, and
// forget returns it to zeroes, which is also the state before the first start.
struct tlmm_device {
  ULogHandle log;
  TLMMPortEntry ports[TLMM_PORT_COUNT];
  vekt_mutex_t lock;
  // Tells forget whether there is a mutex to destroy.
  bool lock_made;
  uint32_t pin_count;
  // One entry per pin, allocated by device_init and freed by forget. Null means that the device is
  // not up, which is what ready tests.
  tlmm_owner *owners;
  uint32_t base;
  const TLMMPlatformGroup *group;
  DalPropHandle pin_dir;
  // Valid only while modes_available is true.
  DalPropHandle mode_dir;
  bool have_platform;
  bool modes_available;
  // Part of each name-based id, so that a pin reserved again gets a different id from before. It
  // wraps after 65535.
  uint16_t name_counter;
  uint32_t pin_counter;
  tlmm_shared *shared;
  DalDeviceHandle *hwio;
};
tlmm_device g_tlmm;

// Holds the device mutex for a scope. A failed lock is fatal, so code after the declaration can
// rely on holding it. The mutex may be taken again by its owner, which tristate_one needs when it
// is called for a group.
struct device_lock {
  device_lock() {
    if (vekt_pimutex_lock(&g_tlmm.lock) != 0) ERR_FATAL(0, 0, 0);
  }
  ~device_lock() { vekt_pimutex_unlock(&g_tlmm.lock); }
  device_lock(const device_lock &) = delete;
  device_lock &operator=(const device_lock &) = delete;
};

// ---- fields of the configuration word ----
uint32_t pin_of(uint32_t w) { return TLMM_GPIO_NUMBER(w); }
uint32_t func_of(uint32_t w) { return w & TLMM_GPIO_FUNC_MASK; }
uint32_t dir_of(uint32_t w) { return (w >> TLMM_GPIO_DIR_SHIFT) & 1u; }
uint32_t pull_of(uint32_t w) { return (w >> TLMM_GPIO_PULL_SHIFT) & TLMM_GPIO_PULL_MASK; }
uint32_t drive_of(uint32_t w) { return (w >> TLMM_GPIO_DRIVE_SHIFT) & TLMM_GPIO_DRIVE_MASK; }
uint32_t output_of(uint32_t w) { return (w >> TLMM_GPIO_OUTPUT_SHIFT) & TLMM_GPIO_OUTPUT_MASK; }

// ---- register layer ----
uint32_t cfg_reg(uint32_t pin) { return g_tlmm.base + pin * kPinStride; }
uint32_t io_reg(uint32_t pin) { return cfg_reg(pin) + kInOut; }

// The drive field of the register is three bits wide: a wider code is cut
// to it so that it cannot spill into the output enable.
uint32_t reg_value(uint32_t func, uint32_t dir, uint32_t pull, uint32_t drive) {
  // Pull sits in bits 0-1, function in 2-5, drive in 6-8 and output enable in 9. For function 3,
  // direction 1, pull 2 and drive 5 the result is 0xC | 0x2 | 0x140 | 0x200 = 0x34E.
  return ((func & 0xFu) << 2) | (pull & 3u) | ((drive & 7u) << 6) | ((dir & 1u) << 9);
}

// Replaces the whole register, so bits above 9 become zero. Paths that must keep other fields read
// and modify the register themselves.
void write_config(uint32_t pin, uint32_t func, uint32_t dir, uint32_t pull, uint32_t drive) {
  board_reg_write32(cfg_reg(pin), reg_value(func, dir, pull, drive));
}

// Changes only bit 1 by reading the register and writing it back, so callers hold the device lock
// to avoid losing another thread's change.
void set_output(uint32_t pin, bool high) {
  uint32_t v = board_reg_read32(io_reg(pin));
  board_reg_write32(io_reg(pin), high ? (v | kInOutOut) : (v & ~kInOutOut));
}

uint32_t word_of(uint32_t pin, uint32_t func, uint32_t dir, uint32_t pull, uint32_t drive) {
  return TLMM_GPIO_CFG(pin, func, dir, pull, drive);
}

// pin_count is 0 until device_init sets it, so no pin passes before then.
bool pin_ok(uint32_t pin) { return pin < g_tlmm.pin_count; }
bool ready() { return g_tlmm.owners != nullptr; }

// Every word must name a pin of this chip that carries the id; checked
// before anything is changed.
bool group_ok(const uint32_t *configs, uint32_t count, uint32_t id) {
  // A count of 0 passes when the pointer is set and the device is up; the callers then succeed
  // without touching a register.
  if (!configs || !ready()) return false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t pin = pin_of(configs[i]);
    // With id 0 this accepts only pins that nobody has reserved. A pin held under an id is
    // therefore refused to the plain word calls until it is released.
    if (!pin_ok(pin) || g_tlmm.owners[pin].id != id) return false;
  }
  return true;
}

void apply_active(uint32_t w) {
  uint32_t pin = pin_of(w);
  // The level is set before the pin turns into an output, so that it never
  // drives the old value for a moment.
  uint32_t request = output_of(w);
  // Any other request code leaves the level bit as it was.
  if (request == TLMM_GPIO_OUTPUT_LOW) set_output(pin, false);
  else if (request == TLMM_GPIO_OUTPUT_HIGH) set_output(pin, true);
  write_config(pin, func_of(w), dir_of(w), pull_of(w), drive_of(w));
  g_tlmm.shared->pins[pin].active = 1;
}

// Ignores whatever settings the caller's word carried and uses the stored inactive configuration.
// The level again goes first, before the direction can turn the pin into an output.
void apply_inactive(uint32_t pin) {
  const tlmm_shared_pin &s = g_tlmm.shared->pins[pin];
  set_output(pin, s.output != 0);
  write_config(pin, s.function, s.direction, s.pull, s.drive);
  g_tlmm.shared->pins[pin].active = 0;
}

// Turns the board's sleep table, one word per pin, into the stored inactive configurations.
// Function and drive are forced to 0 whatever the word says. The table index names the pin, not
// the pin number inside the word.
void apply_sleep_config(const uint32_t *words, uint32_t count) {
  for (uint32_t pin = 0; pin < g_tlmm.pin_count && pin < count; pin++) {
    uint32_t w = words[pin];
    tlmm_shared_pin &s = g_tlmm.shared->pins[pin];
    s.function = 0;
    s.drive = 0;
    s.direction = (uint8_t)dir_of(w);
    s.pull = (uint8_t)pull_of(w);
    // Takes the low bit of the output field, which turns the request code into a plain 0 or 1
    // level.
    s.output = (uint8_t)((w >> TLMM_GPIO_OUTPUT_SHIFT) & 1u);
    // Words without this flag only update the shared record; the pin's registers stay as they were
    // at start-up.
    if (w & TLMM_GPIO_SLEEP_PROGRAM) {
      write_config(pin, s.function, s.direction, s.pull, s.drive);
      if (s.output == 1) set_output(pin, true);
    }
  }
  g_tlmm.shared->sleep_applied = 1;
}

// ---- platform selection ----
bool chipinfo_matches(const TLMMPlatformGroup &g) {
  // A group without a chip condition matches at once, without attaching to the chip information
  // device.
  if (g.chipinfo_id == TLMM_CHIPINFO_NONE) return true;
  DalDeviceHandle *chip = nullptr;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &chip) != DAL_SUCCESS) return false;
  uint32_t value = 0;
  int status = DAL_ERROR;
  switch (g.chipinfo_id) {
  case TLMM_CHIPINFO_CHIP_ID: status = ChipInfo_GetChipId(chip, &value); break;
  case TLMM_CHIPINFO_CHIP_VERSION: status = ChipInfo_GetChipVersion(chip, &value); break;
  case TLMM_CHIPINFO_CHIP_FAMILY: status = ChipInfo_GetChipFamily(chip, &value); break;
  // An unknown condition leaves status at DAL_ERROR, so the group does not match instead of
  // matching by accident.
  default: break;
  }
  DalDev_Detach(chip);
  return status == DAL_SUCCESS && value == g.chipinfo_value;
}

// Picks the board's group by platform type, subtype, flag and chip condition, then opens the pin
// and mode directories it names. The signal lookups of op_get_gpio_id work on these directories.
int init_platform_io(const DalPropHandle &props) {
  // Zeroed so that a failed attach compares the groups against zeroes and not against stack
  // contents.
  PlatformInfoType info{};
  DalDeviceHandle *platform = nullptr;
  if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &platform) == DAL_SUCCESS) {
    PlatformInfo_GetPlatformInfo(platform, &info);
    DalDev_Detach(platform);
  }
  uint8_t flag = (uint8_t)(info.word3 & 0xFFu);

  DalPropValue v{};
  const TLMMPlatformGroup *chosen = nullptr;
  if (DalProp_GetValue(&props, "TlmmPlatformGroups", 0, &v) == 0 && v.value) {
    const auto *groups = reinterpret_cast<const TLMMPlatformGroup *>(static_cast<uintptr_t>(v.value));
    // The length is in bytes: 96 bytes give three groups of 32, and a shorter remainder is
    // ignored.
    for (uint32_t i = 0; i < v.length / sizeof(TLMMPlatformGroup); i++) {
      const TLMMPlatformGroup &g = groups[i];
      if (g.platform_type == info.type && g.platform_subtype == info.subtype && g.flag == flag &&
          chipinfo_matches(g)) {
        // The first match wins, so the order of the groups in the board data matters when several
        // fit. The pointer refers to the property data itself, which has to stay in place while
        // the device is up.
        chosen = &g;
        break;
      }
    }
  }
  if (!chosen) {
    // With no match the default group is required. Without it this function fails, and device_init
    // treats that as fatal.
    if (DalProp_GetValue(&props, "TLMMDefaultPlatformGroup", 0, &v) != 0 || v.length < sizeof(TLMMPlatformGroup))
      return DAL_ERROR;
    chosen = reinterpret_cast<const TLMMPlatformGroup *>(static_cast<uintptr_t>(v.value));
    ULogFront_Printf(g_tlmm.log, 1, "TLMM_InitPlatformIO: No associated platform found.  Using default configs of %s.",
                     chosen->pin_directory);
  }
  if (!chosen->pin_directory || DalProp_GetHandleByName(chosen->pin_directory, &g_tlmm.pin_dir) != 0)
    return DAL_ERROR;
  // Modes are optional: without a mode directory start-up goes on, and op_config_gpio_id_mode
  // refuses its calls.
  if (chosen->mode_directory && DalProp_GetHandleByName(chosen->mode_directory, &g_tlmm.mode_dir) == 0)
    g_tlmm.modes_available = true;
  g_tlmm.group = chosen;
  g_tlmm.have_platform = true;
  return DAL_SUCCESS;
}

void read_ports(const DalPropHandle &props) {
  DalPropValue v{};
  // A board without ports is valid. The entries keep their unused mark, and op_set_port refuses
  // them.
  if (DalProp_GetValue(&props, "tlmm_ports", 0, &v) != 0 || !v.value) {
    ULogFront_Printf(g_tlmm.log, 0, "TLMM_DeviceInit:  No TLMM port configurations found on this device.");
    return;
  }
  uint32_t n = v.length / sizeof(TLMMPortEntry);
  // Extra board entries are dropped so that the copy cannot run past the fixed array. The position
  // in the table becomes the port number that op_set_port takes.
  if (n > TLMM_PORT_COUNT) n = TLMM_PORT_COUNT;
  memcpy(g_tlmm.ports, reinterpret_cast<const void *>(static_cast<uintptr_t>(v.value)), n * sizeof(TLMMPortEntry));
}

// Releases what device_init acquired and clears the state, which also makes ready false. The log
// and the shared context are not released; only the references to them are dropped.
void forget() {
  if (g_tlmm.hwio) DalDev_Detach(g_tlmm.hwio);
  sys_free(g_tlmm.owners);
  if (g_tlmm.lock_made) vekt_pimutex_destroy(&g_tlmm.lock);
  g_tlmm = tlmm_device{};
}

// Brings the controller up in dependency order: log, lock, board data, register mapping, shared
// context and at last the ownership table. Missing essentials such as the pin count, register base
// or platform group end in ERR_FATAL and not in an error return.
int device_init(DalDeviceHandle *h) {
  // The last detach has released everything of an earlier start.
  g_tlmm = tlmm_device{};
  // When creation gives no handle, a log that already exists under the name is used. forget leaves
  // the log behind, so a restart can meet one.
  if (ULogFront_CreateLog(&g_tlmm.log, "TLMM Log", kLogSize, kLogFlags, ULOG_LOCK_OS) != 0 || !g_tlmm.log)
    g_tlmm.log = ULogCore_FindLog("TLMM Log");
  ULogCore_SetHeader(g_tlmm.log, "Content-Type: text/tagged-log-1.0;");
  // Marks every port before read_ports, because a board table may fill only part of the array.
  for (TLMMPortEntry &p : g_tlmm.ports) p.port = TLMM_PORT_UNUSED;

  if (vekt_pimutex_init(&g_tlmm.lock) != 0) ERR_FATAL(0, 0, 0);
  g_tlmm.lock_made = true;
  if (vekt_pimutex_lock(&g_tlmm.lock) != 0) ERR_FATAL(0, 0, 0);

  const DalPropHandle props = dal_stub_device(h)->prop;
  DalPropValue v{};
  if (!props.dir || DalProp_GetValue(&props, "tlmm_total_gpio", 0, &v) != 0 || v.value == 0) ERR_FATAL(0, 0, 0);
  uint32_t pins = v.value;
  // Zeroed memory makes every pin start with id 0, which means unreserved. The table stays in a
  // local until start-up is complete.
  auto *owners = static_cast<tlmm_owner *>(sys_calloc(pins, sizeof(tlmm_owner)));
  if (!owners) ERR_FATAL(pins, 0, 0);

  if (DalProp_GetValue(&props, "tlmm_base", 0, &v) != 0) ERR_FATAL(0, 0, 0);
  uint32_t phys = v.value;

  if (init_platform_io(props) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);

  uint32_t mapped = 0;
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g_tlmm.hwio) != DAL_SUCCESS ||
      HWIO_MapRegionByAddress(g_tlmm.hwio, phys, &mapped) != 0)
    ERR_FATAL(phys, 0, 0);
  // The offset is optional and counts as 0 when the board does not give one.
  uint32_t offset = DalProp_GetValue(&props, "tlmm_offset", 0, &v) == 0 ? v.value : 0;

  read_ports(props);

  // Both values must be in place before apply_sleep_config, which bounds its loop by the pin count
  // and computes register addresses from the base.
  g_tlmm.pin_count = pins;
  g_tlmm.base = mapped + offset;

  void *entry = nullptr;
  // The context is the 48-byte header plus 8 bytes per pin, so 100 pins need 848 bytes. The 8 is
  // the pin record size asserted near the top.
  if (DALGLBCTXT_Init() != 0 ||
      DALGLBCTXT_AllocCtxt(kSharedName, (uint32_t)offsetof(tlmm_shared, pins) + 8u * pins, 0, &entry) != 0 || !entry)
    ERR_FATAL(pins, 0, 0);
  g_tlmm.shared = static_cast<tlmm_shared *>(entry);
  if (!g_tlmm.shared->sleep_applied && DalProp_GetValue(&props, "tlmm_sleep", 0, &v) == 0 && v.value)
    apply_sleep_config(reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(v.value)), v.length);
  g_tlmm.shared->initialised = 1;
  // Published last: the operations treat a device with an ownership table
  // as up.
  g_tlmm.owners = owners;
  vekt_pimutex_unlock(&g_tlmm.lock);
  return DAL_SUCCESS;
}

int device_deinit(DalDeviceHandle *) {
  forget();
  return DAL_SUCCESS;
}

// ---- operations ----
int config_group(uint32_t enable, const uint32_t *configs, uint32_t count, uint32_t id) {
  // The whole group is checked first, so one bad word means that no pin is changed.
  if (!group_ok(configs, count, id)) return DAL_ERROR;
  // enable accepts only 0 for inactive and 1 for active; other values are refused before any
  // register is written.
  if (enable > 1) return DAL_ERROR;
  device_lock lock;
  for (uint32_t i = 0; i < count; i++) {
    if (enable) apply_active(configs[i]);
    else apply_inactive(pin_of(configs[i]));
  }
  return DAL_SUCCESS;
}

int gpio_out_group(const uint32_t *configs, uint32_t count, uint32_t value, uint32_t id) {
  if (!group_ok(configs, count, id)) return DAL_ERROR;
  device_lock lock;
  // Only the value 1 drives the pins high; any other value, such as 2, drives them low. The
  // direction is not changed.
  for (uint32_t i = 0; i < count; i++) set_output(pin_of(configs[i]), value == 1);
  return DAL_SUCCESS;
}

void tristate_one(uint32_t w) {
  uint32_t pin = pin_of(w);
  // A pin outside the chip is skipped without an error, and the calling operations still report
  // success.
  if (!pin_ok(pin)) return;
  device_lock lock;
  uint32_t reg = board_reg_read32(cfg_reg(pin));
  // Only the output enable follows the word's direction; function, pull and drive keep their
  // register values, and the shared active flag does not change.
  board_reg_write32(cfg_reg(pin), dir_of(w) ? (reg | kCfgOe) : (reg & ~kCfgOe));
}

int op_config_gpio(DalDeviceHandle *, uint32_t config, uint32_t enable) { return config_group(enable, &config, 1, 0); }
int op_config_gpio_group(DalDeviceHandle *, uint32_t enable, const uint32_t *configs, uint32_t count) {
  return config_group(enable, configs, count, 0);
}

int op_tristate_gpio(DalDeviceHandle *, uint32_t config) {
  if (ready()) tristate_one(config);
  return DAL_SUCCESS;
}

int op_tristate_gpio_group(DalDeviceHandle *, const uint32_t *configs, uint32_t count) {
  if (!configs || !ready()) return DAL_SUCCESS;
  // Held across the group; each pin takes it again, which the mutex allows
  // its owner.
  device_lock lock;
  for (uint32_t i = 0; i < count; i++) tristate_one(configs[i]);
  return DAL_SUCCESS;
}

// Fills the table slots that have no operation here, so that the later slots keep their positions
// and a call gets an error.
int op_refused(DalDeviceHandle *) { return DAL_ERROR; }

// Pure decoding: the number is not checked against the chip's pin count, and the device need not
// be up.
int op_get_gpio_number(DalDeviceHandle *, uint32_t config, uint32_t *pin) {
  if (!pin) return DAL_ERROR;
  *pin = pin_of(config);
  return DAL_SUCCESS;
}

int op_gpio_in(DalDeviceHandle *, uint32_t config, uint32_t *value) { return tlmm_gpio_in(config, value); }
int op_gpio_out(DalDeviceHandle *, uint32_t config, uint32_t value) { return gpio_out_group(&config, 1, value, 0); }
int op_gpio_out_group(DalDeviceHandle *, const uint32_t *configs, uint32_t count, uint32_t value) {
  return gpio_out_group(configs, count, value, 0);
}

// Switches a board-defined port by writing one of two values into the masked bits of its register.
int op_set_port(DalDeviceHandle *, uint32_t port, uint32_t enable) {
  if (!ready() || port >= TLMM_PORT_COUNT || g_tlmm.ports[port].port == TLMM_PORT_UNUSED) return DAL_ERROR;
  const TLMMPortEntry &p = g_tlmm.ports[port];
  device_lock lock;
  uint32_t addr = g_tlmm.base + p.offset;
  uint32_t value = enable ? p.enable_value : p.disable_value;
  // Bits outside the mask survive. With 0xF0 in the register, mask 0x0F and value 0x35, the result
  // is 0xF0 | 0x05 = 0xF5.
  board_reg_write32(addr, (board_reg_read32(addr) & ~p.mask) | (value & p.mask));
  return DAL_SUCCESS;
}

// Answers 0 for any pin number, without consulting the ownership table.
int op_get_gpio_owner(DalDeviceHandle *, uint32_t, uint32_t *owner) {
  if (!owner) return DAL_ERROR;
  *owner = 0;
  return DAL_SUCCESS;
}

int op_get_current_config(DalDeviceHandle *, uint32_t pin, uint32_t *config) {
  if (!ready() || !pin_ok(pin) || !config) return DAL_ERROR;
  device_lock lock;
  // Reverses reg_value: a register of 0x34E gives function 3, direction 1, pull 2 and drive 5. The
  // values come from the hardware, so they also reflect changes made by op_tristate_gpio.
  uint32_t reg = board_reg_read32(cfg_reg(pin));
  *config = word_of(pin, (reg >> 2) & 0xFu, (reg >> 9) & 1u, reg & 3u, (reg >> 6) & 7u);
  return DAL_SUCCESS;
}

int op_get_gpio_status(DalDeviceHandle *, uint32_t pin, uint32_t *active) {
  if (!ready() || !pin_ok(pin) || !active) return DAL_ERROR;
  *active = g_tlmm.shared->pins[pin].active;
  return DAL_SUCCESS;
}

// Stores the configuration without touching the hardware; it takes effect when the pin is next
// made inactive. The pin argument selects the entry, and the pin number inside the word is
// ignored.
int op_set_inactive_config(DalDeviceHandle *, uint32_t pin, uint32_t config) {
  if (!ready() || !pin_ok(pin)) return DAL_ERROR;
  device_lock lock;
  tlmm_shared_pin &s = g_tlmm.shared->pins[pin];
  s.function = (uint8_t)func_of(config);
  s.direction = (uint8_t)dir_of(config);
  s.pull = (uint8_t)pull_of(config);
  s.drive = (uint8_t)drive_of(config);
  s.output = (uint8_t)((config >> TLMM_GPIO_OUTPUT_SHIFT) & 1u);
  return DAL_SUCCESS;
}

int op_get_inactive_config(DalDeviceHandle *, uint32_t pin, uint32_t *config) {
  if (!ready() || !pin_ok(pin) || !config) return DAL_ERROR;
  // The stored level of 0 or 1 goes back as output code 2 or 3. Its low bit is the level, so the
  // word can be passed to op_set_inactive_config again without losing it.
  const tlmm_shared_pin &s = g_tlmm.shared->pins[pin];
  *config = TLMM_GPIO_CFG_OUT(pin, s.function, s.direction, s.pull, s.drive, 2u + s.output);
  return DAL_SUCCESS;
}

// Reads bit 0 of the level register, as tlmm_gpio_in does, and not bit 1, which set_output writes.
int op_get_output(DalDeviceHandle *, uint32_t pin, uint32_t *value) {
  if (!ready() || !pin_ok(pin) || !value) return DAL_ERROR;
  *value = board_reg_read32(io_reg(pin)) & 1u;
  return DAL_SUCCESS;
}

// ---- name-based ids ----
const TLMMPinRecord *lookup_signal(const char *name) {
  // have_platform guards pin_dir, which init_platform_io fills before it sets the flag.
  if (!name || !g_tlmm.have_platform) return nullptr;
  DalPropValue v{};
  if (DalProp_GetValue(&g_tlmm.pin_dir, name, 0, &v) != 0 || v.length < sizeof(TLMMPinRecord) || !v.value)
    return nullptr;
  return reinterpret_cast<const TLMMPinRecord *>(static_cast<uintptr_t>(v.value));
}

// The entry of a name-based id, when the id is the one its pin carries.
tlmm_owner *owner_of_id(uint32_t id) {
  if (!ready()) return nullptr;
  // A name-based id carries its pin number in the low 16 bits, so the entry is found without a
  // search.
  uint32_t pin = id & 0xFFFFu;
  // The test for 0 is needed because id 0 decodes to pin 0 and would equal the id of that pin
  // while it is unreserved.
  if (!pin_ok(pin) || g_tlmm.owners[pin].id != id || id == 0) return nullptr;
  return &g_tlmm.owners[pin];
}

// Reserves the pin behind a signal name. The id it returns is needed for the other name-based
// operations and stays valid until the pin is released.
int op_get_gpio_id(DalDeviceHandle *, const char *name, uint32_t *id) {
  if (!id || !ready()) return DAL_ERROR;
  const TLMMPinRecord *rec = lookup_signal(name);
  if (!rec || !pin_ok(rec->pin)) return DAL_ERROR;
  device_lock lock;
  tlmm_owner &o = g_tlmm.owners[rec->pin];
  // Looked up once per pin and then kept. This happens before the reservation check, so even a
  // refused call may fill the modes.
  if (!o.modes && g_tlmm.modes_available) {
    DalPropValue v{};
    if (DalProp_GetValue(&g_tlmm.mode_dir, name, 0, &v) == 0 && v.value) {
      o.name = name;
      o.modes = reinterpret_cast<const TLMMModeRecord *>(static_cast<uintptr_t>(v.value));
      o.mode_count = v.length / sizeof(TLMMModeRecord);
    }
  }
  // One holder at a time: a second request fails even for the same name. The caller receives 0,
  // which owner_of_id rejects.
  if (o.id != 0) {
    *id = 0;
    ULogFront_Printf(g_tlmm.log, 1, "TLMM_GetGpioId:  GPIO ID for GPIO %d is already allocated to another entity.",
                     rec->pin);
    return DAL_ERROR;
  }
  g_tlmm.name_counter++;
  // Mixing in the record's address makes the upper half depend on the signal as well as on the
  // counter.
  uint32_t mix = (uint32_t)g_tlmm.name_counter + (uint32_t)reinterpret_cast<uintptr_t>(rec);
  // Pin 5 with a mix of 0x12340 gives 0x23400005: the low half locates the entry, and the upper
  // half makes an id from an earlier reservation fail the comparison.
  o.id = rec->pin | ((mix & 0xFFFFu) << 16);
  o.record = rec;
  o.name = name;
  // Null marks a driver's reservation, which tlmm_pin_owned_by and tlmm_release_owner_pins do not
  // match to an application.
  o.app = nullptr;
  *id = o.id;
  return DAL_SUCCESS;
}

uint32_t signal_word(const tlmm_owner &o, uint32_t func, uint32_t dir, uint32_t pull, uint32_t drive) {
  return word_of(o.record->pin, func, dir, pull, drive);
}

int op_config_gpio_id(DalDeviceHandle *, uint32_t id, const TLMMGpioIdSettings *settings) {
  tlmm_owner *o = owner_of_id(id);
  if (!o || !o->record || !settings) return DAL_ERROR;
  // The function comes from the board's pin record, so a client chooses only direction, pull and
  // drive.
  uint32_t w = signal_word(*o, o->record->function, settings->direction, settings->pull, settings->drive);
  return config_group(1, &w, 1, id);
}

int op_config_gpio_id_inactive(DalDeviceHandle *, uint32_t id) {
  tlmm_owner *o = owner_of_id(id);
  if (!o || !o->record) return DAL_ERROR;
  // Only the pin number matters here, because the inactive path takes the settings from the shared
  // record.
  uint32_t w = word_of(o->record->pin, 0, 0, 0, 0);
  return config_group(0, &w, 1, id);
}

// Ends the reservation but leaves the pin's registers and its cached modes alone. The old id stops
// working at once, since it no longer equals the stored one.
int op_release_gpio_id(DalDeviceHandle *, uint32_t id) {
  tlmm_owner *o = owner_of_id(id);
  if (!o) return DAL_ERROR;
  device_lock lock;
  o->id = 0;
  o->app = nullptr;
  return DAL_SUCCESS;
}

int op_select_gpio_id_mode(DalDeviceHandle *, uint32_t id, uint32_t mode, const TLMMGpioIdSettings *settings) {
  tlmm_owner *o = owner_of_id(id);
  if (!o || !o->record || mode > 1) return DAL_ERROR;
  // Mode 1 selects function 0, and mode 0 selects the signal's own function from the board record.
  uint32_t func = mode == 1 ? 0u : o->record->function;
  if (settings) {
    uint32_t w = signal_word(*o, func, settings->direction, settings->pull, settings->drive);
    return config_group(1, &w, 1, id);
  }
  // Without settings only the function field is replaced, so direction, pull and drive stay as
  // they are and the shared active flag is not updated.
  device_lock lock;
  uint32_t reg = board_reg_read32(cfg_reg(o->record->pin));
  board_reg_write32(cfg_reg(o->record->pin), (reg & ~kCfgFuncMask) | ((func & 0xFu) << 2));
  return DAL_SUCCESS;
}

int op_get_gpio_id_settings(DalDeviceHandle *, uint32_t id, TLMMGpioIdConfig *out) {
  tlmm_owner *o = owner_of_id(id);
  if (!o || !o->record || !out) return DAL_ERROR;
  // Both registers are read under one lock, so the reported level and configuration belong
  // together as far as this device's locked writers go.
  device_lock lock;
  uint32_t pin = o->record->pin;
  uint32_t reg = board_reg_read32(cfg_reg(pin));
  *out = TLMMGpioIdConfig{pin, (reg >> 2) & 0xFu,
                          TLMMGpioIdSettings{(reg >> 9) & 1u, reg & 3u, (reg >> 6) & 7u, board_reg_read32(io_reg(pin)) & 1u}};
  return DAL_SUCCESS;
}

int op_config_gpio_id_mode(DalDeviceHandle *, uint32_t id, uint32_t index) {
  tlmm_owner *o = owner_of_id(id);
  // mode_count comes from the property length: 48 bytes hold three 16-byte records, so indexes 0
  // to 2 are accepted.
  if (!o || !o->record || !g_tlmm.modes_available || !o->modes || index >= o->mode_count) return DAL_ERROR;
  const TLMMModeRecord &m = o->modes[index];
  // Index 0 sets function 0 whatever the signal is; higher indexes use the signal's own function.
  // The record supplies the rest.
  uint32_t w = signal_word(*o, index != 0 ? o->record->function : 0u, m.direction, m.pull, m.drive);
  return config_group(1, &w, 1, id);
}

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
DalClientContext g_client;

// Declared ahead because the two tables refer to each other: kStub needs the address of the
// interface, and the interface's base is built from kStub.
extern const TLMMInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = TLMM_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};

// Whatever id or name the client used, there is one pin controller.
int attach(const char *, DalDeviceId, DalDeviceHandle **h) { return dal_stub_attach(kStub, nullptr, DALDEVICEID_TLMM, h); }

constexpr TLMMInterface kInterface = {
    .base = dal_stub<kStub>::with_attach(attach),
    .ConfigGpio = op_config_gpio,
    .ConfigGpioGroup = op_config_gpio_group,
    .TristateGpio = op_tristate_gpio,
    .TristateGpioGroup = op_tristate_gpio_group,
    .Slot13 = op_refused,
    .Slot14 = op_refused,
    .GetGpioNumber = op_get_gpio_number,
    .GpioIn = op_gpio_in,
    .GpioOut = op_gpio_out,
    .GpioOutGroup = op_gpio_out_group,
    .Slot19 = op_refused,
    .SetPort = op_set_port,
    .ConfigGpio21 = op_config_gpio,
    .Slot22 = op_refused,
    .Slot23 = op_refused,
    .GetGpioOwner = op_get_gpio_owner,
    .GetCurrentConfig = op_get_current_config,
    .GetGpioStatus = op_get_gpio_status,
    .SetInactiveConfig = op_set_inactive_config,
    .GetInactiveConfig = op_get_inactive_config,
    .Slot29 = op_refused,
    .Slot30 = op_refused,
    .Slot31 = op_refused,
    .Slot32 = op_refused,
    .Slot33 = op_refused,
    .GetOutput = op_get_output,
    .GetGpioId = op_get_gpio_id,
    .ConfigGpioId = op_config_gpio_id,
    .ConfigGpioIdInactive = op_config_gpio_id_inactive,
    .ReleaseGpioId = op_release_gpio_id,
    .SelectGpioIdMode = op_select_gpio_id_mode,
    .GetGpioIdSettings = op_get_gpio_id_settings,
    .ConfigGpioIdMode = op_config_gpio_id_mode,
    .Slot42 = op_refused,
    .Slot43 = op_refused,
};
// Clients reach operations by slot position, so adding, removing or moving a slot would send their
// calls to the wrong function. These checks catch such a change at build time.
static_assert(sizeof(TLMMInterface) == 44 * sizeof(void *), "slots 0 to 43");
static_assert(offsetof(TLMMInterface, ConfigGpioIdMode) == 41 * sizeof(void *));

const DalDeviceId kIds[] = {DALDEVICEID_TLMM, DALDEVICEID_TLMM_ALT};

// Gives null when the handle does not provide this interface; TLMM_CALL turns that into DAL_ERROR.
const TLMMInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const TLMMInterface *>(DalDev_Iface(h, DALDEVICEID_TLMM));
}

}  // namespace

// Both device ids lead to the same attach function and so to the same controller. id_count must
// match the length of kIds.
const DalDriverInfo tlmm_driver_info = {.attach = attach, .id_count = 2, .ids = kIds};

// ---- the kernel-call layer's entry points ----
int tlmm_get_gpio_pin_id(uint32_t pin, const void *owner, uint32_t *id) {
  // An owner is required because a null owner in the table stands for a driver.
  if (!ready() || !pin_ok(pin) || !id || !owner) return DAL_ERROR;
  device_lock lock;
  tlmm_owner &o = g_tlmm.owners[pin];
  if (o.id != 0) {
    *id = 0;
    ULogFront_Printf(g_tlmm.log, 1, "TLMM_GetGpioPinId:  GPIO ID for GPIO %d is already allocated to another entity.",
                     pin);
    return DAL_ERROR;
  }
  // The low byte of the inverted pin number goes into bits 8-15 and the counter is merged in: pin
  // 5 with counter 3 gives 0xFA00 | 0x03 = 0xFA03. Unlike a name-based id, this one does not hold
  // the pin number in its low half, so callers pass the pin separately.
  o.id = g_tlmm.pin_counter | ((~pin & 0xFFu) << 8);
  g_tlmm.pin_counter++;
  o.app = owner;
  *id = o.id;
  return DAL_SUCCESS;
}

// Lets the kernel-call layer confirm an application's claim when it has only the low 16 bits of
// the id. The full id is handed back because group_ok compares all 32 bits; it is written only on
// success.
bool tlmm_pin_owned_by(uint32_t pin, uint32_t id16, const void *owner, uint32_t *full_id) {
  if (!ready() || !pin_ok(pin) || !owner) return false;
  device_lock lock;
  const tlmm_owner &o = g_tlmm.owners[pin];
  if (o.id == 0 || o.app != owner || (o.id & 0xFFFFu) != (id16 & 0xFFFFu)) return false;
  *full_id = o.id;
  return true;
}

int tlmm_release_gpio_pin_id(uint32_t pin, uint32_t id) {
  if (!ready() || !pin_ok(pin)) return DAL_ERROR;
  device_lock lock;
  tlmm_owner &o = g_tlmm.owners[pin];
  // Compares the full 32-bit id. The owning application is not looked at here but in
  // tlmm_pin_owned_by. An unreserved pin is an error, so a second release fails.
  if (o.id == 0 || o.id != id) return DAL_ERROR;
  o.id = 0;
  o.app = nullptr;
  return DAL_SUCCESS;
}

// Counts the pins an application holds and, when release is true, frees them in the same pass. The
// registers keep their last configuration.
uint32_t tlmm_release_owner_pins(const void *owner, bool release) {
  // A null owner would match every pin reserved by a driver, so it is refused.
  if (!ready() || !owner) return 0;
  device_lock lock;
  uint32_t n = 0;
  for (uint32_t pin = 0; pin < g_tlmm.pin_count; pin++) {
    tlmm_owner &o = g_tlmm.owners[pin];
    if (o.id == 0 || o.app != owner) continue;
    n++;
    if (!release) continue;
    o.id = 0;
    o.app = nullptr;
  }
  return n;
}

// Takes the full id, as returned by tlmm_pin_owned_by; with only its low 16 bits the comparison
// could fail.
int tlmm_config_gpio_group_id(uint32_t enable, const uint32_t *configs, uint32_t count, uint32_t id) {
  return config_group(enable, configs, count, id);
}

int tlmm_gpio_out_group_id(const uint32_t *configs, uint32_t count, uint32_t value, uint32_t id) {
  return gpio_out_group(configs, count, value, id);
}

// Returns bit 0 of the level register. It needs no reservation, and a single read needs no lock.
int tlmm_gpio_in(uint32_t config, uint32_t *value) {
  uint32_t pin = pin_of(config);
  if (!ready() || !pin_ok(pin) || !value) return DAL_ERROR;
  *value = board_reg_read32(io_reg(pin)) & 1u;
  return DAL_SUCCESS;
}

// ---- the calls through a handle ----
#define TLMM_CALL(slot, ...)                  \
  const TLMMInterface *t = ops(h);            \
  return t ? t->slot(h, __VA_ARGS__) : DAL_ERROR

extern "C" {
// The macro expects the handle parameter to be called h and supplies the whole body, including the
// return, so each wrapper can hold just one use of it.
int TLMM_ConfigGpio(DalDeviceHandle *h, uint32_t config, uint32_t enable) { TLMM_CALL(ConfigGpio, config, enable); }
// enable comes before the words here, while the single-pin call takes it last; the argument order
// follows the table slot.
int TLMM_ConfigGpioGroup(DalDeviceHandle *h, uint32_t enable, const uint32_t *configs, uint32_t count) {
  TLMM_CALL(ConfigGpioGroup, enable, configs, count);
}
int TLMM_TristateGpio(DalDeviceHandle *h, uint32_t config) { TLMM_CALL(TristateGpio, config); }
int TLMM_TristateGpioGroup(DalDeviceHandle *h, const uint32_t *configs, uint32_t count) {
  TLMM_CALL(TristateGpioGroup, configs, count);
}
int TLMM_GetGpioNumber(DalDeviceHandle *h, uint32_t config, uint32_t *pin) { TLMM_CALL(GetGpioNumber, config, pin); }
int TLMM_GpioIn(DalDeviceHandle *h, uint32_t config, uint32_t *value) { TLMM_CALL(GpioIn, config, value); }
int TLMM_GpioOut(DalDeviceHandle *h, uint32_t config, uint32_t value) { TLMM_CALL(GpioOut, config, value); }
int TLMM_GpioOutGroup(DalDeviceHandle *h, const uint32_t *configs, uint32_t count, uint32_t value) {
  TLMM_CALL(GpioOutGroup, configs, count, value);
}
int TLMM_SetPort(DalDeviceHandle *h, uint32_t port, uint32_t enable) { TLMM_CALL(SetPort, port, enable); }
int TLMM_GetGpioOwner(DalDeviceHandle *h, uint32_t pin, uint32_t *owner) { TLMM_CALL(GetGpioOwner, pin, owner); }
int TLMM_GetCurrentConfig(DalDeviceHandle *h, uint32_t pin, uint32_t *config) {
  TLMM_CALL(GetCurrentConfig, pin, config);
}
int TLMM_GetGpioStatus(DalDeviceHandle *h, uint32_t pin, uint32_t *active) { TLMM_CALL(GetGpioStatus, pin, active); }
int TLMM_SetInactiveConfig(DalDeviceHandle *h, uint32_t pin, uint32_t config) {
  TLMM_CALL(SetInactiveConfig, pin, config);
}
int TLMM_GetInactiveConfig(DalDeviceHandle *h, uint32_t pin, uint32_t *config) {
  TLMM_CALL(GetInactiveConfig, pin, config);
}
int TLMM_GetOutput(DalDeviceHandle *h, uint32_t pin, uint32_t *value) { TLMM_CALL(GetOutput, pin, value); }
int TLMM_GetGpioId(DalDeviceHandle *h, const char *name, uint32_t *id) { TLMM_CALL(GetGpioId, name, id); }
int TLMM_ConfigGpioId(DalDeviceHandle *h, uint32_t id, const TLMMGpioIdSettings *settings) {
  TLMM_CALL(ConfigGpioId, id, settings);
}
int TLMM_ConfigGpioIdInactive(DalDeviceHandle *h, uint32_t id) { TLMM_CALL(ConfigGpioIdInactive, id); }
int TLMM_ReleaseGpioId(DalDeviceHandle *h, uint32_t id) { TLMM_CALL(ReleaseGpioId, id); }
// settings may be null, in which case only the pin's function changes.
int TLMM_SelectGpioIdMode(DalDeviceHandle *h, uint32_t id, uint32_t mode, const TLMMGpioIdSettings *settings) {
  TLMM_CALL(SelectGpioIdMode, id, mode, settings);
}
int TLMM_GetGpioIdSettings(DalDeviceHandle *h, uint32_t id, TLMMGpioIdConfig *settings) {
  TLMM_CALL(GetGpioIdSettings, id, settings);
}
int TLMM_ConfigGpioIdMode(DalDeviceHandle *h, uint32_t id, uint32_t mode_index) {
  TLMM_CALL(ConfigGpioIdMode, id, mode_index);
}
}
