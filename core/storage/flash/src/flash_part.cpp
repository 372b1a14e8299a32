// Whole partitions by name: a table of three open partitions shared by all
// callers, every call under the flash-device glue lock, ranges in the pages
// and blocks of the bad-block-skipping partition layer; and the application
// flash calls over it, with handles that are table entries.
#include "flash_part.h"

#include <string.h>

#include "fs_device.h"

namespace {

struct part_slot {
  flash_bbm_handle h;
  char name[32];
  uint8_t opens;
};
part_slot g_table[3];
bool g_initialised;  // read and written under the glue lock only

part_slot *slot_of(flash_part_handle h) {
  if (!h) return nullptr;
  for (part_slot &s : g_table)
    if (s.h == h) return &s;
  return nullptr;
}

// Application handles: kind in the top byte, generation, index below.
constexpr uint32_t kKind = 0x46u;
struct app_slot {
  flash_part_handle h;
  uint16_t gen;
  bool used;
};
app_slot g_app[3];

uint32_t encode(uint32_t i) { return kKind << 24 | (uint32_t)g_app[i].gen << 8 | i; }
app_slot *decode(zubo_flash_handle handle) {
  uint32_t i = handle & 0xFF;
  if ((handle >> 24) != kKind || i >= 3 || !g_app[i].used || ((handle >> 8) & 0xFFFF) != g_app[i].gen) return nullptr;
  return &g_app[i];
}

template <typename F>
int32_t with_handle(zubo_flash_handle handle, F f) {
  flash_part_handle h;
  {
    vekt_mutex_guard hold(efs_flash_dev_mutex());
    app_slot *s = decode(handle);
    if (!s) return flash_error_to_zubo_error(FLASH_PART_ERR_INVALID);
    h = s->h;
  }
  return flash_error_to_zubo_error(f(h));
}

int pages_ok(flash_part_handle h, uint32_t first, uint32_t count) {
  flash_bbm_info bi{};
  if (flash_bbm_get_info(h, &bi) != 0) return 0;
  return count && first < bi.usable_pages && bi.usable_pages - count >= first && count <= bi.usable_pages;
}

}  // namespace

