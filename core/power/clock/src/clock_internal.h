// The clock driver's records and the operations its parts share: the
// context, clocks, domains, sources and power domains, the board-data
// formats, and the rail votes.
#ifndef CLOCK_INTERNAL_H
#define CLOCK_INTERNAL_H

#include <stdint.h>

#include "clock.h"
#include "clock_hal.h"
#include "npa.h"
#include "ulog.h"
#include "vekt.h"

// Levels run from 0 to 9, and RailVoteSet::count has one slot per level, so a level taken from a
// board table must stay below this number.
constexpr uint32_t CLOCK_VREG_NUM_LEVELS = 10;
constexpr uint8_t CLOCK_VREG_LEVEL_OFF = 0;
constexpr uint8_t CLOCK_VREG_LEVEL_LOW = 5;
constexpr uint8_t CLOCK_VREG_LEVEL_NOMINAL = 7;
constexpr uint8_t CLOCK_VREG_LEVEL_TURBO = 9;
// The end mark is a value rather than zero, so a chip list must carry 389 as its last word even
// when it names a single chip.
constexpr uint32_t CLOCK_CHIP_ID_END = 389;
// Fills the unused slots of source_map. Those slots are bytes, so a source record can be mapped
// only at an index below 255.
constexpr uint8_t CLOCK_SOURCE_NONE = 255;

// Global, clock, domain, source and power-domain flags.
constexpr uint32_t CLOCK_FLAG_LOG_STATE_CHANGE = 0x1;
constexpr uint32_t CLOCK_FLAG_LOG_FREQ_CHANGE = 0x2;
constexpr uint32_t CLOCK_FLAG_LOG_CONFIG_CHANGE = 0x4;
constexpr uint32_t CLOCK_FLAG_LOG_RESET = 0x8;
constexpr uint32_t CLOCK_FLAG_LOG_INVERT_CLOCK = 0x10;
// The same bit can mean different things in different flag words: 0x10 is this one in the
// context's flags but LOG_INVERT_CLOCK in a clock's. Test the GLOBAL names against
// ClockDriverContext::flags and not against a record's flags.
constexpr uint32_t CLOCK_GLOBAL_FLAG_LOG_SOURCE_STATE = 0x10;
constexpr uint32_t CLOCK_GLOBAL_FLAG_LOG_POWER_DOMAIN = 0x20;
constexpr uint32_t CLOCK_GLOBAL_FLAG_LOG_SOURCE_FREQ = 0x80;

