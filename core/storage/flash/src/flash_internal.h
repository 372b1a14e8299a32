// The NAND driver's records shared by its operations and its probe.
#ifndef FLASH_INTERNAL_H
#define FLASH_INTERNAL_H

#include <stdint.h>

#include "flash.h"
#include "nand_hal.h"
#include "vekt.h"

// The boot chain's partition table, as it leaves it in shared memory item 9.
constexpr uint32_t FLASH_PTABLE_MAGIC1 = 0x55EE73AAu, FLASH_PTABLE_MAGIC2 = 0xE35EBDDBu, FLASH_PTABLE_VERSION = 4;
constexpr uint32_t FLASH_PTABLE_ITEM = 9, FLASH_PTABLE_MAX = 912;
struct flash_partition_entry {
  char name[16];  // NUL-padded
  uint32_t first_block;
  uint32_t length;  // in blocks; 0xFFFFFFFF: to the end of the device
  uint8_t attr1, attr2, attr3, pad;
};
static_assert(sizeof(flash_partition_entry) == 28, "the boot chain's entry layout");
struct flash_partition_table {
  uint32_t magic1, magic2, version, count;
  flash_partition_entry entries[(FLASH_PTABLE_MAX - 16) / sizeof(flash_partition_entry)];
};
static_assert(sizeof(flash_partition_table) <= FLASH_PTABLE_MAX, "the item holds the table");

struct nand_marker {
  uint32_t page, column, count;
};

struct nand_device_entry {
  uint32_t width;
  uint8_t options, id_sequence, pad[2];
  const nand_marker *markers;  // two locations; a count of 0 ends them
  char name[20];
  uint8_t id[8];
  uint32_t blocks, pages_per_block, page_size, spare_size;
  uint32_t speed, word_ff, word_1;
  uint32_t ecc_word, reserved;
  uint32_t id_length;
};

struct flash_probe_record {
  uint32_t row_cycles, col_cycles;
  uint8_t *buffer, *buffer2;
  uint32_t word_ff, word_1;
  const nand_device_entry *entry;
  const uint8_t *page_pairing;  // none on these parts
};

struct flash_device {
  uint32_t family, width_flag, device_width, count_word;
  uint32_t maker_id, device_id, version_id;
  uint32_t total_blocks, pages_per_block, page_size, total_page_size;
  uint32_t dev_word1, dev_word2;
  const char *name;
  uint8_t *ptable;  // one page: the partition table copy
  flash_probe_record *probe;
  uint32_t cur_ptable_block, prev_ptable_block;
  vekt_mutex_t mutex;
  nand_hal_instance *hal;
  nand_device_entry found;  // the matched or decoded entry
  uint8_t *region1, *region2;  // transfer regions (board RAM)
  uint32_t clients;
  bool attached;
};

struct flash_client {
  flash_device *dev;
  int32_t instance;
  uint32_t cs;
  uint32_t block_count, pages_per_block, page_size, total_page_size;
  uint32_t max_spare;
  uint32_t pages_per_block_shift;
  uint32_t ecc_mode;
  char name[32];
  uint32_t attributes;
  uint32_t first_block, end_block;
  void *priv;
  void *dal_handle;  // the device access layer's handle of this client
};

extern flash_device g_flash_dev;
extern const flash_ops g_flash_ops;

// Opens the partition of the client (the device mutex held).
int flash_select_partition(flash_client *c, const char *name);
// Copies the geometry to the client and sets the instance's ECC mode.
void flash_configure_client(flash_client *c);
// Loads the table from shared memory item 9 into the device's copy: 0, or
// -1 when the item is missing (a bad header keeps the previous copy).
int flash_load_partition_table(void);
void flash_probe_reset(void);

#endif
