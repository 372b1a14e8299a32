// Fuzz entry of the item-file reader: records {op, slot, length, bytes}
// put values (p), read them back with any length (g, e), write raw files
// (w), and plant rollback records (r a journal file, l a link record)
// that recovery then reads. Gets must agree with what was put until a
// record was planted; recovery must never reach the private files, and no
// node, descriptor or record may be left behind.
#include "fs_item_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "bam_env.h"
#include "efs_vnode.h"
#include "fs_device.h"
#include "fs_lib.h"
#include "fs_osal.h"
#include "fs_stream.h"
#include "test_fs.h"

namespace {

uint32_t g_values;

void check(bool ok, const char *what) {
  if (ok) return;
  __builtin_printf("fs_item_fuzz: %s\n", what);
  abort();
}

std::string slot_path(uint8_t slot) {
  static const char *const kPaths[] = {"/nv/item_files/a", "/nv/item_files/b", "/nv/c", "/d", "/nv/item_files"};
  return kPaths[slot % 5];
}

bool records_left() {
  EFSDIR *d = efs_opendir(EFS_ROLLBACK_DIR);
  if (!d) return false;
  bool any = false;
  while (efs_dirent *e = efs_readdir(d)) any |= strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
  efs_closedir(d);
  return any;
}

}  // namespace

uint32_t fs_item_fuzz_values_read() { return g_values; }

void fs_item_fuzz_around(const std::function<void()> &inputs) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    inputs();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tfs::boot();
  efs_put("/.efs_private/canary", "bird", 4, EFS_O_CREAT | EFS_O_AUTODIR, 0644);
  std::map<std::string, std::string> model;
  bool planted = false;
  uint32_t planted_n = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    char op = (char)data[at];
    std::string path = slot_path(data[at + 1]);
    size_t n = data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    std::string bytes(reinterpret_cast<const char *>(data + at), n);
    at += n;
    switch (op) {
    case 'p': {
      int oflag = EFS_O_CREAT | (bytes.size() % 2 ? EFS_O_AUTODIR : 0);
      if (efs_put(path.c_str(), bytes.data(), (uint32_t)bytes.size(), oflag, 0644) == 0) model[path] = bytes;
      else check(efs_errno > 0, "a failed put without an error number");
      break;
    }
    case 'g':
    case 'e': {
      uint32_t len = n ? (uint8_t)bytes[0] : 0;
      if (n > 1) len |= (uint32_t)(uint8_t)bytes[1] << 8;
      len %= 300;
      std::string buf(len + 8, '\x5A');
      int r = op == 'g' ? efs_get(path.c_str(), buf.data(), len) : efs_get_exact(path.c_str(), buf.data(), len);
      check(r == -1 || (r >= 0 && (uint32_t)r <= len), "a get beyond its length");
      check(buf.compare(len, 8, std::string(8, '\x5A')) == 0, "a get wrote past its buffer");
      if (r == -1) check(efs_errno > 0, "a failed get without an error number");
      auto m = model.find(path);
      if (!planted && m != model.end() && r >= 0) {
        check(m->second.size() == len && buf.compare(0, len, m->second) == 0, "a get read what was not put");
        g_values++;
      }
      if (!planted && m != model.end() && m->second.size() == len) check(r == (int)len, "a stored value unread");
      break;
    }
    case 'w': {
      int fd = efs_open(path.c_str(), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
      if (fd >= 0) {
        if (!bytes.empty()) efs_write(fd, bytes.data(), (uint32_t)bytes.size());
        efs_close(fd);
        model[path] = bytes;
      }
      break;
    }
    case 'r':
    case 'l': {
      efs_auto_mkdir(EFS_ROLLBACK_DIR "/x");
      efs_mkdir(EFS_ROLLBACK_DIR, 0755);
      char name[64];
      snprintf(name, sizeof name, EFS_ROLLBACK_DIR "/%08X.rbk", (unsigned)planted_n++);
      if (op == 'l') {
        std::string text = bytes.substr(0, strnlen(bytes.c_str(), bytes.size()));
        if (text.empty()) text = path;
        efs_symlink(text.c_str(), name);
      } else {
        // A journal of the slot's file: the fuzzed bytes give its last
        // record and saved size, and the rest is its record chain.
        std::string head = bytes.substr(0, 8);
        head.resize(8, '\0');
        std::string j("R/O/L/L/B/A/C/K/\1\0\0\0", 20);
        j += head;
        j += std::string(10, '\0');
        j += (char)path.size();
        j += '\0';
        j += path;
        if (bytes.size() > 8) j += bytes.substr(8);
        int fd = efs_open(name, EFS_O_CREAT | EFS_O_WRONLY, 0644);
        if (fd >= 0) {
          efs_write(fd, j.data(), (uint32_t)j.size());
          efs_close(fd);
        }
      }
      planted = true;
      efs_rollback_recover();
      check(!records_left(), "a rollback record survived recovery");
      char canary[4];
      check(efs_get("/.efs_private/canary", canary, 4) == 4 && !memcmp(canary, "bird", 4),
            "recovery reached the private files");
      break;
    }
    default: break;
    }
  }
  check(efs_vnode_in_use() == 1, "a node is still held after the calls");
  return 0;
}