// Software trace events of the driver: a clock's enable count (debug id,
// on, count) and frequency (debug id, Hz), a source's state (id, on) and
// frequency (id, Hz), and the state dump's line of a clock without and with
// its measured frequency (the line's values, the debug id for the name).
constexpr int32_t CLOCK_TRACE_CLOCK_STATE = 2;
constexpr int32_t CLOCK_TRACE_CLOCK_FREQ = 3;
constexpr int32_t CLOCK_TRACE_SOURCE_STATE = 4;
constexpr int32_t CLOCK_TRACE_SOURCE_FREQ = 5;
constexpr int32_t CLOCK_TRACE_STATE = 7;
constexpr int32_t CLOCK_TRACE_STATE_MEASURED = 8;
// On a source, this keeps the hardware running after the last reference goes. The reference counts
// still fall to zero, so a later enable takes the first-reference path again.
constexpr uint32_t CLOCK_FLAG_LEAVE_ALWAYS_ON = 0x100;
constexpr uint32_t CLOCK_GLOBAL_FLAG_SOURCE_ALWAYS_ON = 0x200;
constexpr uint32_t CLOCK_GLOBAL_FLAG_POWER_DOMAIN_ALWAYS_ON = 0x400;
constexpr uint32_t CLOCK_GLOBAL_FLAG_LOG_INVERT = 0x1000;
constexpr uint32_t CLOCK_FLAG_SUPPRESSIBLE = 0x200;
constexpr uint32_t CLOCK_FLAG_DOMAIN_NO_VOTE = 0x400;
constexpr uint32_t CLOCK_FLAG_DOMAIN_DYNAMIC_CONFIG = 0x800;
constexpr uint32_t CLOCK_FLAG_INTERNAL_CONTROL = 0x4000;
constexpr uint32_t CLOCK_FLAG_DOMAIN_WAIT_ROOT_IDLE = 0x100000;
// Marks a PLL that must go through calibrate() before its first use. It is also a condition for
// changing the PLL's rate while it is referenced.
constexpr uint32_t CLOCK_FLAG_SOURCE_CALIBRATE = 0x8000;
// Run-time state rather than board data: set once a source has been brought up, and cleared when a
// source whose mode is 0 is switched off.
constexpr uint32_t CLOCK_FLAG_SOURCE_CONFIGURED = 0x10000;
// Such a source takes no driver lock, casts no rail vote and holds no reference on its parent.
constexpr uint32_t CLOCK_FLAG_SOURCE_LOCK_FREE = 0x20000;
// References are still counted, but the first enable and the last disable return before any vote,
// hardware access or log line.
constexpr uint32_t CLOCK_FLAG_SOURCE_NOT_CONTROLLED = 0x40000;
constexpr uint32_t CLOCK_FLAG_SOURCE_NO_EMULATION_HW = 0x80000;
// A bit of ClockSourceConfig::flags, not of the record's flags. It selects the HAL's vote calls
// instead of direct enable and disable.
constexpr uint32_t CLOCK_SOURCE_BOARD_VOTED = 0x1;
constexpr uint32_t CLOCK_PLATFORM_EMULATION = 15;
// Heap memory, readable, managed: as the system's other driver logs.
constexpr uint32_t CLOCK_ULOG_FLAGS = 0x10301;

struct HWVersionRange {
  uint8_t min_major, min_minor, max_major, max_minor;
  uint32_t family;
  const uint32_t *chip_ids;  // ends with 389; null: any
};
// Four version bytes, a word and a four-byte pointer make 12, so this holds only where pointers
// are 32 bits wide.
static_assert(sizeof(HWVersionRange) == 12, "a version range is 12 bytes");

// One rate a source can run at. Tables of these end at an entry whose hz is 0, and code compares
// entries by address, so two equal entries still count as different configurations.
struct SourceFreqEntry {
  uint32_t hz;
  HALClockPLLConfig pll;
  uint32_t level;
  HWVersionRange version;
};
static_assert(sizeof(SourceFreqEntry) == 60, "a source entry is 60 bytes");

// One rate of a clock domain: hz is the result after the mux's divider and fraction, and level is
// the rail level that goes with it. source_config names the source rate the entry relies on, or is
// null where the plan names none.
struct FreqPlanEntry {
  uint32_t hz;
  HALClockMuxConfig mux;
  uint32_t level;
  HWVersionRange version;
  const SourceFreqEntry *source_config;
};
static_assert(sizeof(FreqPlanEntry) == 44, "a plan entry is 44 bytes");

// Constant board data that source records point into for the driver's whole life. Its flags choose
// outputs and the voting scheme, while the record's own flags are a separate word.
struct ClockSourceConfig {
  uint32_t id;
  const char *name;
  uint32_t flags;
  const SourceFreqEntry *table;
  const SourceFreqEntry *calibration;
  // Passed to the HAL on direct enable and disable. With mode 0 the source loses its configured
  // state when it stops.
  uint32_t mode;
};
static_assert(sizeof(ClockSourceConfig) == 24, "a source's board entry is 24 bytes");

struct ClockInitFlagEntry {
  uint8_t kind;  // 0 ends; 1 clock, 2 domain, 3 source, 4 power domain
  const char *name;
  uint32_t flags;
};
static_assert(sizeof(ClockInitFlagEntry) == 12, "an init-flags entry is 12 bytes");

