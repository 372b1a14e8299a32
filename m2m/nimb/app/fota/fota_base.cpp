// The partition base of the firmware update: small ids over the application
// flash calls, in the units the NAND requires. Every call opens its
// partition, does its work and closes it again; no handle is kept.
#include <mbedtls/sha256.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "flash_part.h"
#include "fota_i.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "tlmm.h"

uint32_t nimb_fota_package_block_size = 0x20000u;
uint32_t nimb_fota_package_write_unit = 0x800u;

namespace {

const char *const kNames[FOTA_PART_ID_LIMIT] = {
    "t_fota_stat", "apps", "scrub", "scrub", "scrub", "ico", "tz_backup", "rpm_backup", "0:BACKUP", nullptr,
    "sbl", "mibib", "tz", "0:MBA", "acdb", "rpm", "vdsp", "secdata", "0:DEVCFG", "0:VDSP",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "vdsp_tiny", "vdsp_paging", "multi_image", "tz_devcfg", "tz_devcfg_backup"};

const char kInstallerVersion[] = "10.6.2.1";

struct geometry {
  uint32_t page, block, size;
};

// An open partition with its geometry; closes on every path.
struct open_part {
  zubo_flash_handle h = 0;
  bool open = false;
  geometry g{};
  const char *name = nullptr;
  ~open_part() {
    if (open) zubo_Flash_Close(&h);
  }
  bool start(uint32_t id) {
    if (!nimb_fota_base_partition_name_get(id, &name)) return false;
    int32_t r = zubo_Flash_Open(&h, name);
    if (r != 0) {
      fota_trace("Error %d", -3);
      fota_trace("Flash open %s: %ld", name, (long)r);
      return false;
    }
    open = true;
    zubo_flash_info info{};
    r = zubo_Flash_Get_Info(h, &info);
    if (r != 0) {
      fota_trace("Error %d", -4);
      return false;
    }
    if (info.page_size_kb == 0 || info.block_size_kb == 0) {
      fota_trace("Bad info");
      return false;
    }
    g.page = info.page_size_kb * 1024u;
    g.block = info.block_size_kb * 1024u;
    g.size = info.block_count * g.block;
    if (g.size == 0 || info.block_count > 0xFFFFFFFFu / g.block) {
      fota_trace("PartitionSize failure");
      return false;
    }
    return true;
  }
};

// Offset and length inside the partition, without wrapping.
bool in_bounds(const geometry &g, uint32_t offset, uint32_t size) {
  return offset <= g.size && size <= g.size - offset;
}

bool adjusted(uint32_t id, uint32_t *offset) {
  if (!nimb_fota_base_offset_adjust(id, offset)) {
    fota_trace("Error %d", -7);
    return false;
  }
  return true;
}

}  // namespace

void fota_trace(const char *fmt, ...) {
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  nimb_trace_log_text(__FILE__, __LINE__, kFotaTraceClass, 2, line);
}

