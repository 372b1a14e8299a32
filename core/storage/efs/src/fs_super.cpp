// The superblock: finding the newest valid copy by age, formatting a device
// that holds no file system, writing checkpoints with their CRC-30, and the
// upgrade steps an older format version asks for.
#include "fs_super.h"

#include <string.h>

#include "crc.h"
#include "err.h"
#include "fs_pm_bytes.h"
#include "f3_msg.h"
#include "fs_factory.h"
#include "fs_log.h"
#include "fs_osal.h"

namespace {

constexpr char kMagic[8] = {'E', 'F', 'S', 'S', 'u', 'p', 'e', 'r'};
// Latched by fs_super_request_format and taken by the next fs_super_mount, so a request counts for
// one mount only.
bool g_format_request = false;

uint32_t le32(const uint8_t *p) { return fs_le32(p); }
void put32(uint8_t *p, uint32_t v) { fs_put_le32(p, v); }

// The length is in bits and leaves out the last 4 bytes, where the CRC itself is stored: a
// 2048-byte page gives 16352. The 16-bit cast holds up to 8192-byte pages (65504).
uint32_t page_crc(const uint8_t *page, uint32_t size) { return crc30_calc(page, (uint16_t)(size * 8 - 32)); }

// Rounds up to the next power: 128 gives 7, 129 would give 8.
uint32_t log2u(uint32_t v) {
  uint32_t s = 0;
  while ((1u << s) < v) s++;
  return s;
}

// What a candidate page is: 0 not a superblock, 1 carries the magic but
// cannot be used, 2 a valid copy (with the upgrade steps it asks for).
int validate(const fs_super *sb, const uint8_t *p, uint32_t *steps) {
  if (memcmp(p + FS_SB_MAGIC, kMagic, sizeof kMagic) != 0) return 0;
  uint16_t version = (uint16_t)(p[FS_SB_VERSION] | p[FS_SB_VERSION + 1] << 8);
  if (version < 36) return 1;
  // The low bit of the version tells the device kind and the rest is the format: 39 is format 19
  // on NAND. A copy for the other kind stops the system instead of being rejected.
  if ((version & 1) != (sb->nand ? 1 : 0)) ERR_FATAL(version, sb->nand, 0);
  uint32_t format = version / 2u;
  // Formats 18 to 22 are accepted. The step mask has one bit per upgrade step: 18 and 19 ask for
  // steps 1, 2 and 3 (0xE), 20 for 2 and 3, 21 for 3 alone, 22 for none.
  if (format < 18 || format > 22) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "superblock of unknown format version %d", version);
    return 1;
  }
  if (le32(p + FS_SB_PAGES_PER_BLOCK) != sb->pages_per_block || le32(p + FS_SB_BLOCK_COUNT) != sb->blocks) return 1;
  if (le32(p + sb->page_size - 4) != page_crc(p, sb->page_size)) return 1;
  *steps = format <= 19 ? 0xEu : format == 20 ? 0xCu : format == 21 ? 0x8u : 0u;
  return 2;
}

// A copy's page that is programmed but holds no copy this engine can use:
// when log pages follow it in its block, the copy was written and the file
// system used after it, so the device is not blank.
bool log_follows(fs_super *sb, uint32_t block) {
  // The scan reads into sb->page, so whatever the caller had there is lost. It starts at the
  // second page and ends at the first erased one; a page that fails to read is passed over.
  uint32_t first = block * sb->pages_per_block;
  for (uint32_t i = 1; i < sb->pages_per_block; i++) {
    int rd = fs_device_read_page(sb->dev, first + i, sb->page, 2, 0);
    if (rd == FLASH_DEVICE_FAIL_PAGE_ERASED) return false;
    uint32_t seq = 0;
    if (rd == 0 && fs_log_page_valid(sb->page, sb->page_size, &seq)) return true;
  }
  return false;
}

void erase_region(fs_super *sb) {
  for (uint32_t b = sb->blocks - sb->super_blocks; b < sb->blocks; b++) {
    if (sb->dev->ops.bad_block_check(sb->dev, b) != 0) continue;
    // A block that will not erase is retired as bad; only failing to mark it is fatal.
    if (fs_device_erase_block(sb->dev, b, 2) != 0 && sb->dev->ops.mark_block_bad(sb->dev, b) != 0)
      ERR_FATAL(b, 0, 0);
  }
}

