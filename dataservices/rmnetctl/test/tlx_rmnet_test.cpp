// The bridge's endpoint rewriting on packets as the host and the modem send
// them: the data-format set takes the host's endpoint and shows the modem
// the module's, later requests carry the module's, messages without the
// endpoint or of other ids pass byte for byte, a message that does not
// decode is dropped; the mapper's open request names "DATA40_CNTL" and the
// USB endpoint where the mapper reads them; the version records.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ds_log.h"
#include "ds_log_lines.h"
#include "kernel_fixture.h"
#include "tlx_packet.h"
#include "tlx_rmnet.h"

namespace {

// Decodes a whole packet, headers included, because the bridge's decoder takes the framed bytes
// rather than the TLVs alone. A failed decode is recorded with EXPECT, so the caller still goes on
// with the returned record; it starts zeroed, and zeros seen next to such a failure are not what
// the packet carried.
template <typename T>
T decoded(const nexo_idl_service_object &svc, uint32_t kind, uint16_t msg_id, const std::vector<uint8_t> &p) {
  T out{};
  EXPECT_EQ(tlx_rmnet_nexo_message_decode(&svc, kind, msg_id, p.data(), (uint32_t)p.size(), &out, sizeof out), 0);
  return out;
}

// Endpoint source for the fixture. {5, 9} differs in both fields from the {2, 7} the tests send as
// the host's, so type and interface each tell whose endpoint a packet or a state field holds.
int usb_ep(tlx_ep *out) {
  *out = tlx_ep{5, 9};
  return 0;
}

// Gives each test a fresh global bridge state with the USB endpoint already read, and collects the
// log lines the test's own calls produce.
class TlxRmnet : public testing::Test {
 protected:
  void SetUp() override {
    // The state is global and outlives a test, so it is reset before the endpoint is read into it.
    // Without this, a host or module endpoint left by one test could satisfy or break the checks
    // of the next.
    tlx_rmnet = tlx_rmnet_state{};
    tlx_rmnet_set_ep_source(usb_ep);
    // A failure here ends SetUp and gtest skips the test body; TearDown still runs.
    ASSERT_EQ(tlx_rmnet_ph_get_ep_info(), 0);
    // Cleared before the tap goes on, so that the exact line counts below start from zero.
    ds_log_lines::clear();
    ds_log_tap_set(ds_log_lines::tap);
  }
  void TearDown() override { ds_log_tap_set(nullptr); }
};

TEST_F(TlxRmnet, TheDataFormatSetTakesTheHostsEndpointAndLaterRequestsCarryTheModulesOne) {
  // The ASSERTs in this body return from the lambda only, skipping the checks that remain in it.
  kt::run([] {
    // The set comes first because it stores the module's endpoint, which the later requests are
    // then given. Host {2, 7} goes in, {5, 9} comes out in the packet, and {2, 7} stays behind in
    // host_ep.
    nm_wda_format_req set{};
    set.format.ll_prot_valid = 1;
    set.format.ll_prot = 2;
    set.ep_valid = 1;
    set.ep = nm_ep{2, 7};
    auto p = packet(nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_SERVICE_WDA, TLX_WDA_SET_DATA_FORMAT, set);
    // In and out: the packet's length going in, the length to send on coming out.
    uint32_t len = (uint32_t)p.size();
    ASSERT_EQ(tlx_process_wda_msg(p.data(), &len, TLX_WDA_SET_DATA_FORMAT), 0);
    EXPECT_EQ(len, p.size()) << "the message keeps its length";
    auto got = decoded<nm_wda_format_req>(nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_WDA_SET_DATA_FORMAT, p);
    EXPECT_EQ(got.ep.ep_type, 5u);
    EXPECT_EQ(got.ep.iface_id, 9u);
    EXPECT_EQ(got.format.ll_prot, 2u) << "the rest as the host sent it";
    EXPECT_EQ(tlx_rmnet.host_ep.type, 2u);
    EXPECT_EQ(tlx_rmnet.host_ep.iface_id, 7u);

    // Every later request that names an endpoint: the module's.
    struct row {
      const nexo_idl_service_object *svc;
      uint8_t service;
      uint16_t msg_id;
      int (*process)(uint8_t *, uint32_t *, uint16_t);
    } rows[] = {{&nm_msgs::kWda, TLX_SERVICE_WDA, TLX_WDA_GET_DATA_FORMAT, tlx_process_wda_msg},
                {&nm_msgs::kWda, TLX_SERVICE_WDA, TLX_WDA_SET_WENDEL_SETTINGS, tlx_process_wda_msg},
                {&nm_msgs::kWds, TLX_SERVICE_WDS, TLX_WDS_BIND_MUX_DATA_PORT, tlx_process_wds_req}};
    for (const row &r : rows) {
      SCOPED_TRACE(r.msg_id);
      // Used by the bind row alone; the other two messages have record types of their own, and
      // encoding and decoding must use the same one.
      nm_bind_req in{};
      in.ep_valid = 1;
      in.ep = nm_ep{2, 7};
      std::vector<uint8_t> q;
      if (r.msg_id == TLX_WDA_GET_DATA_FORMAT) {
        nm_wda_get_format_req g{1, {2, 7}};
        q = packet(*r.svc, NEXO_IDL_REQUEST, r.service, r.msg_id, g);
      } else if (r.msg_id == TLX_WDA_SET_WENDEL_SETTINGS) {
        nm_wda_wendel_req w{};
        w.ep_valid = 1;
        w.ep = nm_ep{2, 7};
        // A second field beside the endpoint, to show that decoding and encoding again keeps what
        // the rewrite does not touch.
        w.ibfc_valid = 1;
        w.ibfc = 1;
        q = packet(*r.svc, NEXO_IDL_REQUEST, r.service, r.msg_id, w);
      } else {
        q = packet(*r.svc, NEXO_IDL_REQUEST, r.service, r.msg_id, in);
      }
      uint32_t n = (uint32_t)q.size();
      ASSERT_EQ(r.process(q.data(), &n, r.msg_id), 0);
      nm_ep ep{};
      if (r.msg_id == TLX_WDA_GET_DATA_FORMAT) {
        ep = decoded<nm_wda_get_format_req>(*r.svc, NEXO_IDL_REQUEST, r.msg_id, q).ep;
      } else if (r.msg_id == TLX_WDA_SET_WENDEL_SETTINGS) {
        auto w = decoded<nm_wda_wendel_req>(*r.svc, NEXO_IDL_REQUEST, r.msg_id, q);
        ep = w.ep;
        EXPECT_EQ(w.ibfc, 1u);
      } else {
        ep = decoded<nm_bind_req>(*r.svc, NEXO_IDL_REQUEST, r.msg_id, q).ep;
      }
      EXPECT_EQ(ep.ep_type, 5u);
      EXPECT_EQ(ep.iface_id, 9u);
    }
  });
}

// Messages with nothing to rewrite reach the other side byte for byte.
TEST_F(TlxRmnet, MessagesWithoutTheEndpointOrOfOtherIdsPassUnchanged) {
  kt::run([] {
    nm_wda_format_req no_ep{};
    no_ep.format.ul_aggr_valid = 1;
    no_ep.format.ul_aggr = 5;
    nm_bind_req bind{};
    bind.ep_valid = 1;
    bind.ep = nm_ep{2, 7};
    nm_wds_start_resp start{};
    start.mux_id_valid = 1;
    start.mux_id = 1;
    // msg_id is what the handler is called with, and it may differ from the id in the packet's
    // header: the handler picks its case by this argument.
    struct row {
      std::vector<uint8_t> p;
      uint16_t msg_id;
      int (*process)(uint8_t *, uint32_t *, uint16_t);
    } rows[] = {
        {packet(nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_SERVICE_WDA, TLX_WDA_SET_DATA_FORMAT, no_ep),
         TLX_WDA_SET_DATA_FORMAT, tlx_process_wda_msg},
        // A WDS message of another id (0x22 here) is not looked at.
        {packet(nm_msgs::kWds, NEXO_IDL_REQUEST, TLX_SERVICE_WDS, TLX_WDS_BIND_MUX_DATA_PORT, bind), 0x22,
         tlx_process_wds_req},
        {packet(nm_msgs::kWds, NEXO_IDL_RESPONSE, TLX_SERVICE_WDS, TLX_WDS_START_NETWORK, start),
         TLX_WDS_START_NETWORK, tlx_process_wds_resp},
        {packet(nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_SERVICE_WDA, TLX_WDA_GET_DATA_FORMAT,
                nm_wda_get_format_req{0, {}}),
         TLX_WDA_GET_WENDEL_SETTINGS, tlx_process_wda_msg},
    };
    for (row &r : rows) {
      SCOPED_TRACE(r.msg_id);
      // The handlers work in the caller's buffer, so the comparison needs a copy taken beforehand.
      const std::vector<uint8_t> before = r.p;
      uint32_t n = (uint32_t)r.p.size();
      EXPECT_EQ(r.process(r.p.data(), &n, r.msg_id), 0);
      EXPECT_EQ(n, before.size());
      EXPECT_TRUE(r.p == before) << "byte for byte";
    }
    // Just one row is a data-format set, hence one line over the whole loop.
    EXPECT_EQ(ds_log_lines::count("USB EP ID TLV valid set to false for WDA_SET_DATA_FORMAT_MESSAGE"), 1u);
    EXPECT_EQ(tlx_rmnet.module_ep.type, 5u) << "the module's endpoint is taken from the USB port even so";
    // The message carried no endpoint, so the host's stays at its zeroed start.
    EXPECT_EQ(tlx_rmnet.host_ep.type, 0u);
  });
}

// The codec writes back only the TLVs it knows: a host's bind with one
// more comes out shorter, and both lengths of its header say so.
TEST_F(TlxRmnet, ARewrittenMessageWithATlvTheCodecDoesNotKnowKeepsAConsistentHeader) {
  kt::run([] {
    tlx_rmnet.module_ep = tlx_ep{5, 9};  // as a data-format set left it
    nm_bind_req bind{};
    bind.ep_valid = 1;
    bind.ep = nm_ep{2, 7};
    auto p = packet(nm_msgs::kWds, NEXO_IDL_REQUEST, TLX_SERVICE_WDS, TLX_WDS_BIND_MUX_DATA_PORT, bind);
    // Type 0x30, length 2 with the low byte first, then two value bytes: 5 bytes in all.
    const uint8_t extra[] = {0x30, 0x02, 0x00, 0xAA, 0xBB};
    p.insert(p.end(), extra, extra + sizeof extra);
    // packet() wrote both lengths before the extra TLV was added, so each must grow by 5. The
    // Corbel length leaves out the first byte; the message length leaves out the whole header.
    const uint16_t corbel = (uint16_t)(p.size() - 1), message = (uint16_t)(p.size() - TLX_CORBEL_HDR_LEN);
    p[1] = (uint8_t)corbel;
    p[2] = (uint8_t)(corbel >> 8);
    p[11] = (uint8_t)message;
    p[12] = (uint8_t)(message >> 8);
    uint32_t n = (uint32_t)p.size();
    ASSERT_EQ(tlx_process_wds_req(p.data(), &n, TLX_WDS_BIND_MUX_DATA_PORT), 0);
    EXPECT_EQ(n, p.size() - sizeof extra);
    EXPECT_EQ((uint32_t)(p[1] | p[2] << 8), n - 1);
    EXPECT_EQ((uint32_t)(p[11] | p[12] << 8), n - TLX_CORBEL_HDR_LEN);
    // The handler lowers n but cannot shrink the vector, so the 5 stale bytes are cut off before
    // decoding.
    p.resize(n);
    EXPECT_EQ(decoded<nm_bind_req>(nm_msgs::kWds, NEXO_IDL_REQUEST, TLX_WDS_BIND_MUX_DATA_PORT, p).ep.iface_id, 9u);
  });
}

TEST_F(TlxRmnet, AMessageThatDoesNotDecodeOrAShortPacketIsDropped) {
  kt::run([] {
    // Only the endpoint is marked valid, so its TLV directly follows the header: type at offset 0,
    // low length byte at offset 1. Setting that byte to 0xF0 claims 240 value bytes, far more than
    // packet() left in the vector.
    nm_wda_format_req set{};
    set.ep_valid = 1;
    set.ep = nm_ep{2, 7};
    auto p = packet(nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_SERVICE_WDA, TLX_WDA_SET_DATA_FORMAT, set);
    // The endpoint TLV's length made to run past the packet's end.
    p[TLX_CORBEL_HDR_LEN + 1] = 0xF0;
    uint32_t n = (uint32_t)p.size();
    EXPECT_EQ(tlx_process_wda_msg(p.data(), &n, TLX_WDA_SET_DATA_FORMAT), -1);
    EXPECT_EQ(ds_log_lines::count(" WDA_SET_DATA_FORMAT_MESSAGE decode failure "), 1u);
    EXPECT_EQ(tlx_rmnet.host_ep.type, 0u) << "nothing taken from it";
    // The header's last byte, the high half of the message length, is at index 12, so 12 bytes
    // cannot hold a whole header.
    uint8_t shorter[12] = {};
    n = sizeof shorter;
    EXPECT_EQ(tlx_process_wds_req(shorter, &n, TLX_WDS_BIND_MUX_DATA_PORT), -1);
  });
}

// The mapper reads the data-port list of the open as the network manager
// sends it: the bridge's open names the USB endpoint there, and
// "DATA40_CNTL" with it in its control-port list.
TEST_F(TlxRmnet, TheMappersOpenNamesTheControlChannelAndTheUsbEndpoint) {
  kt::run([] {
    // Declared without an initialiser: the encoder depends on tlx_dpm_fill_open for what it reads.
    tlx_dpm_open_req open;
    tlx_dpm_fill_open(&open, &tlx_rmnet.usb_ep);
    std::vector<uint8_t> wire(4000);
    uint32_t len = 0;
    ASSERT_EQ(nexo_idl_message_encode(&tlx_dpm_service, NEXO_IDL_REQUEST, TLX_DPM_OPEN_PORT, &open, sizeof open,
                                      wire.data(), (uint32_t)wire.size(), &len),
              NEXO_NO_ERR);
    // The same bytes are decoded twice, first by the mapper's own description, to prove that the
    // two descriptions agree on the data-port list, then by the bridge's, to reach the
    // control-port names.
    nm_dpm_open_req seen{};
    ASSERT_EQ(nexo_idl_message_decode(&nm_msgs::kDpm, NEXO_IDL_REQUEST, NM_DPM_OPEN_PORT, wire.data(), len, &seen,
                                      sizeof seen),
              NEXO_NO_ERR);
    ASSERT_EQ(seen.ports_len, 1u);
    EXPECT_EQ(seen.ports[0].ep_type, 5u);
    EXPECT_EQ(seen.ports[0].iface_id, 9u);
    tlx_dpm_open_req back{};
    ASSERT_EQ(nexo_idl_message_decode(&tlx_dpm_service, NEXO_IDL_REQUEST, TLX_DPM_OPEN_PORT, wire.data(), len, &back,
                                      sizeof back),
              NEXO_NO_ERR);
    EXPECT_STREQ(back.ctl_ports[0].port_name, "DATA40_CNTL");
    EXPECT_EQ(back.ctl_ports[0].ep.iface_id, 9u);
    tlx_dpm_close_req close;
    tlx_dpm_fill_close(&close, &tlx_rmnet.usb_ep);
    // The buffer is reused, so bytes of the open may remain past len; the decode below is bounded
    // by len.
    ASSERT_EQ(nexo_idl_message_encode(&tlx_dpm_service, NEXO_IDL_REQUEST, TLX_DPM_CLOSE_PORT, &close, sizeof close,
                                      wire.data(), (uint32_t)wire.size(), &len),
              NEXO_NO_ERR);
    tlx_dpm_close_req closed{};
    ASSERT_EQ(nexo_idl_message_decode(&tlx_dpm_service, NEXO_IDL_REQUEST, TLX_DPM_CLOSE_PORT, wire.data(), len, &closed,
                                      sizeof closed),
              NEXO_NO_ERR);
    EXPECT_STREQ(closed.ctl_names[0], "DATA40_CNTL");
    EXPECT_EQ(closed.data_eps[0].ep_type, 5u);
  });
}

// Needs no fixture, as the lookup is checked by index alone.
TEST(TlxRmnetCfg, TheFiveVersionRecords) {
  struct {
    uint32_t index;
    int rc;
    uint16_t major, minor;
    const char *text;
  } rows[] = {{0, 0, 1, 5, "1.5.0"}, {1, 0, 1, 2, "1.2.0"}, {2, 0, 1, 3, "1.3.0"}, {4, 0, 1, 2, "1.2.0"},
              {5, -1, 0, 0, ""}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.index);
    // Zeroed for each row, so a failed lookup such as index 5 must return -1 and leave zeros and
    // an empty text.
    tlx_version_record v{};
    EXPECT_EQ(tlx_port_cfg_get(r.index, &v), r.rc);
    EXPECT_EQ(v.major, r.major);
    EXPECT_EQ(v.minor, r.minor);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_STREQ(v.text, r.text);
  }
  EXPECT_EQ(tlx_port_cfg_get(0, nullptr), -1);
  // Pins the record's size: a field added or widened that changes the layout's length fails here.
  EXPECT_EQ(sizeof(tlx_version_record), 26u);
}

}  // namespace
