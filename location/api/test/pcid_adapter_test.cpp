// The pseudo client identifier: made once and kept in its file, read from
// there once, and injected whenever the engine comes up.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "efs.h"
#include "loc_api_fixture.h"
#include "ravel_pcid.h"

namespace {

std::string file_bytes() {
  uint8_t b[16] = {};
  int fd = efs_open("/location/pcid.data", EFS_O_RDONLY);
  if (fd < 0) return "";
  int32_t n = efs_read(fd, b, sizeof b);
  efs_close(fd);
  return n > 0 ? std::string(reinterpret_cast<char *>(b), (size_t)n) : "";
}

uint64_t as_pcid(const std::string &bytes) {
  uint64_t v = 0;
  memcpy(&v, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  return v;
}

size_t count_calls(const std::string &call) {
  size_t n = 0;
  for (const auto &c : loca::engine()->calls) n += c == call;
  return n;
}

std::string hex(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

TEST(PcidAdapter, EightZeroBytesMakeANewIdentifierWrittenOverThemAndReadOnce) {
  loca::boot([] {
    ravel_pcid::pcid_forget();
    loct::write_file("/location/pcid.data", std::string(8, '\0'));
    const uint64_t pcid = ravel_pcid::getPcid();
    ASSERT_NE(pcid, 0u);
    EXPECT_EQ(file_bytes().size(), 8u);
    EXPECT_EQ(as_pcid(file_bytes()), pcid);
    // Kept in memory: a changed file is not read again.
    loct::write_file("/location/pcid.data", "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ(ravel_pcid::getPcid(), pcid);
  });
}

TEST(PcidAdapter, AStoredIdentifierIsInjectedAtTheEngineUpAndAgainAfterARestart) {
  loca::boot([] {
    ravel_pcid::pcid_forget();
    // A short file: the missing high bytes are 0.
    loct::write_file("/location/pcid.data", "\x11\x22\x33\x44\x55\x66");
    auto *adapter = new ravel_pcid::RavelPcidAdapter();
    const std::string want = "injectPcid " + hex(0x665544332211ull);
    loca::engine()->onTask([] {});
    loca::engine()->onTask([] {});
    EXPECT_EQ(count_calls(want), 1u);
    loca::engine()->onTask([] { loca::engine()->handleEngineUpEvent(); });
    loca::engine()->onTask([] {});
    EXPECT_EQ(count_calls(want), 2u);
    // A failed injection is only logged.
    loca::engine()->result = 1;
    loca::engine()->onTask([] { loca::engine()->handleEngineUpEvent(); });
    loca::engine()->onTask([] {});
    EXPECT_EQ(count_calls(want), 3u);
    EXPECT_TRUE(loct::logged("injectPcid: failure"));
    ravel_core::RavelAdapterBase::retire(adapter);
  });
}

}  // namespace
