// The RPMB storage client's calls that the version table makes (koru_stor.h),
// on the table's own untyped handles: the client's two-word {index, 0}
// records. The table's users reach them only through gp_version_rpmb, which
// the unit tests replace.
#pragma once

#include <cstdint>

struct gp_version_rpmb_ops {
  int32_t (*device_init)(uint32_t, const void *, void *);
  int32_t (*open_partition)(const void *, uint32_t, void *);
  int32_t (*add_partition)(const void *, uint32_t, uint32_t);
  int32_t (*read_sectors)(const void *, uint32_t, uint32_t, void *);
  int32_t (*write_sectors)(const void *, uint32_t, uint32_t, const void *);
};
extern gp_version_rpmb_ops gp_version_rpmb;
