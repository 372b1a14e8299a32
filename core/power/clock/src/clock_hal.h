// The clock HAL: the clock controller described as domains of clocks, power
// domains and a fixed table of sources, each with a table of operations.
// The driver reaches the registers only through these calls; a missing
// descriptor or operation does nothing and answers 0.
#ifndef CLOCK_HAL_H
#define CLOCK_HAL_H

#include <stdint.h>

// Size of the slot table, so valid source ids are 0 to 22. A new source with a higher id needs
// this raised, or its install is ignored.
constexpr uint32_t HAL_CLK_NUM_SOURCES = 23;
// The source pll_detect reports for a PLL. The chip's install step gives it no slot, so
// HAL_clk_IsSourceEnabled answers false for it.
constexpr uint32_t HAL_CLK_SOURCE_XO = 1;
constexpr uint32_t HAL_CLK_SOURCE_GPLL0 = 2;
constexpr uint32_t HAL_CLK_SOURCE_APCSPLL0 = 12;

// Supplied by the caller of HAL_clk_Init. busy_wait takes microseconds and may be null.
struct HALClockEnv {
  void (*busy_wait)(uint32_t us);
  uint32_t chip_version;
  uint32_t chip_id;
  uint32_t chip_family;
};

// The divider is written as div2x - 1, so 0 and 1 both select field value 0. m, n and d2 matter
// only when 0 < m < n; other values leave the fractional part off.
struct HALClockMuxConfig {
  uint32_t source, div2x, m, n, d2;
};

// l, alpha and alpha_upper go to the rate registers as they are. pre_div and post_div are real
// ratios counted from 1, stored in the register less one. On detection, a nonzero source marks the
// result as valid.
struct HALClockPLLConfig {
  uint32_t source, vco, pre_div, post_div, l, reserved[3], alpha, alpha_upper;
};

struct HALClockDesc;
struct HALClockDomainDesc;
struct HALPowerDomainDesc;

// A null entry means that the clock lacks the operation: the dispatcher skips it and
// HAL_clk_IsClockSupported reports it. Never fill an entry with an empty stub, or it will be
// reported as supported.
struct HALClockControl {
  void (*enable)(HALClockDesc *);
  void (*disable)(HALClockDesc *);
  bool (*is_enabled)(HALClockDesc *);
  bool (*is_on)(HALClockDesc *);
  void (*reset)(HALClockDesc *, bool assert);
  bool (*is_reset)(HALClockDesc *);
  void (*config)(HALClockDesc *, uint32_t value);
  void *reserved;
  void (*set_divider)(HALClockDesc *, uint32_t divider);
  uint32_t (*get_divider)(HALClockDesc *);
  void (*config_mem)(HALClockDesc *, uint32_t value);
  void (*invert)(HALClockDesc *, bool invert);
};

// Register fields hold offsets in the constant tables and full addresses once installed; 0 means
// there is no such register.
struct HALClockDesc {
  const char *name;
  uint32_t cbcr;
  uint32_t bcr;
  // When set, enabling, disabling and the enabled query use vote_mask in this register instead of
  // bit 0 of cbcr. The running state is still read from cbcr.
  uint32_t vote_reg;
  uint32_t vote_mask;
  const HALClockControl *ctl;
  // Bits 16 to 19 choose the debug mux (1 or 2) and the low 15 bits the selection on it. 0 marks a
  // clock that cannot be measured.
  uint32_t debug_id;
};
// Seven 4-byte fields make 28 bytes on a 32-bit target. Where pointers are wider the second
// condition holds, so the check passes there.
static_assert(sizeof(HALClockDesc) == 28 || sizeof(void *) != 4, "a clock descriptor is 28 bytes");

// Searched from the front in both directions: by source when a mux is configured, by select when
// it is read back.
struct HALSourceMapEntry {
  uint32_t source;  // 0 ends the map
  uint32_t select;
};

// One table can serve many domains, as each call receives the domain. The map belongs to the
// table, so domains sharing a table share their source numbering.
struct HALDomainControl {
  void (*config_mux)(HALClockDomainDesc *, const HALClockMuxConfig *);
  void (*detect_mux)(HALClockDomainDesc *, HALClockMuxConfig *);
  bool (*is_root_on)(HALClockDomainDesc *);
  const HALSourceMapEntry *map;
};

// root is an offset until installed. clocks points to clock_count descriptors in a row, whose
// order gives the bit numbers of the group masks. next belongs to the HAL and is overwritten by
// the install.
struct HALClockDomainDesc {
  uint32_t root;
  HALClockDesc *clocks;
  uint32_t clock_count;
  const HALDomainControl *ctl;
  HALClockDomainDesc *next;
};

