/* The factory image: a mounted file system exported as a stream of 512-byte
 * chunks (a header, then its in-use clusters one page each), and the
 * import that turns such an image, programmed raw into a blank partition,
 * into a mountable file system at the first mount. */
#ifndef FS_FACTORY_H
#define FS_FACTORY_H

#include <stdint.h>

#include "fs_buffer.h"
#include "fs_device.h"
#include "fs_super.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_FACTORY_CHUNK 512u
#define FS_FACTORY_MAGIC0 0x34856787u
#define FS_FACTORY_MAGIC1 0x92347759u
#define FS_FACTORY_VERSION 4u

/* Header offsets (little-endian). */
#define FS_FH_MAGIC0 0u
#define FS_FH_MAGIC1 4u
#define FS_FH_VERSION 8u     /* u16 */
#define FS_FH_SB_VERSION 10u /* u16 */
#define FS_FH_PAGES_PER_BLOCK 12u
#define FS_FH_PAGE_SIZE 16u
#define FS_FH_BLOCKS 20u
#define FS_FH_CLUSTERS 24u
#define FS_FH_INFO 28u /* 32 words */

/* Where an export stands: step 0 header, 1 padding of the first page,
 * 2 clusters; chunk counts 512-byte chunks from the start of the image.
 * Start with both zero. */
struct fs_factory_state {
  uint8_t step;
  uint32_t chunk;
};

/* The next 512 bytes of the image of the file system under the buffer
 * cache (whose changes must be on flash: the clusters are read through the
 * page manager): 512, 0 when the stream has ended (the state is then back
 * at its start), -5 for an unknown step, -EFS_EIO when a cluster's page
 * cannot be read (the state stays at that chunk). */
int fs_factory_export_chunk(struct fs_factory_state *st, uint8_t *chunk, fs_buffer_t b);

/* Called by the mount of a device without a superblock: builds the file
 * system from a factory image at the start of the partition and writes its
 * superblock. The superblock page, or -1 (nothing written) when the device
 * holds no image this device can take. */
int32_t fs_factory_import(struct fs_super *sb, fs_device_t dev);

#ifdef __cplusplus
}
#endif

#endif
