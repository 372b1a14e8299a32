/* The bus QoS register blocks: the memory-controller bus (its identification
 * registers, its master and slave port blocks) and the peripheral
 * network-on-chip's port blocks. Registers hold what was written; the
 * identification registers read the board's values. The test controls take
 * the machine lock themselves. */
#ifndef BOARD_ICB_QOS_H
#define BOARD_ICB_QOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_BIMC_BASE 0x00400000u
#define BOARD_BIMC_SIZE 0x00080000u
#define BOARD_PCNOC_BASE 0x00500000u
#define BOARD_PCNOC_SIZE 0x00010000u

#define BOARD_BIMC_HW_VERSION 0x30020001u
#define BOARD_BIMC_MASTER_PORTS 8u
#define BOARD_BIMC_SLAVE_PORTS 4u
#define BOARD_BIMC_ADDR_WIDTH 0x20u

/* The hardware version register's value until the next board reset. */
void board_icb_qos_set_hw_version(uint32_t version);
/* How many writes reached the register at phys since the board reset. */
uint32_t board_icb_qos_write_count(uint32_t phys);

#ifdef __cplusplus
}
#endif

#endif