extern "C" uint32_t nimb_fota_base_partition_name_get(uint32_t id, const char **name) {
  if (!name) {
    fota_trace("Error %d", -1);
    return 0;
  }
  if (id >= FOTA_PART_ID_LIMIT || !kNames[id]) {
    fota_trace("Error %d", -2);
    return 0;
  }
  *name = kNames[id];
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_info_get_extended(uint32_t id, uint32_t *block_size,
                                                              uint32_t *partition_size, uint32_t *page_size) {
  if (!block_size || !partition_size || !page_size) {
    fota_trace("Error %d", -1);
    return 0;
  }
  open_part p;
  if (!p.start(id)) return 0;
  *block_size = p.g.block;
  *partition_size = p.g.size;
  *page_size = p.g.page;
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_info_get(uint32_t id, uint32_t *block_size, uint32_t *partition_size) {
  uint32_t page = 0;
  return nimb_fota_base_partition_info_get_extended(id, block_size, partition_size, &page);
}

extern "C" uint32_t nimb_fota_base_offset_adjust(uint32_t id, uint32_t *offset) {
  if (!offset) return 0;
  if (id != FOTA_PART_PACKAGE) return 1;
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_APPS, &block, &size)) return 0;
  uint32_t rounded = (size + block - 1) / block * block;
  if (*offset > 0xFFFFFFFFu - rounded) return 0;
  *offset += rounded;
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_data_read(uint32_t id, uint32_t offset, void *buffer, uint32_t size) {
  if (!buffer) {
    fota_trace("Error %d", -1);
    return 0;
  }
  if (size == 0) {
    fota_trace("Size failure: %ld", (long)size);
    return 0;
  }
  if (id == FOTA_PART_RAM) {
    fota_trace("[RAM] Rd Data Addr:0x%08X Size:0x%08X", offset, size);
    memcpy(buffer, reinterpret_cast<const void *>(static_cast<uintptr_t>(offset)), size);
    return 1;
  }
  if (!adjusted(id, &offset)) return 0;
  open_part p;
  if (!p.start(id)) return 0;
  fota_trace("[%s] Rd Data Addr:0x%08X Size:0x%08X", p.name, offset, size);
  if (!in_bounds(p.g, offset, size)) {
    fota_trace("Error %d", -8);
    return 0;
  }
  void *page = nimb_os_malloc(p.g.page);
  if (!page) {
    fota_trace("Error %d", -5);
    return 0;
  }
  uint8_t *out = static_cast<uint8_t *>(buffer);
  while (size) {
    uint32_t index = offset / p.g.page, within = offset % p.g.page;
    uint32_t n = p.g.page - within < size ? p.g.page - within : size;
    int32_t r = zubo_Flash_Read(p.h, index, 1, page);
    if (r != 0) {
      fota_trace("Error %d", (int)r);
      nimb_os_free(page);
      return 0;
    }
    memcpy(out, static_cast<uint8_t *>(page) + within, n);
    out += n;
    offset += n;
    size -= n;
  }
  nimb_os_free(page);
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_data_write(uint32_t id, uint32_t offset, const void *buffer,
                                                       uint32_t size) {
  if (!buffer) {
    fota_trace("Error %d", -1);
    return 0;
  }
  if (!adjusted(id, &offset)) return 0;
  open_part p;
  if (!p.start(id)) return 0;
  fota_trace("[%s] Wr Data Addr:0x%08X Size:0x%08X", p.name, offset, size);
  if (size == 0 || size % p.g.page) {
    fota_trace("Bad size");
    return 0;
  }
  if (offset % p.g.page) {
    fota_trace("Bad DataOffset");
    return 0;
  }
  // Checked before the first page, so a write that would run off the end
  // leaves the partition as it was.
  if (!in_bounds(p.g, offset, size)) {
    fota_trace("Error %d", -8);
    return 0;
  }
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  for (uint32_t i = 0; i < size / p.g.page; i++) {
    int32_t r = zubo_Flash_Write(p.h, offset / p.g.page + i, 1, in + i * p.g.page);
    if (r != 0) {
      fota_trace("Error %d", (int)r);
      return 0;
    }
  }
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_block_erase(uint32_t id, uint32_t offset) {
  if (!adjusted(id, &offset)) return 0;
  open_part p;
  if (!p.start(id)) return 0;
  fota_trace("[%s] Un Block Addr:0x%08X", p.name, offset);
  if (offset >= p.g.size) {
    fota_trace("Error %d", -8);
    return 0;
  }
  fota_trace("EraseBlockIndex=%d", (int)(offset / p.g.block));
  int32_t r = zubo_Flash_Erase(p.h, offset / p.g.block, 1);
  if (r != 0) {
    fota_trace("Error %d", (int)r);
    return 0;
  }
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_block_write(uint32_t id, uint32_t offset, const void *buffer) {
  if (!buffer) {
    fota_trace("Error %d", -1);
    return 0;
  }
  if (id == FOTA_PART_RAM) {
    uint32_t block = nimb_fota_package_block_size;
    fota_trace("[RAM] Wr Data Addr:0x%08X Size:0x%08X", offset, block);
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(offset)), buffer, block);
    return 1;
  }
  if (!adjusted(id, &offset)) return 0;
  open_part p;
  if (!p.start(id)) return 0;
  fota_trace("[%s] Wr Block Addr:0x%08X", p.name, offset);
  if (offset % p.g.block) {
    fota_trace("Bad DataOffset");
    return 0;
  }
  if (!in_bounds(p.g, offset, p.g.block)) {
    fota_trace("Error %d", -8);
    return 0;
  }
  int32_t r = zubo_Flash_Erase(p.h, offset / p.g.block, 1);
  if (r != 0) {
    fota_trace("Error %d", (int)r);
    return 0;
  }
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  uint32_t pages = p.g.block / p.g.page;
  for (uint32_t i = 0; i < pages; i++) {
    r = zubo_Flash_Write(p.h, offset / p.g.page + i, 1, in + i * p.g.page);
    if (r != 0) {
      fota_trace("Error %d", (int)r);
      return 0;
    }
  }
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_block_read(uint32_t id, uint32_t offset, void *buffer) {
  if (!buffer) {
    fota_trace("Error %d", -1);
    return 0;
  }
  if (!adjusted(id, &offset)) return 0;
  open_part p;
  if (!p.start(id)) return 0;
  fota_trace("[%s] Rd Block Addr:0x%08X", p.name, offset);
  if (offset % p.g.block || !in_bounds(p.g, offset, p.g.block)) {
    fota_trace("Error %d", -8);
    return 0;
  }
  int32_t r = zubo_Flash_Read(p.h, offset / p.g.page, p.g.block / p.g.page, buffer);
  if (r != 0) {
    fota_trace("Error %d", (int)r);
    return 0;
  }
  return 1;
}

extern "C" uint32_t nimb_fota_base_partition_block_blank(uint32_t id, uint32_t offset) {
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(id, &block, &size)) return 0;
  void *buf = nullptr;
  if (!nimb_fota_base_buffer_alloc(block, &buf)) return 0;
  memset(buf, 0xFF, block);
  uint32_t ok = nimb_fota_base_partition_block_write(id, offset, buf);
  nimb_fota_base_buffer_free(buf);
  return ok;
}

extern "C" uint32_t nimb_fota_partition_erase(uint32_t id) {
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(id, &block, &size)) return 0;
  // The package area of id 3 is only the part of "scrub" behind the apps
  // copy; its adjusted offsets must stay inside the partition.
  uint32_t start = 0;
  if (!nimb_fota_base_offset_adjust(id, &start)) return 0;
  for (uint32_t off = 0; start + off < size; off += block)
    if (!nimb_fota_base_partition_block_erase(id, off)) return 0;
  return 1;
}

extern "C" uint32_t nimb_fota_base_buffer_alloc(uint32_t size, void **out) {
  if (size == 0 || !out) {
    fota_trace("Error %d", -1);
    return 0;
  }
  *out = nimb_os_malloc(size);
  if (!*out) {
    fota_trace("Error %d", -5);
    return 0;
  }
  return 1;
}

extern "C" uint32_t nimb_fota_base_buffer_free(void *p) {
  if (!p) {
    fota_trace("Error %d", -1);
    return 0;
  }
  nimb_os_free(p);
  return 1;
}

extern "C" uint32_t nimb_fota_base_disable_lpm(void) { return 1; }

extern "C" uint32_t fota_installer_version_get(char *buffer) {
  if (!buffer) return 0;
  memcpy(buffer, kInstallerVersion, sizeof kInstallerVersion);
  return 1;
}

namespace {

constexpr uint32_t kActivityPin = 76;
constexpr uint64_t kActivityCounts = 1000;

struct activity {
  bool ready = false;
  bool tried = false;
  uint32_t pin = kActivityPin;
  uint32_t id = 0;
  uint32_t level = 0;
  uint64_t last = 0;
} g_activity;

bool activity_now(uint64_t *now) {
  const fota_update_env &env = fota_env();
  if (env.time_now) return env.time_now(now) == 0;
  return nimb_os_hwTmr_getTime(now) == 0;
}

}  // namespace

extern "C" void fota_activity_init(void) {
  if (g_activity.tried) return;
  g_activity.tried = true;
  const fota_update_env &env = fota_env();
  g_activity.pin = env.activity_pin ? env.activity_pin : kActivityPin;
  uint64_t now = 0;
  // Without the counter the output could never change: the pin is left
  // to whoever else wants it.
  if (!activity_now(&now)) {
    fota_trace("Error %d", -9);
    return;
  }
  zubo_TLMM_Config c{g_activity.pin, 0, 1, 0, 0};
  int32_t r = zubo_TLMM_GetGpioId(&c, &g_activity.id);
  if (r == ZUBO_TLMM_OK) r = zubo_TLMM_ConfigGpio(g_activity.id, &c);
  if (r != ZUBO_TLMM_OK) {
    fota_trace("Error %d", -10);
    fota_trace("GPIO %u: %ld", (unsigned)g_activity.pin, (long)r);
    return;
  }
  g_activity.last = now;
  g_activity.level = 0;
  g_activity.ready = true;
}

extern "C" void fota_activity_toggle(void) {
  g_activity.level ^= 1u;
  zubo_TLMM_DriveGpio(g_activity.id, g_activity.pin, g_activity.level);
}

extern "C" void fota_activity_tick(void) {
  if (!g_activity.ready) return;
  uint64_t now = 0;
  if (!activity_now(&now) || now - g_activity.last <= kActivityCounts) return;
  fota_activity_toggle();
  g_activity.last = now;
}

extern "C" void fota_activity_reset(void) { g_activity = activity{}; }

extern "C" uint32_t fota_partition_copy(uint32_t from, uint32_t to) {
  uint32_t fb = 0, fs = 0, fp = 0, tb = 0, ts = 0, tp = 0;
  if (!nimb_fota_base_partition_info_get_extended(from, &fb, &fs, &fp)) return 0;
  if (!nimb_fota_base_partition_info_get_extended(to, &tb, &ts, &tp)) return 0;
  if (fb != tb) {
    fota_trace("Error FromBlockSize 0x%08X, ToBlockSize 0x%08X", fb, tb);
    return 0;
  }
  if (fp != tp) {
    fota_trace("Error FromLpaSize 0x%08X, ToLpaSize 0x%08X", fp, tp);
    return 0;
  }
  if (fs > ts) {
    fota_trace("Error FromPartitionSize: 0x%08X, ToPartitionSize: 0x%08X", fs, ts);
    return 0;
  }
  uint32_t unit = fp < 8192u ? 8192u : fp;
  void *buf = nullptr;
  if (!nimb_fota_base_buffer_alloc(unit, &buf)) return 0;
  for (uint32_t b = 0; b < fs; b += fb) {
    if (!nimb_fota_base_partition_block_erase(to, b)) goto fail;
    for (uint32_t u = 0; u < fb; u += unit) {
      if (!nimb_fota_base_partition_data_read(from, b + u, buf, unit)) goto fail;
      if (!nimb_fota_base_partition_data_write(to, b + u, buf, unit)) goto fail;
    }
  }
  nimb_fota_base_buffer_free(buf);
  return 1;
fail:
  nimb_fota_base_buffer_free(buf);
  return 0;
}

extern "C" uint32_t fota_partition_sha256(uint32_t id, uint32_t length, uint32_t start, uint8_t digest[32]) {
  if (!digest) {
    fota_trace("Error %d", -1);
    return 0;
  }
  uint32_t block = 0, size = 0, page = 0;
  if (length && !nimb_fota_base_partition_info_get_extended(id, &block, &size, &page)) return 0;
  uint32_t unit = page < 8192u ? 8192u : page;
  void *buf = nullptr;
  if (length && !nimb_fota_base_buffer_alloc(unit, &buf)) return 0;
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  uint32_t done = 0, units = 0;
  while (done < length) {
    uint32_t n = length - done < unit ? length - done : unit;
    if (units && units % 16 == 0) fota_sleep(10);
    if (!nimb_fota_base_partition_data_read(id, start + done, buf, n)) {
      mbedtls_sha256_free(&ctx);
      nimb_fota_base_buffer_free(buf);
      return 0;
    }
    mbedtls_sha256_update_ret(&ctx, static_cast<uint8_t *>(buf), n);
    done += n;
    units++;
  }
  mbedtls_sha256_finish_ret(&ctx, digest);
  mbedtls_sha256_free(&ctx);
  if (buf) nimb_fota_base_buffer_free(buf);
  return 1;
}
