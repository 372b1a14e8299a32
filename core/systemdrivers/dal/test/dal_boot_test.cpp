// The device-layer boots in one process: the named events a driver's
// start-up makes live in the heap and the kernel of their boot, so the
// next boot finds none of them and makes its own.
#include <gtest/gtest.h>

#include <string>

#include "rcevt.h"
#include "sysdrv_test_env.h"

namespace {

TEST(DalBoot, EachBootStartsWithNoNamedEventsOfTheBootBefore) {
  // More names than the static pool holds, so that the last ones are in
  // records taken from the heap.
  static const std::string names[] = {"boot:0",  "boot:1",  "boot:2",  "boot:3",  "boot:4",  "boot:5",  "boot:6",
                                      "boot:7",  "boot:8",  "boot:9",  "boot:10", "boot:11", "boot:12", "boot:13",
                                      "boot:14", "boot:15", "boot:16", "boot:17", "boot:18", "boot:19"};
  for (int boot = 0; boot < 2; boot++) {
    SCOPED_TRACE(boot);
    sdt::with_dal([] {
      for (const std::string &n : names) {
        EXPECT_EQ(rcevt_search_name(n.c_str()), nullptr) << n;
        ASSERT_NE(rcevt_create_name(n.c_str()), nullptr) << n;
      }
      EXPECT_NE(rcevt_search_name("boot:19"), nullptr);
    });
  }
}

}  // namespace