struct HALPowerDomainControl {
  void (*enable)(HALPowerDomainDesc *);
  void (*disable)(HALPowerDomainDesc *);
  bool (*is_enabled)(HALPowerDomainDesc *);
  bool (*is_on)(HALPowerDomainDesc *);
};

// reg is rebased by the install whatever its value, and next is written there as well.
struct HALPowerDomainDesc {
  const char *name;
  uint32_t reg;
  const HALPowerDomainControl *ctl;
  HALPowerDomainDesc *next;
};

// A PLL context's control mode: only a PLL this processor controls is
// installed, and only it may be enabled, disabled or reconfigured in the
// modes other than 0.
constexpr uint32_t HAL_PLL_CONTROLLED_HERE = 2;

// How a PLL configuration is applied.
constexpr uint32_t HAL_PLL_CONFIG_FULL = 0;        // disabled, written, enabled again
// Succeeds only once the PLL has taken the update and reports lock again; false means one of the
// two waits ran out.
constexpr uint32_t HAL_PLL_CONFIG_UPDATE = 1;      // written while it runs, then the update handshake
// The new rates sit in the registers without a request to take them, so success here says nothing
// about the running frequency.
constexpr uint32_t HAL_PLL_CONFIG_WRITE_ONLY = 2;  // written, no handshake

// Like a clock descriptor, it holds offsets until HAL_clk_InstallPLL rebases it. A vote_reg of 0
// means the PLL cannot be voted for.
struct HALPLLContext {
  uint32_t base;
  uint32_t vote_reg;
  uint32_t vote_mask;
  uint32_t mode;  // HAL_PLL_CONTROLLED_HERE, or the PLL is not installed
};

// ctx is the pointer given at install, handed back unread by the dispatcher, so a table must be
// paired with the context type its functions cast to.
struct HALSourceControl {
  // word carries a register value from a mode 2 disable to the mode 2 enable that follows. The
  // other modes ignore it, and it may be null for them.
  bool (*enable)(void *ctx, uint32_t mode, uint32_t *word);
  void (*disable)(void *ctx, uint32_t mode, uint32_t *word);
  bool (*is_enabled)(void *ctx);
  void (*config_output)(void *ctx, uint32_t option);
  bool (*config_pll)(void *ctx, const HALClockPLLConfig *cfg, uint32_t mode);
  void (*detect_pll)(void *ctx, HALClockPLLConfig *cfg);
  bool (*vote_enable)(void *ctx);
  void (*vote_disable)(void *ctx);
  bool (*is_vote_enabled)(void *ctx);
};

// A null ctl marks the slot as empty, whatever the other fields hold.
struct HALSourceSlot {
  uint32_t id;
  const HALSourceControl *ctl;
  void *ctx;
};

// mapped points to the variable holding the region's base address. The install step adds these
// variables to the descriptor offsets, so they must be filled in before HAL_clk_Init.
struct HALRegion {
  uint32_t phys;
  uint32_t size;
  uint32_t *mapped;  // null ends the list
};

// Operations HAL_clk_IsClockSupported answers.
enum : uint32_t {
  // HAL_clk_IsClockSupported switches on these values; one without a case there is answered with
  // false.
  HAL_CLK_OP_ENABLE,
  HAL_CLK_OP_DISABLE,
  HAL_CLK_OP_RESET,
  HAL_CLK_OP_INVERT,
  HAL_CLK_OP_IS_ON,
  HAL_CLK_OP_IS_ENABLED,
  HAL_CLK_OP_CONFIG,
  HAL_CLK_OP_DIVIDER,
  HAL_CLK_OP_MEASURE,
};

// May be called again: it drops the earlier install and environment and rebuilds from the constant
// tables. Descriptor pointers from before then refer to rewritten storage.
void HAL_clk_Init(const HALClockEnv *env);
const HALRegion *HAL_clk_GetHWIORegions();
void HAL_clk_InstallClockDomains(HALClockDomainDesc *list, uint32_t count, uint32_t base);
void HAL_clk_InstallPowerDomains(HALPowerDomainDesc *list, uint32_t count, uint32_t base);
void HAL_clk_InstallSource(uint32_t id, const HALSourceControl *ctl, void *ctx);
void HAL_clk_InstallPLL(uint32_t id, const HALSourceControl *ctl, HALPLLContext *ctx, uint32_t base);

