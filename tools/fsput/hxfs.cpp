// hxfs: puts host files into, reads files from, lists, makes and removes
// directories of, measures and installs application modules onto the file
// system on a state directory's NAND chip, with the firmware's own file
// system running in-process on the board, as the image would mount it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appsfw_image.h"
#include "bam.h"
#include "board.h"
#include "board_nand.h"
#include "boot_reset.h"
#include "dal.h"
#include "dsr.h"
#include "efs.h"
#include "fs_osal.h"
#include "fs_pm_data.h"
#include "fs_task.h"
#include "fs_zod2.h"
#include "npa.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "smem.h"
#include "tick_timer.h"
#include "txm_image.h"
#include "rcinit_table_build.h"

namespace {

constexpr int kExitRefused = 1;  // the file system refused the operation
constexpr int kExitUsage = 2;    // bad arguments, or the state cannot be used

// The var/ of the checkout the tool was started from, where scripts/run
// keeps the image's state, whatever the current folder: the folder above
// the tool's own as the path names it (a checkout whose build/ is a link
// keeps its own var/), when that folder holds scripts/run; otherwise the
// checkout the tool was built in.
std::string default_state(const char *argv0) {
  std::filesystem::path tool(argv0 ? argv0 : "");
  if (!tool.has_parent_path()) return HXFS_DEFAULT_STATE;
  std::error_code ec;
  std::filesystem::path top = std::filesystem::absolute(tool, ec).parent_path().parent_path();
  if (ec || !std::filesystem::exists(top / "scripts" / "run", ec)) return HXFS_DEFAULT_STATE;
  return (top / "var").string();
}

struct request {
  std::string state;
  std::string command;
  std::vector<std::string> args;
  std::vector<uint8_t> data;  // put, install: the host file's bytes
  bool progress = false;      // stderr is a terminal: a put shows how far it got
};
request g_req;
std::string g_default_state;
int g_status = -1;  // set once the operation ran on the mounted file system

void usage() {
  fprintf(stderr,
          "usage: hxfs [--state DIR] put HOSTFILE PATH\n"
          "       hxfs [--state DIR] get PATH [HOSTFILE]\n"
          "       hxfs [--state DIR] ls DIR\n"
          "       hxfs [--state DIR] mkdir DIR\n"
          "       hxfs [--state DIR] rm PATH\n"
          "       hxfs [--state DIR] df\n"
          "       hxfs [--state DIR] install MODULE.mbn\n"
          "  --state DIR  the image's state (default %s, as for scripts/run)\n",
          g_default_state.c_str());
}

const char *reason(int32_t e) {
  switch (e) {
  case EFS_EPERM: return "operation not permitted";
  case EFS_ENOENT: return "no such file or directory";
  case EFS_EEXIST: return "exists";
  case EFS_EBADF: return "bad descriptor";
  case EFS_EBUSY: return "busy";
  case EFS_ENODEV: return "no such device";
  case EFS_ENOTDIR: return "not a directory";
  case EFS_EISDIR: return "is a directory";
  case EFS_EINVAL: return "invalid argument";
  case EFS_EMFILE: return "too many open files";
  case EFS_ENOSPC: return "no space left on the file system";
  case EFS_ENAMETOOLONG: return "name too long";
  case EFS_ENOTEMPTY: return "directory not empty";
  case EFS_ELOOP: return "too many symbolic links";
  case EFS_EDQUOT: return "quota exceeded";
  case EFS_EIO: return "input/output error (a page of it cannot be read)";
  default: return "refused";
  }
}

int refused(const std::string &path) {
  int32_t e = efs_errno;
  fprintf(stderr, "hxfs: %s: %s (efs error %d)\n", path.c_str(), reason(e), (int)e);
  return kExitRefused;
}

// Each missing directory above path, from the root down.
int make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string dir = path.substr(0, at);
    efs_stat_type st;
    if (efs_stat(dir.c_str(), &st) == 0) {
      if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) continue;
      efs_errno = EFS_ENOTDIR;
      return refused(dir);
    }
    if (efs_mkdir(dir.c_str(), 0755) != 0 && efs_errno != EFS_EEXIST) return refused(dir);
  }
  return 0;
}

