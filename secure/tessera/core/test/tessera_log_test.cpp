// Start-up, release, logging and the fatal paths.
#include <gtest/gtest.h>

#include <string>

#include "tessera_fake_kernel.h"
#include "tessera_internal.h"

namespace {

// Unlike TesseraStarted, this fixture does not start tessera, so a test can change the version or
// the start record first.
class StartTest : public ::testing::Test {
protected:
  void SetUp() override { g_fake = &fk; }
  void TearDown() override { g_fake = nullptr; }
  fake_kernel fk;
};

TEST_F(StartTest, VersionWindowAndTimeoutOverride) {
  // The refused versions lie just below 0x20000 and at 0x30000. Version 0x20000 yields 800 and 50,
  // while 0x20001 yields 1234 and 77, so a single version step changes the timeouts in the
  // properties copy.
  struct {
    uint32_t version;
    uint32_t result;
    uint32_t exec, wait;
  } cases[] = {{0x1FFFF, 1, 0, 0}, {0x30000, 1, 0, 0}, {0x20000, 0, 800, 50}, {0x20001, 0, 1234, 77}};
  for (auto &c : cases) {
    tessera_app a(0x4000, c.version);
    EXPECT_EQ(a.start(), c.result) << std::hex << c.version;
    if (c.result == 0) {
      EXPECT_EQ(tessera_record()->props->ta_minExecTimeout, c.exec);
      EXPECT_EQ(tessera_record()->props->ta_minWaitTimeout, c.wait);
      EXPECT_EQ(tessera_release(), 1u);
    } else {
      EXPECT_EQ(a.cookies.next, 0) << "a refused start touches nothing";
    }
  }
}

TEST_F(StartTest, ApplicationReferenceIsTakenOverNotDoubled) {
  counted_obj app;
  tessera_app a;
  // The record must name this object before start, which takes the reference over: refs goes from
  // 1 to 2 with the retain and back to 1 when the record's reference is released.
  a.rec.app = app.obj();
  ASSERT_EQ(a.start(), 0u);
  EXPECT_EQ(app.refs, 1);  // retained once, the record's reference released
  EXPECT_EQ(tessera_release(), 1u);
  EXPECT_EQ(app.refs, 1);  // release leaves the application object alone
}

TEST_F(StartTest, MaskFiltersLevelsAndLinesAreCut) {
  tessera_app a;
  ASSERT_EQ(a.start(), 0u);
  // 0x18 is 8 | 16, so levels 1 and 4 are dropped and levels 8 and 16 pass.
  EXPECT_EQ(koru_log_get_mask(), 0x18u);
  koru_log(1, "trace");
  koru_log(4, "progress");
  EXPECT_TRUE(fk.log.empty());
  koru_log(16, "fail %d", 7);
  koru_log(8, "err");
  ASSERT_EQ(fk.log.size(), 2u);
  EXPECT_EQ(fk.log[0], "<16>testapp: fail 7");
  EXPECT_EQ(fk.log[1], "<8>testapp: err");
  // The setter returns the mask now in force, cut to the five valid bits: 0xFF becomes 0x1F.
  EXPECT_EQ(koru_log_set_mask(0xFF), 0x1Fu);
  EXPECT_EQ(koru_log_set_mask(2), 2u);
  // A line passes when it shares any bit with the mask: 3 & 2 is 2. The prefix still shows the
  // full level, 3.
  koru_log(3, "%s:%d retvalue=[0x%x]", "f", 1, 2);
  ASSERT_EQ(fk.log.size(), 3u);
  EXPECT_EQ(fk.log[2], "<3>testapp: f:1 retvalue=[0x2]");
  // Level 8 shares no bit with mask 2, so the long line below needs the old mask back.
  koru_log_set_mask(0x18);
  std::string big(300, 'x');
  koru_log(8, "%s", big.c_str());
  // The prefix takes 12 characters, so 147 of the 300 x's fit before the cut.
  EXPECT_EQ(fk.log.back().size(), 159u);
  EXPECT_EQ(fk.log.back().substr(0, 15), "<8>testapp: xxx");
  // This path adds no level or name prefix.
  koru_printf("plain %u", 5u);
  EXPECT_EQ(fk.log.back(), "plain 5");
  EXPECT_EQ(tessera_release(), 1u);
}

TEST_F(StartTest, LongFormatIsCutWithoutDanglingConversion) {
  tessera_app a;
  ASSERT_EQ(a.start(), 0u);
  // 108 characters of format fill the 120-byte buffer after the prefix; the
  // cut falls right after a lone '%'.
  std::string fmt = std::string(106, 'z') + "%d tail";
  // The prefix is 12 characters and the z's bring it to 118, so '%' would be the 119th and last
  // before the terminator. Left there without its 'd', it would reach the formatter as an
  // incomplete conversion.
  koru_log(8, fmt.c_str(), 5);
  ASSERT_EQ(fk.log.size(), 1u);
  EXPECT_LE(fk.log[0].size(), 119u);
  EXPECT_EQ(tessera_release(), 1u);
}

TEST_F(StartTest, PercentInApplicationNameIsText) {
  tessera_app a;
  // If the name were pasted into the format, its %s would consume the argument 3 as a string
  // pointer.
  a.rec.props.TA_APP_NAME = "odd%sname";
  ASSERT_EQ(a.start(), 0u);
  koru_log(8, "value %d", 3);
  ASSERT_EQ(fk.log.size(), 1u);
  EXPECT_EQ(fk.log[0], "<8>odd%sname: value 3");
  EXPECT_EQ(tessera_release(), 1u);
}

TEST_F(StartTest, PanicLogsAndEndsWithMinusOne) {
  tessera_app a;
  ASSERT_EQ(a.start(), 0u);
  EXPECT_TRUE(ends_application([] { TEE_Panic(0xFFFF0006u); }));
  ASSERT_EQ(fk.log.size(), 1u);
  EXPECT_EQ(fk.log[0], "<16>testapp: [TEE_Panic] PanicCode[0xffff0006]");
  EXPECT_EQ(fk.exit_code, -1);
}

TEST_F(StartTest, ReleaseClearsSingletonsBeforeServices) {
  tessera_app a;
  ASSERT_EQ(a.start(), 0u);
  // Static, because the lambda below must capture nothing to convert to a plain function pointer.
  // It is cleared for the case that the test runs again in one process.
  static std::vector<char> order;
  order.clear();
  auto inv = [](uint32_t ctx, uint32_t op, ObjectArg *, ObjectCounts) -> int32_t {
    // 0xffff is the release operation; the context carries the letter that identifies the object.
    if (op == 0xffff) order.push_back(static_cast<char>(ctx));
    return 0;
  };
  // The service goes in first, so the expected order cannot come from the order of insertion.
  ObjectList_append(&tessera_record()->services, 1, Object{inv, 's'});
  ObjectList_append(&tessera_record()->singletons, 9, Object{inv, 'c'});
  EXPECT_EQ(tessera_release(), 1u);
  EXPECT_EQ(order, (std::vector<char>{'c', 's'}));
}

}  // namespace
