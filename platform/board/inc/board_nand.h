// The NAND flash: the QPIC block's NAND controller, driven only through the
// command elements and data descriptors its own BAM hands it, and the NAND
// chip behind it, whose pages live in <state>/nand.img.
#ifndef BOARD_NAND_H
#define BOARD_NAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The QPIC block: its BAM and the NAND controller's register window. The
 * controller's registers are named by their offset inside the block
 * (0x30000 and up); a command element carries that offset. */
#define BOARD_QPIC_BASE 0x07980000u
#define BOARD_QPIC_SIZE 0x00040000u
#define BOARD_QPIC_BAM_BASE 0x07984000u
#define BOARD_QPIC_BAM_SIZE 0x0001A000u
#define BOARD_QPIC_BAM_PIPES 8u
#define BOARD_QPIC_BAM_REVISION 0x13u
#define BOARD_NANDC_REG_FIRST 0x30000u

/* The BAM pipes the controller is wired to. */
#define BOARD_NAND_PIPE_WRITE 0u /* consumer: program data to the controller */
#define BOARD_NAND_PIPE_READ 1u  /* producer: read data from the controller */
#define BOARD_NAND_PIPE_CMD 2u   /* consumer: command elements */

/* Controller registers (offsets inside the QPIC block). */
#define BOARD_NANDC_CMD 0x30000u
#define BOARD_NANDC_ADDR0 0x30004u
#define BOARD_NANDC_ADDR1 0x30008u
#define BOARD_NANDC_CHIP_SELECT 0x3000Cu
#define BOARD_NANDC_EXEC 0x30010u
#define BOARD_NANDC_STATUS 0x30014u
#define BOARD_NANDC_CFG0 0x30020u
#define BOARD_NANDC_CFG1 0x30024u
#define BOARD_NANDC_ECC_CFG 0x30028u
#define BOARD_NANDC_ID 0x30040u
#define BOARD_NANDC_READ_STATUS 0x30044u
#define BOARD_NANDC_ERASED_CFG 0x300E8u
#define BOARD_NANDC_ERASED_STATUS 0x300ECu
#define BOARD_NANDC_VERSION 0x30F08u
#define BOARD_NANDC_READ_LOC0 0x30F20u
#define BOARD_NANDC_READ_LOC1 0x30F40u

/* Status word of a codeword: bit 5 done, bit 4 uncorrectable, bit 8
 * operation error, bits 12-15 the codeword number, bits 18-19 the chip's
 * program or erase failure. */
#define BOARD_NANDC_ST_DONE 0x20u
#define BOARD_NANDC_ST_UNCORRECTABLE 0x10u
#define BOARD_NANDC_ST_OP_ERR 0x100u
#define BOARD_NANDC_ST_CHIP_FAIL 0xC0000u
#define BOARD_NANDC_ERASED_CW 0x40u /* erased-codeword status: all 0xFF */

/* Layout of a page of n codewords with ECC on: main bytes of codeword k at
 * 512k, its 4 user spare bytes at page + 16 + 4k and its parity at
 * page + 16 + 4n + p*k (p = 7 with 4-bit, 13 with 8-bit ECC). Byte `page`
 * itself is the bad-block marker column, never written with ECC on. */
#define BOARD_NAND_USER_SPARE_OFFSET 16u
#define BOARD_NAND_USER_SPARE_PER_CW 4u

/* The chips the board offers; the choice holds from the next board_init. */
typedef enum {
  BOARD_NAND_W25N512GW = 0,      /* serial: 512 blocks of 64 x (2048 + 64) */
  BOARD_NAND_TC58NYG2S0HBAI4 = 1, /* parallel: 2048 blocks of 64 x (4096 + 256) */
} board_nand_chip;
void board_nand_select_chip(board_nand_chip chip);

typedef struct {
  uint32_t blocks, pages_per_block, page_size, spare_size, ecc_bits;
  uint8_t id[4];
} board_nand_geometry;
void board_nand_get_geometry(board_nand_geometry *out);

/* The exit status of a run that a power cut ended. */
#define BOARD_NAND_EXIT_POWER_CUT 4

/* Test and control-socket hooks; each takes the machine lock itself. The
 * image opens at the chip's first use (or at one of these calls). */
/* Marks a block bad as the factory does: zero at the marker column of
 * pages 0 and 1. Such a block also refuses to erase. */
void board_nand_factory_bad(uint32_t block);
/* The next program of the page, or the next erase of the block, fails (the
 * chip reports it; nothing changes). */
void board_nand_fail_program(uint32_t page);
void board_nand_fail_erase(uint32_t block);
/* Reads of the page see `bits` flipped bits (bit b of main byte b*67 for
 * b > 0; the first in the parity byte of codeword 0). Up to the ECC strength
 * per codeword the controller corrects them. 0 clears. */
void board_nand_bit_flips(uint32_t page, uint32_t bits);
/* After `n` more programs or erases complete, the power goes: the chip takes
 * no further operation, the image file keeps exactly what was programmed
 * and the run stops with BOARD_NAND_EXIT_POWER_CUT. 0 disarms. */
void board_nand_power_cut_after(uint32_t n);
/* The next program with ECC is torn, as by a power cut while the cells take
 * it: only the first `main_bytes` of its data reach them, in the order the
 * chip stores a page (each whole codeword with its parity, then the part of
 * the next one without), and the chip reports it done. 0 disarms. */
void board_nand_tear_next_program(uint32_t main_bytes);
int board_nand_powered(void);
/* Raw page (main and spare) as the chip holds it; 0 or -1 out of range. */
int board_nand_peek(uint32_t page, uint8_t *out, uint32_t len);
/* Programs and erases the chip has done since board_init. */
uint32_t board_nand_program_count(void);
uint32_t board_nand_erase_count(void);
/* The directory of the image from now on, in place of the board's --state
 * (null: --state again); takes effect when the image next opens. Lets tests
 * that run at once keep their chips apart. */
void board_nand_use_dir(const char *dir);
/* The image's path ("" while in memory only, when the board has no --state). */
const char *board_nand_image_path(void);
/* Opens the image now rather than at the chip's first command. A new chip's
 * file takes tens of megabytes of blanking, which a first command would do
 * inside a register access, holding the processor (and so the watchdog's
 * kicks) for as long as the host takes: the image opens it before the
 * processor runs. */
void board_nand_open(void);

/* The partition table the boot chain leaves in shared memory item 9. */
typedef struct {
  char name[16];
  uint32_t first_block;
  uint32_t blocks; /* 0xFFFFFFFF: to the end of the device */
  uint8_t attr[3];
} board_nand_partition;
/* The table from the next board_init on, written over shared memory item 9
 * that the modem lays out: null and 0 this model's default one (block 128
 * on is "zod2apps"), count -1 none (the item emptied), -2 the modem's own
 * table as it stands, which is what the board does until the first call.
 * At most 32 entries, or fewer when the item is smaller. */
void board_nand_set_partitions(const board_nand_partition *parts, int count);

#ifdef __cplusplus
}
#endif

#endif
