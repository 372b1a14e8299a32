// SMD's client calls without its level threads running: what is answered
// at once and what waits in the level's queue, and the channel table's
// sharing of one entry by two openers; with "smdtask" running, a close
// against a modem half the test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mproc_test_env.h"
#include "smd.h"
#include "smd_internal.h"
#include "smd_sio.h"
#include "smem.h"
#include "smsm.h"
#include "vekt.h"

namespace {

void tx(void *, uint8_t **, uint32_t *len) { *len = 0; }
void rx(void *, uint32_t, uint8_t **, uint32_t *size) { *size = 0; }
uint32_t skip(void *, uint32_t n) { return n; }

void with_smd(const std::function<void()> &body) {
  mpt::with_mproc([&] {
    smsm_init();
    smd_init();
    body();
  });
}

TEST(Smd, AReadingIoctlIsAnsweredAtOnceAndAnyOtherWaitsInTheQueue) {
  with_smd([] {
    smd_open_param param{SMD_OPEN_FIFO_SIZE, 2048, 0, 0};
    smd_port_id id = smd_open_memcpy_3("QUEUED", SMD_APPS_MODEM, nullptr, tx, rx, skip, &param);
    smd_port *p = smd_port_get(id);
    ASSERT_NE(p, nullptr);
    uint32_t v = 0;
    smd_ioctl_arg get{0, 0, nullptr, nullptr, &v, nullptr};
    smd_ioctl(id, SMD_IOCTL_GET_MAX_XFER, &get);
    EXPECT_EQ(v, 2048u - 4);
    smd_ioctl_arg set{100, 0, nullptr, nullptr, nullptr, nullptr};
    smd_ioctl(id, SMD_IOCTL_SET_MAX_XFER, &set);
    EXPECT_EQ(p->queued_ioctls, 1u);
    smd_ioctl(id, SMD_IOCTL_GET_MAX_XFER, &get);
    EXPECT_EQ(v, 2048u - 4);  // the set has not run yet
    // A kick before the port is open is remembered, not queued.
    smd_kick_write(id);
    EXPECT_TRUE(p->kick_write);
    EXPECT_FALSE(p->process_queued);
  });
}

TEST(Smd, TwoOpenersOfOneNameShareTheEntryAndASecondRecordIsFatal) {
  // The fatal error is raised inside a running kernel: a forked child would
  // inherit the board lock from whichever thread held it at the fork.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  with_smd([] {
    smd_port_id a = smd_alloc_channel("SHARED", SMD_APPS_MODEM, SMD_XFR_STREAM);
    smd_port_id b = smd_alloc_channel("SHARED", SMD_APPS_MODEM, SMD_XFR_NONE);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a >> 8, SMEM_HOST_MODEM);
    EXPECT_NE(a & 0xFF, 0);  // index 0 is kept for "DS"
    EXPECT_EQ(smd_alloc_channel("DS", SMD_APPS_MODEM, SMD_XFR_NONE), (smd_port_id)(SMEM_HOST_MODEM << 8));
    EXPECT_EQ(smd_set_xfr_type(a, SMD_XFR_STREAM), SMD_XFR_RESULT_SET);
    EXPECT_EQ(smd_set_xfr_type(a, SMD_XFR_PACKET), SMD_XFR_RESULT_CONFLICT);
    EXPECT_EQ(smd_set_xfr_type(a, 3), SMD_XFR_RESULT_BAD);
    smd_port_alloc(a);
    EXPECT_DEATH(smd_port_alloc(a), "");
  });
  GTEST_FLAG_SET(death_test_style, style);
}

void *level_one(void *) {
  smd_task(0);
  return nullptr;
}

