// Power cuts over the engine: the sampled sweep of the cluster workload,
// with double cuts, flipped bits within the ECC and failing programs.
#include <gtest/gtest.h>

#include "flash_env.h"
#include "fs_pm_runner.h"

namespace {

void expect_holds(const pcr::report &r, uint32_t min_cuts) {
  EXPECT_GE(r.cuts, min_cuts);
  for (const std::string &f : r.failures) ADD_FAILURE() << f;
}

TEST(FsPmPowerCut, EveryCommittedTransactionSurvivesASampleOfCuts) {
  pcr::options o;
  o.first_cut = 1;
  o.stride = 9;
  pcr::report r = pcr::sweep(flt::fresh_dir("cut-sample"), pcr::cluster_workload, o);
  expect_holds(r, 5);
  EXPECT_GT(r.operations, 0u);  // the sweep ran past the end of the workload
}

TEST(FsPmPowerCut, ACutDuringTheRepairAfterACutHoldsToo) {
  pcr::options o;
  o.first_cut = 5;
  o.stride = 23;
  o.second_cut = 3;
  expect_holds(pcr::sweep(flt::fresh_dir("cut-double"), pcr::cluster_workload, o), 3);
}

TEST(FsPmPowerCut, FlippedBitsWithinTheEccAndFailingProgramsHoldToo) {
  pcr::options o;
  o.first_cut = 4;
  o.stride = 31;
  o.flip_bits = 4;
  o.failing_programs = {3, 17, 40};
  expect_holds(pcr::sweep(flt::fresh_dir("cut-faults"), pcr::cluster_workload, o), 2);
}

// Live clusters among stale pages in one stream: the collector moves them
// out of every block it takes. A cut right after one of its erases finds
// the moves of that block on flash; after the remount the collector takes
// every block once more, and the workload goes on to its end.
TEST(FsPmPowerCut, TheCollectorsMovesOfLiveClustersSurviveACutAfterItsErases) {
  pcr::options o;
  o.at_erases = true;
  o.first_cut = 45;  // the collector's erases start near the 40th
  o.stride = 4;
  o.reclaim_all = true;
  pcr::report r = pcr::sweep(flt::fresh_dir("cut-moves"), pcr::mixed_workload, o);
  expect_holds(r, 12);
  EXPECT_GT(r.moves, 300u);  // the workload makes the collector move live clusters
}

// A cut anywhere in a transaction that replaces pages while the collector
// runs, then a pass of the collector over every block.
TEST(FsPmPowerCut, ACutAmongReplacedPagesLeavesEveryClusterAfterAFullCollection) {
  pcr::options o;
  o.first_cut = 2500;
  o.stride = 611;
  o.reclaim_all = true;
  expect_holds(pcr::sweep(flt::fresh_dir("cut-mixed"), pcr::mixed_workload, o), 6);
}

// A program the cut tears: inside the first codeword the page reads as
// erased (its parity never reached the cells), further on as an ECC failure.
// Neither is a bad block: none may be retired.
TEST(FsPmPowerCut, AProgramTornByTheCutHoldsToo) {
  for (uint32_t torn : {100u, 1300u}) {
    SCOPED_TRACE(torn);
    pcr::options o;
    o.first_cut = 2;
    o.stride = 7;
    o.torn_bytes = torn;
    o.keep_blocks = true;
    expect_holds(pcr::sweep(flt::fresh_dir("cut-torn"), pcr::cluster_workload, o), 5);
  }
}

// The first format cut at every operation, whole or torn: the next mount
// formats again or mounts what the format finished, and the workload runs.
TEST(FsPmPowerCut, ACutDuringTheFirstFormatLeavesADeviceTheNextMountTakes) {
  for (uint32_t torn : {0u, 100u, 1300u}) {
    SCOPED_TRACE(torn);
    pcr::options o;
    o.in_format = true;
    o.first_cut = 1;
    o.last_cut = 140;
    o.stride = torn ? 2 : 1;
    o.torn_bytes = torn;
    o.keep_blocks = true;
    expect_holds(pcr::sweep(flt::fresh_dir("cut-format"), pcr::cluster_workload, o), 40);
  }
}

}  // namespace
