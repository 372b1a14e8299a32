// The samples' settings reader, built for the host against a file system of
// the test's own behind hx_kernel_call: what a user's file gives, line by
// line, at each bound, and what a missing or oversized file leaves.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "fs_app.h"
#include "hx_module.h"
#include "hx_settings.h"

namespace {

// The open hands this out, and read and close refuse any other value, so the reader has to carry
// the handle through unchanged.
constexpr int32_t kHandle = 0x45000100;
constexpr int32_t kNoSuchFile = -150004;

// The file the next read opens, and what the open answers.
std::string g_file;
// What the next open answers. It keeps its value between tests, so a test sets it before calling
// the reader.
int32_t g_open_status;
size_t g_at;
// A cleared g_open also fits a file that was never opened; g_closed_once tells that apart from one
// opened and then closed.
bool g_open, g_closed_once;

// Reads are cut into pieces of at most 7 bytes, as a file system may.
extern "C" int32_t hx_kernel_call(uint32_t id, uint32_t a1, uint32_t a2, const uint32_t *args) {
  // The first two arguments come in a1 and a2, the rest in args. Pointers travel as 32-bit words
  // too, so addresses must fit in 32 bits where this runs.
  switch (id) {
    case ZUBO_FS_OPEN:
      if (g_open_status != ZUBO_FS_OK) return g_open_status;
      if (a2 != 0) return ZUBO_FS_BAD_PARAM;  // read only
      g_open = true;
      g_at = 0;
      *reinterpret_cast<int32_t *>(args[0]) = kHandle;
      return ZUBO_FS_OK;
    case ZUBO_FS_READ: {
      if (!g_open || (int32_t)a1 != kHandle) return ZUBO_FS_BAD_PARAM;
      // args[0] is the room at a2, and the count goes out through args[1]. A 10-byte file read
      // with ample room gives 7, 3, then 0; the end shows only as a zero count, the status staying
      // ZUBO_FS_OK. g_at never passes the size, so the subtraction cannot wrap.
      size_t n = std::min<size_t>({args[0], 7, g_file.size() - g_at});
      memcpy(reinterpret_cast<void *>(a2), g_file.data() + g_at, n);
      g_at += n;
      *reinterpret_cast<int32_t *>(args[1]) = (int32_t)n;
      return ZUBO_FS_OK;
    }
    case ZUBO_FS_CLOSE:
      if (!g_open || (int32_t)a1 != kHandle) return ZUBO_FS_BAD_PARAM;
      g_open = false;
      g_closed_once = true;
      return ZUBO_FS_OK;
  }
  return 29;
}

struct settings_case {
  const char *name;
  std::string file;
  const char *host, *apn;
  uint32_t port;
  uint32_t refused_line;
};

hx_settings defaults() {
  hx_settings s{};
  strcpy(s.host, "10.0.2.2");
  strcpy(s.apn, "internet");
  s.port = 8000;
  return s;
}

class HxSettings : public testing::TestWithParam<settings_case> {};

TEST_P(HxSettings, TakesEachGoodLineAndKeepsTheDefaultOfEachRefusedOne) {
  const settings_case &c = GetParam();
  g_file = c.file;
  g_open_status = ZUBO_FS_OK;
  g_closed_once = false;
  hx_settings s = defaults();
  char path[] = "/datatx/x.ini";
  // A single refused line turns the result to -1 although the file was read well and its good
  // lines were applied, which is why file_status is still expected to be ZUBO_FS_OK.
  EXPECT_EQ(hx_settings_read(path, &s), c.refused_line ? -1 : 0);
  EXPECT_EQ(s.file_status, ZUBO_FS_OK);
  EXPECT_EQ(s.refused_line, c.refused_line);
  EXPECT_STREQ(s.host, c.host);
  EXPECT_STREQ(s.apn, c.apn);
  EXPECT_EQ(s.port, c.port);
  EXPECT_TRUE(g_closed_once && !g_open) << "the file is closed";
}

// The longest host and APN accepted; one more byte refuses the line instead of cutting the value.
// The cases keep c_str() pointers into these strings, so they must outlive the tests.
const std::string k63(63, 'h'), k150(150, 'a');

// Each name becomes part of a test's name, so it must be unique and hold only letters, digits or
// underscores. The control byte case passes its length, 8, because a plain literal would end at
// the zero byte and leave the good line "apn=a".
INSTANTIATE_TEST_SUITE_P(
    Lines, HxSettings,
    testing::Values(
        settings_case{"AllThreeWithCommentsBlanksSpacesAndCrLf",
                      "# mine\r\n\r\n  host = 127.0.0.9 \r\n\tport=8080\r\napn=my.apn\r\n", "127.0.0.9", "my.apn", 8080,
                      0},
        settings_case{"LastLineWithoutItsEnd", "port=1", "10.0.2.2", "internet", 1, 0},
        settings_case{"EmptyFileKeepsTheDefaults", "", "10.0.2.2", "internet", 8000, 0},
        settings_case{"PortAtItsTop", "port=65535\n", "10.0.2.2", "internet", 65535, 0},
        settings_case{"PortOnePastItsTop", "port=65536\n", "10.0.2.2", "internet", 8000, 1},
        settings_case{"PortZero", "port=0\n", "10.0.2.2", "internet", 8000, 1},
        settings_case{"PortNotANumber", "port=80x\n", "10.0.2.2", "internet", 8000, 1},
        settings_case{"HostAtItsLongest", "host=" + k63 + "\n", k63.c_str(), "internet", 8000, 0},
        settings_case{"HostOnePastItsLongest", "host=" + k63 + "h\n", "10.0.2.2", "internet", 8000, 1},
        settings_case{"ApnAtItsLongest", "apn=" + k150 + "\n", "10.0.2.2", k150.c_str(), 8000, 0},
        settings_case{"ApnOnePastItsLongest", "apn=" + k150 + "a\n", "10.0.2.2", "internet", 8000, 1},
        settings_case{"EmptyValue", "apn=\nport=9\n", "10.0.2.2", "internet", 9, 1},
        settings_case{"NoEqualsSign", "port 9\n", "10.0.2.2", "internet", 8000, 1},
        settings_case{"UnknownKeyIsRefusedAndTheLinesAfterItTaken", "port=9\nhots=x\napn=b\nprot=1\n", "10.0.2.2",
                      "b", 9, 2},
        settings_case{"ControlByteInALine", std::string("apn=a\0b\n", 8), "10.0.2.2", "internet", 8000, 1}),
    [](const testing::TestParamInfo<settings_case> &i) { return std::string(i.param.name); });

// The result is -1 as for a refused line; only file_status, which carries the open's own answer,
// tells the two apart.
TEST(HxSettingsFile, AMissingFileLeavesTheDefaultsAndSaysWhy) {
  g_open_status = kNoSuchFile;
  hx_settings s = defaults();
  char path[] = "/datatx/x.ini";
  EXPECT_EQ(hx_settings_read(path, &s), -1);
  EXPECT_EQ(s.file_status, kNoSuchFile);
  EXPECT_STREQ(s.host, "10.0.2.2");
  EXPECT_EQ(s.port, 8000u);
}

TEST(HxSettingsFile, AFileAtItsLongestIsTakenAndOneBytePastIsRefusedWhole) {
  for (size_t extra : {0u, 1u}) {
    g_open_status = ZUBO_FS_OK;
    g_file = "port=9\n";
    // Seven bytes of port line, the filler and its line end add up to HX_SETTINGS_FILE_MAX +
    // extra. The filler is a comment line, so nothing but the size can cause a refusal.
    g_file += std::string(HX_SETTINGS_FILE_MAX - g_file.size() - 1 + extra, '#') + "\n";
    hx_settings s = defaults();
    char path[] = "/datatx/x.ini";
    EXPECT_EQ(hx_settings_read(path, &s), extra ? -1 : 0) << g_file.size();
    EXPECT_EQ(s.file_status, extra ? HX_SETTINGS_TOO_LONG : ZUBO_FS_OK) << g_file.size();
    // The port line lies well within the limit, yet an oversized file must leave 8000: no line may
    // be applied before the size is known to fit.
    EXPECT_EQ(s.port, extra ? 8000u : 9u) << g_file.size();
    EXPECT_FALSE(g_open) << "the file is closed";
  }
}

TEST(HxSettingsIpv4, DottedAddressesInNetworkOrderAndNothingElse) {
  struct {
    const char *text;
    int32_t rc;
    uint32_t addr;
  } cases[] = {
      {"10.0.2.2", 0, 0x0202000Au},   {"255.255.255.255", 0, 0xFFFFFFFFu}, {"0.0.0.0", 0, 0},
      {"256.0.0.1", -1, 0},           {"1.2.3", -1, 0},                    {"1.2.3.4.5", -1, 0},
      {"1..2.3", -1, 0},              {"", -1, 0},                         {"1.2.3.4 ", -1, 0},
      {"1234.1.1.1", -1, 0},          {"a.b.c.d", -1, 0},                  {"1.2.3.", -1, 0},
  };
  for (const auto &c : cases) {
    uint32_t addr = 0x5A5A5A5Au;
    EXPECT_EQ(hx_settings_ipv4(c.text, &addr), c.rc) << c.text;
    EXPECT_EQ(addr, c.rc == 0 ? c.addr : 0x5A5A5A5Au) << c.text;
  }
}

}  // namespace
