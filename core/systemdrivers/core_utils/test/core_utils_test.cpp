// The small Core helpers: path joining, the Core priority scale, the
// configuration-reader front end and the heap wrappers.
#include "core_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "kernel_fixture.h"

#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

struct join_case {
  size_t size;
  const char *a;
  const char *b;
  const char *c;
  const char *want;
};

TEST(CoreStrJoin, JoinsNonEmptyStringsWithSlashesAndCutsAtTheBuffer) {
  const join_case cases[] = {
      {32, "a", "", "b", "a/b"},
      {32, "a", "b", "c", "a/b/c"},
      {32, "", "x", nullptr, "x"},
      {32, "only", nullptr, "ignored", "only"},  // the list ends at the first null
      {32, nullptr, "x", nullptr, ""},
      {6, "abc", "defgh", nullptr, "abc/d"},
      {4, "abcdef", nullptr, nullptr, "abc"},
      {1, "a", nullptr, nullptr, ""},
  };
  for (const join_case &c : cases) {
    char buffer[40];
    memset(buffer, '#', sizeof buffer);
    Core_StrJoin(buffer, c.size, c.a, c.b, c.c, nullptr);
    EXPECT_STREQ(buffer, c.want) << c.size << " " << (c.a ? c.a : "(null)");
    EXPECT_EQ(buffer[c.size], '#');  // nothing written past the buffer
  }
}

TEST(CorePriority, CoreScaleIsTheRtosScaleTurnedAround) {
  kt::run([] {
    EXPECT_EQ(Core_GetCurrentThreadPriority(), 255u - kt::kMainPriority);
    Core_SetThreadPriority(vekt_thread_get_id(), 200);
    EXPECT_EQ(vekt_thread_get_priority(vekt_thread_get_id()), 55);
    EXPECT_EQ(Core_GetCurrentThreadPriority(), 200u);
  });
}

struct fake_reader {
  CoreConfigReader ops;
  int status;
  uint32_t word;
  const void *seen[4];
};

int fake_get(CoreConfigReader *r, const void *a, const void *b, uint32_t *value) {
  auto *f = reinterpret_cast<fake_reader *>(r);
  f->seen[0] = a;
  f->seen[1] = b;
  if (f->status == 0) *value = f->word;
  return f->status;
}

uint64_t fake_get_ex(CoreConfigReader *r, const void *a, const void *b, const void *c, const void *d) {
  auto *f = reinterpret_cast<fake_reader *>(r);
  f->seen[0] = a;
  f->seen[1] = b;
  f->seen[2] = c;
  f->seen[3] = d;
  return 0x123456789ull;
}

TEST(CoreConfig, CallsTheReaderAndGetBoolStoresOnlyOnSuccess) {
  fake_reader f{{fake_get, fake_get_ex}, 0, 7, {}};
  uint32_t word = 0;
  EXPECT_EQ(Core_ConfigGet(&f.ops, "lpr", "disable", &word), 0);
  EXPECT_EQ(word, 7u);
  EXPECT_STREQ(static_cast<const char *>(f.seen[0]), "lpr");

  uint8_t flag = 9;
  EXPECT_EQ(Core_ConfigGetBool(&f.ops, "lpr", "disable", &flag), 0);
  EXPECT_EQ(flag, 1);
  f.word = 0;
  EXPECT_EQ(Core_ConfigGetBool(&f.ops, "lpr", "disable", &flag), 0);
  EXPECT_EQ(flag, 0);
  f.status = 3;
  flag = 9;
  EXPECT_EQ(Core_ConfigGetBool(&f.ops, "lpr", "disable", &flag), 3);
  EXPECT_EQ(flag, 9);

  int c = 0, d = 0;
  EXPECT_EQ(Core_ConfigGetEx(&f.ops, "x", "y", &c, &d), 0x123456789ull);
  EXPECT_EQ(f.seen[2], &c);
  EXPECT_EQ(f.seen[3], &d);
}

TEST(CoreConfigDeathTest, NullReaderIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t word;
  uint8_t flag;
  EXPECT_FATAL(kt::run([&] { Core_ConfigGet(nullptr, "a", "b", &word); }));
  EXPECT_FATAL(kt::run([&] { Core_ConfigGetBool(nullptr, "a", "b", &flag); }));
  EXPECT_FATAL(kt::run([] { Core_ConfigGetEx(nullptr, "a", "b", nullptr, nullptr); }));
}

}  // namespace
