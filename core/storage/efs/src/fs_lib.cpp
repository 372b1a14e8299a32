// The file-system library calls over the public API: the auxiliary mutex,
// parent directories, tree removal, the walk and the flat iteration (their
// directory stack kept on the file system, not on the caller's stack), the
// MD5 digest of a file, the access rules of the remote commands, and the
// saving of the API counters.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "efs_vnode.h"
#include "err.h"
#include "fs_counters.h"
#include "fs_lib.h"
#include "fs_lib_internal.h"
#include "md5.h"

namespace {

std::atomic<fs_os_once> g_aux_state;
fs_os_mutex_t g_aux;

int fail(int32_t e) {
  efs_errno = e;
  return -1;
}

constexpr const char kIterDir[] = "/.efs_private/iter";

bool is_dir(const char *path) {
  efs_stat_type st;
  return efs_lstat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
}

// Joins dir and name into out (257 bytes); false when too long.
bool join(const char *dir, const char *name, char *out) {
  size_t d = strlen(dir), n = strlen(name);
  bool root = d == 1 && dir[0] == '/';
  size_t total = (root ? 1 : d + 1) + n;
  if (total > EFS_PATH_MAX) return false;
  if (root) {
    out[0] = '/';
    memcpy(out + 1, name, n + 1);
  } else {
    memcpy(out, dir, d);
    out[d] = '/';
    memcpy(out + d + 1, name, n + 1);
  }
  return true;
}

bool dot(const char *n) { return !strcmp(n, ".") || !strcmp(n, ".."); }

// Removes everything below dir, then dir itself.
int remove_dir_tree(const char *start) {
  char cur[EFS_PATH_MAX + 1], child[EFS_PATH_MAX + 1];
  strcpy(cur, start);
  size_t base = strlen(start);
  for (;;) {
    EFSDIR *d = efs_opendir(cur);
    if (!d) return -1;
    // One entry per pass: the directory is read again after every removal,
    // so no entry is skipped while the list shrinks under the iterator.
    efs_dirent *e;
    while ((e = efs_readdir(d)) && dot(e->d_name)) {
    }
    if (e) {
      if (!join(cur, e->d_name, child)) {
        efs_closedir(d);
        return fail(EFS_ENAMETOOLONG);
      }
      efs_closedir(d);
      if (is_dir(child)) strcpy(cur, child);
      else if (efs_unlink(child) != 0) return -1;
      continue;
    }
    efs_closedir(d);
    if (efs_rmdir(cur) != 0) return -1;
    if (strlen(cur) <= base) return 0;
    char *slash = strrchr(cur, '/');
    if (slash == cur) slash[1] = 0;
    else *slash = 0;
  }
}

// The directory stack of the walks: each pushed directory is one entry of
// the stack directory named by its number; its text is the directory's
// path. A path too long for a link's text is kept as a small file instead.
struct dir_stack {
  int32_t top = 0;
  bool push(const char *path) {
    char name[48];
    snprintf(name, sizeof name, "%s/%08ld.lnk", kIterDir, (long)(top + 1));
    if (efs_symlink(path, name) != 0) {
      if (efs_errno != EFS_ENAMETOOLONG) return false;
      if (efs_put(name, path, (uint32_t)strlen(path), EFS_O_CREAT | EFS_O_RDWR, 0x1A4) != 0) return false;
    }
    top++;
    return true;
  }
  bool pop(char *out) {
    while (top > 0) {
      char name[48];
      snprintf(name, sizeof name, "%s/%08ld.lnk", kIterDir, (long)top);
      top--;
      efs_stat_type st;
      if (efs_lstat(name, &st) != 0) continue;
      int n = -1;
      if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFLNK) n = efs_readlink(name, out, EFS_PATH_MAX);
      else if (st.st_size <= EFS_PATH_MAX) n = efs_get(name, out, st.st_size);
      efs_unlink(name);
      if (n <= 0) continue;
      out[n] = 0;
      return true;
    }
    return false;
  }
};