struct ClockLogDefaults {
  uint32_t size;
  uint32_t flags;
};

struct PerfLevelConfig {
  HWVersionRange version;
  uint32_t min_level;
  uint32_t max_level;
  const uint32_t *levels;
  uint32_t level_count;
};
static_assert(sizeof(PerfLevelConfig) == 28, "a performance configuration is 28 bytes");

struct ClockImageBSP {
  uint32_t dcvs_enabled;
  const FreqPlanEntry *cpu_plan;
  const PerfLevelConfig *perf;
  uint32_t perf_count;
  uint8_t client_data[2];
  const char *rail;
  uint32_t sleep_level, boot_level, init_level;
};

// One holder's share in the rail. Level 0 means that the holder asks for nothing.
struct RailVote {
  uint8_t level;
  uint8_t suppressible;
};

// Counting holders per level, instead of keeping only a maximum, lets a withdrawn vote uncover the
// next one: with holders at 5 and 9, dropping the 9 leaves 5.
struct RailVoteSet {
  uint32_t count[CLOCK_VREG_NUM_LEVELS];
  uint32_t level;
  npa_client_handle client;
};

// Reference counts, rate and rail vote of one source. Apart from lock-free sources, the fields
// change under the driver lock once the driver runs.
struct ClockSourceRecord {
  uint32_t id;
  const char *name;
  const ClockSourceConfig *bsp;
  // When set, requests through this client replace direct HAL calls for switching the source.
  npa_client_handle npa;
  // Points into the board's table or at the calibration entry. Null means that the present rate is
  // not known, and it then counts as 0 Hz and level 0.
  const SourceFreqEntry *active;
  const SourceFreqEntry *calibration;
  uint32_t refs;
  // Kept apart from refs because a source held only by suppressible users gets a weaker vote. The
  // hardware is on while either count is above zero.
  uint32_t refs_suppressible;
  // Counts callers of the device interface, who together hold a single one of refs: three
  // Clock_EnableSource calls make this 3 but add 1 to refs.
  uint32_t refs_external;
  RailVote vote;
  uint32_t flags;
  // Written by the HAL when the source stops, handed back on the next enable if the source is
  // still configured, then zeroed.
  uint32_t calibration_word;
  // The source feeding this one, looked up from active->pll.source and therefore renewed when the
  // active entry changes.
  ClockSourceRecord *parent;
};

struct ClockDomainRecord {
  const FreqPlanEntry *plan;
  HALClockDomainDesc *hal;
  const FreqPlanEntry *active;
  uint32_t refs;
  uint32_t refs_suppressible;
  RailVote vote;
  uint32_t flags;
  ClockSourceRecord *source;
};
// Seven words and the two-byte vote, padded to a word, make 32 on a 32-bit target.
static_assert(sizeof(ClockDomainRecord) == 32 || sizeof(void *) != 4, "a domain record is 32 bytes");

struct ClockRecord {
  const char *name;
  HALClockDesc *hal;
  uint32_t refs;
  uint32_t flags;
  ClockDomainRecord *domain;
};
static_assert(sizeof(ClockRecord) == 20 || sizeof(void *) != 4, "a clock record is 20 bytes");

struct PowerDomainRecord {
  const char *name;
  HALPowerDomainDesc *hal;
  uint32_t refs;
  uint32_t flags;
  uint8_t enabled;
};

// The processor clock's half of the driver.
struct CpuClockContext {
  ClockRecord *clock;
  const FreqPlanEntry *current;
  PerfLevelConfig perf;
  const FreqPlanEntry *saved;
  uint32_t flags;  // 0x8 test override, 0x10 pinned at the maximum
  npa_client_handle impulse;
  uint32_t bist_enabled;
  const ClockImageBSP *bsp;
  ULogHandle bist_log;
  uint32_t bist_log_size;
  npa_client_handle rail;  // "CPU" on the board's rail
  uint8_t held_level;
};
constexpr uint32_t CLOCK_CPU_FLAG_TEST = 0x8;
constexpr uint32_t CLOCK_CPU_FLAG_DCVS_DISABLED = 0x10;

