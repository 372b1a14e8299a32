// The NAND controller's command-list layer: every operation is a list of
// command elements and data descriptors that the QPIC BAM hands the
// controller. One instance (0) exists; the driver calls it under its lock.
#ifndef NAND_HAL_H
#define NAND_HAL_H

#include <stdint.h>

#include "bam.h"

#define NAND_HAL_KIND_PARALLEL 2u
#define NAND_HAL_KIND_SERIAL 3u
#define NAND_HAL_ECC_RAW 1u
#define NAND_HAL_ECC_MAIN 2u
#define NAND_HAL_ECC_MAIN_SPARE 3u

// Status codes of an operation.
enum : uint32_t {
  NAND_HAL_OK = 0,
  NAND_HAL_FAIL = 1,
  NAND_HAL_OP_ERR = 2,
  NAND_HAL_ERASED = 8,
  NAND_HAL_PROG_ERASE_FAIL = 9,
  NAND_HAL_CW_ORDER = 10,
  NAND_HAL_NO_SPACE = 12,
  NAND_HAL_UNCORRECTABLE = 16,
  NAND_HAL_ERASED_BITFLIPS = 17,
};

struct nand_hal_cfg {
  uint32_t kind, cs, width, ecc_mode, ecc_strength, col_cycles, row_cycles, page_size, spare_size, cw_per_page;
};

struct nand_hal_layout {
  uint32_t codewords, bytes_per_cw;
};

struct nand_hal_instance;

// Buffers of one page transfer, in the uncached transfer region: main bytes
// and user spare bytes (either may be null).
struct nand_hal_buffers {
  uint8_t *main;
  uint8_t *spare;
};

struct nand_hal_ops {
  void *run_sequence;  // stored sequences reach no register on this controller
  void *reserved1;
  void (*configure)(nand_hal_instance *h);
  void *reserved3;
  void *begin_sequence, *end_sequence;
  const nand_hal_layout *(*layout)(uint32_t page_size, uint32_t width, uint32_t ecc_mode);
  uint32_t (*transfer_size)(uint32_t page_size, uint32_t pages);
  void *reserved8;
  uint32_t (*prepare)(nand_hal_instance *h, uint8_t *area, uint32_t area_pa, uint32_t size);
  void *reserved10;
  uint32_t (*reset_identify)(nand_hal_instance *h, uint8_t *id_out);
  uint32_t (*identify_at)(nand_hal_instance *h, uint32_t address, uint8_t *id_out);
  uint32_t (*read_param_page)(nand_hal_instance *h, uint32_t copy, uint8_t *out);
  uint32_t (*read_page)(nand_hal_instance *h, uint32_t row, const nand_hal_buffers *b, uint32_t spare_bytes);
  uint32_t (*read_raw)(nand_hal_instance *h, uint32_t row, uint32_t column, uint32_t len, uint8_t *out);
  uint32_t (*program_page)(nand_hal_instance *h, uint32_t row, const nand_hal_buffers *b);
  uint32_t (*erase_block)(nand_hal_instance *h, uint32_t row);
  void *sequence_status;
};

struct nand_hal_instance {
  nand_hal_cfg cfg;
  uint32_t cfg0, cfg1, ecc_cfg, ecw_cfg, cmd_valid;
  uint32_t cw_size, spare_per_cw, parity_bytes, version, error_flags;
  const nand_hal_ops *ops;
  bam_handle bam;
  bam_pipe_handle cmd_pipe, read_pipe, write_pipe;
  uint8_t *fifos;  // the pipes' descriptor rings
  uint8_t *area;   // the DMA work area: status words, command elements
  uint32_t area_pa, area_size;
};

// Creates instance 0 with its BAM pipes; null when the BAM cannot be had.
nand_hal_instance *nand_hal_create(uint32_t kind, uint32_t clock);
void nand_hal_destroy(nand_hal_instance *h);
// Forgets the instance without touching the BAM (a fresh board in tests).
void nand_hal_reset_state(void);

// The position of codeword k's parity bytes in a raw page, for the erased
// check of the driver.
uint32_t nand_hal_parity_offset(const nand_hal_instance *h, uint32_t k);

#endif
