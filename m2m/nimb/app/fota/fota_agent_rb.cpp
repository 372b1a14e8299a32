// The delta-engine agent and the porting layer the engine calls: block and
// delta accesses mapped onto the partition layer, the engine's file
// operations refused (only raw partitions are updated).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "delta_engine.h"
#include "fota_i.h"
#include "nimb_fota.h"

namespace {

uint32_t g_block;         // erase block of the current target
uint32_t g_backup_start;  // offset of the engine's backup area in id 4
// Static because the engine is handed a pointer to it; its ten entries set the limit on the block
// count in fota_agent_rb.
uint32_t g_offsets[10];

const fota_partition_header *hdr(void *ctx) { return static_cast<const fota_partition_header *>(ctx); }

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Reserves the last count blocks of "scrub". With 10 blocks of 4096 bytes in a partition of
// 0x100000, the area starts at 0xF6000. The product is compared in 64 bits first, so the
// subtraction can't wrap.
bool fota_rb_backup_init(uint32_t count) {
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_SCRUB, &block, &size)) return false;
  if ((uint64_t)count * block > size) return false;
  g_backup_start = size - count * block;
  return true;
}

// The engine's working memory.
void *fota_rb_ram_alloc(uint32_t size) {
  void *mem = nullptr;
  // A size of 0 also gives null, so a package asking for no memory is refused like a failed
  // allocation.
  return size && nimb_fota_base_buffer_alloc(size, &mem) ? mem : nullptr;
}

}  // namespace

// Besides answering, this stores the target's block size in g_block, which the backup accesses
// depend on. It must run before them, and fota_agent_rb calls it before starting the engine.
extern "C" uint32_t fota_rb_block_size_get(void *ctx) {
  uint32_t block = 0, size = 0;
  if (!ctx || !nimb_fota_base_partition_info_get(hdr(ctx)->partition_id, &block, &size)) return DELTA_FAIL;
  g_block = block;
  return block;
}

extern "C" uint32_t fota_rb_backup_block_read(void *, void *buffer, uint32_t offset, uint32_t size) {
  fota_printf(2, 0, "Rbb [0x%02X] Offset: 0x%08X, Size: 0x%08X", 4u, offset, size);
  // A whole, aligned block goes through the block read; any other range uses the plain data read.
  // Offsets count from the start of the backup area, not of the partition.
  if (size == g_block && (offset % g_block) == 0)
    return nimb_fota_base_partition_block_read(FOTA_PART_SCRUB, g_backup_start + offset, buffer) ? 0 : DELTA_FAIL;
  return nimb_fota_base_partition_data_read(FOTA_PART_SCRUB, g_backup_start + offset, buffer, size) ? 0 : DELTA_FAIL;
}

extern "C" uint32_t fota_rb_backup_block_write(void *, uint32_t offset, const void *buffer) {
  fota_printf(2, 0, "Wbb [0x%02X] Offset: 0x%08X, Size: 0x%08X", 4u, g_backup_start + offset, g_block);
  // No size is passed: a write covers one full block, and buffer must hold that much.
  return nimb_fota_base_partition_block_write(FOTA_PART_SCRUB, g_backup_start + offset, buffer) ? 0 : DELTA_FAIL;
}

extern "C" uint32_t fota_rb_block_write(void *ctx, uint32_t offset, const void *buffer) {
  fota_printf(2, 0, "Wr  [0x%02X] Offset: 0x%08X, Size: 0x%08X", (unsigned)hdr(ctx)->partition_id, offset, g_block);
  return nimb_fota_base_partition_block_write(hdr(ctx)->partition_id, offset, buffer) ? 0 : DELTA_FAIL;
}

extern "C" uint32_t fota_rb_image_read(void *ctx, void *buffer, uint32_t offset, uint32_t size) {
  fota_printf(2, 0, "Rb  [0x%02X] Offset: 0x%08X, Size: 0x%08X", (unsigned)hdr(ctx)->partition_id, offset, size);
  return nimb_fota_base_partition_data_read(hdr(ctx)->partition_id, offset, buffer, size) ? 0 : DELTA_FAIL;
}

extern "C" uint32_t fota_rb_delta_read(void *ctx, void *buffer, uint32_t offset, uint32_t, uint32_t size) {
  const fota_partition_header *h = hdr(ctx);
  fota_printf(2, 0, "Rdd [0x%02X] Offset: 0x%08X, Size: 0x%08X", 3u, offset, size);
  // The engine reads only inside the header's agent data.
  if (h->agent_len < 12 || offset > h->agent_len - 12 || size > h->agent_len - 12 - offset) return DELTA_FAIL;
  // The delta starts behind the 12 parameter bytes. The test above subtracts instead of adding, so
  // large values can't wrap: with agent_len 112, offset 90 leaves 10 bytes and a size of 20 is
  // refused.
  return nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, h->agent_offset + 12 + offset, buffer, size)
             ? 0
             : DELTA_FAIL;
}