struct ClockDriverContext {
  vekt_mutex_t *lock;
  ULogHandle log;
  uint32_t flags;
  ULogHandle bist_log;
  uint32_t bist_log_size;
  CpuClockContext *image;
  uint32_t source_count;
  ClockSourceRecord *sources;
  uint32_t domain_count;
  ClockDomainRecord *domains;
  uint32_t clock_count;
  ClockRecord *clocks;
  uint32_t power_count;
  PowerDomainRecord *power_domains;
  // Required and suppressible votes are kept in two sets, each with its own client, so that one
  // kind can be given up without touching the other.
  RailVoteSet required;
  RailVoteSet suppressible;
  uint8_t bist_at_start;
  // Turns a HAL source id into an index in sources, with CLOCK_SOURCE_NONE for ids the board does
  // not list.
  uint8_t source_map[HAL_CLK_NUM_SOURCES];
  DalPropHandle props;
};

// The one driver context.
ClockDriverContext *Clock_GetDriverContext();
void Clock_Lock(ClockDriverContext *ctx);
void Clock_Unlock(ClockDriverContext *ctx);
void Clock_Log(ClockDriverContext *ctx, const char *format, ...);

int Clock_DriverInit(ClockDriverContext *ctx);
int Clock_GetPropertyValue(const char *name, const void **value);
bool Clock_IsBSPSupported(const HWVersionRange *range);
int Clock_FindClockConfig(const FreqPlanEntry *plan, uint32_t hz, uint32_t match, const FreqPlanEntry **out);
int Clock_SetDomainConfig(ClockDriverContext *ctx, ClockDomainRecord *d, const FreqPlanEntry *entry);
int Clock_EnableDomain(ClockDriverContext *ctx, ClockDomainRecord *d, uint32_t flags);
int Clock_DisableDomain(ClockDriverContext *ctx, ClockDomainRecord *d, uint32_t flags);
// held is the caller's stored vote and wanted its replacement, so each holder must pass the same
// RailVote every time.
int Clock_VoltageRequest(ClockDriverContext *ctx, RailVote *held, RailVote wanted);
int Clock_InitFlags(ClockDriverContext *ctx, uint32_t kind);
uint32_t Clock_ApplyDivision(uint32_t hz, const HALClockMuxConfig &mux);
ClockSourceRecord *Clock_MapSource(ClockDriverContext *ctx, uint32_t hal_id);
int Clock_FindClock(ClockDriverContext *ctx, const char *name, ClockRecord **out);
int Clock_FindSourceConfig(const SourceFreqEntry *table, uint32_t hz, uint32_t match, const SourceFreqEntry **out);
// Turns a match argument's unit into Hz; returns the unit's size.
uint32_t Clock_SplitMatch(uint32_t *freq, uint32_t *match);
int Clock_EnableClockRecord(ClockDriverContext *ctx, ClockRecord *c);
int Clock_DisableClockRecord(ClockDriverContext *ctx, ClockRecord *c);
int Clock_SetClockFrequencyRecord(ClockDriverContext *ctx, ClockRecord *c, uint32_t freq, uint32_t match,
                                  uint32_t *result);

