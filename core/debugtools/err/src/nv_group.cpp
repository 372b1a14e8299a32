// Non-volatile item groups: small item files under /nv/item_files, the list
// files in /nv/item_files/conf that name them for the backup tools, default
// values, and reads with a size check.
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "efs.h"
#include "err_action.h"
#include "f3_msg.h"
#include "fs_lib.h"

struct nv_group_instance {
  const char *item_format;  // root, then folder and item name
  const char *list_prefix;  // list file base name before the index
  bool list_newline;        // the list file's content ends in "\n"
  uint16_t ssid;            // subsystem of its F3 messages
  bool report_success;
  struct {
    uint8_t first, last;
    char folder[10];
    const nv_item_entry *items;
  } slot;
};

nv_group_instance nv_group_err = {"/nv/item_files/dnt/%s/%s", "dnt_err", false, 100, true, {}};
nv_group_instance nv_group_f3_trace = {"/nv/item_files/f3_trace/%s/%s", "f3_trace", true, 7, false, {}};

namespace {

constexpr char kListDir[] = "/nv/item_files/conf/";
constexpr uint32_t kPutFlags = EFS_O_AUTODIR | EFS_O_CREAT | EFS_O_RDWR;  // 0x80042
constexpr uint32_t kPutMode = 0777;

alignas(4) constexpr char kBadSlotText[] = "nv_group.c:item group slot %d refused";
alignas(4) constexpr char kListFailText[] = "nv_group.c:list file %d not written";
alignas(4) constexpr char kDefaultFailText[] = "nv_group.c:default of item %d not written";
alignas(4) constexpr char kNoGroupText[] = "nv_group.c:no item group for id %d";
alignas(4) constexpr char kSizeText[] = "nv_group.c:item %d size %d, asked %d";
alignas(4) constexpr char kMissingText[] = "nv_group.c:item %d missing";
alignas(4) constexpr char kReadText[] = "nv_group.c:item %d read";
constexpr err_fatal_const kPathTooLong = {88, ERR_FATAL_FORMAT, "nv_group.c"};

void say(const nv_group_instance *inst, uint16_t line, const char *text, uint32_t a1, uint32_t a2 = 0,
         uint32_t a3 = 0) {
  const f3_msg_const rec = {line, inst->ssid, F3_LVL_HIGH, {text}};
  f3_msg_send3(&rec, a1, a2, a3);
}

// An item reads only when the file holds exactly the asked size: a file of
// any other size, or one the file system cannot read (no root mounted),
// counts as missing.
int item_get(const char *path, void *out, uint32_t size) {
  return efs_get(path, out, size) == (int)size ? 0 : -1;
}

// Whatever lies under the name (even a file of another size or kind) is
// kept: only a name that does not resolve at all is written.
bool item_exists(const char *path) {
  efs_stat_type st;
  return efs_stat(path, &st) == 0;
}

int item_put(const char *path, const void *data, uint32_t size, uint32_t flags, uint32_t mode) {
  return efs_put(path, data, size, (int)flags, (uint16_t)mode) == 0 ? 0 : -1;
}

bool item_path(const nv_group_instance *inst, const char *folder, const char *name, char *out) {
  int n = snprintf(out, NV_PATH_MAX + 1, inst->item_format, folder, name);
  if (n < 0 || (uint32_t)n > NV_PATH_MAX) err_fatal_raise(&kPathTooLong, (uint32_t)n, 0, 0);
  return true;
}

}  // namespace

extern "C" uint32_t nv_group_register(nv_group_instance *inst, uint32_t slot, uint8_t first, uint8_t last,
                                      const nv_item_entry *items, const char *folder) {
  if (!inst) return 0;
  if (slot != 0) {
    say(inst, 40, kBadSlotText, slot);
    return 0;
  }
  if (first > last || !items || !folder) return 0;
  uint32_t ok = 1;
  for (uint32_t id = first; id <= last; id++) {
    uint32_t index = id - first;
    char list[NV_PATH_MAX + 1];
    char path[NV_PATH_MAX + 2];
    snprintf(list, sizeof list, "%s%s%u%s", kListDir, inst->list_prefix, (unsigned)index, ".conf");
    item_path(inst, folder, items[index].name, path);
    if (item_exists(list)) continue;  // left as it is, whatever it holds
    size_t len = strlen(path);
    if (inst->list_newline) path[len++] = '\n';
    if (item_put(list, path, (uint32_t)len, kPutFlags, kPutMode) < 0) {
      say(inst, 61, kListFailText, index);
      ok = 0;
    }
  }
  if (!ok) return 0;
  inst->slot.first = first;
  inst->slot.last = last;
  snprintf(inst->slot.folder, sizeof inst->slot.folder, "%s", folder);
  inst->slot.items = items;
  return 1;
}

extern "C" uint32_t nv_group_write_default(nv_group_instance *inst, uint32_t index, const nv_item_entry *items,
                                           const char *folder, uint8_t value) {
  if (!inst || !items || !folder) return 0;
  char path[NV_PATH_MAX + 1];
  item_path(inst, folder, items[index].name, path);
  uint8_t existing;
  if (item_get(path, &existing, 1) >= 0) return 1;
  if (item_put(path, &value, 1, kPutFlags, kPutMode) < 0) {
    say(inst, 102, kDefaultFailText, index);
    return 0;
  }
  return 1;
}

extern "C" uint32_t nv_group_read(nv_group_instance *inst, uint8_t id, uint32_t size, void *out) {
  if (!inst) return NV_GROUP_READ_BAD;
  const auto &g = inst->slot;
  if (!g.items || id < g.first || id > g.last) {
    say(inst, 121, kNoGroupText, id);
    return NV_GROUP_READ_BAD;
  }
  const nv_item_entry &item = g.items[id - g.first];
  if (item.size != size) {
    say(inst, 127, kSizeText, id, item.size, size);
    return NV_GROUP_READ_BAD;
  }
  char path[NV_PATH_MAX + 1];
  item_path(inst, g.folder, item.name, path);
  if (!out || item_get(path, out, size) < 0) {
    say(inst, 134, kMissingText, id);
    return NV_GROUP_READ_MISSING;
  }
  if (inst->report_success) say(inst, 138, kReadText, id);
  return NV_GROUP_READ_OK;
}
