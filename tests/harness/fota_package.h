// A signed update package of hx_fotapkg for the booted image's update
// tests: random "apps" content of a given size, signed with the test-only
// key, written as pkgdir/name beside its raw content (pkgdir/new.bin), and
// that key's public half installed where the image looks for its package
// key (the image has none of its own). The caller's target names the tool
// and the two halves (HX_FOTAPKG, HX_FOTA_TEST_KEY, HX_FOTA_TEST_PUB).
#ifndef FOTA_PACKAGE_H
#define FOTA_PACKAGE_H

#include <stdlib.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image.h"

// The package tool's exit status; 0 when the package was written. A
// target names the version the package makes (the tool's own otherwise).
inline int fota_make_test_package(const std::string &pkgdir, const std::string &name, size_t size,
                                  unsigned seed, const std::string &target = "") {
  std::vector<char> image(size);
  std::mt19937 rnd(seed);
  for (char &c : image) c = static_cast<char>(rnd());
  std::ofstream(pkgdir + "/new.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  const std::string to = target.empty() ? "" : " --to " + target;
  return system((std::string(HX_FOTAPKG) + " -k " HX_FOTA_TEST_KEY " -o " + pkgdir + "/" + name + to + " raw:1:" +
                 pkgdir + "/new.bin")
                    .c_str());
}

// hxfs's exit status of putting the test key's public half on the board's
// file system of state as its package key.
inline int fota_install_test_key(const std::string &state) {
  return harness::run_hxfs({"--state", state, "put", HX_FOTA_TEST_PUB, "/safe/fota/pkg_key.pem"}).exit_status;
}

#endif
