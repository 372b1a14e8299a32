/* tessera's storage-partition client: small partitions of a replay-protected
 * storage device, each read and written by whole sectors strictly inside
 * itself. Device 11 is the secure kernel's own replay-protected memory
 * block; other devices are reached through the normal world's
 * storage-partition listener (0x2001); device 3 and the handles of the
 * second back end (device handle 1, client handles 16 to 142) go to the
 * koru_rpmbw_* functions, which this system does not offer.
 *
 * Results: 0 success, -1 failure or no free slot, -2 bad argument or bad
 * answer, -4 no such partition, -5 no answering back end, -6 out of memory,
 * -19 duplicate partition id; other values are the back end's status
 * (for device 11 the memory block's result code: 2 authentication failure,
 * 3 counter failure, 4 address failure, 5 write failure). */
#ifndef KORU_STOR_H
#define KORU_STOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORU_STOR_DEVICE_RPMB 11u
#define KORU_STOR_DEVICE_RPMBW 3u
#define KORU_STOR_LISTENER 0x2001u

#define KORU_STOR_ERR_FAILED (-1)
#define KORU_STOR_ERR_BAD_ARG (-2)
#define KORU_STOR_ERR_NO_PARTITION (-4)
#define KORU_STOR_ERR_NO_BACKEND (-5)
#define KORU_STOR_ERR_NO_MEMORY (-6)
#define KORU_STOR_ERR_DUPLICATE (-19)

/* A device handle (2 to 4) or a client, that is partition, handle (1 to 15):
 * {index, 0}. */
typedef struct koru_stor_handle {
  uint32_t index;
  uint32_t zero;
} koru_stor_handle;

/* koru_stor_device_get_info's 32 bytes. */
typedef struct koru_stor_device_info {
  uint32_t device_id;
  uint8_t guid[16];
  uint32_t sector_size;
  uint32_t sectors;
  uint32_t free_sectors;
} koru_stor_device_info;

/* koru_stor_client_get_info's 28 bytes. */
typedef struct koru_stor_client_info {
  uint32_t device_id;
  uint8_t guid[16];
  uint32_t sector_size;
  uint16_t partition_sectors;
  uint16_t zero;
} koru_stor_client_info;

/* A partition as the listener's partition list and the table additions
 * describe it (40 bytes). */
typedef struct stor_partition_desc {
  uint8_t reserved[32];
  uint32_t partition_id;
  uint32_t sectors;
} stor_partition_desc;

int32_t koru_stor_device_init(uint32_t device_id, const uint8_t *guid, koru_stor_handle *device);
int32_t koru_stor_open_partition(const koru_stor_handle *device, uint32_t partition_id, koru_stor_handle *client);
int32_t koru_stor_add_partition(const koru_stor_handle *device, uint32_t partition_id, uint32_t sectors);
int32_t koru_stor_device_get_info(const koru_stor_handle *device, koru_stor_device_info *out);
int32_t koru_stor_client_get_info(const koru_stor_handle *client, koru_stor_client_info *out);
int32_t koru_stor_read_sectors(const koru_stor_handle *client, uint32_t first, uint32_t count, void *out);
int32_t koru_stor_write_sectors(const koru_stor_handle *client, uint32_t first, uint32_t count, const void *data);
int32_t koru_stor_read_wp_config(void *arg);
int32_t koru_stor_write_wp_config(void *arg);
int32_t koru_stor_remove_client(const koru_stor_handle *client);
int32_t koru_query_rpmb_enablement(void *arg);

/* The application's client context (device records, client entries), made
 * by GPAppLib_init and freed by GPAppLib_appShutdown: 0 or -6. */
int32_t stor_client_context_init(void);
void stor_client_context_free(void);

#ifdef __cplusplus
}
#endif

#endif
