// A small in-memory file system behind the EFS node interface, for the
// front end's tests: directories, regular files and symbolic links.
#ifndef TEST_FS_H
#define TEST_FS_H

#include "efs_vnode.h"

namespace tfs {

// Registers the test file system as "testfs" (first, so the root) and the
// 19 empty instances, and mounts it as the root.
void boot();

}  // namespace tfs

#endif
