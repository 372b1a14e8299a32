// ZOD2's pass-throughs to the storage engine: group reservations and quotas, the
// device information and the idle and forced collection.
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

// --- the engine's group accounting and collection --------------------------------

int set_reservation(efs_vnode *, uintptr_t gid, uintptr_t bytes, uintptr_t) {
  begin();
  return end(g_z.B->ops->set_reservation(g_z.B, (uint32_t)gid, (uint32_t)bytes));
}
int set_quota(efs_vnode *, uintptr_t gid, uintptr_t bytes, uintptr_t) {
  begin();
  return end(g_z.B->ops->set_quota(g_z.B, (uint32_t)gid, (uint32_t)bytes));
}
// The record of the group query (the library calls' efs_group_info).
struct group_info {
  uint32_t quota, reservation, used;
};
int group_query(efs_vnode *, uintptr_t gid, uintptr_t rec, uintptr_t) {
  group_info *g = (group_info *)rec;
  return g_z.B->ops->get_group(g_z.B, (uint32_t)gid, &g->quota, &g->reservation, &g->used);
}
// The record of the device information slot (the task's efs_device_info_type).
struct device_info {
  uint32_t maker_id, device_id, block_count, pages_per_block, page_size, total_page_size;
  uint32_t kind;
  uint32_t sub_pages, device_page_size; /* of the file system's device record */
  char name[257];
};

int device_info_op(efs_vnode *, uintptr_t rec, uintptr_t, uintptr_t) {
  device_info *d = (device_info *)rec;
  fs_device_t dev = g_z.dev;
  static constexpr int8_t kKind[10] = {2, 2, 1, -1, 3, 5, 4, 6, -1, 0};
  if (dev->type >= 10 || kKind[dev->type] < 0) Z_FATAL(dev->type, 0, 32);
  *d = device_info{};
  auto word = [dev](uint32_t (*op)(fs_device_t)) { return op ? op(dev) : 0u; };
  d->maker_id = word(dev->ops.device_maker_id);
  d->device_id = word(dev->ops.device_id);
  d->block_count = word(dev->ops.block_count);
  d->pages_per_block = word(dev->ops.pages_per_block);
  d->page_size = word(dev->ops.page_size);
  d->total_page_size = word(dev->ops.total_page_size);
  d->kind = (uint32_t)kKind[dev->type];
  d->sub_pages = dev->sub_pages;
  d->device_page_size = dev->device_page_size;
  const char *name = dev->ops.device_name ? dev->ops.device_name(dev) : nullptr;
  if (name) strncpy(d->name, name, sizeof d->name - 1);
  return 0;
}

int idle_collect(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return g_z.B->ops->gc_idle(g_z.B); }
int scrub(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) { return g_z.B->ops->scrub(g_z.B); }

}  // namespace fs_zod2_impl