extern "C" uint32_t fota_rb_progress(void *, uint32_t percent) {
  fota_progress(percent);
  return 0;
}

extern "C" uint32_t fota_rb_watchdog(void) {
  fota_activity_tick();
  return 0;
}

extern "C" uint32_t fota_rb_trace(void *, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fota_vprintf(1, format, ap);
  va_end(ap);
  return 0;
}

// The engine's file operations: this system updates raw partitions only.
extern "C" {
uint32_t RB_OpenFile(void *, const char *, uint32_t, long *) { return DELTA_FAIL; }
uint32_t RB_CloseFile(void *, long) { return DELTA_FAIL; }
uint32_t RB_ReadFile(void *, long, uint32_t, void *, uint32_t) { return DELTA_FAIL; }
uint32_t RB_WriteFile(void *, long, uint32_t, const void *, uint32_t) { return DELTA_FAIL; }
uint32_t RB_SyncFile(void *, long) { return DELTA_FAIL; }
uint32_t RB_GetFileSize(void *, long) { return DELTA_FAIL; }
uint32_t RB_GetAvailableFreeSpace(void *, const char *, uint32_t *) { return DELTA_FAIL; }
uint32_t RB_ResizeFile(void *, long, uint32_t) { return DELTA_FAIL; }
uint32_t RB_CopyFile(void *, const char *, const char *) { return DELTA_FAIL; }
uint32_t RB_MoveFile(void *, const char *, const char *) { return DELTA_FAIL; }
uint32_t RB_DeleteFile(void *, const char *) { return DELTA_FAIL; }
uint32_t RB_Link(void *, const char *, const char *) { return DELTA_FAIL; }
uint32_t RB_Unlink(void *, const char *) { return DELTA_FAIL; }
uint32_t RB_SetFileAttributes(void *, const char *, uint32_t, uint32_t, uint32_t) { return DELTA_FAIL; }
uint32_t RB_CreateFolder(void *, const char *) { return DELTA_FAIL; }
uint32_t RB_DeleteFolder(void *, const char *) { return DELTA_FAIL; }
uint32_t RB_SyncAll(void *) { return DELTA_FAIL; }
}

// Everything that can be refused is checked before the engine starts, since from then on the
// target is rewritten in place. Each stage has its own negative result; 0 means the engine
// reported success.
extern "C" int32_t fota_agent_rb(fota_partition_header **hp) {
  if (!hp || !*hp) return -1;
  fota_partition_header *h = *hp;
  fota_printf(0, 0, "Starting agent rb");
  uint8_t par[12];
  if (h->agent_len < 12 || !nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, h->agent_offset, par, sizeof par))
    return -1;
  // The agent data opens with three little-endian words: the working memory size, the expected
  // block size and the number of backup blocks.
  uint32_t ram = get32(par), sector = get32(par + 4), count = get32(par + 8);
  if (count > 10) return -2;
  // Must precede the overlap test below, which compares against the g_backup_start set here.
  if (!fota_rb_backup_init(count)) return -3;
  // The backup area must not lie under the package it is read from.
  // Summed wide: an end that wrapped would pass as one below the area.
  const uint64_t end = (uint64_t)h->agent_offset + h->agent_len;
  uint32_t pkg_end = (uint32_t)end;
  // The adjustment turns the package offset into one comparable with the area's start in "scrub".
  // A package ending exactly at that start is still accepted.
  if (end > 0xFFFFFFFFu || !nimb_fota_base_offset_adjust(FOTA_PART_PACKAGE, &pkg_end) || pkg_end > g_backup_start)
    return -3;
  uint32_t block = fota_rb_block_size_get(h);
  // The package's block size must equal the target's, because the offsets handed to the engine are
  // multiples of it.
  if (block == DELTA_FAIL || block != sector) return -4;
  // Entries past count are zeroed so that none survive from an earlier run. Three blocks of 4096
  // give 0, 4096, 8192 and then seven zeros.
  for (uint32_t i = 0; i < 10; i++) g_offsets[i] = i < count ? block * i : 0;
  void *mem = fota_rb_ram_alloc(ram);
  if (!mem) return -5;
  uint32_t work[7] = {0};
  fota_rb_engine_params p{};
  p.ram = mem;
  p.ram_size = ram;
  p.backup_count = count;
  p.backup_offsets = g_offsets;
  p.one = 1;
  p.work = work;
  p.flag = 1;
  // The header is the context that the callbacks turn back with hdr() to find the target partition
  // and the delta's place in the package, so it must stay valid for the whole run.
  p.context = h;
  uint32_t r = delta_engine_run(&p);
  // Released before the result is looked at, so success and failure both give the memory back.
  nimb_fota_base_buffer_free(mem);
  if (r != 0) return -6;
  fota_printf(0, 0, "Done");
  return 0;
}
