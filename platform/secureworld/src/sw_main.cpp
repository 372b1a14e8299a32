// hx_secureworld: the secure world's OS as a peer process. It keeps the device
// key sealed under --state, loads tessera and then trusted applications on
// request, and serves its control socket until told to stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "sw_config.h"
#include "sw_control.h"
#include "sw_link.h"
#include "sw_keystore.h"
#include "sw_loader.h"
#include "sw_rpmb.h"
#include "sw_services.h"

namespace {

volatile sig_atomic_t g_stop = 0;

// The first signal asks for the orderly end; a second one ends at once (an
// application that never comes back would otherwise hold the end forever).
void on_signal(int) {
  if (g_stop) _exit(1);
  g_stop = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: hx_secureworld [--state DIR] [--fuses FILE] [--tessera PATH] [--config FILE] [--strict] [--link FD]\n"
               "  --state DIR     persistent state (default var/); the peer uses DIR/secureworld\n"
               "  --fuses FILE    the chip's fuse bank (default DIR/secureworld/fuses.bin)\n"
               "  --tessera PATH  libtessera.so to load before any trusted application\n"
               "  --config FILE   configuration properties, one \"name = number\" a line\n"
               "  --strict        the kernel requires the crypto self tests\n"
               "  --link FD       serve the board's monitor calls on FD; tessera then comes from the\n"
               "                  normal world, and there is no control socket\n");
  return 2;
}

std::string default_tessera(const char *argv0) {
  std::string self = argv0;
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/libtessera.so";
}

bool make_dir(const std::string &p) { return ::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST; }

// One secure world a state. The world of an image that was killed lives on
// until it finds its link closed, and until then it still holds the state's
// keys and RPMB: a world started meanwhile (the next image's) waits for it
// instead of opening them beside it. The lock goes with the process.
constexpr int kStateWaitSeconds = 20;  // within the board's wait for its peer

bool hold_state(const std::string &dir) {
  int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "secureworld: cannot lock %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  std::printf("secureworld: waiting for the secure world before it on this state to end\n");
  std::fflush(stdout);
  for (int i = 0; i < kStateWaitSeconds * 100; ++i) {
    ::usleep(10000);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  }
  std::fprintf(stderr, "secureworld: the state %s is held by another secure world: refused\n", dir.c_str());
  ::close(fd);
  return false;
}

bool send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One client at a time, one command a line.
bool serve_client(int fd) {
  std::string buf;
  char chunk[4096];
  bool quit = false;
  while (!quit && !g_stop) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > 300000) break;  // no command is this long
    size_t nl;
    while (!quit && (nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!send_all(fd, sw_control_command(line, &quit) + "\n")) return false;
    }
  }
  return quit;
}

}  // namespace

int main(int argc, char **argv) {
  std::string state = "var", fuses, config, tessera = default_tessera(argv[0]);
  bool strict = false;
  int link = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--state" && i + 1 < argc) {
      state = argv[++i];
    } else if (a == "--fuses" && i + 1 < argc) {
      fuses = argv[++i];
    } else if (a == "--tessera" && i + 1 < argc) {
      tessera = argv[++i];
    } else if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--link" && i + 1 < argc) {
      char *end = nullptr;
      long fd = std::strtol(argv[++i], &end, 10);
      if (!end || *end || fd < 0 || fd > 1024) return usage();
      link = static_cast<int>(fd);
    } else {
      return usage();
    }
  }
  std::string dir = state + "/secureworld";
  if (!make_dir(state) || !make_dir(dir)) {
    std::fprintf(stderr, "secureworld: cannot create %s\n", dir.c_str());
    return 1;
  }
  // The folder holds the sealed device key and the fuse bank: one that
  // another user made (or may write to) could hand the peer files of theirs
  // or take the key's files through links of theirs.
  struct stat dst{};
  if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid() ||
      (dst.st_mode & 077) != 0) {
    std::fprintf(stderr, "secureworld: %s is not a private folder of this user: refused\n", dir.c_str());
    return 1;
  }
  if (!hold_state(dir)) return 1;
  if (fuses.empty()) fuses = dir + "/fuses.bin";
  // The chip's configuration for its key-management application, with the
  // values that application takes without them: it reads them at its first
  // use and calls a missing one an error. A --config file overrides them.
  for (const auto &[name, value] : {std::pair<const char *, uint32_t>{"enable_spu_default", 0},
                                    {"enable_set_bandwidth", 1},
                                    {"use_128_256", 256},
                                    {"enable_throttle_iterations", 0}})
    sw_config_set(name, value);
  std::string err;
  if (!config.empty() && !sw_config_load(config, &err)) {
    std::fprintf(stderr, "secureworld: %s\n", err.c_str());
    return 1;
  }
  if (!sw_keystore_open(dir, fuses, &err) || !sw_rpmb_open(dir, &err) ||
      (link < 0 && !sw_loader_init(tessera, &err))) {
    std::fprintf(stderr, "secureworld: %s\n", err.c_str());
    sw_rpmb_close();
    sw_keystore_close();
    return 1;
  }
  sw_services_set_strict(strict);
  if (link >= 0) {
    struct sigaction sig{};
    sig.sa_handler = on_signal;
    sigaction(SIGINT, &sig, nullptr);
    sigaction(SIGTERM, &sig, nullptr);
    sw_link_serve(link, dir, &g_stop);
    ::close(link);
    sw_loader_shutdown();
    sw_rpmb_close();
    sw_keystore_close();
    return 0;
  }

  std::string sock_path = dir + "/control.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sock_path.size() >= sizeof sa.sun_path) {
    std::fprintf(stderr, "secureworld: state path too long for a socket\n");
    return 1;
  }
  std::memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(sock_path.c_str());
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(ls, 4) != 0) {
    std::fprintf(stderr, "secureworld: cannot listen on %s: %s\n", sock_path.c_str(), std::strerror(errno));
    return 1;
  }
  // Whoever reaches the socket drives the applications (and so the device
  // key's derivations): it is the owner's alone.
  if (::chmod(dir.c_str(), 0700) != 0 || ::chmod(sock_path.c_str(), 0600) != 0) {
    std::fprintf(stderr, "secureworld: cannot restrict %s\n", sock_path.c_str());
    return 1;
  }
  struct sigaction sig{};
  sig.sa_handler = on_signal;
  sigaction(SIGINT, &sig, nullptr);
  sigaction(SIGTERM, &sig, nullptr);
  std::printf("secureworld: control %s\n", sock_path.c_str());
  std::fflush(stdout);

  while (!g_stop) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    bool quit = serve_client(fd);
    ::close(fd);
    if (quit) break;
  }
  ::close(ls);
  ::unlink(sock_path.c_str());
  sw_loader_shutdown();
  sw_rpmb_close();
  sw_keystore_close();
  return 0;
}
