/* The USB identity handed to the download-mode boot code: the product id
 * and serial number the running stack presents, copied into a record at a
 * fixed address of the chip's internal memory so that the download-mode
 * device presents the same identity to the host. */
#ifndef HSU_DLOAD_H
#define HSU_DLOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_DLOAD_INFO_ADDR 0x086280C8u
#define HSU_DLOAD_PID_MAGIC 0x71432909u
#define HSU_DLOAD_SERIAL_MAGIC 0x61945374u
#define HSU_DLOAD_SERIAL_LEN 128u

/* The record's layout, read by the boot code. */
typedef struct hsu_dload_info {
  uint32_t pid;
  char serial[HSU_DLOAD_SERIAL_LEN];
  uint32_t pid_magic;
  uint32_t serial_magic;
} hsu_dload_info;
static_assert(sizeof(hsu_dload_info) == 140, "hsu_dload_info is 140 bytes");

void hsu_dload_set_pid(uint16_t pid);
/* At most 127 characters are kept; a null text does nothing. */
void hsu_dload_set_serial(const char *text);
void hsu_dload_set_no_serial(uint8_t flag);
uint16_t hsu_dload_get_pid(void);
uint32_t hsu_dload_get_pid_magic(void);
const char *hsu_dload_get_serial(void);
uint32_t hsu_dload_get_serial_magic(void);
uint8_t hsu_dload_get_no_serial(void);
uint32_t hsu_dload_info_addr(void);
/* Writes the record (fatal when it has no memory behind it). */
void hsu_dload_info_update(void);
/* Test boots: the stored identity back to its start. */
void hsu_dload_reset(void);

#ifdef __cplusplus
}
#endif

#endif