int reset_stack_dir() {
  if (!is_dir("/.efs_private") && efs_mkdir("/.efs_private", 0x1ED) != 0) return -1;
  efs_stat_type st;
  if (efs_lstat(kIterDir, &st) == 0 && efs_deltree(kIterDir) != 0) return -1;
  return efs_mkdir(kIterDir, 0x1A4);
}

// A depth-first run over a tree: every entry of a directory in turn, its
// sub-directories pushed and walked once the directory is exhausted.
struct tree_walker {
  dir_stack stack;
  EFSDIR *dir = nullptr;
  char cur[EFS_PATH_MAX + 1] = {};
  bool skip_sfs = false;

  // 1 with the next path and its status, 0 at the end, -1 on a failure.
  int next(char *out, efs_stat_type *st) {
    for (;;) {
      if (!dir) {
        if (!stack.pop(cur)) return 0;
        dir = efs_opendir(cur);
        if (!dir) continue;  // gone meanwhile: nothing below it to visit
      }
      efs_dirent *e = efs_readdir(dir);
      if (!e) {
        efs_closedir(dir);
        dir = nullptr;
        continue;
      }
      if (dot(e->d_name)) continue;
      if (skip_sfs && !strcmp(cur, "/safe") && !strcmp(e->d_name, "sfs")) continue;
      if (!join(cur, e->d_name, out)) return fail(EFS_ENAMETOOLONG);
      if (efs_lstat(out, st) != 0) continue;
      if ((st->st_mode & EFS_S_IFMT) == EFS_S_IFDIR && !stack.push(out)) return -1;
      return 1;
    }
  }
  void close() {
    if (dir) efs_closedir(dir);
    dir = nullptr;
    char scrap[EFS_PATH_MAX + 1];
    while (stack.pop(scrap)) {
    }
  }
};

}  // namespace

struct efs_tree_iter {
  bool open;
  bool first_done;
  char root[EFS_PATH_MAX + 1];
  tree_walker w;
};

namespace {

efs_tree_iter g_iter;

struct access_rule {
  const char *const *paths;
  uint32_t count;
  efs_access_test test;
};
constexpr uint32_t kMaxRules = 15;
access_rule g_rules[kMaxRules];
uint32_t g_rule_count;

// The last component of a canonical path dropped ("/" stays).
void drop_last(char *p) {
  char *slash = strrchr(p, '/');
  if (!slash) return;
  if (slash == p) p[1] = 0;
  else *slash = 0;
}

// Where a path would lead whose directory is missing: the longest part that
// resolves, canonical, then the rest as written ("." and ".." folded), and a
// dangling link on the way followed as a create through it would. Only the
// access rules ask: the operation itself will fail, but a rule must still
// see which tree it names.
char *resolve_through_missing(const char *path, char *out) {
  efs_global_guard g;
  char work[EFS_PATH_MAX + 1], cand[EFS_PATH_MAX + 1], next[EFS_PATH_MAX + 1];
  strcpy(work, path);
  for (uint32_t links = 0; links <= 8; links++) {
    if (!efs_canonical_path(work[0] == '/' ? "/" : ".", out)) return nullptr;
    bool missing = false, followed = false;
    const char *p = work;
    while (*p && !followed) {
      while (*p == '/') p++;
      const char *s = p;
      while (*p && *p != '/') p++;
      size_t k = (size_t)(p - s);
      if (k == 0 || (k == 1 && s[0] == '.')) continue;
      if (k == 2 && s[0] == '.' && s[1] == '.') {
        drop_last(out);
        continue;
      }
      char name[EFS_PATH_MAX + 1];
      memcpy(name, s, k);
      name[k] = 0;
      if (!join(out, name, cand)) {
        efs_errno = EFS_ENAMETOOLONG;
        return nullptr;
      }
      if (missing) {
        strcpy(out, cand);
        continue;
      }
      if (efs_canonical_path(cand, next)) {
        strcpy(out, next);
        continue;
      }
      if (efs_errno != EFS_ENOENT) return nullptr;
      efs_stat_type st;
      if (efs_lstat(cand, &st) != 0 || (st.st_mode & EFS_S_IFMT) != EFS_S_IFLNK) {
        missing = true;
        strcpy(out, cand);
        continue;
      }
      // A dangling link: the rest goes on from where it points.
      char text[EFS_PATH_MAX + 1];
      int t = efs_readlink(cand, text, EFS_PATH_MAX);
      if (t < 0) return nullptr;
      text[t] = 0;
      if (text[0] != '/') {
        strcpy(next, text);
        if (!join(out, next, text)) {
          efs_errno = EFS_ENAMETOOLONG;
          return nullptr;
        }
      }
      size_t tl = strlen(text), pl = strlen(p);
      if (tl + 1 + pl > EFS_PATH_MAX) {
        efs_errno = EFS_ENAMETOOLONG;
        return nullptr;
      }
      memcpy(next, p, pl + 1);  // p lies in work
      memcpy(work, text, tl);
      work[tl] = '/';
      memcpy(work + tl + 1, next, pl + 1);
      followed = true;
    }
    if (!followed) return out;
  }
  efs_errno = EFS_ELOOP;
  return nullptr;
}

bool under(const char *path, const char *prot) {
  while (*path == '/') path++;
  while (*prot == '/') prot++;
  size_t n = strlen(prot);
  return strncmp(path, prot, n) == 0 && (path[n] == 0 || path[n] == '/');
}

}  // namespace