int write_all(int fd, const std::vector<uint8_t> &data, const std::string &path) {
  constexpr size_t kStep = 64 * 1024;
  for (size_t at = 0; at < data.size();) {
    uint32_t n = (uint32_t)std::min<size_t>(data.size() - at, 4096);
    int32_t w = efs_write(fd, data.data() + at, n);
    if (w <= 0) {
      if (g_req.progress && data.size() > kStep) fputc('\n', stderr);
      return -1;
    }
    at += (size_t)w;
    if (g_req.progress && data.size() > kStep && (at % kStep == 0 || at == data.size()))
      fprintf(stderr, "\rhxfs: %s: %zu of %zu KB%s", path.c_str(), at / 1024, data.size() / 1024,
              at == data.size() ? "\n" : "");
  }
  return 0;
}

// The file system's free bytes as a new file may take them, or -1.
int64_t free_bytes() {
  efs_statvfs_type v{};
  if (efs_statvfs("/", &v) != 0) return -1;
  return (int64_t)v.f_bavail * v.f_bsize;
}

// A file the free space cannot hold is refused before anything is written:
// writing it would take minutes and end in "no space left" anyway.
int check_fits(const std::string &path, size_t size) {
  int64_t free = free_bytes();
  if (free < 0) return refused("/");
  if ((int64_t)size <= free) return 0;
  fprintf(stderr,
          "hxfs: %s: %zu bytes do not fit, the file system has %lld bytes free (hxfs df); nothing was written\n",
          path.c_str(), size, (long long)free);
  return kExitRefused;
}

// Written beside the target and renamed over it: a put that fails part-way
// (the file system full) leaves the old file as it was.
int put(const std::string &path, const std::vector<uint8_t> &data) {
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    efs_errno = EFS_EINVAL;
    return refused(path);
  }
  if (int r = check_fits(path, data.size())) return r;
  if (int r = make_parents(path)) return r;
  efs_stat_type st;
  if (efs_stat(path.c_str(), &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) {
    efs_errno = EFS_EISDIR;
    return refused(path);
  }
  std::string temp = path + ".hxfs-new";
  int fd = efs_open(temp.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) return refused(path);
  int w = write_all(fd, data, path);
  int32_t e = efs_errno;
  int c = efs_close(fd);
  if (w != 0 || c != 0) {
    if (w != 0) efs_errno = e;
    int r = refused(path);
    efs_unlink(temp.c_str());
    return r;
  }
  if (efs_rename(temp.c_str(), path.c_str()) != 0) {
    int r = refused(path);
    efs_unlink(temp.c_str());
    return r;
  }
  return 0;
}

int get(const std::string &path, const std::string &host) {
  int fd = efs_open(path.c_str(), EFS_O_RDONLY);
  if (fd < 0) return refused(path);
  efs_stat_type st;
  if (efs_fstat(fd, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) {
    efs_close(fd);
    efs_errno = EFS_EISDIR;
    return refused(path);
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    int32_t n = efs_read(fd, buf, sizeof buf);
    if (n < 0) {
      int r = refused(path);
      efs_close(fd);
      return r;
    }
    if (n == 0) break;
    bytes.append(buf, (size_t)n);
  }
  efs_close(fd);
  FILE *out = host.empty() ? stdout : fopen(host.c_str(), "wb");
  if (!out) {
    fprintf(stderr, "hxfs: %s: %s\n", host.c_str(), strerror(errno));
    return kExitUsage;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  ok = (out == stdout ? fflush(out) : fclose(out)) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "hxfs: %s: %s\n", host.empty() ? "standard output" : host.c_str(), strerror(errno));
    return kExitUsage;
  }
  return 0;
}

