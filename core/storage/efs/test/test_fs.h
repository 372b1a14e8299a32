// A small in-memory file system behind the EFS node interface, for the
// front end's tests: directories, regular files, symbolic links
// and item files.
#ifndef TEST_FS_H
#define TEST_FS_H

#include <string>
#include <vector>

#include "efs_vnode.h"

namespace tfs {

// Registers the test file system as "testfs" (first, so the root) and the
// 19 empty instances, and mounts it as the root.
void boot();
// A restart of the front end over the same contents (what a power cut
// leaves): nodes, descriptors and mounts are new, the files stay.
void reboot();
// Puts that found the same item already stored.
uint32_t puts_skipped();
// What reached the synchronisation, lock and quota slots, in order.
std::vector<std::string> &calls();

}  // namespace tfs

#endif