extern "C" {

void efs_aux_lock(void) {
  fs_os_once expected = fs_os_once::none;
  if (g_aux_state.compare_exchange_strong(expected, fs_os_once::making)) {
    fs_os_mutex_init(&g_aux);
    g_aux_state.store(fs_os_once::ready);
  }
  while (g_aux_state.load() != fs_os_once::ready) vekt_thread_yield();
  fs_os_mutex_lock(&g_aux);
}

void efs_aux_unlock(void) { fs_os_mutex_unlock(&g_aux); }

int fs_lib_iter_dir_reset(void) { return reset_stack_dir(); }

void fs_lib_reset_state(void) {
  g_aux_state.store(fs_os_once::none);
  g_iter = efs_tree_iter{};
  efs_access_rules_reset();
}

int efs_auto_mkdir(const char *path) {
  if (!path || !path[0]) return fail(EFS_EINVAL);
  size_t n = strlen(path);
  if (n > EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG);
  efs_aux_guard a;
  char buf[EFS_PATH_MAX + 1];
  // The ends of the prefixes that come before a '/', longest last.
  size_t ends[EFS_PATH_MAX];
  uint32_t k = 0;
  for (size_t i = 1; i < n; i++)
    if (path[i] == '/' && path[i - 1] != '/') ends[k++] = i;
  auto make = [&](uint32_t i) {
    memcpy(buf, path, ends[i]);
    buf[ends[i]] = 0;
    return efs_mkdir(buf, 0x1FF);
  };
  // Back from the end to the first prefix that exists or could be made.
  uint32_t from = 0;
  for (uint32_t i = k; i-- > 0;) {
    if (make(i) == 0 || efs_errno == EFS_EEXIST) {
      from = i + 1;
      break;
    }
    if (efs_errno != EFS_ENOENT) return -1;
  }
  for (uint32_t i = from; i < k; i++)
    if (make(i) != 0 && efs_errno != EFS_EEXIST) return -1;
  return 0;
}

int efs_deltree(const char *path) {
  if (!path || !path[0]) return fail(EFS_EINVAL);
  if (strlen(path) > EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG);
  efs_aux_guard a;
  efs_stat_type st;
  if (efs_lstat(path, &st) != 0) return -1;
  int r;
  if ((st.st_mode & EFS_S_IFMT) != EFS_S_IFDIR) {
    r = efs_unlink(path);
  } else {
    char start[EFS_PATH_MAX + 1];
    strcpy(start, path);
    size_t n = strlen(start);
    while (n > 1 && start[n - 1] == '/') start[--n] = 0;
    r = remove_dir_tree(start);
  }
  if (r == 0 && efs_lstat(path, &st) == 0) ERR_FATAL(st.st_mode, st.st_ino, 0);
  return r;
}

int efs_is_directory(const char *path) {
  if (!path || !path[0]) return 0;
  efs_stat_type st;
  return efs_stat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR ? 1 : 0;
}

int efs_walk(const char *path, int include_dirs, efs_walk_cb cb, void *context) {
  if (!path || !path[0] || !cb) return fail(EFS_EINVAL);
  if (strlen(path) > EFS_PATH_MAX) ERR_FATAL(strlen(path), 0, 0);
  efs_aux_guard a;
  // The stack directory is the flat iteration's while one is open.
  if (g_iter.open) return fail(EFS_EMFILE);
  if (reset_stack_dir() != 0) return -1;
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) return -1;
  if ((st.st_mode & EFS_S_IFMT) != EFS_S_IFDIR) return fail(EFS_ENOTDIR);
  bool ok = true;
  if (include_dirs && cb(path, &st, context) != 0) ok = false;
  tree_walker w;
  if (!w.stack.push(path)) return -1;
  char p[EFS_PATH_MAX + 1];
  int r;
  while ((r = w.next(p, &st)) == 1) {
    if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR && !include_dirs) continue;
    if (cb(p, &st, context) != 0) ok = false;
  }
  w.close();
  if (r < 0) return -1;
  return ok ? 0 : -1;
}

