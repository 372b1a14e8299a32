// The access point's configuration file on a booted file system: the
// defaults written and read back, the reading rules (last occurrence wins,
// carriage returns, missing keys, long lines, lines without "="), the
// rewrite, and an address text that does not convert.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "parvo_cfg.h"
#include "test_fs.h"

namespace {

// Runs each body on a freshly reset and booted file system. parvo_cfg is cleared too, because keys
// missing from a file would otherwise show values left by the previous case.
void with_fs(const std::function<void()> &body, bool with_dir = true) {
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    parvo_cfg = parvo_cfg_t{};
    // Without the directory, parvo_write_default_config has to create it itself.
    if (with_dir) {
      ASSERT_EQ(efs_mkdir("/datatx", 0777), 0);
    }
    body();
  });
}

// The exact bytes write_lines produces, in its order. Changing a key, a default or the order there
// means changing this text too.
const char kDefaults[] =
    "Tech=Lte\nProfile=1\nGateway_IP=192.168.225.1\nSubnet=255.255.255.0\nDHCP_Start=192.168.225.20\n"
    "DHCP_End=192.168.225.60\nDHCP_Lease=43200\nAutoconnect=0\nRoaming=0\n";

TEST(ParvoCfg, AMissingFileGetsTheDefaultsWrittenAndReadBack) {
  with_fs([] {
    // No file exists yet, so the open fails; this is the result that leads parvo_client_reg_cb to
    // the defaults.
    EXPECT_EQ(parvo_read_config_file(), -1);
    ASSERT_EQ(parvo_write_default_config(), 0);
    EXPECT_EQ(tfs::read_file(PARVO_CFG_PATH), kDefaults);
    EXPECT_STREQ(parvo_cfg.tech, "Lte");
    EXPECT_EQ(parvo_cfg.profile, 1);
    EXPECT_EQ(parvo_cfg.lease, 43200);
    EXPECT_EQ(parvo_cfg.gateway_addr.v4, 0x01E1A8C0u);
    EXPECT_EQ(parvo_cfg.end_addr.v4, 0x3CE1A8C0u);
    EXPECT_EQ(parvo_cfg.end_addr.family, 2);
    // The second call takes the EFS_EEXIST branch of the directory check.
    EXPECT_EQ(parvo_write_default_config(), 0) << "the directory is there already";
  }, false);
}

TEST(ParvoCfg, TheReadingRules) {
  struct {
    std::string file;
    int32_t autoconnect, lease, roaming;
    const char *why;
  } cases[] = {
      {"Autoconnect=1\nAutoconnect=0\nAutoconnect=1\n", 1, 0, 0, "1, 0, 1 reads 1"},
      {"Autoconnect=1\nAutoconnect=1\nAutoconnect=0", 0, 0, 0, "1, 1, 0 reads 0, the last line without a line feed"},
      {"DHCP_Lease=3600\r\nRoaming=1\r\n", 0, 3600, 1, "carriage returns are dropped"},
      {"DHCP_Lease=3600\n", 0, 3600, 0, "a missing Roaming leaves it 0"},
      {"Roaming =1\nDHCP_Lease= 77\n", 0, 77, 0, "nothing is trimmed: 'Roaming ' is another key"},
  };
  // Each case boots its own file system. A failed ASSERT leaves only that case's lambda, so the
  // remaining cases still run.
  for (const auto &c : cases) {
    with_fs([&] {
      ASSERT_EQ(tfs::write_file(PARVO_CFG_PATH, c.file), 0);
      ASSERT_EQ(parvo_read_config_file(), 0) << c.why;
      EXPECT_EQ(parvo_cfg.autoconnect, c.autoconnect) << c.why;
      EXPECT_EQ(parvo_cfg.lease, c.lease) << c.why;
      EXPECT_EQ(parvo_cfg.roaming, c.roaming) << c.why;
    });
  }
}

