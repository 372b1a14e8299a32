// The canonical form of a path: "." and ".." folded, repeated slashes
// dropped and symbolic links resolved, each step checked with efs_lstat on
// the path built so far.
#include <string.h>

#include "efs.h"

namespace {

char *refuse(int32_t e) {
  efs_errno = e;
  return nullptr;
}

// Cuts the last component with its slash: "/a/b" becomes "/a", and "/a" becomes the empty string.
// On an empty string it does nothing, so ".." at the root stays there.
void drop_last(char *out, size_t *len) {
  while (*len > 0 && out[*len - 1] != '/') (*len)--;
  if (*len > 0) (*len)--;
  out[*len] = 0;
}

}  // namespace

// "/a/./b//../c" gives "/a/c", and b must exist because it is checked before ".." removes it. A
// relative path is taken from the root. out needs EFS_PATH_MAX + 1 bytes and may hold a partial
// path after a failure.
extern "C" char *efs_canonical_path(const char *path, char *out) {
  if (!path || !out) return refuse(EFS_EINVAL);
  if (!path[0]) return refuse(EFS_ENOENT);
  if (strlen(path) > EFS_PATH_MAX) return refuse(EFS_ENAMETOOLONG);
  efs_global_guard hold;
  // The work area: the canonical part so far, and what is left to walk.
  char rest[2 * EFS_PATH_MAX];
  strcpy(rest, path);
  size_t olen = 0;
  out[0] = 0;
  uint32_t links = 0;
  const char *p = rest;
  for (;;) {
    while (*p == '/') p++;
    if (!*p) break;
    const char *end = p;
    while (*end && *end != '/') end++;
    size_t clen = (size_t)(end - p);
    if (clen == 1 && p[0] == '.') {
      p = end;
      continue;
    }
    if (clen == 2 && p[0] == '.' && p[1] == '.') {
      drop_last(out, &olen);
      p = end;
      continue;
    }
    if (olen + 1 + clen > EFS_PATH_MAX) return refuse(EFS_ENAMETOOLONG);
    out[olen++] = '/';
    memcpy(out + olen, p, clen);
    olen += clen;
    out[olen] = 0;
    p = end;
    efs_stat_type st;
    if (efs_lstat(out, &st) != 0) return nullptr;
    bool more = false;
    for (const char *q = p; *q; q++)
      if (*q != '/') more = true;
    uint16_t type = st.st_mode & EFS_S_IFMT;
    if (type == EFS_S_IFDIR) continue;
    if (type == EFS_S_IFREG || type == EFS_S_IFITM) {
      if (more) return refuse(EFS_ENOTDIR);
      continue;
    }
    if (type != EFS_S_IFLNK) return refuse(EFS_ENOENT);
    // Counts links over the whole walk, so a cycle ends at the ninth.
    if (++links > 8) return refuse(EFS_ELOOP);
    char text[EFS_PATH_MAX];
    int n = efs_readlink(out, text, sizeof text - 1);
    if (n < 0) return nullptr;
    if (n >= (int)sizeof text - 1) return refuse(EFS_ENAMETOOLONG);
    text[n] = 0;
    size_t left = strlen(p);
    if ((size_t)n + 1 + left >= sizeof rest) return refuse(EFS_ENAMETOOLONG);
    char next[sizeof rest];
    // The link's text is joined with the unwalked remainder in a second buffer, because p still
    // points into rest.
    memcpy(next, text, (size_t)n);
    next[n] = '/';
    memcpy(next + n + 1, p, left + 1);
    if (strlen(next) > EFS_PATH_MAX + 1) return refuse(EFS_ENAMETOOLONG);
    strcpy(rest, next);
    p = rest;
    // An absolute link restarts at the root; a relative one replaces its own name. With out "/a/l"
    // and text "b", the walk goes on from "/a" to "/a/b".
    if (text[0] == '/') {
      olen = 0;
      out[0] = 0;
    } else {
      drop_last(out, &olen);
    }
  }
  if (olen == 0) strcpy(out, "/");
  return out;
}
