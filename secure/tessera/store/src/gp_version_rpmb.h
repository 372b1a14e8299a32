// The RPMB storage client's calls that the version table makes. They wait
// for the RPMB storage client: declared weak here, so that until it is in
// the library the RPMB form finds no device (a null entry) and the table
// falls back as it does when the device cannot be opened. Handles are the
// client's two-word {index, 0} records. The table's users reach them only
// through gp_version_rpmb, which the unit tests replace.
#pragma once

#include <cstdint>

extern "C" {
int32_t koru_stor_device_init(uint32_t device_id, const void *guid, void *device_handle) __attribute__((weak));
int32_t koru_stor_open_partition(const void *device_handle, uint32_t partition_id, void *client_handle)
    __attribute__((weak));
int32_t koru_stor_add_partition(const void *device_handle, uint32_t partition_id, uint32_t sectors)
    __attribute__((weak));
int32_t koru_stor_read_sectors(const void *client_handle, uint32_t first, uint32_t count, void *out)
    __attribute__((weak));
int32_t koru_stor_write_sectors(const void *client_handle, uint32_t first, uint32_t count, const void *data)
    __attribute__((weak));
}

struct gp_version_rpmb_ops {
  int32_t (*device_init)(uint32_t, const void *, void *);
  int32_t (*open_partition)(const void *, uint32_t, void *);
  int32_t (*add_partition)(const void *, uint32_t, uint32_t);
  int32_t (*read_sectors)(const void *, uint32_t, uint32_t, void *);
  int32_t (*write_sectors)(const void *, uint32_t, uint32_t, const void *);
};
extern gp_version_rpmb_ops gp_version_rpmb;