// One line an entry, sorted: its kind ('d' directory, 'l' link, '-' file),
// its size and its name.
int ls(const std::string &dir) {
  EFSDIR *d = efs_opendir(dir.c_str());
  if (!d) return refused(dir);
  std::vector<std::string> names;
  while (efs_dirent *e = efs_readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  efs_closedir(d);
  std::sort(names.begin(), names.end());
  std::string base = dir.back() == '/' ? dir : dir + "/";
  for (const std::string &n : names) {
    efs_stat_type st{};
    char kind = '?';
    if (efs_lstat((base + n).c_str(), &st) == 0) {
      uint16_t t = st.st_mode & EFS_S_IFMT;
      kind = t == EFS_S_IFDIR ? 'd' : t == EFS_S_IFLNK ? 'l' : '-';
    }
    printf("%c %10lu %s\n", kind, (unsigned long)st.st_size, n.c_str());
  }
  return fflush(stdout) == 0 ? 0 : kExitUsage;
}

// One directory; its parent must exist, so that a mistyped path is told,
// not made.
int mkdir_one(const std::string &dir) {
  if (dir.empty() || dir[0] != '/' || dir == "/") {
    efs_errno = EFS_EINVAL;
    return refused(dir);
  }
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string parent = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  efs_stat_type st;
  if (efs_stat(parent.c_str(), &st) != 0) {
    int32_t e = efs_errno;
    if (e == EFS_ENOENT)
      fprintf(stderr, "hxfs: %s: its folder %s does not exist (hxfs mkdir makes one folder at a time)\n",
              dir.c_str(), parent.c_str());
    else
      fprintf(stderr, "hxfs: %s: its folder %s: %s (efs error %d)\n", dir.c_str(), parent.c_str(), reason(e), (int)e);
    return kExitRefused;
  }
  if ((st.st_mode & EFS_S_IFMT) != EFS_S_IFDIR) {
    fprintf(stderr, "hxfs: %s: %s is not a directory\n", dir.c_str(), parent.c_str());
    return kExitRefused;
  }
  if (efs_mkdir(path.c_str(), 0755) != 0) return refused(dir);
  return 0;
}

// A file, a link or an empty directory.
int rm(const std::string &path) {
  if (path.empty() || path[0] != '/') {
    efs_errno = EFS_EINVAL;
    return refused(path);
  }
  if (path.find_first_not_of('/') == std::string::npos) {
    fprintf(stderr, "hxfs: %s: the root cannot be removed\n", path.c_str());
    return kExitRefused;
  }
  efs_stat_type st;
  if (efs_lstat(path.c_str(), &st) != 0) return refused(path);
  int r = (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR ? efs_rmdir(path.c_str()) : efs_unlink(path.c_str());
  return r == 0 ? 0 : refused(path);
}

// Total, used and free bytes of the file system, one a line.
int df() {
  efs_statvfs_type v{};
  if (efs_statvfs("/", &v) != 0) return refused("/");
  uint64_t total = (uint64_t)v.f_blocks * v.f_bsize, free = (uint64_t)v.f_bavail * v.f_bsize;
  uint64_t used = (uint64_t)(v.f_blocks - std::min(v.f_bfree, v.f_blocks)) * v.f_bsize;
  printf("total %llu\nused %llu\nfree %llu\n", (unsigned long long)total, (unsigned long long)used,
         (unsigned long long)free);
  return fflush(stdout) == 0 ? 0 : kExitUsage;
}

// The loader's list: names separated by ';', read up to its first NUL.
constexpr const char *kModuleList = "/datatx/oem_app_path.ini";
constexpr const char *kModuleDir = "/datatx/";
constexpr size_t kModuleListMax = 2048;  // what the loader reads of the list

// The list as it is (empty when absent), or -1 with the refusal told.
int read_list(std::string *list) {
  list->clear();
  int fd = efs_open(kModuleList, EFS_O_RDONLY);
  if (fd < 0) return efs_errno == EFS_ENOENT ? 0 : refused(kModuleList);
  char buf[512];
  for (;;) {
    int32_t n = efs_read(fd, buf, sizeof buf);
    if (n < 0) {
      int r = refused(kModuleList);
      efs_close(fd);
      return r;
    }
    if (n == 0) break;
    list->append(buf, (size_t)n);
  }
  efs_close(fd);
  list->resize(strnlen(list->c_str(), list->size()));
  return 0;
}

// The module into "/datatx/", then its name into the list unless it is
// there already: the list last, so that a module cut short is never named.
int install(const std::string &name, const std::vector<uint8_t> &module) {
  std::string list;
  if (int r = read_list(&list)) return r;
  bool listed = false;
  std::stringstream entries(list);
  for (std::string e; std::getline(entries, e, ';');) listed = listed || e == name;
  std::string updated = list;
  if (!listed) {
    if (!updated.empty() && updated.back() != ';') updated += ';';
    updated += name;
    if (updated.size() > kModuleListMax) {
      fprintf(stderr, "hxfs: %s: the list would be longer than the %zu bytes the loader reads; nothing was changed\n",
              kModuleList, kModuleListMax);
      return kExitRefused;
    }
  }
  if (int r = put(kModuleDir + name, module)) return r;
  if (!listed) {
    if (int r = put(kModuleList, std::vector<uint8_t>(updated.begin(), updated.end()))) return r;
  }
  printf("hxfs: %s%s installed%s; the next boot loads it\n", kModuleDir, name.c_str(),
         listed ? " (already listed)" : " and listed");
  return fflush(stdout) == 0 ? 0 : kExitUsage;
}

// The operations besides put and get.
int run_operation(const std::string &command, const std::vector<std::string> &a) {
  if (command == "mkdir") return mkdir_one(a[0]);
  if (command == "rm") return rm(a[0]);
  if (command == "df") return df();
  if (command == "install") return install(std::filesystem::path(a[0]).filename().string(), g_req.data);
  return ls(a[0]);
}

// The tool's task, once the file system task has mounted the root: the one
// operation, then the orderly end of the run, whose shutdown synchronises
// the file system to the flash as the image's does.
void hxfs_task(uint32_t) {
  rcinit_handshake_startup();
  const std::vector<std::string> &a = g_req.args;
  efs_stat_type root;
  if (efs_stat("/", &root) != 0 && efs_errno == EFS_ENODEV) {
    // The firmware started without it (a chip it will not format).
    fprintf(stderr,
            "hxfs: the file system in %s cannot be mounted (the firmware's log says why); nothing was changed\n",
            g_req.state.c_str());
    g_status = kExitUsage;
  } else {
    if (fs_zod2_mount_report() & FS_PM_MOUNT_LOG_LOST)
      fprintf(stderr,
              "hxfs: the file system in %s lost the changes logged after a damaged log page (the firmware's log "
              "says which)\n",
              g_req.state.c_str());
    if (g_req.command == "put") g_status = put(a[1], g_req.data);
    else if (g_req.command == "get") g_status = get(a[0], a.size() > 1 ? a[1] : std::string());
    else g_status = run_operation(g_req.command, a);
  }
  board_lock();
  board_run_end_request_locked();
  board_unlock();
}

// The image's own entries for what the file system stands on: the DAL,
// the deferred-service workers, the interrupt controller, the resource
// graph (the clock driver the BAM driver attaches waits on it), shared memory
// (the boot chain's partition table), the BAM driver and the file-system
// task; then the tool's task.
RCINIT_INIT(dalsys, dalsys);
RCINIT_INIT(dsr, dsr_init);
RCINIT_INIT(vekt_timer_task, vekt_timer_task);
RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);
RCINIT_INIT(npa, npa_init);
RCINIT_INIT(rcinit_startup, nullptr);
RCINIT_TASK(dsr_isr_0, nullptr, 4, 0x800);
RCINIT_TASK(dsr_isr_1, nullptr, 4, 0x800);
RCINIT_INIT(bam_drv, bam_drv);
RCINIT_TASK(dsr_workloop_0, nullptr, 147, 0x800);
RCINIT_TASK(dsr_workloop_1, nullptr, 147, 0x800);
RCINIT_TASK(dsr_isr_2, nullptr, 4, 0x800);
RCINIT_TASK(dsr_isr_3, nullptr, 4, 0x800);
RCINIT_INIT(smem, smem_init);
RCINIT_TASK(fs, fs_task, 145, 0x2000);
RCINIT_TASK(hxfs, hxfs_task, 150, 0x4000);

constexpr const rcinit_info *group_0[] = {
    RCINIT_REF(dalsys),         RCINIT_REF(dsr),       RCINIT_REF(vekt_timer_task), RCINIT_REF(rcinit_worker),
    RCINIT_REF(rcinit),         RCINIT_REF(npa),       RCINIT_REF(rcinit_startup), RCINIT_REF(dsr_isr_0), RCINIT_REF(dsr_isr_1),
    RCINIT_REF(bam_drv),        RCINIT_REF(dsr_workloop_0), RCINIT_REF(dsr_workloop_1), RCINIT_REF(dsr_isr_2),
    RCINIT_REF(dsr_isr_3),      RCINIT_REF(smem),      RCINIT_REF(fs),              nullptr,
};
constexpr const rcinit_info *group_1[] = {RCINIT_REF(hxfs), nullptr};
constexpr const rcinit_info *empty[] = {nullptr};
RCINIT_TABLE(hxfs_table, group_0, group_1, empty, empty, empty, empty, empty, empty);

// A host file's read can fail part-way (an I/O error on its disk): that is
// reported, never taken for the end of the file.
bool read_host_file(const std::string &path, std::vector<uint8_t> *out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "hxfs: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "hxfs: %s: not a regular file\n", path.c_str());
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "hxfs: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  out->clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "hxfs: %s: %s\n", path.c_str(), strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  close(fd);
  return true;
}

// A packed module as tools/modpack makes it: a 32-bit ARM ELF whose first
// program header is the hash segment, then loadable segments, the first of
// them starting with the module preamble. Anything else would only be
// refused by the loader at the next boot, after it was installed.
bool packed_module(const std::vector<uint8_t> &b, std::string *why) {
  auto word = [&](size_t at) {
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
  };
  Elf32_Ehdr eh;
  if (b.size() < sizeof eh || memcmp(b.data(), ELFMAG, SELFMAG) != 0) return *why = "not an ELF file", false;
  memcpy(&eh, b.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM || eh.e_phentsize != sizeof(Elf32_Phdr) ||
      eh.e_phnum < 2 || eh.e_phoff > b.size() || eh.e_phnum > (b.size() - eh.e_phoff) / sizeof(Elf32_Phdr))
    return *why = "not a 32-bit ARM ELF image with its program headers", false;
  std::vector<Elf32_Phdr> ph(eh.e_phnum);
  memcpy(ph.data(), b.data() + eh.e_phoff, ph.size() * sizeof(Elf32_Phdr));
  if (ph[0].p_type != PT_NULL || ph[0].p_flags != TXM_IMAGE_HASH_FLAGS || ph[0].p_offset > b.size() ||
      ph[0].p_filesz < sizeof(txm_image_hash_header) || ph[0].p_filesz > b.size() - ph[0].p_offset ||
      word(ph[0].p_offset) != TXM_IMAGE_HASH_MAGIC)
    return *why = "no hash segment (an ELF file that modpack did not pack)", false;
  for (size_t i = 1; i < ph.size(); i++) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (ph[i].p_offset > b.size() || ph[i].p_filesz < 4 || ph[i].p_filesz > b.size() - ph[i].p_offset)
      return *why = "a segment lies outside the file", false;
    if (word(ph[i].p_offset) != 0x4D4F4455u) return *why = "no module preamble (\"MODU\")", false;
    return true;
  }
  return *why = "no loadable segment", false;
}

