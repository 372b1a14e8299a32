// The SPI platform layer and device configuration: the DAL properties of an
// SPI device as a configuration record, and the core's clocks, pins, bus
// vote and BAM client with its two pipes.
#ifndef SPI_PLAT_H
#define SPI_PLAT_H

#include <stdint.h>

#include "npa.h"

#include "bam.h"
#include "dal.h"

#define IBUSPLAT_ERROR_NO_CLOCK 0x0E000000u
#define IBUSPLAT_ERROR_CLOCK_ID 0x0E000001u
#define IBUSPLAT_ERROR_CLOCK_STATE 0x0E000002u
#define IBUSPLAT_ERROR_CLOCK_FREQ 0x0E000003u
#define IBUSPLAT_ERROR_CORE_CLOCK_ON 0x0E000004u
#define IBUSPLAT_ERROR_CORE_CLOCK_OFF 0x0E000005u
#define IBUSPLAT_ERROR_BUS_CLOCK_ON 0x0E000006u
#define IBUSPLAT_ERROR_BUS_CLOCK_OFF 0x0E000007u
#define IBUSPLAT_ERROR_BAM_EVENT 0x0E000007u
#define IBUSPLAT_ERROR_NO_TLMM 0x0E000008u
#define IBUSPLAT_ERROR_TLMM_OPEN 0x0E000009u
#define IBUSPLAT_ERROR_NULL 0x0E00000Au
#define IBUSPLAT_ERROR_VOTE_STATE 0x0E00000Du
#define IBUSPLAT_ERROR_PIN_CONFIG 0x0E00000Eu
#define IBUSPLAT_ERROR_NO_PROPS 0x0E00000Fu
#define IBUSPLAT_ERROR_PIN_NAME 0x0E000010u
#define IBUSPLAT_ERROR_GPIO_ID 0x0E000011u
#define IBUSPLAT_ERROR_BAM_OPEN 0x0E000012u
#define IBUSPLAT_ERROR_BAM_RESET 0x0E000013u
#define IBUSPLAT_ERROR_PIPE_CLOSE 0x0E000014u
#define IBUSPLAT_ERROR_NO_CONFIG 0x0E000015u

/* Clock states (IBUSPLAT_SetClkState), pin states (IBUSPLAT_SetGpioState)
 * and bus votes (IBUSPLAT_SetPNOCVote). */
#define IBUSPLAT_CLOCK_OFF 0u
#define IBUSPLAT_CLOCK_STANDBY 1u
#define IBUSPLAT_CLOCK_ON 2u
#define IBUSPLAT_PINS_ACTIVE 0u
#define IBUSPLAT_PINS_INACTIVE 1u
#define IBUSPLAT_VOTE_ON 0u
#define IBUSPLAT_VOTE_OFF 1u

struct spi_bam_pipe {
  bam_pipe_handle handle;
  uint32_t num;
  bam_pipe_config_type cfg;
  void *region;
  uint32_t phys;
  uint32_t tag;
};

typedef void (*spi_bam_done)(uint32_t tag, uint32_t status, void *ctx);

struct spi_bam {
  uint32_t blsp_id;
  bam_handle client;
  bam_config_type cfg;
  spi_bam_done done;
  void *done_ctx;
  spi_bam_pipe rx, tx;
};

// The device configuration record.
struct spi_devcfg {
  const char *hclk_name, *app_clk_name;
  uint32_t id;
  int32_t bus_index;
  uintptr_t hclk, app_clk;
  uint32_t core_va, core_pa;
  uint32_t tcsr_addr, tcsr_mask, tcsr_shift;
  uint8_t irq_mode, bam, tcsr, cmd_desc;
  spi_bam *bamrec;
  uint32_t opens;
  uint32_t gpio[4];  // clock, MOSI, MISO, chip select (0: none)
  uint32_t log_level;
  // The peripheral bus's bandwidth while a client is open.
  uint8_t pnoc_vote;
  uint32_t pnoc_ib, pnoc_ab, pnoc_master, pnoc_slave;
  npa_client_handle pnoc_client;
};

// What the device layer is handed (eight words).
struct spi_props {
  uint32_t id;
  uint32_t core_va, core_pa;
  uint8_t irq_mode, bam, cmd_desc, pad;
  uint32_t bam_threshold;
  uint32_t tcsr_addr, tcsr_mask, tcsr_shift;
};

uint32_t SpiDevProp_GetDevCfg(uint32_t id, spi_props *out);
uint32_t SpiDevProp_RemoveDevCfg(uint32_t id);
int SpiDevProp_FindDevCfg(uint32_t id, spi_devcfg **out);
uint32_t IBUSPLAT_InitTarget(uint32_t id, spi_devcfg **out);
uint32_t IBUSPLAT_DeInitTarget(spi_devcfg *cfg);
uint32_t IBUSPLAT_SetClkState(spi_devcfg *cfg, uint32_t state);
uint32_t IBUSPLAT_SetAppClkHz(spi_devcfg *cfg, uint32_t hz, uint32_t *actual);
uint32_t IBUSPLAT_SetGpioState(spi_devcfg *cfg, uint32_t state);
uint32_t IBUSPLAT_SetPNOCVote(spi_devcfg *cfg, uint32_t state);
uint32_t IBUSPLAT_BamTransfer(spi_devcfg *cfg, bool transmit, uint32_t buf_pa, uint32_t size, uint32_t tag,
                              uint32_t flags, spi_bam_done done, void *ctx);
uint32_t IBUSPLAT_BamReset(spi_devcfg *cfg);
extern "C" int32_t IBUSPLAT_GetBusIndex(uint32_t id);  // -1 without configuration
void spi_plat_reset_state();

#endif