int efs_chown_recursive(const char *path, int uid, int gid) {
  struct ids {
    int uid, gid;
  } v{uid, gid};
  return efs_walk(
      path, 1,
      [](const char *p, const efs_stat_type *, void *c) {
        const ids *x = static_cast<const ids *>(c);
        return efs_chown(p, x->uid, x->gid);
      },
      &v);
}

int efs_chmod_recursive(const char *path, uint32_t mode) {
  return efs_walk(
      path, 1,
      [](const char *p, const efs_stat_type *, void *c) {
        return efs_chmod(p, (uint16_t)(*static_cast<const uint32_t *>(c) & 0xFFFF));
      },
      &mode);
}

efs_tree_iter *efs_iter_open(const char *path) {
  if (!path || !path[0]) {
    efs_errno = EFS_EINVAL;
    return nullptr;
  }
  if (strlen(path) >= EFS_PATH_MAX) {
    efs_errno = EFS_ENAMETOOLONG;
    return nullptr;
  }
  efs_aux_lock();
  char canon[EFS_PATH_MAX + 1];
  if (g_iter.open) {
    efs_aux_unlock();
    efs_errno = EFS_EMFILE;
    return nullptr;
  }
  if (reset_stack_dir() != 0 || !efs_canonical_path(path, canon)) {
    efs_aux_unlock();
    return nullptr;
  }
  g_iter = efs_tree_iter{};
  g_iter.open = true;
  strcpy(g_iter.root, canon);
  g_iter.w.skip_sfs = true;
  // The aux mutex stays held until the iteration is closed.
  return &g_iter;
}

int efs_iter_next(efs_tree_iter *it, char *out) {
  if (!it || it != &g_iter || !it->open || !out) return fail(EFS_EINVAL);
  if (!it->first_done) {
    it->first_done = true;
    strcpy(out, it->root);
    if (is_dir(it->root) && !it->w.stack.push(it->root)) return -1;
    return 0;
  }
  efs_stat_type st;
  int32_t keep = efs_errno;
  int r = it->w.next(out, &st);
  if (r == 1) return 0;
  if (r == 0) efs_errno = keep;
  out[0] = 0;
  return -1;
}

int efs_iter_close(efs_tree_iter *it) {
  if (!it || it != &g_iter || !it->open) return fail(EFS_EINVAL);
  it->w.close();
  *it = efs_tree_iter{};
  efs_aux_unlock();
  return 0;
}

int efs_md5sum(const char *path, uint8_t digest[16]) {
  if (!path || !path[0] || !digest) return fail(EFS_EINVAL);
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return -1;
  md5_context_type c;
  md5_init(&c);
  uint8_t buf[64];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) md5_update(&c, buf, (uint32_t)n);
  int32_t err = efs_errno;
  efs_close(fd);
  if (n < 0) return fail(err);
  md5_final(digest, &c);
  return 0;
}