bool check_module(const std::string &host) {
  std::string name = std::filesystem::path(host).filename().string(), why;
  // The loader reads names up to ';' and opens "/datatx/" + name, a path
  // of fewer than 136 bytes.
  if (name.empty() || name.find(';') != std::string::npos || name.size() > 127) {
    fprintf(stderr, "hxfs: %s: a module's name must be 1 to 127 bytes without ';'\n", host.c_str());
    return false;
  }
  if (!packed_module(g_req.data, &why)) {
    fprintf(stderr, "hxfs: %s: not a packed module: %s; nothing was installed\n", host.c_str(), why.c_str());
    return false;
  }
  return true;
}

bool parse(int argc, char **argv) {
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--state") == 0) {
    g_req.state = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return false;
  g_req.command = argv[i++];
  for (; i < argc; i++) g_req.args.push_back(argv[i]);
  size_t n = g_req.args.size();
  if (g_req.command == "put") return n == 2;
  if (g_req.command == "get") return n == 1 || n == 2;
  if (g_req.command == "ls" || g_req.command == "mkdir" || g_req.command == "rm" || g_req.command == "install")
    return n == 1;
  if (g_req.command == "df") return n == 0;
  return false;
}

// The firmware on the board, with the state's chip: the operation's exit
// status, or the board's end where the run stopped short of it.
int run_firmware(const char *scratch) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  cfg.state_dir = scratch;
  board_nand_use_dir(g_req.state.c_str());
  appsfw_kernel_platform_register();
  rcinit_table_select(&hxfs_table);
  // The flash is found through the image's DAL tables.
  appsfw_dal_register();
  board_init(&cfg);
  boot_reset_entry();
  int board_status = board_exit_status();
  board_shutdown();
  if (g_status < 0) {
    fprintf(stderr, "hxfs: the file system in %s could not be used: the firmware stopped (status %d)\n",
            g_req.state.c_str(), board_status);
    return kExitUsage;
  }
  if (g_status == 0 && board_status != 0) {
    fprintf(stderr, "hxfs: the file system in %s did not shut down cleanly (status %d)\n", g_req.state.c_str(),
            board_status);
    return kExitRefused;
  }
  return g_status;
}

}  // namespace

