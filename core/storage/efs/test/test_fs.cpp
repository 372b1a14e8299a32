// The test file system: inodes in a table, directory entries in a list per
// directory, file data and link texts in host memory.
#include "test_fs.h"

#include <string.h>

#include <string>
#include <vector>

namespace tfs {
namespace {

// Keeps a file system in host memory so that the efs calls can run without flash. Files,
// directories, links and items are slots in g_inodes; directories refer to them by index, and the
// handlers in g_ops work on that table directly. boot_keeping fills g_ops, registers g_fs with the
// kMount callbacks and mounts the root, and read_node then ties a vnode to its slot and to g_ops.
// Sync, lock, quota and engine handlers mostly just record what they were given in g_calls or
// g_engine. The state is global, so it carries over from one test to the next unless a boot resets
// it.
struct entry {
  std::string name;
  uint32_t inum;
};
struct inode {
  bool used;
  uint16_t mode;
  // Index of the containing directory, which is what ".." resolves to; the root holds its own
  // index, 1.
  uint32_t parent;
  std::vector<entry> entries;
  // File contents, item value or link text, depending on the type bits in mode.
  std::string data;
  uint16_t uid = 0, gid = 0;
};
std::vector<inode> g_inodes;
efs_fs_instance g_fs;
efs_vops g_ops;
uint32_t g_puts_skipped;
std::vector<std::string> g_calls;
// Read by start: true keeps the existing table across a mount, false rebuilds it.
bool g_keep;
std::vector<std::pair<std::string, std::string>> g_preload;
engine_log g_engine;
std::string g_image_buffer;
struct dir_cursor {
  uint32_t inum, at;
};


// The reference points into the vector, so it must not be held across new_inode, whose push_back
// can move the slots.
inode &ino(const efs_vnode *vp) { return g_inodes[vp->inum]; }

// Takes the lowest free slot, or grows the table when there is none. Numbers are therefore reused:
// after inode 3 is removed, the next file created becomes 3 if 1 and 2 are in use. Slot 0 is never
// handed out.
uint32_t new_inode(uint16_t mode, uint32_t parent) {
  for (uint32_t i = 1; i < g_inodes.size(); i++)
    if (!g_inodes[i].used) {
      // Assigning a whole inode also clears the entries, data, uid and gid left by the slot's
      // previous owner, because removal only drops the used flag.
      g_inodes[i] = inode{true, mode, parent, {}, {}};
      return i;
    }
  g_inodes.push_back(inode{true, mode, parent, {}, {}});
  return (uint32_t)g_inodes.size() - 1;
}

// Takes exactly length characters from next, so the component need not be null-terminated.
std::string name_of(const efs_nameidata *ndp) { return std::string(ndp->next, (size_t)ndp->length); }

// Returns 0 and sets *at on a match; on -EFS_ENOENT *at is left untouched and must not be read.
int find(uint32_t dir, const std::string &name, size_t *at) {
  const inode &d = g_inodes[dir];
  for (size_t i = 0; i < d.entries.size(); i++)
    if (d.entries[i].name == name) {
      *at = i;
      return 0;
    }
  return -EFS_ENOENT;
}

int lookup(efs_nameidata *ndp) {
  const inode &d = ino(ndp->dvp);
  if ((d.mode & EFS_S_IFMT) != EFS_S_IFDIR) return -EFS_ENOTDIR;
  std::string n = name_of(ndp);
  uint32_t target;
  // "." and ".." are not stored as entries, so they are answered here; this is also why an empty
  // directory has an empty entries list.
  if (n == ".") target = ndp->dvp->inum;
  else if (n == "..") target = d.parent;
  else {
    size_t at;
    if (find(ndp->dvp->inum, n, &at)) return -EFS_ENOENT;
    target = d.entries[at].inum;
  }
  ndp->vp = efs_vnode_get(&g_fs, g_fs.dev, target);
  return ndp->vp ? 0 : -EFS_EMFILE;
}

// Shared by create, mkdir, symlink and put: makes the inode, links it into the parent directory
// and hands the new vnode back in ndp->vp.
int add(efs_nameidata *ndp, uint16_t mode, const std::string &data) {
  if ((ino(ndp->dvp).mode & EFS_S_IFMT) != EFS_S_IFDIR) return -EFS_ENOTDIR;
  uint32_t i = new_inode(mode, ndp->dvp->inum);
  g_inodes[i].data = data;
  // The parent is indexed afresh here, because new_inode may just have moved the table.
  g_inodes[ndp->dvp->inum].entries.push_back(entry{name_of(ndp), i});
  ndp->vp = efs_vnode_get(&g_fs, g_fs.dev, i);
  return 0;
}

// The mask keeps the 12 permission bits, so type bits in the caller's mode cannot change what is
// created.
int create(efs_nameidata *ndp, uint16_t mode) { return add(ndp, EFS_S_IFREG | (mode & 0xFFF), ""); }
int mkdir_op(efs_nameidata *ndp, uint16_t mode) { return add(ndp, EFS_S_IFDIR | (mode & 0xFFF), ""); }
int symlink_op(efs_nameidata *ndp, const char *text) { return add(ndp, EFS_S_IFLNK | 0777, text); }

int remove_entry(efs_nameidata *ndp) {
  size_t at;
  if (find(ndp->dvp->inum, name_of(ndp), &at)) return -EFS_ENOENT;
  inode &d = g_inodes[ndp->dvp->inum];
  // The slot must be freed before the erase, since the erase destroys the entry that holds its
  // number.
  g_inodes[d.entries[at].inum].used = false;
  d.entries.erase(d.entries.begin() + (long)at);
  return 0;
}

int unlink_op(efs_nameidata *ndp) { return remove_entry(ndp); }

int rmdir_op(efs_nameidata *ndp) {
  if ((ino(ndp->vp).mode & EFS_S_IFMT) != EFS_S_IFDIR) return -EFS_ENOTDIR;
  // Removing a populated directory would leave its children's slots in use with no entry leading
  // to them.
  if (!ino(ndp->vp).entries.empty()) return -EFS_ENOTEMPTY;
  return remove_entry(ndp);
}

// Host memory is not a flash chip's worth of room: files stop at 4 MB
// (the secure library's image, the largest file a test stores, is over 1 MB).
constexpr uint64_t kMaxFile = 4u << 20;

int32_t write_op(efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag) {
  std::string &d = ino(vp).data;
  if (oflag & EFS_O_APPEND) pos = (uint32_t)d.size();
  // The sum is taken in 64 bits so that it cannot wrap; once it passes, the 32-bit sums below are
  // at most 4 MB.
  if ((uint64_t)pos + n > kMaxFile) return -EFS_ENOSPC;
  // A write past the end fills the gap with zeros: 5 bytes at position 100 of a 10-byte file give
  // 105 bytes, with 10 to 99 zero.
  if (d.size() < pos + n) d.resize(pos + n, '\0');
  memcpy(&d[pos], buf, n);
  return (int32_t)n;
}

int32_t read_op(efs_vnode *vp, uint32_t pos, void *buf, uint32_t n) {
  const std::string &d = ino(vp).data;
  // Returning 0 at the end of the data is what ends the loop in read_file: a 300-byte file comes
  // back as 256, 44, then 0.
  if (pos >= d.size()) return 0;
  uint32_t k = (uint32_t)std::min<size_t>(n, d.size() - pos);
  memcpy(buf, d.data() + pos, k);
  return (int32_t)k;
}

int truncate_op(efs_vnode *vp, uint32_t len) {
  if (len > kMaxFile) return -EFS_ENOSPC;
  ino(vp).data.resize(len, '\0');
  return 0;
}

void *opendir_op(efs_vnode *vp) {
  if ((ino(vp).mode & EFS_S_IFMT) != EFS_S_IFDIR) return nullptr;
  // The cursor is owned by the caller's handle and freed by closedir_op. It stores the inode
  // number rather than a reference, so table growth between reads does no harm.
  return new dir_cursor{vp->inum, 0};
}

int readdir_op(efs_vnode *, void *h, efs_dirent *e) {
  dir_cursor *c = static_cast<dir_cursor *>(h);
  const inode &d = g_inodes[c->inum];
  if (c->at >= d.entries.size()) return -EFS_EEOF;
  strncpy(e->d_name, d.entries[c->at++].name.c_str(), sizeof e->d_name - 1);
  return 0;
}

int closedir_op(efs_vnode *, void *h) {
  delete static_cast<dir_cursor *>(h);
  return 0;
}

int getstat_op(efs_vnode *vp, efs_stat_type *st) {
  st->st_dev = vp->dev;
  st->st_ino = vp->inum;
  st->st_mode = ino(vp).mode;
  st->st_nlink = 1;
  st->st_size = (uint32_t)ino(vp).data.size();
  st->st_blksize = 2048;
  st->st_uid = ino(vp).uid;
  st->st_gid = ino(vp).gid;
  return 0;
}

// Item files: the whole value at once, at most 128 bytes.
int put_op(efs_vnode *, uintptr_t a, uintptr_t b, uintptr_t) {
  efs_nameidata *ndp = reinterpret_cast<efs_nameidata *>(a);
  const efs_put_request *req = reinterpret_cast<const efs_put_request *>(b);
  if (req->length > 128) return -305;
  std::string data(static_cast<const char *>(req->data), req->length);
  uint16_t mode = (uint16_t)(EFS_S_IFITM | (req->mode & 0xFFF));
  if (ndp->vp) {
    // Counts puts that would change neither value nor mode; the assignments below still run.
    g_puts_skipped += ino(ndp->vp).data == data && ino(ndp->vp).mode == mode;
    ino(ndp->vp).data = data;
    ino(ndp->vp).mode = mode;
    // read_node copies the mode into the vnode, so a later change has to be written to both
    // places.
    ndp->vp->mode = mode;
    return 0;
  }
  return add(ndp, mode, data);
}

int get_op(efs_vnode *vp, uintptr_t a, uintptr_t b, uintptr_t) {
  if ((ino(vp).mode & EFS_S_IFMT) != EFS_S_IFITM) return -EFS_EINVAL;
  // The requested size must equal the stored size exactly: asking for 16 bytes of a 12-byte item
  // fails rather than returning 12.
  if (ino(vp).data.size() != b) return -305;
  memcpy(reinterpret_cast<void *>(a), ino(vp).data.data(), b);
  return (int)b;
}

int chmod_op(efs_vnode *vp, uint16_t mode) {
  // Keeps the type bits and replaces only the low 12, so chmod cannot turn a file into a
  // directory.
  ino(vp).mode = (uint16_t)((ino(vp).mode & EFS_S_IFMT) | (mode & 0xFFF));
  vp->mode = ino(vp).mode;
  return 0;
}

int chown_op(efs_vnode *vp, int uid, int gid) {
  // An id of -1 means leave that one unchanged.
  if (uid != -1) ino(vp).uid = (uint16_t)uid;
  if (gid != -1) ino(vp).gid = (uint16_t)gid;
  return 0;
}

// The synchronisation and lock slots record what reached them.
int sync_start(efs_vnode *, uintptr_t a, uintptr_t b, uintptr_t) {
  g_calls.push_back("sync_start " + std::to_string(a) + " " + std::to_string(b));
  g_engine.sync_starts++;
  g_engine.sync_a = (uint32_t)a;
  g_engine.sync_b = (uint32_t)b;
  return 0;
}
int sync_wait(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) {
  g_calls.push_back("sync_wait");
  return 0;
}
int sync_finish(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) {
  g_calls.push_back("sync_finish");
  return 0;
}
int fs_lock_op(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) {
  g_calls.push_back("fs_lock");
  return 0;
}
int quota_op(efs_vnode *, uintptr_t a, uintptr_t b, uintptr_t) {
  g_calls.push_back("quota " + std::to_string(a) + " " + std::to_string(b));
  return 0;
}

bool is_dir(uint32_t i) { return (g_inodes[i].mode & EFS_S_IFMT) == EFS_S_IFDIR; }

int rename_op(efs_nameidata *o, efs_nameidata *n) {
  size_t at;
  if (find(o->dvp->inum, name_of(o), &at)) return -EFS_ENOENT;
  uint32_t i = g_inodes[o->dvp->inum].entries[at].inum;
  // Source and target are the same inode, so there is nothing to move; going on would remove the
  // target and free the inode being renamed.
  if (n->vp && n->vp->inum == i) return 0;
  if (n->vp && is_dir(i) && !is_dir(n->vp->inum)) return -EFS_ENOTDIR;
  if (n->vp && !is_dir(i) && is_dir(n->vp->inum)) return -EFS_EISDIR;
  if (n->vp && is_dir(n->vp->inum) && !g_inodes[n->vp->inum].entries.empty()) return -EFS_ENOTEMPTY;
  if (n->vp) remove_entry(n);
  g_inodes[o->dvp->inum].entries.erase(g_inodes[o->dvp->inum].entries.begin() + (long)at);
  g_inodes[n->dvp->inum].entries.push_back(entry{name_of(n), i});
  // Keeps ".." correct for a directory that moved to another parent.
  g_inodes[i].parent = n->dvp->inum;
  return 0;
}

int readlink_op(efs_vnode *vp, char *buf, uint32_t size) {
  const std::string &t = ino(vp).data;
  // Copies at most size bytes and adds no terminator; the caller must use the returned count.
  uint32_t n = (uint32_t)std::min<size_t>(t.size(), size);
  memcpy(buf, t.data(), n);
  return (int)n;
}

int start(efs_fs_instance *, const void *) {
  // The size test covers a reboot with no earlier boot: the table is still empty, so it is built
  // anyway.
  if (g_keep && g_inodes.size() >= 2) return 0;
  // Slot 0 stays unused and slot 1 becomes the root, the number get_root asks for.
  g_inodes.assign(2, inode{});
  g_inodes[1] = inode{true, EFS_S_IFDIR | 0755, 1, {}, {}};
  // Preloaded files go straight into the root, and the name is stored as one entry without
  // splitting it at slashes.
  for (const auto &f : g_preload) {
    uint32_t i = new_inode(EFS_S_IFREG | 0644, 1);
    g_inodes[i].data = f.second;
    g_inodes[1].entries.push_back(entry{f.first, i});
  }
  return 0;
}

int statvfs_op(efs_vnode *, efs_statvfs_type *st) {
  *st = efs_statvfs_type{};
  st->f_bsize = 2048;
  st->f_blocks = 1000;
  // Counts table slots, not bytes: a fresh table without preloads reports 998. Removing files does
  // not raise it, since the table never shrinks.
  st->f_bfree = st->f_bavail = 1000 - (uint32_t)g_inodes.size();
  st->f_namemax = 128;
  return 0;
}

int golden_op(efs_vnode *, uintptr_t, uintptr_t, uintptr_t) {
  g_engine.golden_copies++;
  return 0;
}
int image_buffer_op(efs_vnode *, uintptr_t addr, uintptr_t size, uintptr_t third) {
  // An empty buffer, the initial state, stands for a device that is not there; a test fills it
  // through image_buffer().
  if (g_image_buffer.empty()) return -EFS_ENODEV;
  *reinterpret_cast<uint32_t *>(addr) = (uint32_t)(uintptr_t)g_image_buffer.data();
  *reinterpret_cast<uint32_t *>(size) = (uint32_t)g_image_buffer.size();
  *reinterpret_cast<uint32_t *>(third) = 0;
  return 0;
}
int image_op(efs_vnode *, uintptr_t buf, uintptr_t size, uintptr_t group) {
  g_engine.image.assign(reinterpret_cast<const char *>(buf), size);
  g_engine.image_group = (uint32_t)group;
  return 0;
}
int stop(efs_fs_instance *) { return 0; }
int get_root(efs_fs_instance *fs, efs_vnode **root) {
  *root = efs_vnode_get(fs, fs->dev, 1);
  return *root ? 0 : -EFS_EMFILE;
}
efs_vnode *new_node(efs_fs_instance *, uint16_t, uint32_t, uint32_t) { return nullptr; }
int write_node(efs_fs_instance *, efs_vnode *) { return 0; }
int read_node(efs_fs_instance *, efs_vnode *vp, uint32_t inum) {
  // Rejects numbers beyond the table and slots whose file has been removed.
  if (inum >= g_inodes.size() || !g_inodes[inum].used) return -EFS_ENOENT;
  vp->mode = g_inodes[inum].mode;
  vp->vops = &g_ops;
  return 0;
}
int read_keyed(efs_fs_instance *, efs_vnode *, uint16_t, const void *, uint32_t) { return -EFS_EINVAL; }

const efs_mount_ops kMount = {
    .start = start,
    .stop = stop,
    .get_root = get_root,
    .new_node = new_node,
    .write_node = write_node,
    .read_node = read_node,
    .read_keyed = read_keyed,
    .release = nullptr,
};

void set_ops() {
  // Has to come first, so that the assignments below land on top of whatever it puts in the table.
  efs_vops_defaults(&g_ops);
  g_ops.lookup = lookup;
  g_ops.create = create;
  g_ops.unlink = unlink_op;
  g_ops.write = write_op;
  g_ops.read = read_op;
  g_ops.truncate = truncate_op;
  g_ops.mkdir = mkdir_op;
  g_ops.rmdir = rmdir_op;
  g_ops.opendir = opendir_op;
  g_ops.readdir = readdir_op;
  g_ops.closedir = closedir_op;
  g_ops.getstat = getstat_op;
  g_ops.rename = rename_op;
  g_ops.symlink = symlink_op;
  g_ops.readlink = readlink_op;
  g_ops.put = put_op;
  g_ops.get = get_op;
  g_ops.statvfs = statvfs_op;
  g_ops.chmod = chmod_op;
  g_ops.chown = chown_op;
  EFS_SLOT(&g_ops, EFS_SLOT_SYNC_START) = sync_start;
  EFS_SLOT(&g_ops, EFS_SLOT_SYNC_WAIT) = sync_wait;
  EFS_SLOT(&g_ops, EFS_SLOT_SYNC_FINISH) = sync_finish;
  EFS_SLOT(&g_ops, EFS_SLOT_FS_LOCK) = fs_lock_op;
  EFS_SLOT(&g_ops, EFS_SLOT_SET_QUOTA) = quota_op;
  EFS_SLOT(&g_ops, 40) = golden_op;
  EFS_SLOT(&g_ops, 45) = image_buffer_op;
  EFS_SLOT(&g_ops, 46) = image_op;
}

// The handlers and the vnode and API state are set up before the file system is registered, and
// the mount comes last because it needs the registered name. The call log and put counter restart
// here, but g_engine is kept, so a test wanting fresh counts resets it through engine().
void boot_keeping(bool keep) {
  g_keep = keep;
  g_puts_skipped = 0;
  g_calls.clear();
  set_ops();
  efs_vnode_init();
  efs_api_init();
  g_fs = efs_fs_instance{&kMount, 0, 0, nullptr};
  efs_register_fs("testfs", &g_fs);
  efs_nodev_register();
  efs_mount_root("testfs", nullptr);
}

// Registers without initialising the vnode or API layers and without mounting; g_keep stays as the
// last boot left it.
void register_only_fs() {
  set_ops();
  g_fs = efs_fs_instance{&kMount, 0, 0, nullptr};
  efs_register_fs("testfs", &g_fs);
}

}  // namespace

void boot() { boot_keeping(false); }
void reboot() { boot_keeping(true); }
void register_only() { register_only_fs(); }

// Returns the open error if that fails, -1 on a short or failed write, and otherwise the result of
// the close. Empty text skips the write but still creates or truncates the file.
int write_file(const char *path, const std::string &text) {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  if (fd < 0) return fd;
  if (!text.empty() && efs_write(fd, text.data(), (uint32_t)text.size()) != (int32_t)text.size()) {
    efs_close(fd);
    return -1;
  }
  return efs_close(fd);
}

// Any open failure yields "<missing>", not just an absent file, and a read error ends the text
// early just as the end of file does.
std::string read_file(const char *path) {
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[256];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  efs_close(fd);
  return out;
}

// Takes effect at the next start that rebuilds the table, so call it before boot(). The list is
// not cleared, and later boots add the same files again.
void preload(const std::string &name, const std::string &data) { g_preload.emplace_back(name, data); }
engine_log &engine() { return g_engine; }
std::string &image_buffer() { return g_image_buffer; }
uint32_t puts_skipped() { return g_puts_skipped; }
std::vector<std::string> &calls() { return g_calls; }

}  // namespace tfs
