// The file trees of the ZOD2 tests, read through the public calls and
// from a host directory.
#include "zod2_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "efs.h"

namespace z2t {

// Reads a file tree into a map from relative path to a tagged string, through the efs_* calls or
// from a host directory. efs_tree and host_tree must build the same keys and the same "dir",
// "link:" and "file:" values, or equal trees would differ. tree_diff finds the first mismatch and
// same_tree turns it into a test failure; host_dir supplies the temporary host directory.
bool efs_read_file(const std::string &p, std::string *out) {
  int fd = efs_open(p.c_str(), EFS_O_RDONLY);
  if (fd < 0) return false;
  out->clear();
  char buf[20000];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out->append(buf, (size_t)n);
  efs_close(fd);
  // The loop also stops on a negative result, so only 0, the end of the file, counts as a whole
  // read; on failure out may hold part of it.
  return n == 0;
}

// The root is passed as "", so an entry d becomes "/d" and its key "d". A failed ASSERT leaves
// only this level of the recursion.
void efs_tree(const std::string &dir, tree *t) {
  std::vector<std::string> names;
  EFSDIR *d = efs_opendir(dir.empty() ? "/" : dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (efs_dirent *e = efs_readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  // Closed before descending, so the recursion holds one directory open at a time.
  efs_closedir(d);
  for (const std::string &n : names) {
    std::string p = dir + "/" + n;
    efs_stat_type st;
    ASSERT_EQ(efs_lstat(p.c_str(), &st), 0) << p;
    std::string rel = p.substr(1);
    if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) {
      (*t)[rel] = "dir";
      efs_tree(p, t);
    } else if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFLNK) {
      // Zero-filled and read one byte short, so the text stays terminated.
      char text[256] = {};
      efs_readlink(p.c_str(), text, sizeof text - 1);
      (*t)[rel] = "link:" + std::string(text);
    } else {
      ASSERT_EQ(st.st_mode & EFS_S_IFMT, EFS_S_IFREG) << p;
      std::string data;
      ASSERT_TRUE(efs_read_file(p, &data)) << p;
      ASSERT_EQ(data.size(), st.st_size) << p;
      (*t)[rel] = "file:" + data;
    }
  }
}

void host_tree(const std::string &root, const std::string &dir, tree *t) {
  DIR *d = opendir((root + dir).c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  for (const std::string &n : names) {
    std::string p = dir + "/" + n, full = root + p;
    struct stat st;
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    std::string rel = p.substr(1);
    if (S_ISDIR(st.st_mode)) {
      (*t)[rel] = "dir";
      host_tree(root, p, t);
    } else if (S_ISLNK(st.st_mode)) {
      char text[256] = {};
      ASSERT_GT(readlink(full.c_str(), text, sizeof text - 1), 0);
      (*t)[rel] = "link:" + std::string(text);
    } else {
      std::string data;
      int fd = open(full.c_str(), O_RDONLY);
      char buf[4096];
      ssize_t n2;
      while ((n2 = read(fd, buf, sizeof buf)) > 0) data.append(buf, (size_t)n2);
      close(fd);
      (*t)[rel] = "file:" + data;
    }
  }
}

std::string tree_diff(const tree &a, const tree &b) {
  for (const auto &[k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) return "only in the first: " + k.substr(0, 60);
    if (it->second != v) {
      size_t at = 0;
      while (at < v.size() && at < it->second.size() && v[at] == it->second[at]) at++;
      // Sizes and offset include the tag: a 20-byte file shows as 25, a difference in its first
      // byte as 5.
      return k.substr(0, 60) + ": sizes " + std::to_string(v.size()) + " and " + std::to_string(it->second.size()) +
             ", first difference at " + std::to_string(at);
    }
  }
  for (const auto &kv : b)
    if (!a.count(kv.first)) return "only in the second: " + kv.first.substr(0, 60);
  return "";
}

bool same_tree(const tree &a, const tree &b) {
  std::string d = tree_diff(a, b);
  if (!d.empty()) ADD_FAILURE() << d;
  return d.empty();
}

// mkdtemp rewrites the template in place, hence the writable arrays; path stays empty when both
// attempts fail.
host_dir::host_dir() {
  char tmpl[] = "/dev/shm/zod2-mirror-XXXXXX";
  char tmpl2[] = "/tmp/zod2-mirror-XXXXXX";
  char *p = mkdtemp(tmpl);
  if (!p) p = mkdtemp(tmpl2);
  path = p ? p : "";
}

// A copy of this object would remove the same directory, so pass it by reference.
host_dir::~host_dir() {
  std::string cmd = "rm -rf '" + path + "'";
  if (!path.empty()) (void)!system(cmd.c_str());
}

}  // namespace z2t