int main(int argc, char **argv) {
  g_default_state = default_state(argv[0]);
  g_req.state = g_default_state;
  if (!parse(argc, argv)) {
    usage();
    return kExitUsage;
  }
  const std::string &cmd = g_req.command;
  if (cmd == "put" || cmd == "install") {
    if (!read_host_file(g_req.args[0], &g_req.data)) return kExitUsage;
  }
  if (cmd == "install" && !check_module(g_req.args[0])) return kExitUsage;
  if (g_req.state.empty()) {
    fprintf(stderr, "hxfs: no state directory given\n");
    return kExitUsage;
  }
  g_req.progress = isatty(STDERR_FILENO);
  // What writes makes a missing state as the image does; what only reads
  // (or removes) has nothing to work on without one.
  bool writes = cmd == "put" || cmd == "mkdir" || cmd == "install";
  // Held to the end, so that no image boots on the chip while it is written.
  if (board_state_lock("hxfs", g_req.state.c_str(), writes) < 0) return kExitUsage;
  std::string image = g_req.state + "/nand.img";
  struct stat st;
  if (!writes && stat(image.c_str(), &st) != 0) {
    fprintf(stderr, "hxfs: state %s has no file system yet (no nand.img)\n", g_req.state.c_str());
    return kExitUsage;
  }
  // The board's own files (dumps, the RTC) go to a scratch directory: a
  // fatal error of this run must not replace the dump an image left in the
  // state. The run is a child process, because the board ends the process
  // that a fatal error resets.
  char scratch[] = "/tmp/hxfs-XXXXXX";
  if (!mkdtemp(scratch)) {
    fprintf(stderr, "hxfs: no scratch directory: %s\n", strerror(errno));
    return kExitUsage;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) exit(run_firmware(scratch));
  int wstatus = 0;
  bool waited = child > 0 && waitpid(child, &wstatus, 0) == child;
  int code = waited && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::string reason;
  std::ifstream why(std::string(scratch) + "/dump/reset.txt");
  std::getline(why, reason);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  if (child < 0) {
    fprintf(stderr, "hxfs: cannot start the firmware: %s\n", strerror(errno));
    return kExitUsage;
  }
  if (code == BOARD_EXIT_RESET || code < 0) {
    fprintf(stderr, "hxfs: the file system in %s could not be used: the firmware stopped (%s)\n",
            g_req.state.c_str(), !reason.empty() ? reason.c_str() : code < 0 ? "killed" : "reset");
    return kExitUsage;
  }
  return code;
}