void efs_access_rule_add(const char *const *paths, uint32_t count, efs_access_test test) {
  if (!test) return;
  for (uint32_t i = 0; i < g_rule_count; i++)
    if (g_rules[i].test == test) {
      g_rules[i].paths = paths;
      g_rules[i].count = paths ? count : 0;
      return;
    }
  if (g_rule_count >= kMaxRules) return;
  g_rules[g_rule_count++] = access_rule{paths, paths ? count : 0, test};
}

void efs_access_rules_reset(void) { g_rule_count = 0; }

int efs_access_allowed(const char *path, uint32_t operation) {
  if (!path || strlen(path) > EFS_PATH_MAX) return 0;
  char canon[EFS_PATH_MAX + 1];
  if (!fs_resolve_path(path, canon) && (efs_errno != EFS_ENOENT || !resolve_through_missing(path, canon))) return 0;
  for (uint32_t i = 0; i < g_rule_count; i++) {
    const access_rule &r = g_rules[i];
    bool applies = r.count == 0;
    for (uint32_t k = 0; k < r.count && !applies; k++) applies = r.paths[k] && under(canon, r.paths[k]);
    if (applies && !r.test(canon, operation)) return 0;
  }
  return 1;
}

// Where a path leads, for the access checks: its canonical form, and for a
// path whose last component does not exist yet, the canonical form of its
// directory with that name, following a dangling last link as a create
// through it would.
char *fs_resolve_path(const char *path, char *out) {
  if (!path || !path[0] || strlen(path) > EFS_PATH_MAX) {
    efs_errno = EFS_EINVAL;
    return nullptr;
  }
  efs_global_guard g;
  char work[EFS_PATH_MAX + 1];
  strcpy(work, path);
  for (uint32_t links = 0;; links++) {
    if (efs_canonical_path(work, out)) return out;
    if (efs_errno != EFS_ENOENT || links > 8) return nullptr;
    size_t n = strlen(work);
    while (n > 1 && work[n - 1] == '/') work[--n] = 0;
    char *slash = strrchr(work, '/');
    char dir[EFS_PATH_MAX + 1], base[EFS_PATH_MAX + 1];
    if (!slash) {
      strcpy(dir, ".");
      strcpy(base, work);
    } else {
      size_t d = slash == work ? 1 : (size_t)(slash - work);
      memcpy(dir, work, d);
      dir[d] = 0;
      strcpy(base, slash + 1);
    }
    char cdir[EFS_PATH_MAX + 1];
    if (!efs_canonical_path(dir, cdir)) return nullptr;
    if (!join(cdir, base, out)) {
      efs_errno = EFS_ENAMETOOLONG;
      return nullptr;
    }
    efs_stat_type st;
    if (efs_lstat(out, &st) != 0 || (st.st_mode & EFS_S_IFMT) != EFS_S_IFLNK) return out;
    // A dangling link: where it points is where a create would land.
    char text[EFS_PATH_MAX + 1];
    int t = efs_readlink(out, text, EFS_PATH_MAX);
    if (t < 0) return nullptr;
    text[t] = 0;
    if (text[0] == '/') strcpy(work, text);
    else if (!join(cdir, text, work)) {
      efs_errno = EFS_ENAMETOOLONG;
      return nullptr;
    }
  }
}

int fs_api_counters_save(void) {
  uint8_t entries[96], details[448];
  fs_api_counters_export(entries, details);
  // The profile directory is made with the files: nothing else makes it
  // while the extensive log is off.
  const int flags = EFS_O_CREAT | EFS_O_AUTODIR;
  if (efs_put("/.efs_private/profile/fs_api_counters", entries, sizeof entries, flags, 0x1FF) != 0) return -1;
  return efs_put("/.efs_private/profile/fs_api_adv_counters", details, sizeof details, flags, 0x1FF);
}

}  // extern "C"
