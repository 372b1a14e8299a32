// The ADC and TSENS kernel calls as applications make them: handles of the
// caller's own table, the device's results as the family's statuses, and a
// close that gives the TSENS client block back.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "adc.h"
#include "board_control.h"
#include "board_sensors.h"
#include "dal.h"
#include "pm_env.h"
#include "tsens.h"
#include "txm_module.h"
#include "vadc.h"
#include "vekt.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_ADC_ID_BASE, ZUBO_ADC_ID_COUNT, zubo_adc_handler, zubo_adc_module_stopped},
    {ZUBO_TSENS_ID_BASE, ZUBO_TSENS_ID_COUNT, zubo_tsens_handler, zubo_tsens_module_stopped},
};

// Every buffer the calls point at sits in this one struct, because the data module below covers
// exactly its bytes. A pointer outside it is refused.
struct app_memory {
  zubo_request_args args;
  uint32_t handle;
  adc_input_props props;
  adc_result result;
  char name[16];
  int32_t value;
};

// The member order matters: mem is initialised before module, which takes its address and size.
struct app {
  alignas(8) app_memory mem{};
  zbt::data_module module{&mem, sizeof mem};
  int32_t call(uint32_t id, uint32_t a1, uint32_t a2, std::initializer_list<uint32_t> words = {}) {
    return zbt::call(&module, &mem.args, id, a1, a2, words);
  }
};

// Gives the body a fresh set of drivers and kernel-call families. The family table is set before
// zubo_registry_init, and the resets afterwards run in the reverse order of those before. A failed
// ASSERT in the body returns from the body alone, so the resets after it still run.
void with_calls(const std::function<void()> &body) {
  pmt::run([&] {
    vadc_reset_state();
    adc_reset_state();
    tsens_reset_state();
    zubo_adc_reset_state();
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    body();
    zubo_adc_reset_state();
    tsens_reset_state();
    adc_reset_state();
    vadc_reset_state();
  });
}

TEST(ZuboAdc, HandlesAreTheCallersOwnAndReadsMapTheDevicesResults) {
  with_calls([] {
    app a, b;
    ASSERT_EQ(a.call(ZUBO_ADC_OPEN, zbt::addr(&a.mem.handle), 0), 0);
    uint32_t h = a.mem.handle;
    // The top four bits mark a table entry: a value such as 0x60000001 shifted right by 28 gives
    // 6.
    EXPECT_EQ(h >> 28, 6u) << "a table entry, not an address";
    strcpy(a.mem.name, "VPH_PWR");
    ASSERT_EQ(a.call(ZUBO_ADC_GET_PROPERTIES, h, zbt::addr(a.mem.name), {8, zbt::addr(&a.mem.props)}), 0);
    EXPECT_EQ(a.mem.props.channel_idx, 0u);
    // The value set on input 0x83 must come back as the same 2812500 in uMicrovolts, which checks
    // both the choice of channel and the scaling.
    board_vadc_set_input(0x83, 2812500);
    ASSERT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {zbt::addr(&a.mem.result)}), 0);
    EXPECT_EQ(a.mem.result.uMicrovolts, 2812500u);
    strcpy(a.mem.name, "NO_SUCH");
    EXPECT_EQ(a.call(ZUBO_ADC_GET_PROPERTIES, h, zbt::addr(a.mem.name), {8, zbt::addr(&a.mem.props)}), -1);
    // This pair and the next each spoil a different field, and each has a status of its own. A
    // family that folded the device's errors into a single -1 would fail here.
    a.mem.props = {1, 0};
    EXPECT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {zbt::addr(&a.mem.result)}), -190015);
    a.mem.props = {0, 10};
    EXPECT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {zbt::addr(&a.mem.result)}), -190016);
    EXPECT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {0x1000}), -2) << "firmware memory";
    EXPECT_EQ(a.call(0x101FD, h, 0), -1);
    // The buffers are b's own, so the handle is the only thing wrong with this call.
    EXPECT_EQ(b.call(ZUBO_ADC_READ, h, zbt::addr(&b.mem.props), {zbt::addr(&b.mem.result)}), -2)
        << "another application's handle";
    EXPECT_EQ(a.call(ZUBO_ADC_CLOSE, h, 0), 0);
    EXPECT_EQ(a.call(ZUBO_ADC_CLOSE, h, 0), -2) << "a closed handle is gone";
  });
}

