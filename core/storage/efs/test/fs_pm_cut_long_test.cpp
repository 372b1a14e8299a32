// The full power-cut sweeps (labelled long, outside CI): a cut after every
// operation of the workload, each with a second cut during the repair, and
// the long workload whose collectors run, at every operation in a stride,
// and the mixed one whose collector moves live clusters, after every erase.
#include <gtest/gtest.h>
#include <stdio.h>

#include <initializer_list>

#include "flash_env.h"
#include "fs_pm_runner.h"

namespace {

void expect_holds(const pcr::report &r) {
  printf("%u cuts over %u operations, %u with the transaction in flight committed\n", r.cuts, r.operations,
         r.new_state);
  EXPECT_GT(r.cuts, 0u);
  for (const std::string &f : r.failures) ADD_FAILURE() << f;
}

TEST(FsPmPowerCutLong, EveryOperationOfTheWorkload) {
  expect_holds(pcr::sweep(flt::fresh_dir("long-all"), pcr::cluster_workload, pcr::options{}));
}

void second_cuts(std::initializer_list<uint32_t> seconds) {
  for (uint32_t second : seconds) {
    pcr::options o;
    o.second_cut = second;
    expect_holds(pcr::sweep(flt::fresh_dir("long-double"), pcr::cluster_workload, o));
  }
}

TEST(FsPmPowerCutLong, EveryOperationWithAnEarlySecondCutInTheRepair) { second_cuts({1, 2, 5}); }

// Late second cuts land in the write-out that follows an undone transaction.
TEST(FsPmPowerCutLong, EveryOperationWithALateSecondCutInTheRepair) { second_cuts({9, 30, 70}); }

TEST(FsPmPowerCutLong, EveryOperationWithFlippedBitsAndFailingPrograms) {
  pcr::options o;
  o.flip_bits = 4;
  o.failing_programs = {2, 9, 30, 31, 77};
  expect_holds(pcr::sweep(flt::fresh_dir("long-faults"), pcr::cluster_workload, o));
}

TEST(FsPmPowerCutLong, TheCollectorsWorkloadInAStride) {
  pcr::options o;
  o.stride = 97;
  expect_holds(pcr::sweep(flt::fresh_dir("long-gc"), pcr::cluster_workload_long, o));
}

TEST(FsPmPowerCutLong, TheMixedWorkloadCutAfterEveryErase) {
  pcr::options o;
  o.at_erases = true;
  o.reclaim_all = true;
  expect_holds(pcr::sweep(flt::fresh_dir("long-moves"), pcr::mixed_workload, o));
}

TEST(FsPmPowerCutLong, TheMixedWorkloadInAStride) {
  pcr::options o;
  o.stride = 41;
  o.reclaim_all = true;
  expect_holds(pcr::sweep(flt::fresh_dir("long-mixed"), pcr::mixed_workload, o));
}

}  // namespace