// Sources and the crystal oscillator.
int Clock_InitSources(ClockDriverContext *ctx);
// Takes no lock itself; the caller holds the driver lock unless the source is lock-free.
int Clock_EnableSourceInternal(ClockDriverContext *ctx, ClockSourceRecord *s, bool suppressible);
// keep_on drops the reference but leaves the hardware running, and is handed on to the parents so
// that a running PLL keeps its input.
int Clock_DisableSourceInternal(ClockDriverContext *ctx, ClockSourceRecord *s, bool suppressible, bool keep_on);
int Clock_ConfigSource(ClockDriverContext *ctx, ClockSourceRecord *s, const SourceFreqEntry *entry);
// Looks the rate up in the source's table, where hz 0 selects the first entry, and also switches
// the source's outputs on.
int Clock_SetSourceConfig(ClockDriverContext *ctx, uint32_t id, uint32_t hz);
uint32_t Clock_GetPlatformType();
int Clock_InitXO(ClockDriverContext *ctx);
uint32_t Clock_SourceHz(const ClockSourceRecord *s);
int Clock_GetSourceId(DalDeviceHandle *h, const char *name, ClockSourceIdType *id);
int Clock_EnableSource(DalDeviceHandle *h, ClockSourceIdType id);
int Clock_DisableSource(DalDeviceHandle *h, ClockSourceIdType id);
// freq is in the unit that match carries, and the rate stored in out comes back in that same unit.
int Clock_SetSourceFrequency(DalDeviceHandle *h, ClockSourceIdType id, uint32_t freq, uint32_t match, uint32_t *out);
int Clock_GetSourceFrequency(DalDeviceHandle *h, ClockSourceIdType id, uint32_t *hz);

// Auxiliary operations and the state dump.
int Clock_SetClockDivider(DalDeviceHandle *h, ClockIdType id, uint32_t divider);
int Clock_InvertClock(DalDeviceHandle *h, ClockIdType id, uint32_t invert);
int Clock_ResetClock(DalDeviceHandle *h, ClockIdType id, uint32_t reset);
int Clock_IsClockEnabled(DalDeviceHandle *h, ClockIdType id, uint32_t *out);
int Clock_IsClockOn(DalDeviceHandle *h, ClockIdType id, uint32_t *out);
int Clock_GetClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz);
int Clock_SelectExternalSource(DalDeviceHandle *h, ClockIdType id, uint32_t hz, uint32_t source, uint32_t div2x,
                               uint32_t m, uint32_t n, uint32_t d2);
int Clock_GetPowerDomainId(DalDeviceHandle *h, const char *name, ClockPowerDomainIdType *id);
int Clock_EnablePowerDomain(DalDeviceHandle *h, ClockPowerDomainIdType id);
int Clock_DisablePowerDomain(DalDeviceHandle *h, ClockPowerDomainIdType id);
int Clock_CalcClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz);
int Clock_ConfigClock(DalDeviceHandle *h, ClockIdType id, uint32_t config);
int Clock_SetFractionalFrequency(DalDeviceHandle *h, ClockIdType id, ClockIdType ref, uint32_t num, uint32_t den,
                                 uint32_t *hz);
int Clock_LogState(DalDeviceHandle *h, void *log, uint32_t flags);

// The processor clock.
int Clock_InitImage(ClockDriverContext *ctx);
int Clock_SetCPUFrequency(ClockDriverContext *ctx, uint32_t hz);
int Clock_SetCPUConfig(ClockDriverContext *ctx, const FreqPlanEntry *entry);
int Clock_FindCPUConfigForLevel(ClockDriverContext *ctx, uint32_t level, const FreqPlanEntry **out);
int Clock_ProcessorSleep(DalDeviceHandle *h, uint32_t mode, uint32_t flags);
int Clock_ProcessorRestore(DalDeviceHandle *h, uint32_t mode, uint32_t flags);
int Clock_SetCPUFrequencyAtVoltage(DalDeviceHandle *h, uint32_t mode, uint32_t *hz);
int Clock_RngHookup(ClockDriverContext *ctx);
void Clock_ImageReset();

// The self-tests.
int Clock_RunBIST(ClockDriverContext *ctx);
int Clock_TestClock(ClockDriverContext *ctx, ClockRecord *clock);
void Clock_RunCPUBIST(ClockDriverContext *ctx);

// Forgets the driver, so that a new boot (in tests) builds it again.
void Clock_Reset();

#endif