TEST(ZuboTsens, CloseGivesTheClientBlockBack) {
  with_calls([] {
    // The engine takes the first of the three client blocks, which leaves two for the application.
    // Without this attach the third open below would succeed.
    DalDeviceHandle *engine = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_TSENS, &engine), 0) << "the thermal engine's block";
    app a;
    uint32_t h[3] = {};
    ASSERT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), 0);
    // Each open writes to the same mem.handle, so the value is copied out before the next open
    // replaces it.
    h[0] = a.mem.handle;
    ASSERT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), 0);
    h[1] = a.mem.handle;
    EXPECT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), -1) << "three blocks in all";
    board_tsens_set_temp(2, 41);
    ASSERT_EQ(a.call(ZUBO_TSENS_GET_TEMP, h[0], 2, {zbt::addr(&a.mem.value)}), 0);
    EXPECT_EQ(a.mem.value, 41);
    // A sensor that does not exist gets a different status from each call: -2 from the temperature
    // read, -8 from the calibration check below.
    EXPECT_EQ(a.call(ZUBO_TSENS_GET_TEMP, h[0], 5, {zbt::addr(&a.mem.value)}), -2);
    EXPECT_EQ(a.call(ZUBO_TSENS_CHECK_CAL, h[0], 1), 0);
    EXPECT_EQ(a.call(ZUBO_TSENS_CHECK_CAL, h[0], 9), -8);
    // Only h[1] is closed while the engine and h[0] keep theirs, so the open that follows can
    // succeed only with the block this close returned.
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h[1], 0), 0);
    ASSERT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), 0) << "the closed handle's block is free again";
    h[2] = a.mem.handle;
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h[0], 0), 0);
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h[2], 0), 0);
    DalDev_Detach(engine);
  });
}

}  // namespace

// ---- Applications started through the module manager: threshold crossings
// reach their callback threads, and a stopped application's handles go.

struct app_call {
  // Taken with tx_thread_identify inside the callback, so a test can compare it with the module's
  // own callback thread.
  TX_THREAD *thread;
  ULONG context;
  ULONG buffer;
  tsens_event event;  // the buffer as the callback saw it
};

// Laid over the start of a module's g_data area, so it must fit in 1024 bytes. The addresses of
// its members then count as the application's memory.
struct started_memory {
  zubo_request_args args;
  uint32_t handle;
  // The argument record of the ADC callback calls; word 2 holds the callback's address.
  uint32_t record[3];
  tsens_event event;
};

struct started_app;
// Indexed by application number. The routines receive only a context and a buffer, so record finds
// its application here. An entry must stay set for as long as that application's callbacks can
// run.
started_app *g_apps[2];
// One bit for each application: 1 for application 0, 2 for application 1.
vekt_signal_t g_called;

// Declared ahead because the routines call it, while its body needs the complete started_app.
void record(uint32_t which, ULONG context, ULONG buffer);

// The code of application 0, and of application 1: each routine spans its
// module's code with the function after it.
ULONG routine_0(ULONG context, ULONG buffer, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  record(0, context, buffer);
  return 0;
}
ULONG code_end_0(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
ULONG routine_1(ULONG context, ULONG buffer, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  record(1, context, buffer);
  return 0;
}
ULONG code_end_1(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }
VOID app_start(ULONG) {}

alignas(8) uint8_t g_data[2][1024];

// g_apps keeps a plain pointer to this object from start until with_started clears it, so the
// object must not move or die in between. The tests therefore use static ones and assign a fresh
// value before each start.
struct started_app : zbt::manager_app {
  uint32_t which = 0;
  started_memory *mem = nullptr;
  std::vector<app_call> calls;

  void start(uint32_t n) {
    which = n;
    ULONG (*const routine)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) = n ? routine_1 : routine_0;
    ULONG (*const end)(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) = n ? code_end_1 : code_end_0;
    zbt::manager_app::start(n ? "tsens_b" : "tsens_a", reinterpret_cast<void *>(routine),
                            reinterpret_cast<void *>(end), g_data[n], sizeof g_data[n], app_start, n == 0);
    // A fatal assertion in the base start returns only from that function, so the failure has to
    // be looked up here before the module's memory is used.
    if (::testing::Test::HasFatalFailure()) return;
    // Built in place and owned by g_data, so it is never deleted. It also clears what an earlier
    // test left in these bytes.
    mem = new (g_data[n]) started_memory{};
    g_apps[n] = this;
  }
  uint32_t routine() const { return zbt::addr(reinterpret_cast<void *>(which ? routine_1 : routine_0)); }
  int32_t call(uint32_t id, uint32_t a1, uint32_t a2, std::initializer_list<uint32_t> words = {}) {
    return zbt::call(&m, &mem->args, id, a1, a2, words);
  }
  // Answers 0 when the open is refused, so callers test the result against 0 before using it as a
  // handle.
  uint32_t open_tsens() {
    return call(ZUBO_TSENS_OPEN, zbt::addr(&mem->handle), 0) == 0 ? mem->handle : 0;
  }
  // (handle, sensor, type, degrees, callback, context, callback data, event buffer)
  int32_t set_threshold(uint32_t h, uint32_t sensor, uint32_t type, int32_t degrees, uint32_t context,
                        uint32_t buffer) {
    // The cast keeps the bits of a negative temperature: -5 travels as 0xFFFFFFFB. The callback
    // data word is passed as 0.
    return call(ZUBO_TSENS_SET_THRESHOLD, h, sensor, {type, (uint32_t)degrees, routine(), context, 0, buffer});
  }
  uint32_t buffer() { return zbt::addr(&mem->event); }
};