uint32_t HAL_clk_GetNumberOfClockDomains();
uint32_t HAL_clk_GetNumberOfClocks();
uint32_t HAL_clk_GetNumberOfPowerDomains();
HALClockDomainDesc *HAL_clk_GetNextClockDomain(HALClockDomainDesc *d);
HALPowerDomainDesc *HAL_clk_GetNextPowerDomain(HALPowerDomainDesc *p);
HALClockDesc *HAL_clk_GetNextClockInDomain(HALClockDomainDesc *d, uint32_t i);
uint32_t HAL_clk_GetNumberOfClocksInDomain(HALClockDomainDesc *d);
const char *HAL_clk_GetClockName(HALClockDesc *c);
const char *HAL_clk_GetPowerDomainName(HALPowerDomainDesc *p);
uint32_t HAL_clk_GetDebugId(HALClockDesc *c);

void HAL_clk_EnableClock(HALClockDesc *c);
void HAL_clk_DisableClock(HALClockDesc *c);
bool HAL_clk_IsClockEnabled(HALClockDesc *c);
bool HAL_clk_IsClockOn(HALClockDesc *c);
void HAL_clk_ResetClock(HALClockDesc *c, bool assert);
bool HAL_clk_IsClockReset(HALClockDesc *c);
void HAL_clk_ConfigClock(HALClockDesc *c, uint32_t value);
void HAL_clk_ConfigClockDivider(HALClockDesc *c, uint32_t divider);
uint32_t HAL_clk_GetClockDivider(HALClockDesc *c);
void HAL_clk_ConfigClockMemory(HALClockDesc *c, uint32_t value);
void HAL_clk_InvertClock(HALClockDesc *c, bool invert);
bool HAL_clk_IsClockSupported(HALClockDesc *c, uint32_t op);

void HAL_clk_ConfigClockMux(HALClockDomainDesc *d, const HALClockMuxConfig *cfg);
void HAL_clk_DetectClockMuxConfig(HALClockDomainDesc *d, HALClockMuxConfig *cfg);
bool HAL_clk_IsClockDomainOn(HALClockDomainDesc *d);
bool HAL_clk_IsDomainSupported(HALClockDomainDesc *d, uint32_t op);

// mode selects a power-up sequence and should match the mode used to disable the source. A source
// already enabled answers true at once.
bool HAL_clk_EnableSource(uint32_t id, uint32_t mode, uint32_t *word);
void HAL_clk_DisableSource(uint32_t id, uint32_t mode, uint32_t *word);
bool HAL_clk_IsSourceEnabled(uint32_t id);
void HAL_clk_ConfigSource(uint32_t id, uint32_t option);
// False covers a missing source, a refused mode or value, and a wait that ran out, so read the
// configuration back if the difference matters.
bool HAL_clk_ConfigPLL(uint32_t id, const HALClockPLLConfig *cfg, uint32_t mode);
void HAL_clk_DetectPLLConfig(uint32_t id, HALClockPLLConfig *cfg);
bool HAL_clk_EnableSourceVote(uint32_t id);
void HAL_clk_DisableSourceVote(uint32_t id);
bool HAL_clk_IsSourceVoteEnabled(uint32_t id);

void HAL_clk_EnablePowerDomain(HALPowerDomainDesc *p);
void HAL_clk_DisablePowerDomain(HALPowerDomainDesc *p);
bool HAL_clk_IsPowerDomainEnabled(HALPowerDomainDesc *p);
bool HAL_clk_IsPowerDomainOn(HALPowerDomainDesc *p);

void HAL_clk_BusyWait(uint32_t us);
// tries is the number of 1 us waits allowed, not the number of reads.
bool HAL_clk_WaitForBitSet(uint32_t reg, uint32_t mask, uint32_t tries);
bool HAL_clk_WaitForBitClear(uint32_t reg, uint32_t mask, uint32_t tries);
void HAL_clk_CalcClockFrequency(HALClockDesc *c, uint32_t *hz);
// Returns the clocks it switched, which can be passed to HAL_clk_DisableClocksInGroup to undo just
// this call.
uint32_t HAL_clk_EnableClocksInGroup(HALClockDomainDesc *d, uint32_t mask);
uint32_t HAL_clk_DisableClocksInGroup(HALClockDomainDesc *d, uint32_t mask);
uint32_t HAL_clk_GetChipVersion();

// The controller's register regions and the install list (clock_hal_target.cpp).
extern uint32_t g_hal_clk_gcc_base;
extern uint32_t g_hal_clk_apcs_base;
// Called by HAL_clk_Init after the reset. Calling it alone would add the same domains to the lists
// a second time.
void HAL_clk_PlatformInstall();
// Forgets every install, so that a new boot starts from the descriptors.
void HAL_clk_Reset();

#endif
