// The location log lines as the F3 service gets them: the source's base name
// in front, unless the line already names the source it comes from.
#include <gtest/gtest.h>

#include <algorithm>

#include "loc_log.h"
#include "loc_test_env.h"

namespace {

bool sent(const std::string &line) {
  const auto &l = loct::logs();
  return std::find(l.begin(), l.end(), line) != l.end();
}

TEST(LocLog, ALineIsPrefixedWithItsSourceUnlessItNamesItsOwn) {
  loct::boot([] {
    LOC_LOGE("plain line %d", 1);
    LOC_LOGE("SpryDataRequest.cpp:Enforcing isSecure: %d", 1);
    LOC_LOGD("PalNetIf.cpp:loc_util_ssl_store_read_from_EFS_file failed: ret %d", -2);
    // Only a leading name counts: a file named later in the text is text.
    LOC_LOGE("copy of a.cpp:%d", 3);
    LOC_LOGE(".cpp:%d", 4);
  });
  static const char *const kLines[] = {
      "loc_log_test.cpp: plain line 1",
      "SpryDataRequest.cpp:Enforcing isSecure: 1",
      "PalNetIf.cpp:loc_util_ssl_store_read_from_EFS_file failed: ret -2",
      "loc_log_test.cpp: copy of a.cpp:3",
      "loc_log_test.cpp: .cpp:4",
  };
  for (const char *line : kLines) EXPECT_TRUE(sent(line)) << line;
}

}  // namespace