// Runs on the thread that delivers the callback, while the test waits in called.
void record(uint32_t which, ULONG context, ULONG buffer) {
  started_app *a = g_apps[which];
  app_call c{tx_thread_identify(), context, buffer, {}};
  // The event is copied because the next crossing reuses the same buffer. A buffer other than the
  // application's own is recorded but not read.
  if (buffer == a->buffer()) c.event = a->mem->event;
  a->calls.push_back(c);
  // Set last, so that a test woken by this bit finds the new entry already in calls.
  vekt_signal_set(&g_called, 1u << which);
}

// Waits for application which's next callback.
bool called(uint32_t which) {
  // The wait clears the bit it consumes, and two callbacks before one wait merge into a single
  // bit, which is why the tests also check calls.size(). The limit of 60 * 19200000 = 1152000000
  // ticks turns a callback that never comes into false instead of a hang.
  uint32_t bits = 0;
  return vekt_signal_wait_timed(&g_called, 1u << which, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits,
                                60ull * 19200000) == 0 &&
         bits;
}

// Builds a board command such as "temp 3 70" and returns the board's reply, "OK" on success.
std::string heat(uint32_t sensor, int celsius) {
  return board_control_command("temp " + std::to_string(sensor) + " " + std::to_string(celsius));
}

// Runs the body with application 0 started and the engine holding one client block, so two blocks
// are left for the applications. A test that needs application 1 starts it itself.
void with_started(const std::function<void(started_app &, DalDeviceHandle *engine)> &body) {
  with_calls([&] {
    vekt_signal_init(&g_called);
    DalDeviceHandle *engine = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_TSENS, &engine), 0) << "the thermal engine's block";
    static started_app a;
    // The object is static and outlives each test, so the recorded calls and module state of the
    // previous one are wiped here.
    a = started_app{};
    a.start(0);
    if (!::testing::Test::HasFatalFailure()) body(a, engine);
    // The body may have stopped the module already, so only one still in the started state is
    // stopped.
    if (a.m.txm_module_instance_state == TXM_MODULE_STARTED) txm_module_manager_stop(&a.m);
    // Application 1 is a static inside the test's body, so it can be reached here only through
    // g_apps.
    if (g_apps[1] && g_apps[1]->m.txm_module_instance_state == TXM_MODULE_STARTED)
      txm_module_manager_stop(&g_apps[1]->m);
    // Cleared only after both stops, because record follows these pointers without a null check.
    g_apps[0] = g_apps[1] = nullptr;
    DalDev_Detach(engine);
    vekt_signal_destroy(&g_called);
  });
}

