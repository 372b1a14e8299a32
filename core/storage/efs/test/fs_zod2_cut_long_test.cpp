// The full file-level power-cut sweeps under ZOD2 over the real engine
// (labelled long, outside CI): a cut after every operation of the file
// workload, with second cuts in the remount, with faults, and the long
// workload whose collectors run, in a stride.
#include <gtest/gtest.h>
#include <stdio.h>

#include "flash_env.h"
#include "fs_pm_runner.h"
#include "zod2_engine.h"

namespace {

void expect_holds(const pcr::report &r) {
  printf("%u cuts over %u operations, %u with the call in flight completed\n", r.cuts, r.operations, r.new_state);
  EXPECT_GT(r.cuts, 0u);
  for (const std::string &f : r.failures) ADD_FAILURE() << f;
}

TEST(Zod2PowerCutLong, EveryOperationOfTheFileWorkload) {
  expect_holds(pcr::sweep(flt::fresh_dir("z2long-all"), z2e::file_workload, pcr::options{}));
}

TEST(Zod2PowerCutLong, EveryOperationWithASecondCutInTheRemount) {
  for (uint32_t second : {1u, 4u, 20u}) {
    pcr::options o;
    o.second_cut = second;
    expect_holds(pcr::sweep(flt::fresh_dir("z2long-double"), z2e::file_workload, o));
  }
}

TEST(Zod2PowerCutLong, EveryOperationWithFlippedBitsAndFailingPrograms) {
  pcr::options o;
  o.flip_bits = 4;
  o.failing_programs = {2, 9, 30, 31, 77};
  expect_holds(pcr::sweep(flt::fresh_dir("z2long-faults"), z2e::file_workload, o));
}

TEST(Zod2PowerCutLong, TheCollectorsWorkloadInAStride) {
  pcr::options o;
  o.stride = 53;
  expect_holds(pcr::sweep(flt::fresh_dir("z2long-gc"), z2e::file_workload_long, o));
}

}  // namespace
