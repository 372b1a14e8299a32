// Each test case's boot in a child process of its own (kept apart from the
// environment so that programs without GoogleTest can use the rest). The
// child's failures are printed where the parent shows them.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "diag_test_env.h"

namespace dgt {
namespace {

int run_child(const std::function<void()> &body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    run(body);
  }
  int failures = 0;
  for (int i = 0; i < results.size(); i++) {
    const ::testing::TestPartResult &r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    failures++;
  }
  fflush(stderr);
  return failures ? 1 : 0;
}

} // namespace

void isolated(const std::function<void()> &body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(run_child(body)), ::testing::ExitedWithCode(0), "");
  before_start({}); // it was the child's
}

} // namespace dgt