// Builds the superblock in sb->page only; nothing reaches flash until fs_super_write. That call
// raises the age before writing, so the first copy on flash carries age 1.
void format(fs_super *sb) {
  uint8_t *p = sb->page;
  uint32_t ps = sb->page_size, ppb = sb->pages_per_block;
  memset(p, 0, ps);
  put32(p + FS_SB_CONST, FS_SB_CONST_VALUE);
  fs_sb_set16(sb, FS_SB_VERSION, sb->current_version);
  fs_sb_set16(sb, FS_SB_AGE, 0);
  memcpy(p + FS_SB_MAGIC, kMagic, sizeof kMagic);
  put32(p + FS_SB_PAGES_PER_BLOCK, ppb);
  put32(p + FS_SB_PAGE_SIZE, ps);
  put32(p + FS_SB_BLOCK_COUNT, sb->blocks);
  put32(p + FS_SB_LOG_HEAD, FS_SB_NONE);
  for (uint32_t i = 0; i < 32; i++) put32(p + FS_SB_INFO + 4 * i, FS_SB_NONE);
  // The numbers for 2048-byte pages, 64 pages per block and 1024 blocks: fanout 512, s 9, and 226
  // roots for each of the two tables.
  uint32_t fanout = ps / 4, s = log2u(fanout), roots = (ps - 240) / 8;
  uint32_t total = sb->blocks * ppb;
  uint32_t depth = 1, top = total - 1;
  // Adds levels until the top one fits the root array: 65536 pages exceed 226, one shift leaves
  // top 127, so depth is 2 with 128 roots used.
  while (top + 1 > roots) {
    top >>= s;
    depth++;
  }
  uint32_t ptable_pages = 0;
  // Sums the table pages level by level; in the example one level of 128 pages is enough.
  for (uint32_t x = total;;) {
    x = (x + fanout - 1) / fanout;
    ptable_pages += x;
    if (x < roots) break;
  }
  uint32_t log_first = sb->blocks - sb->super_blocks;
  // Room for both tables twice over plus spare blocks: 6 + 2 * 4 = 14 in the example. Data then
  // takes blocks 0 to 1001, the tables 1002 to 1015 and the log 1016 to 1023.
  uint32_t ptable_blocks = 6 + 2 * ((2 * ptable_pages + ppb - 1) / ppb);
  if (log_first <= ptable_blocks) ERR_FATAL(log_first, ptable_blocks, sb->blocks);
  fs_sb_set16(sb, FS_SB_FANOUT, (uint16_t)fanout);
  fs_sb_set16(sb, FS_SB_DEPTH, (uint16_t)depth);
  fs_sb_set16(sb, FS_SB_ROOT_USED, (uint16_t)(top + 1));
  fs_sb_set16(sb, FS_SB_FOUR, 4);
  put32(p + FS_SB_DATA_BLOCKS, log_first - ptable_blocks);
  put32(p + FS_SB_PTABLE_END, log_first);
  put32(p + FS_SB_LOG_FIRST, log_first);
  put32(p + FS_SB_LOG_END, sb->blocks);
  put32(p + FS_SB_LOG_BAD, 0);
  for (uint32_t i = FS_SB_ROOTS; i + 4 <= FS_SB_ROOTS + 2 * roots * 4; i += 4) put32(p + i, FS_SB_NONE);
  sb->current_page = FS_SB_NONE;
  sb->upgrade = 0;
}

// Must run before fs_super_find, which relies on the block counts and the NAND flag set here.
void load_geometry(fs_super *sb, fs_device_t dev) {
  sb->dev = dev;
  sb->nand = fs_device_is_nand(dev);
  sb->page_size = dev->ops.page_size(dev);
  sb->pages_per_block = dev->ops.pages_per_block(dev);
  sb->blocks = dev->ops.block_count(dev);
  sb->super_blocks = fs_super_region_blocks(sb->page_size);
  sb->current_version = sb->nand ? FS_SB_VERSION_NAND : FS_SB_VERSION_NOR;
}

}  // namespace

