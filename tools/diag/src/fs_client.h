// Files on the module by name, through the diagnostic file-system commands
// of subsystem 62: listing a directory, reading and writing a whole file.
// Each call is a short exchange of requests; the link is the caller's.
#ifndef HXDIAG_FS_CLIENT_H
#define HXDIAG_FS_CLIENT_H

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diag_client.h"

namespace hxdiag {

// Sends one request and gives its answer, or nothing when none came.
using transact = std::function<std::optional<bytes>(const bytes &request)>;

struct fs_entry {
  std::string name;
  uint32_t type; // 0 file, 1 directory, 2 link, 15 other
  uint32_t mode;
  uint32_t size;
};

// An empty text on success, else what went wrong.
std::string fs_list(const transact &t, const std::string &dir, std::vector<fs_entry> *out);
std::string fs_read(const transact &t, const std::string &path, bytes *out);
std::string fs_write(const transact &t, const std::string &path, const bytes &data);

// One subsystem 62 request.
bytes fs_request(uint16_t code, const bytes &fields);

} // namespace hxdiag

#endif
