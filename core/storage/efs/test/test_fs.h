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

// Registers the test file system as "testfs" and nothing more, for a
// start-up that mounts its root itself.
void register_only();

// Files the next start of the file system finds at its root (names
// without '/'), as they would lie on flash.
void preload(const std::string &name, const std::string &data);

// What the engine's requests saw: synchronisation starts (slot 30, with
// their two values), golden copies (slot 40), and the image handed over
// (slot 46). Slot 45 lends image_buffer().
struct engine_log {
  uint32_t sync_starts = 0, sync_a = 0, sync_b = 0, golden_copies = 0;
  std::string image;
  uint32_t image_group = 0;
};
engine_log &engine();
std::string &image_buffer();

// A file written whole through the public calls (0 or -1), and read back
// whole ("<missing>" when it cannot be opened).
int write_file(const char *path, const std::string &text);
std::string read_file(const char *path);

}  // namespace tfs

#endif
