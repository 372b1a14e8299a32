// A signed update package of hx_fotapkg for the booted image's update
// tests: random "apps" content of a given size, signed with the test-only
// key, written as pkgdir/name beside its raw content (pkgdir/new.bin).
// The caller's target names the tool and the key (HX_FOTAPKG,
// HX_FOTA_TEST_KEY).
#ifndef FOTA_PACKAGE_H
#define FOTA_PACKAGE_H

#include <stdlib.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

// The package tool's exit status; 0 when the package was written.
inline int fota_make_test_package(const std::string &pkgdir, const std::string &name, size_t size,
                                  unsigned seed) {
  std::vector<char> image(size);
  std::mt19937 rnd(seed);
  for (char &c : image) c = static_cast<char>(rnd());
  std::ofstream(pkgdir + "/new.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  return system((std::string(HX_FOTAPKG) + " -k " HX_FOTA_TEST_KEY " -o " + pkgdir + "/" + name + " raw:1:" + pkgdir +
                 "/new.bin")
                    .c_str());
}

#endif