// A close of ours while the modem's half already shows CLOSING (the modem
// saw our last session end and waits for the next one): no close of the
// modem will follow, so the record goes at once and its callback runs; the
// port then opens again on the same entry. The test's thread runs below
// "smdtask", which takes each command as it is queued.
TEST(Smd, ALocalCloseWhileTheRemoteIsClosingReleasesThePortAndItOpensAgain) {
  with_smd([] {
    vekt_thread_set_priority(vekt_thread_get_id(), 240);
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "smdtask");
    vekt_thread_attr_set_priority(&attr, 0x2F);
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    vekt_thread_t t;
    ASSERT_EQ(vekt_thread_create(&t, &attr, level_one, nullptr), VEKT_OK);
    mpt::settle();
    smd_open_param param{SMD_OPEN_XFR_TYPE, 0, 0, SMD_XFR_STREAM};
    smd_port_id id = smd_open_memcpy_3("RCLOSE", SMD_APPS_MODEM, nullptr, tx, rx, skip, &param);
    mpt::settle();
    smd_port *p = smd_port_get(id);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(smd_state_of(p->ours), (uint32_t)SMD_STATE_OPENING);
    volatile uint8_t *ours = p->ours;
    smd_set_state(p->theirs, SMD_STATE_CLOSING);
    static bool closed;
    closed = false;
    smd_close(id, [](void *) { closed = true; }, nullptr, 0);
    mpt::settle();
    ASSERT_TRUE(closed);
    EXPECT_EQ(smd_port_get(id), nullptr);
    EXPECT_EQ(smd_state_of(ours), (uint32_t)SMD_STATE_CLOSED);
    EXPECT_EQ(smd_open_memcpy_3("RCLOSE", SMD_APPS_MODEM, nullptr, tx, rx, skip, &param), id);
    mpt::settle();
    p = smd_port_get(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(smd_state_of(p->ours), (uint32_t)SMD_STATE_OPENING);
  });
}

}  // namespace

// The serial ports' names by minor, at the edges of each range.
TEST(SmdSio, EachMinorNamesItsPortAndItsControlPort) {
  struct {
    uint32_t minor;
    const char *data, *control;
  } cases[] = {{1, "DS", "DS_CNTL"},           {2, "DIAG", "DIAG_CNTL"},         {5, "DIAG", "DIAG_CNTL"},
               {6, "RPCCALL", "RPCCALL_CNTL"}, {10, "MCPY_RVD", "MCPY_RVD_CNTL"}, {11, "DATA1", "DATA1_CNTL"},
               {19, "DATA9", "DATA9_CNTL"},    {20, "DATA10", "DATA10_CNTL"},     {50, "DATA40", "DATA40_CNTL"},
               {51, "GPSNMEA", "GPSNMEA_CNTL"}, {52, "DIAG_2", "DIAG_CNTL_2"}};
  for (const auto &c : cases) {
    EXPECT_STREQ(smd_sio_port_name(c.minor, false), c.data) << c.minor;
    EXPECT_STREQ(smd_sio_port_name(c.minor, true), c.control) << c.minor;
  }
}

// The escape detector over packets and guard times: exactly three "+",
// in up to three packets, between two silences.
TEST(SmdSio, TheEscapeNeedsExactlyThreePlusBetweenTwoSilences) {
  struct {
    std::vector<std::string> packets;
    bool fires;
  } cases[] = {
      {{"+++"}, true},       {{"+", "++"}, true},      {{"++", "+"}, true},    {{"+", "+", "+"}, true},
      {{"++++"}, false},     {{"+++", "+"}, false},    {{"+a+"}, false},       {{"+", "a", "++"}, false},
      {{"++", "++"}, false}, {{"+", "+", "++"}, false}, {{"data"}, false},
  };
  for (const auto &c : cases) {
    uint8_t state = smd_sio_escape_timeout(0); // the first silence
    for (const std::string &p : c.packets)
      state = smd_sio_escape_data(state, reinterpret_cast<const uint8_t *>(p.data()), (uint32_t)p.size());
    EXPECT_EQ(state == 4, c.fires) << c.packets.size() << " " << c.packets[0];
    // The second silence fires only from state 4, and starts over at 0.
    if (state == 4) {
      EXPECT_EQ(smd_sio_escape_timeout(state), 0);
    }
  }
  // Data before the first silence is not an escape.
  EXPECT_EQ(smd_sio_escape_data(0, reinterpret_cast<const uint8_t *>("+++"), 3), 0);
  EXPECT_EQ(smd_sio_escape_timeout(1), 1);
}

// Every port id of the table is registered with one driver; the ids
// beside them are not.
std::vector<uint32_t> g_registered;
uint32_t record_registration(sio_device_registration *reg) {
  EXPECT_EQ(reg->driver_available, 1);
  EXPECT_NE(reg->driver_list, nullptr);
  g_registered.push_back(reg->port_id);
  return 1;
}
TEST(SmdSio, RegistrationCoversMajorFourAndPort0x702) {
  g_registered.clear();
  EXPECT_EQ(smd_sio_register(record_registration), 1u);
  ASSERT_EQ(g_registered.size(), 53u);
  EXPECT_EQ(g_registered.front(), 0x401u);
  EXPECT_EQ(g_registered[51], 0x434u);
  EXPECT_EQ(g_registered.back(), 0x702u);
}
