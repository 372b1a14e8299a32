// The device-layer test boots, the start-up table of the deferred-service
// workers, and the reading of ULog lines.
#include "sysdrv_test_env.h"

#include "core_workqueue_internal.h"
#include "dalglbctxt_internal.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "gpioint_internal.h"
#include "memheap.h"
#include "mpmint.h"
#include "mpmint_internal.h"
#include "npa.h"
#include "npa_internal.h"
#include "rcevt_internal.h"
#include "rcinit_test_env.h"
#include "smem_internal.h"

namespace {

// Boots a simulated kernel around a test body, in layers. with_dal brings the DAL up and down,
// attached adds one device handle, and with_interrupts adds NPA and the interrupt controllers.
// with_workers takes a separate path through an rcinit table. Global state outlives a kernel run
// within the test process, so the boots reset it explicitly. The log helpers turn a ULog into
// plain lines that tests can compare.
DSR_RCINIT_WORKERS;

constexpr const rcinit_info *group_0[] = {DSR_RCINIT_WORKER_REFS, nullptr};
constexpr const rcinit_info *empty[] = {nullptr};
// The workers start in the first group; the remaining groups share one empty, null-terminated
// list.
RCINIT_TABLE(workers_table, group_0, empty, empty, empty, empty, empty, empty, empty);

void fresh_context() {
  dalglbctxt_reset_state();
  smem_reset_state();
}

template <typename Attach>
void attached(Attach attach, const std::function<void(DalDeviceHandle *)> &body, const kt::options &opt) {
  sdt::with_dal([&] {
    DalDeviceHandle *h = nullptr;
    // A failed attach leaves this lambda without running body or the detach, but with_dal still
    // goes on to shut the DAL down.
    ASSERT_EQ(attach(&h), DAL_SUCCESS);
    body(h);
    DalDev_Detach(h);
  }, opt);
}

} // namespace

namespace sdt {

void with_dal(const std::function<void()> &body, const kt::options &opt) {
  // The named events of the boot before went with its heap and kernel, as
  // the framework's boots (rct::boot) forget them too.
  rcevt_reset();
  kt::run([&] {
    // Done on both sides of the body: before it against leftovers of an earlier boot, and after
    // dalsys_deinit so that nothing stays behind for the next one.
    fresh_context();
    dalsys();
    body();
    dalsys_deinit();
    fresh_context();
  }, opt);
}

void with_device(DalDeviceId id, const std::function<void(DalDeviceHandle *)> &body, const kt::options &opt) {
  attached([id](DalDeviceHandle **h) { return DalDev_AttachById(id, h); }, body, opt);
}

void with_device(const char *name, const std::function<void(DalDeviceHandle *)> &body, const kt::options &opt) {
  attached([name](DalDeviceHandle **h) { return DalDev_AttachByName(name, h); }, body, opt);
}

void start_npa() {
  // The two resets drop what an earlier boot left, so they must come before npa_init builds its
  // state anew.
  core_workqueue_reset();
  npa::forget_boot();
  npa_init();
}

void with_interrupts(const std::function<void()> &body, bool mpm) {
  with_dal([&] {
    start_npa();
    gpioint_init();
    if (mpm) mpmint_init();
    body();
    // Shut down in the reverse order of the start, and still inside with_dal, before dalsys_deinit
    // runs.
    if (mpm) mpmint_shutdown();
    gpioint::shutdown();
  }, {.tick = false});
}

void with_workers(const std::function<void()> &body, const worker_options &opt) {
  rct::boot(&workers_table, [&] {
    dsr_reset();
    core_workqueue_reset();
    // With workers off, the table is still booted but dsr_init is left out.
    if (opt.workers) dsr_init();
    body();
  }, kt::options{.clock = opt.clock});
}

uint32_t heap_blocks() {
  memheap_stats_type stats{};
  memheap_get_stats(sysheap_get(), &stats);
  return stats.allocated_blocks;
}

std::vector<std::string> read_log(ULogHandle log) {
  std::vector<std::string> lines;
  // A missing log and a failed read both give an empty list, so a test cannot tell them apart from
  // a log without messages.
  if (!log) return lines;
  std::vector<uint8_t> buf(8192);
  uint32_t length = 0;
  if (ULogCore_Read(log, buf.size(), buf.data(), &length, ULOG_READ_NO_LIMIT) != ULOG_SUCCESS) return lines;
  // Messages start after the first 4 bytes of the reply. A parse error or a message of zero length
  // ends the loop, which would otherwise never advance.
  for (uint32_t pos = 4; pos + 4 <= length;) {
    char text[256];
    uint32_t consumed = 0;
    if (ULogParsers_FormatMsg(buf.data() + pos, text, sizeof text, &consumed) != 0 || consumed == 0) break;
    // Each message is formatted as a time stamp, its text and a newline.
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // The time stamp takes the first 20 characters, so a formatted line of 25 keeps its last 5.
    // Lines of 20 or fewer are kept whole.
    lines.push_back(s.size() > 20 ? s.substr(20) : s);
    pos += consumed;
  }
  return lines;
}

std::vector<std::string> read_log(const char *name) { return read_log(ULogCore_FindLog(name)); }

testing::AssertionResult has_line(const std::vector<std::string> &lines, const std::string &line) {
  std::string seen;
  for (const std::string &l : lines) {
    // The whole line must be equal, not just contain the text; on failure the lines seen are
    // listed in the message.
    if (l == line) return testing::AssertionSuccess();
    seen += "\n  [" + l + "]";
  }
  return testing::AssertionFailure() << "not logged:" << seen;
}

const std::vector<std::string> &log_record::lines() {
  // New lines are appended to those of earlier calls, so the returned reference is to one list
  // that grows with each call.
  for (std::string &l : read_log(name_)) seen_.push_back(std::move(l));
  return seen_;
}

} // namespace sdt
