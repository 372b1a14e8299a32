// The subsystem-control service's description is given out only for the
// versions it was generated for.
#include <gtest/gtest.h>

#include "nexo_idl.h"
#include "ssctl_v02.h"
#include "sys_m.h"

namespace {

TEST(SysMSsctl, TheServiceObjectIsGivenOnlyForIdlTwoFourAndLibrarySix) {
  EXPECT_EQ(ssctl_get_service_object_v02(2, 4, 6), &ssctl_v02::kObject);
  EXPECT_EQ(ssctl_get_service_object_v02(2, 4, 6)->service_id, SSCTL_SERVICE_ID_V02);
  const struct {
    uint32_t major, minor, library;
  } refused[] = {{1, 4, 6}, {3, 4, 6}, {2, 3, 6}, {2, 5, 6}, {2, 4, 5}, {2, 4, 7}};
  for (const auto &v : refused)
    EXPECT_EQ(ssctl_get_service_object_v02(v.major, v.minor, v.library), nullptr)
        << v.major << "." << v.minor << " library " << v.library;
}

}  // namespace
