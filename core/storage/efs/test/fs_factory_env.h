// The factory image's test rig: ZOD2 over the real engine on the board's
// NAND partition, an export of its image, and the raw programming of an
// image into the blanked partition, as the factory's programmer does.
#ifndef FS_FACTORY_ENV_H
#define FS_FACTORY_ENV_H

#include <stdint.h>

#include <string>
#include <vector>

#include "fs_pm_env.h"

namespace fft {

// Mounts ZOD2 as the root on a page manager mounted on the partition
// (what fs_pm_init made is in e.rc and e.pm.mount_report).
void mount(pmt::engine &e);
// The whole image of the mounted file system, chunk by chunk.
std::string export_image();
// Erases every block of the partition, marks the given partition blocks bad
// as the factory would, and programs the image page by page from the first
// good block on, skipping bad blocks. The image is padded to whole pages.
void program_raw(const std::string &image, const std::vector<uint32_t> &bad_blocks = {});

}  // namespace fft

#endif
