// The connectivity's own rules: link quality and bearers by access
// technology, the profile conversions, the action-time bounds, a down
// event outside cids 1 to 6, and the service centre over an SMS family
// that answers through its callback.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_env.h"
#include "nimb_net.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_connectivity.h"

namespace {

TEST(Lwm2mConnectivity, LinkQualityAndBearersFollowTheAccessTechnology) {
  // The rows for technologies 7 and 9 fit a straight line from -20 to -3 onto 0 to 255, 15 per
  // step, so -11 gives (-11 + 20) * 15 = 135. Technology 0 runs the other way: 0 is the best
  // value, 7 the worst, and 8 is refused with -1.
  struct q {
    int32_t rat, raw, want;
  } rows[] = {{7, -20, 0}, {7, -3, 255}, {9, -11, 135}, {8, -25, 0}, {0, 0, 255}, {0, 7, 0}, {0, 8, -1}, {2, 1, -1}};
  for (const auto &r : rows) EXPECT_EQ(ostra_lwm2m_utils_link_quality_of(r.rat, r.raw), r.want) << r.rat << " " << r.raw;
  uint8_t b = 0;
  // The connectivity object's bearers: 6 LTE-FDD (LTE and LTE-M), 7 NB-IoT.
  const struct {
    int32_t rat;
    uint8_t bearer;
  } bearers[] = {{0, 0}, {2, 2}, {7, 6}, {8, 7}, {9, 6}};
  for (const auto &k : bearers) {
    EXPECT_EQ(ostra_lwm2m_utils_network_bearer_of(k.rat, &b), 0) << k.rat;
    EXPECT_EQ(b, k.bearer) << "access technology " << k.rat;
  }
  EXPECT_EQ(ostra_lwm2m_utils_network_bearer_of(10, &b), -1);
  // The last good row left 6 in b, so the 8 shows that an unknown technology returns -1 and still
  // writes the output.
  EXPECT_EQ(b, 8);
  lat::boot([] {
    struct l {
      // The wanted vectors are compared in order, so {7, 6} would not match {6, 7}. The last two
      // rows are refused and must yield no list.
      uint32_t w, s;
      std::vector<uint8_t> want;
      int32_t result;
    } lists[] = {{28, 2, {7, 6}, 0}, {25, 0, {0, 2, 6}, 0}, {12, 9, {0}, 0}, {30, 3, {}, -1}, {27, 0, {}, -1}};
    for (const auto &r : lists) {
      uint8_t *list = nullptr;
      uint32_t n = 99;
      EXPECT_EQ(ostra_lwm2m_utils_bearers_of(r.w, r.s, &list, &n), r.result) << r.w;
      // The count is used only when a list came back; on a refused row n may still hold its
      // starting 99, which must not be applied to a null pointer.
      EXPECT_EQ(std::vector<uint8_t>(list, list + (list ? n : 0)), r.want) << r.w;
      // The caller owns the returned list and hands it back to the nimb_os allocator.
      if (list) nimb_os_free(list);
    }
    uint8_t stale = 0;
    uint8_t *not_empty = &stale;
    uint32_t n = 0;
    EXPECT_EQ(ostra_lwm2m_utils_bearers_of(12, 0, &not_empty, &n), -1) << "a list already given is never overwritten";
  });
}

TEST(Lwm2mConnectivity, ConversionsAndActionTimesKeepTheirBounds) {
  // The converters rewrite the byte in place, so v is set again before each call. An asserted 0
  // comes before each value check because the byte only has a meaning after success.
  uint8_t v = 1;
  ASSERT_EQ(ostra_lwm2m_utils_pdp_type_to_obj(&v), 0);
  EXPECT_EQ(v, 100);
  v = 0;
  EXPECT_EQ(ostra_lwm2m_utils_pdp_type_from_obj(&v), -1);
  v = 2;
  EXPECT_EQ(ostra_lwm2m_utils_authtype_from_obj(&v), -1);
  v = 0;
  ASSERT_EQ(ostra_lwm2m_utils_authtype_to_obj(&v), 0);
  EXPECT_EQ(v, 3);
  lat::boot([] {
    uint64_t t = 0;
    // The two error codes tell the arguments apart: a cid outside 1 to 6 gives -2, while a good
    // cid with an unknown event gives -1.
    EXPECT_EQ(ostra_lwm2m_utils_set_pdp_action_time(7, 0, 5), -2);
    EXPECT_EQ(ostra_lwm2m_utils_set_pdp_action_time(1, 2, 5), -1);
    EXPECT_EQ(ostra_lwm2m_utils_get_pdp_action_time(0, 0, &t), -2);
    ASSERT_EQ(ostra_lwm2m_utils_set_pdp_action_time(6, LWM2M_PDP_EVENT_UP, 5), 0);
    // A down event of cid 7 touches no table; one of cid 6 clears the flag.
    uint32_t task = 10;
    // The flag is set to 1 first, otherwise the 0 read at the end would not prove that the down
    // event cleared it.
    ASSERT_EQ(setTaskPdpLwm2mActivated(task, 6, 1, 1), 0);
    Lwm2mPDPCallback(nullptr, NIMB_PDP_DOWN, 7, &task);
    ASSERT_EQ(ostra_lwm2m_utils_get_pdp_action_time(6, LWM2M_PDP_EVENT_DOWN, &t), 0);
    // A time of 0 for cid 6 shows that the event for cid 7 did not spill into the neighbouring
    // entry; the same event for cid 6 then stamps a time above 0.
    EXPECT_EQ(t, 0u);
    Lwm2mPDPCallback(nullptr, NIMB_PDP_DOWN, 6, &task);
    ASSERT_EQ(ostra_lwm2m_utils_get_pdp_action_time(6, LWM2M_PDP_EVENT_DOWN, &t), 0);
    EXPECT_GT(t, 0u);
    uint8_t flag = 1;
    ASSERT_EQ(getTaskPdpLwm2mActivated(task, 6, &flag, nullptr), 0);
    EXPECT_EQ(flag, 0);
    // With a valid task, a cid out of range gives -1 and a missing flag pointer gives -2.
    EXPECT_EQ(getTaskPdpLwm2mActivated(task, 7, &flag, nullptr), -1);
    EXPECT_EQ(getTaskPdpLwm2mActivated(task, 6, nullptr, nullptr), -2);
    EXPECT_EQ(ostra_lwm2m_utils_activate_apnclass(2), -1) << "no PDP family opened";
    EXPECT_EQ(ostra_lwm2m_utils_set_apnname_by_class(2, std::string(64, 'a').c_str()), -1);
  });
}

// The operations below are lambdas without captures, since the table holds plain function
// pointers, so what they share with the test lives in this one global. Open stores cb and user,
// and the get and set requests answer through them.
struct sms_fake {
  lwm2m_sms_cb cb;
  void *user;
  int opens, closes;
  std::string answer;  // the get answer's address bytes, with or without NUL
  // The announced size is kept apart from the answer's real length so that a case can make the two
  // disagree.
  uint16_t size;
} g_s;

// The family's operations return 1 for success, where the agent's own functions return 0. Both
// requests call the callback before they return, so the agent must be ready for the answer before
// it sends the request.
const lwm2m_sms_family_ops kSms = {
    [](uint32_t *h, lwm2m_sms_cb cb, void *user) -> int32_t {
      g_s.cb = cb;
      g_s.user = user;
      g_s.opens++;
      *h = 0x5A;
      return 1;
    },
    [](uint32_t) -> int32_t {
      g_s.closes++;
      return 1;
    },
    [](uint32_t h) -> int32_t {
      // The answer is two zero result bytes, the size with its low byte first, then the address
      // bytes. For size 9 that is 0, 0, 9, 0 and nine bytes, 13 in all.
      std::vector<uint8_t> r = {0, 0, static_cast<uint8_t>(g_s.size), static_cast<uint8_t>(g_s.size >> 8)};
      r.insert(r.end(), g_s.answer.begin(), g_s.answer.end());
      g_s.cb(h, LWM2M_SMS_EV_GET_SCA, static_cast<uint32_t>(r.size()), r.data(), g_s.user);
      return 1;
    },
    [](uint32_t h, const char *) -> int32_t {
      // The request itself succeeds with 1; the refusal is in the second result byte, 255, which
      // the agent must turn into -2.
      uint8_t r[2] = {0, 255};
      g_s.cb(h, LWM2M_SMS_EV_SET_SCA, sizeof r, r, g_s.user);
      return 1;
    },
};

TEST(Lwm2mConnectivity, TheServiceCentreIsAskedOnAFamilyOpenedForTheCallAndAnInconsistentAnswerRefused) {
  lat::boot([] {
    // The counters must start from zero, because the test expects exactly one open and one close.
    g_s = sms_fake{};
    ostra_lwm2m_utils_sms_family_set(&kSms);
    lat::on_task("KRV", [] {
      // The explicit length 9 takes in the literal's terminating NUL after its eight characters,
      // which makes size 9 a consistent answer.
      g_s.answer = std::string("+4930123", 9);
      g_s.size = 9;
      char sca[LWM2M_SCA_SIZE] = {};
      ASSERT_EQ(ostra_lwm2m_utils_sms_get_sca(sca), 0);
      EXPECT_STREQ(sca, "+4930123");
      EXPECT_EQ(g_s.opens, 1);
      EXPECT_EQ(g_s.closes, 1);
      EXPECT_EQ(ostra_lwm2m_utils_sms_is_init(), 0);
      // The answer carries 13 bytes, but a size of 40 would need 44 with the header, so the agent
      // must compare the size with the event's length before it copies.
      g_s.size = 40;  // beyond the answer
      EXPECT_EQ(ostra_lwm2m_utils_sms_get_sca(sca), -1);
      EXPECT_TRUE(lat::traced("sca not available"));
      // With size 5 the last announced byte is the '0' of "+4930", not a NUL. The bytes are all
      // there, so this is reported as inconsistent and not as unavailable.
      g_s.answer = "+49301234";  // no NUL where the size says
      g_s.size = 5;
      EXPECT_EQ(ostra_lwm2m_utils_sms_get_sca(sca), -1);
      EXPECT_TRUE(lat::traced("sca inconsistent"));
      EXPECT_EQ(ostra_lwm2m_utils_sms_set_sca("+1"), -2) << "refused by the service";
      EXPECT_EQ(ostra_lwm2m_utils_sms_set_sca(std::string(22, '1').c_str()), -2);
    });
    ostra_lwm2m_utils_sms_family_set(nullptr);
  });
}

// The network family's answers as the agent keeps them: LTE signal values
// from the additional record (SINR scaled), other RATs' strength byte, the
// error rate, operator, the first cell's SRXLEV and the eDRX settings.
TEST(Lwm2mConnectivity, TheNetworkFamilysAnswersFillTheAgentsNetworkData) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      // The callback gets slot 0's details as its user pointer, and the getters below read slot 0
      // by index, so both sides look at the same data.
      lwm2m_task_details *d = getTaskDetails(0);
      ASSERT_NE(d, nullptr);
      auto data = [](uint32_t index) {
        // The odd starting value makes an output that was left unwritten stand out from a real
        // answer.
        int32_t v = 12345;
        EXPECT_EQ(getTaskLwm2mNetHandleData(0, index, &v), 0);
        return v;
      };
      auto last = [] {
        int32_t v = 12345;
        getTaskLwm2mNetHandleLastResult(0, &v);
        return v;
      };
      // The record's fields are unsigned, so negative values travel as two's complement: -11 as
      // 245 and -97 as 65439. The callback has to sign-extend each by its own width.
      nimb_net_lte_signal lte{static_cast<uint8_t>(-11), 0, static_cast<uint16_t>(-97), static_cast<uint16_t>(-7)};
      // The strength byte says -70 on purpose: reading -97 afterwards proves that the LTE record
      // was used instead.
      nimb_net_signal sig{0, NIMB_NET_RAT_LTE, static_cast<uint8_t>(-70), 0, sizeof lte, 0, &lte};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_SIGNAL, sizeof sig, &sig, d);
      EXPECT_EQ(data(LWM2M_NET_SIGNAL), -97) << "LTE: the RSRP";
      EXPECT_EQ(data(LWM2M_NET_RSRQ), -11);
      // The sum is 165, and integer division drops the remainder to give 16.
      EXPECT_EQ(data(LWM2M_NET_SINR), 16) << "(-7 * 5 + 200) / 10";
      nimb_net_umts_signal umts{6};
      // This step depends on the LTE one before it: the -97 still stored shows that neither the
      // -80 nor the 6 was taken.
      sig = {0, NIMB_NET_RAT_UMTS, static_cast<uint8_t>(-80), 0, sizeof umts, 0, &umts};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_SIGNAL, sizeof sig, &sig, d);
      EXPECT_EQ(data(LWM2M_NET_SIGNAL), -97) << "UMTS with its record stores nothing";
      sig = {0, NIMB_NET_RAT_GSM, static_cast<uint8_t>(-75), 0, 0, 0, nullptr};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_SIGNAL, sizeof sig, &sig, d);
      EXPECT_EQ(data(LWM2M_NET_SIGNAL), -75) << "GSM: the strength byte";

      const nimb_net_ber ber{0, NIMB_NET_RAT_GSM, 3};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_BER, sizeof ber, const_cast<nimb_net_ber *>(&ber), d);
      EXPECT_EQ(data(LWM2M_NET_BER), 3);
      const nimb_net_operator op{0, 0, 262, 15, NIMB_NET_RAT_LTE, 0};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_OPERATOR, sizeof op, const_cast<nimb_net_operator *>(&op), d);
      EXPECT_EQ(data(LWM2M_NET_MCC), 262);
      EXPECT_EQ(data(LWM2M_NET_MNC), 15);

      // The cell record is a raw byte buffer with the serving cell's fields at its start; memcpy
      // fills it without assuming that the array is aligned for the struct.
      uint8_t record[NIMB_NET_LTE_CELL_SIZE] = {};
      nimb_net_lte_serving serving{};
      serving.srxlev = 31;
      memcpy(record, &serving, sizeof serving);
      nimb_net_cell cell{0, NIMB_NET_RAT_LTE, 1, 0, NIMB_NET_LTE_CELL_SIZE, 0, record, nullptr, 0, {}};
      nimb_net_list cells{0, 0, 1, &cell};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_CELLS, sizeof cells, &cells, d);
      EXPECT_EQ(data(LWM2M_NET_SRXLEV), 31);
      EXPECT_EQ(last(), 0);
      // An empty list with a null pointer must be recognised by its count before the first cell is
      // read.
      nimb_net_list none{0, 0, 0, nullptr};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_CELLS, sizeof none, &none, d);
      EXPECT_EQ(last(), -1) << "no cells";

      const nimb_net_edrx edrx{0, 8, 0x47, 1};
      lwm2m_netCallback(nullptr, NIMB_NET_EV_EDRX, sizeof edrx, const_cast<nimb_net_edrx *>(&edrx), d);
      // The empty cell list left -1 behind, so 0 here means the eDRX event recorded its own
      // result.
      EXPECT_EQ(last(), 0);
      uint8_t value = 0, enabled = 0;
      ASSERT_EQ(getTaskLwm2mNetHandleEdrx(0, 8, &value, &enabled), 0);
      EXPECT_EQ(value, 0x47);
      EXPECT_EQ(enabled, 1);
      struct set_row {
        // A nonzero first byte gives -1; with a zero first byte, the second decides: 1 is success
        // and 255 gives -2.
        uint8_t answer[2];
        int32_t want;
      } sets[] = {{{0, 1}, 0}, {{1, 0}, -1}, {{0, 255}, -2}};
      for (auto &r : sets) {
        lwm2m_netCallback(nullptr, NIMB_NET_EV_EDRX_SET, 2, r.answer, d);
        EXPECT_EQ(last(), r.want) << int(r.answer[0]) << " " << int(r.answer[1]);
      }
    });
  });
}

}  // namespace