TEST(ZuboTsens, ThresholdCrossingFillsTheApplicationsBufferOnItsOwnCallbackThread) {
  with_started([](started_app &a, DalDeviceHandle *) {
    static started_app b;
    b = started_app{};
    b.start(1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    uint32_t ha = a.open_tsens(), hb = b.open_tsens();
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    // Each arming uses a context of its own, 0xA0A0, 0xA1A1 and 0xA2A2 for a, so a recorded call
    // shows which arming caused it.
    ASSERT_EQ(a.set_threshold(ha, 2, TSENS_THRESHOLD_UPPER, 60, 0xA0A0, a.buffer()), 0);
    ASSERT_EQ(b.set_threshold(hb, 3, TSENS_THRESHOLD_UPPER, 60, 0xB0B0, b.buffer()), 0);

    // Sensor 3 is b's alone: a hears nothing of it.
    ASSERT_EQ(heat(3, 70), "OK");
    ASSERT_TRUE(called(1));
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(b.calls[0].thread, &b.m.txm_module_instance_callback_thread);
    EXPECT_EQ(b.calls[0].context, 0xB0B0u);
    EXPECT_EQ(b.calls[0].buffer, b.buffer());
    EXPECT_EQ(b.calls[0].event.type, TSENS_THRESHOLD_UPPER);
    EXPECT_EQ(b.calls[0].event.sensor, 3u);
    EXPECT_EQ(b.calls[0].event.temperature, 70);

    ASSERT_EQ(heat(2, 75), "OK");
    ASSERT_TRUE(called(0));
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].thread, &a.m.txm_module_instance_callback_thread);
    EXPECT_EQ(a.calls[0].context, 0xA0A0u);
    EXPECT_EQ(a.mem->event.type, TSENS_THRESHOLD_UPPER);
    EXPECT_EQ(a.mem->event.sensor, 2u);
    EXPECT_EQ(a.mem->event.temperature, 75);
    // Still one: the crossing on sensor 2 did not reach b.
    EXPECT_EQ(b.calls.size(), 1u);

    // A fired threshold stays disarmed until it is set again: heating past it
    // once more calls nobody, and the next call a gets is its lower one.
    ASSERT_EQ(heat(2, 25), "OK");
    ASSERT_EQ(heat(2, 80), "OK");
    // The sensor stands at 80 when the lower limit of 50 is armed, so the drop to 40 is what
    // crosses it. Had the second heating to 80 called a, the size checked below would be 3, not 2.
    ASSERT_EQ(a.set_threshold(ha, 2, TSENS_THRESHOLD_LOWER, 50, 0xA1A1, a.buffer()), 0);
    ASSERT_EQ(heat(2, 40), "OK");
    ASSERT_TRUE(called(0));
    ASSERT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(a.calls[1].context, 0xA1A1u);
    EXPECT_EQ(a.calls[1].event.type, TSENS_THRESHOLD_LOWER);
    EXPECT_EQ(a.calls[1].event.temperature, 40);

    // Set again, the upper one fires again.
    ASSERT_EQ(a.set_threshold(ha, 2, TSENS_THRESHOLD_UPPER, 60, 0xA2A2, a.buffer()), 0);
    ASSERT_EQ(heat(2, 65), "OK");
    ASSERT_TRUE(called(0));
    ASSERT_EQ(a.calls.size(), 3u);
    EXPECT_EQ(a.calls[2].context, 0xA2A2u);
    EXPECT_EQ(a.calls[2].event.temperature, 65);
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, ha, 0), 0);
    EXPECT_EQ(txm_module_manager_callbacks_bound(&a.m), 0u) << "close lets its callback objects go";
    EXPECT_EQ(b.call(ZUBO_TSENS_CLOSE, hb, 0), 0);
    // Both handles are closed by now, so cooling the sensors for the next test calls nobody.
    heat(2, 25);
    heat(3, 25);
  });
}

