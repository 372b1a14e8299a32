// DCVS on a booted image: the first boot of a fresh state writes its item
// files, which then hold what the next boots read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

constexpr char kRoot[] = "/nv/item_files/apps_dcvs/CoreCpu/";

bytes item(const std::string &state, const std::string &name) {
  std::string host = state + ".item";
  fs::remove(host);
  harness::image_result r = harness::run_hxfs({"--state", state, "get", kRoot + name, host});
  EXPECT_EQ(r.exit_status, 0) << name << ": " << r.console;
  std::ifstream in(host, std::ios::binary);
  bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(host);
  return b;
}

TEST(SystemDcvs, TheFirstBootWritesTheItemFilesThatSelectTheClassicAlgorithm) {
  std::string state = harness::fresh_state_dir("dcvs-nv");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3s", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_EQ(item(state, "CoreAll/Startup/Algorithm.txt"), (bytes{'c', 'l', 'a', 's', 's', 0}));
  EXPECT_EQ(item(state, "Default/Startup/Algorithm.txt"), (bytes{'D', 'i', 's', 'a', 'b', 0}));
  EXPECT_EQ(item(state, "CoreAll/Classic/SamplePeriod.uint"), (bytes{50, 0, 0, 0}));
  EXPECT_EQ(item(state, "Default/Monitor/LogSize.uint"), (bytes{0, 0x40, 0, 0}));
  EXPECT_EQ(item(state, "Default/Fixed/MIPS.uint"), (bytes{128, 0, 0, 0}));
  fs::remove_all(state);
}

}  // namespace
