// hxfs: puts host files into, reads files from and lists directories of the
// file system on a state directory's NAND chip, with the firmware's own file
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
#include <string>
#include <vector>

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
#include "rcinit_table_build.h"

namespace {

constexpr int kExitRefused = 1;  // the file system refused the operation
constexpr int kExitUsage = 2;    // bad arguments, or the state cannot be used

struct request {
  std::string state = "var";
  std::string command;
  std::vector<std::string> args;
  std::vector<uint8_t> data;  // put: the host file's bytes
};
request g_req;
int g_status = -1;  // set once the operation ran on the mounted file system

void usage() {
  fprintf(stderr,
          "usage: hxfs [--state DIR] put HOSTFILE PATH\n"
          "       hxfs [--state DIR] get PATH [HOSTFILE]\n"
          "       hxfs [--state DIR] ls DIR\n");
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

int write_all(int fd, const std::vector<uint8_t> &data) {
  for (size_t at = 0; at < data.size();) {
    uint32_t n = (uint32_t)std::min<size_t>(data.size() - at, 4096);
    int32_t w = efs_write(fd, data.data() + at, n);
    if (w <= 0) return -1;
    at += (size_t)w;
  }
  return 0;
}

// Written beside the target and renamed over it: a put that fails part-way
// (the file system full) leaves the old file as it was.
int put(const std::string &path, const std::vector<uint8_t> &data) {
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    efs_errno = EFS_EINVAL;
    return refused(path);
  }
  if (int r = make_parents(path)) return r;
  efs_stat_type st;
  if (efs_stat(path.c_str(), &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) {
    efs_errno = EFS_EISDIR;
    return refused(path);
  }
  std::string temp = path + ".hxfs-new";
  int fd = efs_open(temp.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) return refused(path);
  int w = write_all(fd, data);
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
    else g_status = ls(a[0]);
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
  if (g_req.command == "ls") return n == 1;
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
  rcinit_table_select(&hxfs_table);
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
  if (!parse(argc, argv)) {
    usage();
    return kExitUsage;
  }
  if (g_req.command == "put") {
    if (!read_host_file(g_req.args[0], &g_req.data)) return kExitUsage;
  }
  if (g_req.state.empty()) {
    fprintf(stderr, "hxfs: no state directory given\n");
    return kExitUsage;
  }
  // Held to the end, so that no image boots on the chip while it is written.
  if (board_state_lock("hxfs", g_req.state.c_str(), 0) < 0) return kExitUsage;
  std::string image = g_req.state + "/nand.img";
  struct stat st;
  if (g_req.command != "put" && stat(image.c_str(), &st) != 0) {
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