TEST(ZuboTsens, SetThresholdRefusalsLeaveNothingBound) {
  with_started([](started_app &a, DalDeviceHandle *) {
    uint32_t h = a.open_tsens();
    ASSERT_NE(h, 0u);
    // Lives on the test's stack, outside the application's memory. It must still be 0 after the
    // calls that were given its address.
    uint32_t kernel_word = 0;
    const uint32_t firmware_code = zbt::addr(reinterpret_cast<void *>(DalDev_AttachById));
    // Each row spoils one argument of a call that would otherwise be accepted. The buffer past the
    // application's memory starts inside it, at byte 1020 of 1024, so a check of the start address
    // alone would let it through.
    struct {
      const char *what;
      uint32_t handle, sensor, type;
      int32_t degrees;
      uint32_t callback, buffer;
      int32_t status;
    } rows[] = {
        {"a foreign handle", h + 1, 2, 1, 60, a.routine(), a.buffer(), -2},
        {"sensor 5", h, 5, 1, 60, a.routine(), a.buffer(), -8},
        {"type 2", h, 2, 2, 60, a.routine(), a.buffer(), -2},
        {"degrees past the range", h, 2, 1, 1000, a.routine(), a.buffer(), -2},
        {"no event buffer", h, 2, 1, 60, a.routine(), 0, -2},
        {"a buffer in firmware memory", h, 2, 1, 60, a.routine(), zbt::addr(&kernel_word), -2},
        {"a buffer past the application's memory", h, 2, 1, 60, a.routine(),
         zbt::addr(g_data[0] + sizeof g_data[0] - 4), -2},
        {"no callback", h, 2, 1, 60, 0, a.buffer(), -1},
        {"a callback in firmware code", h, 2, 1, 60, firmware_code, a.buffer(), -1},
    };
    for (const auto &r : rows) {
      EXPECT_EQ(a.call(ZUBO_TSENS_SET_THRESHOLD, r.handle, r.sensor,
                       {r.type, (uint32_t)r.degrees, r.callback, 1, 0, r.buffer}),
                r.status)
          << r.what;
      // Checked after every row, so a refusal that comes after the callback object was made, and
      // leaves it bound, is caught at the row that did it.
      EXPECT_EQ(txm_module_manager_callbacks_bound(&a.m), 0u) << r.what;
    }
    // A disarming call still passes a valid callback and buffer and is accepted.
    ASSERT_EQ(a.set_threshold(h, 2, TSENS_THRESHOLD_UPPER, TSENS_NO_THRESHOLD, 1, a.buffer()), 0) << "disarm";
    EXPECT_EQ(kernel_word, 0u);

    // The ADC's callback calls make their object and are refused; nothing of
    // the kernel goes into the application's record.
    ASSERT_EQ(a.call(ZUBO_ADC_OPEN, zbt::addr(&a.mem->handle), 0), 0);
    uint32_t adc = a.mem->handle;
    // With a firmware address as the callback both calls stop at -1; with the application's own
    // routine they get further and answer -8.
    a.mem->record[2] = firmware_code;
    EXPECT_EQ(a.call(0x101FA, adc, zbt::addr(a.mem->record), {0, 0, 0, 0}), -1);
    EXPECT_EQ(a.call(0x101FC, adc, zbt::addr(a.mem->record), {0, 0, 0}), -1);
    // Read here instead of assumed to be 0, because the comparison is about what the two calls
    // below add, whatever the disarming call left.
    uint32_t before = txm_module_manager_callbacks_bound(&a.m);
    a.mem->record[2] = a.routine();
    EXPECT_EQ(a.call(0x101FA, adc, zbt::addr(a.mem->record), {0, 0, 0, 0}), -8);
    EXPECT_EQ(a.call(0x101FC, adc, zbt::addr(a.mem->record), {0, 0, 0}), -8);
    EXPECT_EQ(a.mem->record[2], a.routine());
    // Each of the two refused calls leaves one object bound to the ADC handle. Closing that handle
    // must bring the count back to before.
    EXPECT_EQ(txm_module_manager_callbacks_bound(&a.m), before + 2);
    EXPECT_EQ(a.call(0x101FA, adc, zbt::addr(&kernel_word), {0, 0, 0, 0}), -2);
    EXPECT_EQ(a.call(ZUBO_ADC_CLOSE, adc, 0), 0);
    EXPECT_EQ(txm_module_manager_callbacks_bound(&a.m), before);
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h, 0), 0);
  });
}

// An application holding both free client blocks, with a threshold armed,
// stops: the blocks are free for the next one, and a crossing of its old
// threshold writes nothing into its memory.
TEST(ZuboTsens, StoppedApplicationsHandlesAreReleased) {
  with_started([](started_app &a, DalDeviceHandle *) {
    uint32_t h0 = a.open_tsens(), h1 = a.open_tsens();
    ASSERT_NE(h0, 0u);
    ASSERT_NE(h1, 0u);
    // The ADC handle is open too, so the stop has to clean up after both families.
    ASSERT_EQ(a.call(ZUBO_ADC_OPEN, zbt::addr(&a.mem->handle), 0), 0);
    ASSERT_EQ(a.set_threshold(h1, 4, TSENS_THRESHOLD_UPPER, 60, 1, a.buffer()), 0);
    ASSERT_EQ(txm_module_manager_stop(&a.m), TX_SUCCESS);
    // Written after the stop, so any later write by the kernel would replace the 9s.
    a.mem->event = tsens_event{9, 9, 9};

    static started_app b;
    b = started_app{};
    // Application 1 uses g_data[1], which leaves the stopped application's memory in g_data[0]
    // untouched for the checks below.
    b.start(1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    uint32_t g0 = b.open_tsens(), g1 = b.open_tsens();
    EXPECT_NE(g0, 0u) << "the stopped application's blocks are free";
    EXPECT_NE(g1, 0u);
    // Armed on the same sensor and limit as the old threshold. Its callback shows that the
    // crossing was handled before the test checks that a received nothing.
    ASSERT_EQ(b.set_threshold(g1, 4, TSENS_THRESHOLD_UPPER, 60, 2, b.buffer()), 0);
    ASSERT_EQ(heat(4, 70), "OK");
    ASSERT_TRUE(called(1));
    EXPECT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(b.mem->event.sensor, 4u);
    EXPECT_TRUE(a.calls.empty());
    EXPECT_EQ(a.mem->event.sensor, 9u) << "nothing written into a stopped application's memory";
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h0, 0), -2) << "its handles are gone";
    heat(4, 25);
  });
}
