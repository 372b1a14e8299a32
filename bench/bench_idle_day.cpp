// Host time of a whole image idling for a day of board time on the virtual
// clock, from a fresh state: what the sleep framework's long sleeps buy.
#include <benchmark/benchmark.h>

#include "image.h"

namespace {

void BM_ImageIdleDay(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = harness::fresh_state_dir("bench_idle_day");
    state.ResumeTiming();
    harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "24h", "--state", dir});
    if (r.exit_status != 0) state.SkipWithError("the image did not end its day cleanly");
  }
}
BENCHMARK(BM_ImageIdleDay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