extern "C" {

uint32_t fs_sb_get(const fs_super *sb, uint32_t off) { return le32(sb->page + off); }
void fs_sb_set(fs_super *sb, uint32_t off, uint32_t v) { put32(sb->page + off, v); }
uint16_t fs_sb_get16(const fs_super *sb, uint32_t off) { return (uint16_t)(sb->page[off] | sb->page[off + 1] << 8); }
void fs_sb_set16(fs_super *sb, uint32_t off, uint16_t v) {
  sb->page[off] = (uint8_t)v;
  sb->page[off + 1] = (uint8_t)(v >> 8);
}

// True when b, the first argument, is the newer age. Ages wrap at 16 bits, so the top and bottom
// quarters are compared the other way round: 3 is newer than 65530. Equal ages are not newer.
int fs_super_age_newer(uint16_t b, uint16_t a) {
  if (b < 16384 && a >= 49152) return 1;
  if (a < 16384 && b >= 49152) return 0;
  return a < b;
}

uint32_t fs_super_region_blocks(uint32_t page_size) { return page_size == 512 ? 32u : 8u; }

uint32_t fs_super_find(fs_super *sb, fs_device_t dev) {
  sb->dev = dev;
  sb->status = FS_SUPER_BLANK;
  sb->rejected = sb->rejected_newer = sb->unreadable = sb->used_unreadable = 0;
  if (!sb->nand) ERR_FATAL(dev->type, 0, 0);  // only the NAND kinds reach a mount
  uint32_t best = FS_SB_NONE, best_steps = 0;
  uint16_t best_age = 0;
  // 32 entries cover the largest region, since each block offers one candidate at most.
  uint16_t rejected_ages[32];
  uint32_t nrejected = 0;
  for (uint32_t b = sb->blocks - sb->super_blocks; b < sb->blocks; b++) {
    if (dev->ops.bad_block_check(dev, b) != 0) continue;
    uint32_t page = b * sb->pages_per_block;
    int rd = fs_device_read_page(dev, page, sb->page, 0, 0);
    if (rd == FLASH_DEVICE_FAIL_PAGE_ERASED) continue;
    if (rd != 0) {
      // A first page of a log block holds nothing but copies.
      sb->unreadable++;
      if (log_follows(sb, b)) sb->used_unreadable++;
      continue;
    }
    uint32_t steps = 0;
    int v = validate(sb, sb->page, &steps);
    if (v == 0) {
      if (log_follows(sb, b)) sb->used_unreadable++;
      continue;
    }
    uint16_t age = fs_sb_get16(sb, FS_SB_AGE);
    if (v == 1) {
      if (nrejected < 32) rejected_ages[nrejected++] = age;
      sb->rejected++;
      continue;
    }
    // On equal ages the copy found first stays.
    if (best == FS_SB_NONE || fs_super_age_newer(age, best_age)) {
      best = page;
      best_age = age;
      best_steps = steps;
    }
  }
  if (best == FS_SB_NONE) {
    if (sb->rejected || sb->used_unreadable) sb->status = FS_SUPER_UNUSABLE;
    return FS_SB_NONE;
  }
  // Done after the scan because the best age is not final until each block has been seen.
  for (uint32_t i = 0; i < nrejected; i++)
    if (fs_super_age_newer(rejected_ages[i], best_age)) sb->rejected_newer++;
  // Later candidates and log_follows have overwritten sb->page, so the winner is read again.
  fs_device_read_page(dev, best, sb->page, 0, 1);
  sb->status = FS_SUPER_FOUND;
  sb->current_page = best;
  sb->upgrade = best_steps;
  return best;
}

int fs_super_mount(fs_super *sb, fs_device_t dev, int *fresh) {
  load_geometry(sb, dev);
  if (sb->page_size < FS_SB_MIN_PAGE) ERR_FATAL(FS_SB_MIN_PAGE, sb->page_size, 0);
  if (sb->nand && sb->page_size != 512 && sb->pages_per_block > 64) ERR_FATAL(sb->page_size, sb->pages_per_block, 0);
  if (sb->blocks <= sb->super_blocks) ERR_FATAL(sb->blocks, sb->super_blocks, 0);
  if (!sb->page) sb->page = static_cast<uint8_t *>(fs_malloc_128(sb->page_size));
  *fresh = 0;
  sb->format_refused = 0;
  // A request never erases a file system that is found. On a blank region it only skips the
  // factory import.
  bool requested = g_format_request;
  g_format_request = false;
  uint32_t found = fs_super_find(sb, dev);
  // A blank region may lie behind a factory image programmed raw.
  if (found == FS_SB_NONE && sb->status == FS_SUPER_BLANK && !requested && sb->nand) {
    int32_t page = fs_factory_import(sb, dev);
    if (page >= 0) return 0;
  }
  if (found != FS_SB_NONE) {
    if (sb->rejected_newer || sb->unreadable)
      F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "superblock: %d newer copies bad, %d unreadable, mounted page %d",
               sb->rejected_newer, sb->unreadable, found);
    sb->format_refused = requested;
    if (requested)
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "superblock: format asked of a valid file system, mounted page %d instead",
               found);
    return 0;
  }
  // Only a blank region goes on to be erased; signs of earlier use end the mount with -1 and leave
  // the flash untouched.
  if (sb->status == FS_SUPER_UNUSABLE) {
    if (sb->rejected)
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "superblock: %d copies found, none usable: not formatting", sb->rejected);
    else
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR,
               "superblock: %d copies unreadable and the log shows a file system: not formatting",
               sb->used_unreadable);
    return -1;
  }
  erase_region(sb);
  format(sb);
  *fresh = 1;
  return 0;
}

