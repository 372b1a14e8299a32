// The secure world a test's boot uses: this build's hx_secureworld, started
// by the board at the boot's reset, as the image starts the one beside it.
// The download cookie is its register, so a boot without it has no cookie.
#ifndef SECURE_PEER_ENV_H
#define SECURE_PEER_ENV_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board_secure.h"

namespace secure_peer {

#ifdef HX_SECUREWORLD_PATH
inline void use() { board_secure_use_peer(HX_SECUREWORLD_PATH); }
#endif

// For the process's later boots that must have no secure world.
inline void none() { board_secure_use_peer(nullptr); }

// An in-process test's working folder of its own while it lives: the peer
// and the board keep their state under it ("var"), and it goes at the end.
// A death test's child that runs the test again from its start (the
// "threadsafe" style) takes its parent's folder, named in the environment,
// and leaves it to the parent: the child ends without its destructors.
struct state_dir {
  std::string path, old;
  bool owner = false;
  state_dir() {
    char cwd[4096];
    old = getcwd(cwd, sizeof cwd) ? cwd : ".";
    const char *inherited = getenv(kEnv);
    if (inherited && *inherited) {
      path = inherited;
    } else {
      const char *t = getenv("TMPDIR");
      std::string tmpl = std::string(t && *t ? t : "/tmp") + "/secure_peer_XXXXXX";
      std::vector<char> b(tmpl.begin(), tmpl.end());
      b.push_back(0);
      path = mkdtemp(b.data()) ? b.data() : "";
      owner = !path.empty() && setenv(kEnv, path.c_str(), 1) == 0;
    }
    if (!path.empty() && chdir(path.c_str()) != 0) path.clear();
  }
  ~state_dir() {
    if (path.empty() || chdir(old.c_str()) != 0 || !owner) return;
    unsetenv(kEnv);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  state_dir(const state_dir &) = delete;
  state_dir &operator=(const state_dir &) = delete;
  static constexpr const char *kEnv = "HX_SECURE_PEER_TEST_DIR";
};

}  // namespace secure_peer

#endif
