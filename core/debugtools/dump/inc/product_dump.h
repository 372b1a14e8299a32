/* The product dump: the application processor's part of the boot chain's
 * crash-dump table (a root table whose one entry leads to the application
 * table), published through a word in shared IMEM, and the 768-byte product
 * buffer as its first region. */
#ifndef PRODUCT_DUMP_H
#define PRODUCT_DUMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRODUCT_DUMP_IMEM_WORD 0x08628010u
#define PRODUCT_DUMP_MAGIC 0x42445953u /* "SYDB" in memory order */
#define PRODUCT_DUMP_VERSION 0x200000u
#define PRODUCT_DUMP_ENTRIES 32u
#define PRODUCT_DUMP_NAME_SIZE 32u
#define PRODUCT_BUFFER_SIZE 768u
#define PRODUCT_DUMP_TYPE_DATA 0u
#define PRODUCT_DUMP_TYPE_TABLE 1u

typedef struct __attribute__((packed)) {
  uint32_t id;
  char name[PRODUCT_DUMP_NAME_SIZE];
  uint32_t type;
  uint64_t address;
} product_dump_entry;

typedef struct __attribute__((packed)) {
  uint32_t version;
  uint32_t count;
  product_dump_entry entries[PRODUCT_DUMP_ENTRIES];
} product_dump_table_type;

typedef struct __attribute__((packed)) {
  uint32_t version;
  uint32_t magic;
  char name[PRODUCT_DUMP_NAME_SIZE];
  uint64_t address;
  uint64_t length;
} product_dump_data_record;

/* Start-up entry of group 1. */
void product_buffer_init(void);
void product_dump_lock(void);
void product_dump_unlock(void);
/* The application table, or null before (or without) the set-up. */
product_dump_table_type *product_dump_table(void);
/* The root table (count 0 when the IMEM word did not hold the magic). */
product_dump_table_type *product_dump_root(void);
/* 1 when appended, 0 when there is no table or it is full. */
uint32_t product_dump_add(uint32_t id, uint32_t type, uint64_t address);

/* A fresh boot for tests. */
void product_dump_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