// Looks for a superblock without importing, erasing or formatting; sb->page and the status fields
// are still replaced.
int fs_super_check(fs_super *sb, fs_device_t dev, int *missing) {
  load_geometry(sb, dev);
  if (!sb->page) sb->page = static_cast<uint8_t *>(fs_malloc_128(sb->page_size));
  *missing = fs_super_find(sb, dev) == FS_SB_NONE;
  return *missing ? -1 : 0;
}

int fs_super_write(fs_super *sb, uint32_t page) {
  fs_sb_set16(sb, FS_SB_AGE, (uint16_t)(fs_sb_get16(sb, FS_SB_AGE) + 1));
  // The old version number stays on flash while upgrade steps are pending, so a restart midway
  // derives the same steps again from it.
  if (fs_sb_get16(sb, FS_SB_VERSION) != sb->current_version && !sb->upgrade)
    fs_sb_set16(sb, FS_SB_VERSION, sb->current_version);
  // Comes after the last change to the page, as the CRC covers the age and version too.
  put32(sb->page + sb->page_size - 4, page_crc(sb->page, sb->page_size));
  int r = fs_device_write_page(sb->dev, page, sb->page, 0);
  // A failed NAND write leaves current_page on the previous copy and returns the error to the
  // caller; the age stays raised.
  if (r == 0) sb->current_page = page;
  else if (!sb->nand) ERR_FATAL(page, r, 0);
  return r;
}

// The second table follows the first directly: with 226 roots, table 1 index 5 is entry 231.
// Neither argument is range-checked.
uint32_t fs_super_get_root(const fs_super *sb, uint32_t table, uint32_t index) {
  uint32_t roots = (sb->page_size - 240) / 8;
  return le32(sb->page + FS_SB_ROOTS + 4 * (table * roots + index));
}

// Changes the page in memory only; the next fs_super_write makes it last.
void fs_super_set_root(fs_super *sb, uint32_t table, uint32_t index, uint32_t value) {
  uint32_t roots = (sb->page_size - 240) / 8;
  put32(sb->page + FS_SB_ROOTS + 4 * (table * roots + index), value);
}

void fs_upgrade_set(fs_super *sb, uint32_t step) {
  if (step >= 32) ERR_FATAL(step, 0, 0);
  sb->upgrade |= 1u << step;
}
void fs_upgrade_clear(fs_super *sb, uint32_t step) {
  if (step >= 32) ERR_FATAL(step, 0, 0);
  sb->upgrade &= ~(1u << step);
}
int fs_upgrade_pending(const fs_super *sb, uint32_t step) {
  if (step >= 32) ERR_FATAL(step, 0, 0);
  return (sb->upgrade >> step) & 1;
}

void fs_super_request_format(void) { g_format_request = true; }

void fs_super_format(fs_super *sb) { format(sb); }
void fs_super_erase_region(fs_super *sb) { erase_region(sb); }

}  // extern "C"