TEST(ParvoCfg, LongLinesAreReadWholeAndCutAndLinesWithoutEqualsAreKeys) {
  with_fs([] {
    // With "=" and the line feed this line has 302 characters, so the read buffer has to grow
    // twice. The key is cut to 127 while the value of 100 fits whole.
    const std::string key(200, 'k'), value(100, 'v');
    ASSERT_EQ(tfs::write_file(PARVO_CFG_PATH, key + "=" + value + "\nTech=umts=x\nno equals here\nTech=UmtsLong\n"), 0);
    locked_list *list = parvo_cfg_read_file(PARVO_CFG_PATH);
    ASSERT_NE(list, nullptr);
    // Four lines give four records: the second "Tech" is added beside the first and does not
    // replace it.
    EXPECT_EQ(list->count, 4u);
    char text[PARVO_CFG_TEXT];
    EXPECT_EQ(parvo_cfg_get_value(list, std::string(127, 'k').c_str(), PARVO_CFG_STRING, text), 1) << "key cut to 127";
    EXPECT_EQ(std::string(text), value);
    // A line without "=" keeps its line feed in the key, so the look-up must include it. The value
    // is empty because the record was zeroed.
    EXPECT_EQ(parvo_cfg_get_value(list, "no equals here\n", PARVO_CFG_STRING, text), 1);
    EXPECT_STREQ(text, "");
    parvo_cfg_free(list);
    ASSERT_EQ(tfs::write_file(PARVO_CFG_PATH, "Tech=umts=x\n"), 0);
    ASSERT_EQ(parvo_read_config_file(), 0);
    EXPECT_STREQ(parvo_cfg.tech, "umts=x") << "a further = belongs to the value";
    ASSERT_EQ(tfs::write_file(PARVO_CFG_PATH, "Tech=UmtsLonger\n"), 0);
    ASSERT_EQ(parvo_read_config_file(), 0);
    EXPECT_STREQ(parvo_cfg.tech, "UmtsLon") << "the field holds 7";
    // A line buffer that grows keeps what it read.
    int fd = efs_open(PARVO_CFG_PATH, EFS_O_WRONLY | EFS_O_TRUNC);
    ASSERT_GE(fd, 0);
    // There is no line feed at the end, so the end of the file closes the line and all 300
    // characters count.
    const std::string line(300, 'x');
    ASSERT_EQ(efs_write(fd, line.data(), static_cast<uint32_t>(line.size())), 300);
    efs_close(fd);
    fd = efs_open(PARVO_CFG_PATH, EFS_O_RDONLY);
    char *buf = nullptr;
    uint32_t cap = 0;
    EXPECT_EQ(parvo_cfg_read_line(&buf, &cap, fd), 300);
    EXPECT_EQ(std::string(buf), line);
    // The buffer outlives the failed read and still has to be freed by the caller.
    EXPECT_EQ(parvo_cfg_read_line(&buf, &cap, fd), -1) << "end of file";
    sys_free(buf);
    efs_close(fd);
    // The descriptor is checked before the buffer is looked at, so the pointer freed above is not
    // touched.
    EXPECT_EQ(parvo_cfg_read_line(&buf, &cap, -1), -1);
  });
}

TEST(ParvoCfg, TheRewriteHoldsNineLinesAndABadAddressKeepsTheOldOne) {
  with_fs([] {
    ASSERT_EQ(parvo_write_default_config(), 0);
    // Only the memory copy changes here; the rewrite must carry it into the file and leave the
    // other eight lines alone.
    parvo_cfg.autoconnect = 1;
    ASSERT_EQ(parvo_write_config_file(), 0);
    std::string text = tfs::read_file(PARVO_CFG_PATH);
    std::string want = kDefaults;
    want.replace(want.find("Autoconnect=0"), 13, "Autoconnect=1");
    EXPECT_EQ(text, want);
    // The address text is 13 + 20 = 33 characters, over the limit of 32. The read still succeeds,
    // because the length is checked only for a text that converts and the trailing blanks prevent
    // that.
    ASSERT_EQ(tfs::write_file(PARVO_CFG_PATH, "Gateway_IP=192.168.225.1" + std::string(20, ' ') + "\n"), 0);
    EXPECT_EQ(parvo_read_config_file(), 0);
    EXPECT_EQ(parvo_cfg.gateway_addr.v4, 0x01E1A8C0u) << "a text that does not convert keeps the old address";
  });
}

}  // namespace
