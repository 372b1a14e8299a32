// The mount-fault tests' small file system on the engine tests' partition,
// the pages of its superblock and log region made unreadable, and the check
// that a mount of it keeps every file, says what it lost, or refuses with a
// message and changes nothing.
#ifndef FS_MOUNT_FAULTS_H
#define FS_MOUNT_FAULTS_H

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs_pm_data.h"

namespace mft {

// The files of the small file system: path and content.
const std::vector<std::pair<std::string, std::string>> &small_files();
// Makes them on the chip of the running board (formatting it), and after
// them `extra` more small files (which move where the log stands).
void make_small_fs(uint32_t extra = 0);
// The programmed pages of the superblock and log region (partition pages).
std::vector<uint32_t> log_region_pages();
// Reads of the page fail (more flipped bits than the ECC mends), or no longer.
void make_unreadable(uint32_t page);
void make_readable(uint32_t page);

// The page manager and ZOD2 mounted on the chip as the image mounts them;
// the error messages sent since are kept for said().
struct mounted {
  std::unique_ptr<fs_pm_data> pm = std::make_unique<fs_pm_data>();
  bool ok = false;
  mounted();
  ~mounted();
};
bool said(const std::string &text);
// Any message of any level with the text, sent since forget_sent().
bool sent(const std::string &text);
void forget_sent();

// Every file of the small file system reads whole.
void expect_intact(const std::string &what);

enum class outcome { intact, refused, reported };
// The small file system made (with extra files), the page made unreadable,
// then mounted twice:
// every file intact, or the loss reported (the mount says so, no file holds
// other bytes), or refused with a message (and intact once the page reads
// again); the first mount's outcome.
outcome check_fault(uint32_t page, const std::string &what, uint32_t extra = 0);

}  // namespace mft

#endif