extern "C" {

int flash_part_open(flash_part_handle *out, const char *name) {
  if (!out || !name || !name[0]) return FLASH_PART_ERR_INVALID;
  // Names that do not fit the table's field with their terminator are refused.
  if (strlen(name) >= sizeof g_table[0].name) return FLASH_PART_ERR_INVALID;
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  g_initialised = true;
  for (part_slot &s : g_table)
    if (s.h && strcmp(s.name, name) == 0) {
      if (s.opens == 0xFF) return FLASH_PART_ERR_FAIL;
      s.opens++;
      *out = s.h;
      return 0;
    }
  for (part_slot &s : g_table) {
    if (s.h) continue;
    flash_bbm_handle h = nullptr;
    int r = flash_bbm_open(&h, name);
    if (r) return r;
    s.h = h;
    s.opens = 1;
    strncpy(s.name, name, sizeof s.name - 1);
    *out = h;
    return 0;
  }
  return FLASH_PART_ERR_FAIL;
}

int flash_part_close(flash_part_handle *hp) {
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  if (!g_initialised) return FLASH_PART_ERR_NOT_INIT;
  part_slot *s = hp ? slot_of(*hp) : nullptr;
  if (!s) return FLASH_PART_ERR_INVALID;
  if (--s->opens == 0) {
    flash_bbm_close(s->h);
    *s = part_slot{};
  }
  *hp = nullptr;
  bool any = false;
  for (part_slot &t : g_table) any |= t.h != nullptr;
  // The table goes back to uninitialised; its lock stays for whoever comes
  // next.
  if (!any) g_initialised = false;
  return 0;
}

int flash_part_get_info(flash_part_handle h, zubo_flash_info *info) {
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  if (!g_initialised) return FLASH_PART_ERR_NOT_INIT;
  if (!slot_of(h) || !info) return FLASH_PART_ERR_INVALID;
  flash_bbm_info bi{};
  int r = flash_bbm_get_info(h, &bi);
  if (r) return r;
  memcpy(info->device_name, bi.device_name, sizeof info->device_name);
  info->maker_id = bi.maker_id;
  info->device_id = bi.device_id;
  info->page_count = bi.usable_pages;
  info->page_size_kb = bi.page_size_kb;
  info->block_count = bi.usable_blocks;
  info->block_size_kb = bi.block_size_kb;
  return 0;
}

int flash_part_read(flash_part_handle h, uint32_t first, uint32_t count, void *buf) {
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  if (!g_initialised) return FLASH_PART_ERR_NOT_INIT;
  if (!slot_of(h) || !buf || !pages_ok(h, first, count)) return FLASH_PART_ERR_INVALID;
  return flash_bbm_read(h, first, count, buf);
}

int flash_part_write(flash_part_handle h, uint32_t first, uint32_t count, const void *buf) {
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  if (!g_initialised) return FLASH_PART_ERR_NOT_INIT;
  if (!slot_of(h) || !buf || !pages_ok(h, first, count)) return FLASH_PART_ERR_INVALID;
  return flash_bbm_write(h, first, count, buf);
}

int flash_part_erase(flash_part_handle h, uint32_t first, uint32_t count) {
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  if (!g_initialised) return FLASH_PART_ERR_NOT_INIT;
  flash_bbm_info bi{};
  if (!slot_of(h) || !count || flash_bbm_get_info(h, &bi) != 0) return FLASH_PART_ERR_INVALID;
  if (first >= bi.usable_blocks || count > bi.usable_blocks || bi.usable_blocks - count < first)
    return FLASH_PART_ERR_INVALID;
  return flash_bbm_erase(h, first, count);
}

int flash_part_read_bytes(flash_part_handle h, uint32_t offset, uint32_t len, void *buf) {
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  if (!g_initialised) return FLASH_PART_ERR_NOT_INIT;
  flash_bbm_info bi{};
  if (!slot_of(h) || !buf || flash_bbm_get_info(h, &bi) != 0) return FLASH_PART_ERR_INVALID;
  uint32_t P = bi.page_size_kb * 1024, T = bi.usable_pages * P;
  if (len > T) return FLASH_PART_ERR_FAIL;
  if (offset >= T || T - len < offset) return FLASH_PART_ERR_INVALID;
  uint8_t *out = static_cast<uint8_t *>(buf);
  uint8_t *pb = flash_bbm_page_buffer(h);
  uint32_t page = offset / P, within = offset % P;
  if (within) {
    memset(pb, 0xAA, P);
    int r = flash_bbm_read(h, page, 1, pb);
    if (r) return r;
    uint32_t n = P - within < len ? P - within : len;
    memcpy(out, pb + within, n);
    out += n;
    len -= n;
    page++;
    if (!len) return 0;
  }
  uint32_t whole = len / P;
  if (whole) {
    int r = flash_bbm_read(h, page, whole, out);
    if (r) return r;
    out += whole * P;
    len -= whole * P;
    page += whole;
  }
  if (len) {
    memset(pb, 0xBB, P);
    int r = flash_bbm_read(h, page, 1, pb);
    if (r) return r;
    memcpy(out, pb, len);
  }
  return 0;
}

int32_t flash_error_to_zubo_error(int r) {
  switch (r) {
  case 0: return 0;
  case FLASH_PART_ERR_FAIL: return ZUBO_FLASH_ERR_FAIL;
  case FLASH_PART_ERR_NOT_INIT: return ZUBO_FLASH_ERR_NOT_INIT;
  case FLASH_PART_ERR_INVALID: return ZUBO_FLASH_ERR_INVALID;
  case FLASH_BBM_ERR_NO_MEMORY: return ZUBO_FLASH_ERR_NO_MEMORY;
  case FLASH_BBM_ERR_BAD_BLOCKS: return ZUBO_FLASH_ERR_PARTITION;
  default: return ZUBO_FLASH_ERR_OTHER;
  }
}

int32_t zubo_Flash_Open(zubo_flash_handle *out, const char *name) {
  if (!out || !name) return flash_error_to_zubo_error(FLASH_PART_ERR_INVALID);
  *out = 0;
  flash_part_handle h = nullptr;
  int r = flash_part_open(&h, name);
  if (r) return flash_error_to_zubo_error(r);
  vekt_mutex_guard hold(efs_flash_dev_mutex());
  for (uint32_t i = 0; i < 3; i++)
    if (!g_app[i].used) {
      g_app[i].used = true;
      g_app[i].h = h;
      g_app[i].gen++;
      *out = encode(i);
      return 0;
    }
  // More application handles than partitions can be open: give it back.
  flash_part_close(&h);
  return flash_error_to_zubo_error(FLASH_PART_ERR_FAIL);
}

int32_t zubo_Flash_Close(zubo_flash_handle *handle) {
  if (!handle) return flash_error_to_zubo_error(FLASH_PART_ERR_INVALID);
  flash_part_handle h;
  {
    vekt_mutex_guard hold(efs_flash_dev_mutex());
    app_slot *s = decode(*handle);
    if (!s) return flash_error_to_zubo_error(FLASH_PART_ERR_INVALID);
    h = s->h;
    s->used = false;
    s->h = nullptr;
  }
  *handle = 0;
  return flash_error_to_zubo_error(flash_part_close(&h));
}

int32_t zubo_Flash_Get_Info(zubo_flash_handle handle, zubo_flash_info *info) {
  if (!info) return flash_error_to_zubo_error(FLASH_PART_ERR_INVALID);
  return with_handle(handle, [&](flash_part_handle h) { return flash_part_get_info(h, info); });
}

int32_t zubo_Flash_Read(zubo_flash_handle handle, uint32_t first, uint32_t count, void *buf) {
  if (!buf) return flash_error_to_zubo_error(FLASH_PART_ERR_INVALID);
  return with_handle(handle, [&](flash_part_handle h) { return flash_part_read(h, first, count, buf); });
}

int32_t zubo_Flash_Write(zubo_flash_handle handle, uint32_t first, uint32_t count, const void *buf) {
  if (!buf) return flash_error_to_zubo_error(FLASH_PART_ERR_INVALID);
  return with_handle(handle, [&](flash_part_handle h) { return flash_part_write(h, first, count, buf); });
}

int32_t zubo_Flash_Erase(zubo_flash_handle handle, uint32_t first, uint32_t count) {
  return with_handle(handle, [&](flash_part_handle h) { return flash_part_erase(h, first, count); });
}

// Loaded applications get no raw flash: every id of the range is refused.
int32_t zubo_flash_kcall_handler(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return -8;
}

void flash_part_reset_state(void) {
  for (part_slot &s : g_table) s = part_slot{};
  for (app_slot &a : g_app) a = app_slot{};
  g_initialised = false;
}

}  // extern "C"
