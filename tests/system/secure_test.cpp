// The image and the secure world's OS: at boot the image loads tessera from
// its file system through the secure channel, and the OS keeps what it was
// handed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "image.h"

namespace {

// Copies the stream buffer whole from a binary stream, so NUL bytes and line ends come through
// unchanged. A file that cannot be opened gives an empty string, not an error: a missing copy then
// shows up as a mismatch with a non-empty image.
std::string file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(SecureBoot, TheImageLoadsTesseraFromItsFileSystemAtBoot) {
  std::string state = harness::fresh_state_dir("secure-boot");
  // The file goes in before the boot, and both steps name the same state directory, which is all
  // that links them.
  harness::image_result put = harness::run_hxfs({"--state", state, "put", HX_TESSERA_IMAGE, "/firmware/image/tessera.mbn"});
  ASSERT_EQ(put.exit_status, 0) << put.console;
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  // run_image returns after the run has ended, so the searches see the console of the whole run.
  EXPECT_NE(r.console.find("board: secure world up"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("secureworld: tessera loaded from the normal world"), std::string::npos) << r.console;
  // What the OS loaded is the file system's image, byte for byte.
  EXPECT_EQ(file_bytes(state + "/secureworld/tessera.so"), file_bytes(HX_TESSERA_IMAGE));
}

TEST(SecureBoot, TheImageStartsTheKeyManagementApplicationAfterTessera) {
  std::string state = harness::fresh_state_dir("secure-lockbox");
  // Class template argument deduction turns string literals of any length into const char
  // pointers, so both pairs have one type and can share a braced list.
  for (auto [from, to] : {std::pair{HX_TESSERA_IMAGE, "/firmware/image/tessera.mbn"},
                          std::pair{HX_LOCKBOX_IMAGE, "/firmware/image/lockboxapp32.mbn"}}) {
    harness::image_result put = harness::run_hxfs({"--state", state, "put", from, to});
    ASSERT_EQ(put.exit_status, 0) << put.console;
  }
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  const size_t tessera = r.console.find("secureworld: tessera loaded from the normal world");
  const size_t lockbox = r.console.find("lockboxapp: LOCKBOX Init");
  // find gives npos, the largest size_t, for a missing text. A missing lockbox line would
  // therefore satisfy the comparison below by itself, so both offsets are checked first.
  EXPECT_NE(tessera, std::string::npos) << r.console;
  EXPECT_NE(lockbox, std::string::npos) << r.console;
  EXPECT_LT(tessera, lockbox);
}

TEST(SecureBoot, WithoutTesseraOnTheFileSystemTheImageRunsOn) {
  std::string state = harness::fresh_state_dir("secure-none");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_EQ(r.console.find("secureworld: tessera loaded"), std::string::npos);
  // A run that stopped early would lack the load line too; reaching group 7 shows that start-up
  // went on without the OS.
  EXPECT_NE(r.console.find("rcinit: initialization begins group 7"), std::string::npos) << r.console;
}

// The certificate store's key is made in lockboxapp at the first boot and
// kept as its blob; the next boot takes it back rather than making another.
TEST(SecureBoot, TheCertificateStoresKeyIsABlobOfTheKeyManagementApplication) {
  std::string state = harness::fresh_state_dir("secure-store-key");
  for (auto [from, to] : {std::pair{HX_TESSERA_IMAGE, "/firmware/image/tessera.mbn"},
                          std::pair{HX_LOCKBOX_IMAGE, "/firmware/image/lockboxapp32.mbn"}}) {
    harness::image_result put = harness::run_hxfs({"--state", state, "put", from, to});
    ASSERT_EQ(put.exit_status, 0) << put.console;
  }
  std::string blobs[2];
  // Both passes boot the same state directory, so the second boot finds what the first one stored.
  for (std::string &blob : blobs) {
    harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3s", "--console", "--state", state});
    ASSERT_EQ(r.exit_status, 0) << r.console;
    const std::string host = state + "/takey.blob";
    harness::image_result get =
        harness::run_hxfs({"--state", state, "get", "/datatx/private/ssl/keyblob/takey.blob", host});
    ASSERT_EQ(get.exit_status, 0) << get.console;
    // Each pass fetches to the same host path, so the bytes are taken into memory before the next
    // get.
    blob = file_bytes(host);
  }
  // Equality alone would also hold for two empty reads; the size bound rules that out.
  EXPECT_GT(blobs[0].size(), 395u);
  EXPECT_EQ(blobs[1], blobs[0]);
}

TEST(SecureBoot, WithoutTheKeyManagementApplicationTheStoreMakesNoKey) {
  std::string state = harness::fresh_state_dir("secure-store-none");
  // Only tessera is installed, so the lockboxapp image is the one difference from the setup of the
  // test above.
  harness::image_result put = harness::run_hxfs({"--state", state, "put", HX_TESSERA_IMAGE, "/firmware/image/tessera.mbn"});
  ASSERT_EQ(put.exit_status, 0) << put.console;
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  harness::image_result get = harness::run_hxfs({"--state", state, "get", "/datatx/private/ssl/keyblob/takey.blob",
                                                 state + "/takey.blob"});
  // Here the failing get is the expected result: there is no blob to fetch.
  EXPECT_NE(get.exit_status, 0) << get.console;
}

}  // namespace
