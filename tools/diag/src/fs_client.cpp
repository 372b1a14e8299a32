// The exchanges behind hxdiag's file commands: open, read or write in
// blocks of 1024 bytes, close; opendir, readdir by sequence number, closedir.
#include "fs_client.h"

#include <algorithm>

namespace hxdiag {
namespace {

constexpr uint8_t kSubsys = 75, kFsSubsys = 62;
constexpr uint16_t kOpen = 2, kClose = 3, kRead = 4, kWrite = 5, kOpendir = 11, kReaddir = 12, kClosedir = 13;
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kRdonly = 0, kWrCreatTrunc = 1 | 0x40 | 0x200;

void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
uint32_t get32(const bytes &b, size_t at) {
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
void put_path(bytes &b, const std::string &p) {
  b.insert(b.end(), p.begin(), p.end());
  b.push_back(0);
}

std::string errno_text(uint32_t e) {
  switch (e) {
  case 1: return "not permitted";
  case 2: return "no such file or directory";
  case 6: return "exists";
  case 9: return "bad descriptor";
  case 13: return "permission denied";
  case 17: return "exists";
  case 20: return "not a directory";
  case 21: return "is a directory";
  case 28: return "no space left";
  case 36: return "name too long";
  case 0x40000009: return "no free descriptor on the module";
  case 0x40000007: return "no free directory slot on the module";
  default: return "error " + std::to_string(e);
  }
}

// The answer to a request with at least min bytes, or the reason there is none.
std::string exchange(const transact &t, const bytes &req, size_t min, bytes *rsp) {
  std::optional<bytes> r = t(req);
  if (!r) return "no answer from the module";
  if (!r->empty()) {
    switch ((*r)[0]) {
    case 19: return "refused: the module does not allow that path";
    case 20: return "the module rejected the request as malformed";
    case 21: return "the module rejected the request's length";
    case 71: return "diagnostic access is locked";
    default: break;
    }
  }
  if (r->size() < min || (*r)[0] != kSubsys || (*r)[1] != kFsSubsys) return "unexpected answer " + hex(*r);
  *rsp = *r;
  return "";
}

std::string open_file(const transact &t, const std::string &path, uint32_t oflag, uint32_t *fd) {
  bytes f;
  put32(f, oflag);
  put32(f, 0644);
  put_path(f, path);
  bytes r;
  if (std::string e = exchange(t, fs_request(kOpen, f), 12, &r); !e.empty()) return e;
  if (get32(r, 8)) return path + ": " + errno_text(get32(r, 8));
  *fd = get32(r, 4);
  return "";
}

std::string close_file(const transact &t, uint32_t fd) {
  bytes f;
  put32(f, fd);
  bytes r;
  if (std::string e = exchange(t, fs_request(kClose, f), 8, &r); !e.empty()) return e;
  return get32(r, 4) ? "close: " + errno_text(get32(r, 4)) : "";
}

} // namespace

bytes fs_request(uint16_t code, const bytes &fields) {
  bytes b(4 + fields.size());
  b[0] = kSubsys;
  b[1] = kFsSubsys;
  b[2] = (uint8_t)code;
  b[3] = (uint8_t)(code >> 8);
  std::copy(fields.begin(), fields.end(), b.begin() + 4);
  return b;
}

std::string fs_read(const transact &t, const std::string &path, bytes *out) {
  uint32_t fd;
  if (std::string e = open_file(t, path, kRdonly, &fd); !e.empty()) return e;
  out->clear();
  std::string err;
  for (;;) {
    bytes f;
    put32(f, fd);
    put32(f, kBlock);
    put32(f, (uint32_t)out->size());
    bytes r;
    if ((err = exchange(t, fs_request(kRead, f), 20, &r)).size()) break;
    int32_t n = (int32_t)get32(r, 12);
    if (n < 0) {
      err = path + ": " + errno_text(get32(r, 16));
      break;
    }
    if (n == 0) break;
    if ((size_t)n > r.size() - 20) {
      err = "short answer to a read";
      break;
    }
    out->insert(out->end(), r.begin() + 20, r.begin() + 20 + n);
  }
  std::string c = close_file(t, fd);
  return err.empty() ? c : err;
}

std::string fs_write(const transact &t, const std::string &path, const bytes &data) {
  uint32_t fd;
  if (std::string e = open_file(t, path, kWrCreatTrunc, &fd); !e.empty()) return e;
  std::string err;
  for (size_t at = 0; at < data.size() && err.empty(); at += kBlock) {
    size_t n = data.size() - at < kBlock ? data.size() - at : kBlock;
    bytes f;
    put32(f, fd);
    put32(f, (uint32_t)at);
    f.insert(f.end(), data.begin() + (long)at, data.begin() + (long)(at + n));
    bytes r;
    if ((err = exchange(t, fs_request(kWrite, f), 20, &r)).size()) break;
    if (get32(r, 12) != n) err = path + ": " + errno_text(get32(r, 16));
  }
  std::string c = close_file(t, fd);
  return err.empty() ? c : err;
}

std::string fs_list(const transact &t, const std::string &dir, std::vector<fs_entry> *out) {
  bytes f;
  put_path(f, dir);
  bytes r;
  if (std::string e = exchange(t, fs_request(kOpendir, f), 12, &r); !e.empty()) return e;
  if (get32(r, 8)) return dir + ": " + errno_text(get32(r, 8));
  uint32_t dirp = get32(r, 4);
  out->clear();
  std::string err;
  for (uint32_t seq = 1;; seq++) {
    bytes q;
    put32(q, dirp);
    put32(q, seq);
    if ((err = exchange(t, fs_request(kReaddir, q), 41, &r)).size()) break;
    if (get32(r, 12)) {
      err = dir + ": " + errno_text(get32(r, 12));
      break;
    }
    std::string name(r.begin() + 40, r.end());
    name = name.substr(0, name.find('\0'));
    if (name.empty()) break;
    out->push_back(fs_entry{name, get32(r, 16), get32(r, 20), get32(r, 24)});
  }
  bytes c;
  put32(c, dirp);
  std::string ce = exchange(t, fs_request(kClosedir, c), 8, &r);
  return err.empty() ? ce : err;
}

} // namespace hxdiag
