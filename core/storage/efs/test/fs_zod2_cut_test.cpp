// Power cuts under ZOD2 over the real engine, at file level: a sampled
// sweep of the file workload, with double cuts, flipped bits within the
// ECC and failing programs.
#include <gtest/gtest.h>

#include "flash_env.h"
#include "fs_pm_runner.h"
#include "zod2_engine.h"

namespace {

void expect_holds(const pcr::report &r, uint32_t min_cuts) {
  EXPECT_GE(r.cuts, min_cuts);
  for (const std::string &f : r.failures) ADD_FAILURE() << f;
}

TEST(Zod2PowerCut, EveryCompletedCallSurvivesASampleOfCuts) {
  pcr::options o;
  o.first_cut = 1;
  o.stride = 37;
  pcr::report r = pcr::sweep(flt::fresh_dir("z2cut-sample"), z2e::file_workload, o);
  expect_holds(r, 5);
  EXPECT_GT(r.operations, 0u);  // the sweep ran past the end of the workload
}

TEST(Zod2PowerCut, ACutDuringTheRemountAfterACutHoldsToo) {
  pcr::options o;
  o.first_cut = 6;
  o.stride = 71;
  o.second_cut = 3;
  expect_holds(pcr::sweep(flt::fresh_dir("z2cut-double"), z2e::file_workload, o), 3);
}

TEST(Zod2PowerCut, FlippedBitsWithinTheEccAndFailingProgramsHoldToo) {
  pcr::options o;
  o.first_cut = 4;
  o.stride = 89;
  o.flip_bits = 4;
  o.failing_programs = {3, 17, 40};
  expect_holds(pcr::sweep(flt::fresh_dir("z2cut-faults"), z2e::file_workload, o), 2);
}

}  // namespace
