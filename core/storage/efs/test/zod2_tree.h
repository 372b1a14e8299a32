// What a file tree holds, read through the public calls and from a host
// directory, for the ZOD2 tests that compare the two.
#ifndef ZOD2_TREE_H
#define ZOD2_TREE_H

#include <map>
#include <string>

namespace z2t {

// A file read whole through the public calls; false when it cannot be.
bool efs_read_file(const std::string &p, std::string *out);

// What a tree holds: each path's kind and content (file data or link text).
using tree = std::map<std::string, std::string>;

void efs_tree(const std::string &dir, tree *t);
void host_tree(const std::string &root, const std::string &dir, tree *t);
// Empty when equal, else the first difference, short.
std::string tree_diff(const tree &a, const tree &b);
// Equal trees, or the first difference reported as a failure.
bool same_tree(const tree &a, const tree &b);

// A fresh host directory (in memory where it can be), removed at the end.
struct host_dir {
  std::string path;
  host_dir();
  ~host_dir();
};

}  // namespace z2t

#endif
