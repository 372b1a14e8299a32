// The remote file-system service over a test service transport: requests
// as the modem codes them go straight to the framework's receive entry and
// the answers are decoded from what the transport was given to send.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "efs.h"
#include "fs_nexo_svc.h"
#include "fs_service_v01.h"
#include "fs_test_run.h"
#include "nexo_csi.h"
#include "vekt.h"

namespace {

using bytes = std::vector<uint8_t>;

// The whole state of the test transport: the framework's end of the binding, through which
// requests go in, and a copy of each message the framework sent, in order. with_service replaces
// it before each body, so no answer carries over from one test to the next.
struct transport {
  nexo_csi_xport *binding = nullptr;
  std::vector<bytes> sent;
} g_x;

// Keeps the framework's binding, which both nexo_csi_xport_recv and nexo_csi_xport_closed take,
// and hands out g_x as the transport's own handle. The other callbacks ignore that handle and use
// g_x directly.
void *xopen(void *, nexo_csi_xport *b, uint32_t, const nexo_csi_os_params *, const nexo_csi_xport_options *) {
  g_x.binding = b;
  return &g_x;
}
uint32_t xreg(void *, uint32_t, uint32_t) { return 0; }
uint32_t xsend(void *, const void *, const uint8_t *m, uint32_t len, uint32_t) {
  g_x.sent.emplace_back(m, m + len);
  return 0;
}
void xhandle(void *) {}
// Confirms the close from inside the call, as this transport has nothing of its own left to
// finish.
void xclose(void *) { nexo_csi_xport_closed(g_x.binding); }
// The size of the two-word address that accompanies each request below.
uint32_t xaddr_len(void) { return 8; }
// open and send stay null because the variants with options and with flags are given instead. One
// function serves both reg and unreg, as neither has anything to record.
const nexo_csi_xport_ops kOps = {
    .open = nullptr,
    .reg = xreg,
    .unreg = xreg,
    .send = nullptr,
    .handle_event = xhandle,
    .close = xclose,
    .addr_len = xaddr_len,
    .open_with_options = xopen,
    .send_with_flags = xsend,
    .resume_deferred = nullptr,
};

const nexo_idl_service_object *svc() { return &fs_service_v01::kObject; }

// One request from the modem's client; its response decoded into out.
template <typename Req, typename Resp>
void ask(uint16_t msg_id, const Req &req, Resp *out) {
  // Each pair of Req and Resp types has a counter of its own, so two kinds of request may carry
  // the same number; each is answered before the next one goes out.
  static uint16_t txn = 1;
  bytes m(NEXO_HEADER_SIZE + 2048);
  uint32_t n = 0;
  ASSERT_EQ(nexo_idl_message_encode(svc(), NEXO_IDL_REQUEST, msg_id, &req, sizeof req, m.data() + NEXO_HEADER_SIZE,
                                    (uint32_t)m.size() - NEXO_HEADER_SIZE, &n),
            0);
  // The header is built by hand: the control flag, then the transaction, message id and body
  // length, each in two bytes with the low one first. A body of 300 bytes (0x012C) gives 0x2C,
  // 0x01.
  m[0] = NEXO_CTL_REQUEST;
  m[1] = (uint8_t)txn;
  m[2] = (uint8_t)(txn++ >> 8);
  // The increment belongs to this second use, so that both bytes come from the same number.
  m[3] = (uint8_t)msg_id;
  m[4] = (uint8_t)(msg_id >> 8);
  m[5] = (uint8_t)n;
  m[6] = (uint8_t)(n >> 8);
  const uint32_t addr[2] = {0, 40};
  // Must be emptied before the receive call: the answer is sent from within that call, and the
  // count checked right after it has to be this request's alone.
  g_x.sent.clear();
  // A failed ASSERT returns from ask alone; the caller then goes on with whatever it had put in
  // out.
  ASSERT_EQ(nexo_csi_xport_recv(g_x.binding, addr, m.data(), NEXO_HEADER_SIZE + n), 0u);
  ASSERT_EQ(g_x.sent.size(), 1u);
  const bytes &r = g_x.sent[0];
  ASSERT_EQ(nexo_idl_message_decode(svc(), NEXO_IDL_RESPONSE, msg_id, r.data() + NEXO_HEADER_SIZE,
                                    (uint32_t)r.size() - NEXO_HEADER_SIZE, out, sizeof *out),
            0);
}

// Any result other than 0 becomes -1, so that callers can check the handle as they would a
// descriptor. The path and its terminator must fit the request's field.
int32_t open(const char *path, uint32_t flags) {
  fs_svc_open_req_v01 req{};
  strcpy(req.path, path);
  req.flags = flags;
  fs_svc_open_resp_v01 resp{};
  ask(FS_SVC_OPEN_V01, req, &resp);
  return resp.resp.result == 0 ? (int32_t)resp.handle : -1;
}

uint16_t command(const char *text) {
  fs_svc_command_req_v01 req{};
  strcpy(req.text, text);
  fs_svc_command_resp_v01 resp{};
  ask(FS_SVC_COMMAND_V01, req, &resp);
  return resp.resp.result;
}

// The transport is registered before the service, and the teardown runs the other way: service,
// framework, then the signal, which os points to. A failed ASSERT inside body returns from body
// only, so the teardown still runs.
void with_service(const std::function<void()> &body) {
  fst::run([&] {
    g_x = transport{};
    ASSERT_EQ(nexo_csi_register_xport(&kOps, nullptr), 0u);
    vekt_signal_t sig;
    ASSERT_EQ(vekt_signal_init(&sig), VEKT_OK);
    const nexo_csi_os_params os{&sig, 1};
    const nexo_csi_service_handle h = fs_nexo_svc_register(&os);
    ASSERT_NE(h, 0u);
    body();
    EXPECT_EQ(nexo_csi_unregister(h), 0u);
    nexo_csi_deinit();
    vekt_signal_destroy(&sig);
  });
}

// A descriptor the firmware opened itself is not the modem's to read,
// write or close.
TEST(FsNexoSvc, TheModemReachesOnlyDescriptorsTheServiceOpenedForIt) {
  with_service([] {
    const int fd = efs_open("/own.txt", EFS_O_CREAT | EFS_O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(efs_write(fd, "firmware", 8), 8);
    fs_svc_read_resp_v01 rd{};
    ask(FS_SVC_READ_V01, fs_svc_read_req_v01{(uint32_t)fd, 0}, &rd);
    EXPECT_EQ(rd.resp.result, 1);
    EXPECT_EQ(rd.count, 0u);
    fs_svc_write_req_v01 wr{};
    wr.handle = (uint32_t)fd;
    wr.count = 5;
    memcpy(wr.data, "modem", 5);
    fs_svc_write_resp_v01 w{};
    ask(FS_SVC_WRITE_V01, wr, &w);
    EXPECT_EQ(w.resp.result, 1);
    fs_svc_close_resp_v01 c{};
    ask(FS_SVC_CLOSE_V01, fs_svc_close_req_v01{(uint32_t)fd, 0}, &c);
    EXPECT_EQ(c.resp.result, 1);
    EXPECT_EQ(efs_close(fd), 0);  // still the firmware's
    // The descriptor stood at offset 8 after the first write, so a write let through would have
    // left "firmwaremodem" here.
    EXPECT_EQ(fst::read_file("/own.txt"), "firmware");
  });
}

// The reads follow one another through the file: 1024 of the 1500 bytes, then the remaining 476,
// then none. The results tell the three cases apart: 0 for a full read, 1 for a short one, 2 at
// the end of the file.
TEST(FsNexoSvc, AReadOfCountZeroReturnsTheFileUpTo1024Bytes) {
  with_service([] {
    fst::write_file("/big.bin", std::string(1500, 'z'));
    const int32_t fd = open("/big.bin", EFS_O_RDONLY);
    ASSERT_GE(fd, 0);
    auto *rd = new fs_svc_read_resp_v01{};
    ask(FS_SVC_READ_V01, fs_svc_read_req_v01{(uint32_t)fd, 0}, rd);
    EXPECT_EQ(rd->resp.result, 0);
    EXPECT_EQ(rd->count, 1024u);
    ask(FS_SVC_READ_V01, fs_svc_read_req_v01{(uint32_t)fd, 0}, rd);
    EXPECT_EQ(rd->resp.result, 1);  // fewer than asked
    EXPECT_EQ(rd->count, 476u);
    ask(FS_SVC_READ_V01, fs_svc_read_req_v01{(uint32_t)fd, 0}, rd);
    EXPECT_EQ(rd->resp.result, 2);
    delete rd;
  });
}

TEST(FsNexoSvc, CommandsAnswerAsTheirTableSays) {
  with_service([] {
    EXPECT_EQ(command("lwm2m-skip,1"), 0);
    EXPECT_EQ(command("lwm2m-skip,1"), 0);  // present already: still done
    EXPECT_TRUE(fst::exists("/lwm2m_dont_start"));
    EXPECT_EQ(command("lwm2m-skip,0"), 0);
    EXPECT_EQ(command("lwm2m-skip,0"), 0);
    EXPECT_FALSE(fst::exists("/lwm2m_dont_start"));
    // Only 0 and 1 were accepted above, as removing and creating the marker file; another value is
    // refused.
    EXPECT_EQ(command("lwm2m-skip,7"), 1);
    EXPECT_EQ(command("lwm2m-read1,2,3,4,5"), 0);
    EXPECT_EQ(command("no such command"), 1);
    fst::write_file("/gone.txt", "x");
    EXPECT_EQ(command("m2m-delete /gone.txt"), 0);
    EXPECT_FALSE(fst::exists("/gone.txt"));
    // Unlike the skip command, which succeeds when its state is already reached, deleting a file
    // that is gone is a failure.
    EXPECT_EQ(command("m2m-delete /gone.txt"), 1);
    EXPECT_EQ(efs_mkdir("/adir", 0755), 0);
    EXPECT_EQ(command("m2m-delete /adir"), 1);
    // Above a protected area is as closed as inside it.
    EXPECT_EQ(command("m2m-delete /"), 1);
  });
}

// The arguments of one callback call, in the order of on_profile's parameters; the expected rows
// below are written in the same order.
struct profile_call {
  uint8_t restore, profile, value, flag;
  bool operator==(const profile_call &o) const {
    return restore == o.restore && profile == o.profile && value == o.value && flag == o.flag;
  }
};
std::vector<profile_call> g_profile_calls;
// What on_profile answers next. The service turns 1 into result 0 and 0 into result 1, so a test
// must set it before it sends a command.
int32_t g_profile_result = 1;
int32_t on_profile(uint8_t restore, uint8_t profile, uint8_t value, uint8_t flag) {
  g_profile_calls.push_back({restore, profile, value, flag});
  return g_profile_result;
}

TEST(FsNexoSvc, TheProfileCommandsCallTheAtLayersCallback) {
  with_service([] {
    fs_nexo_svc_set_profile_cb(nullptr);
    EXPECT_EQ(command("restore profile_1"), 1) << "nobody to restore it";
    fs_nexo_svc_set_profile_cb(on_profile);
    g_profile_calls.clear();
    g_profile_result = 1;
    struct row {
      const char *text;
      profile_call call;
    };
    // The first digit is the profile. In the restore rows the second digit shows only in the flag
    // (0 gives 0, 3 gives 1) and value stays 0. In the reset rows it is passed as value, and the
    // flag is 0 for soft-reset and 1 for ext-reset.
    const row rows[] = {
        {"restore profile_10", {1, 1, 0, 0}},
        {"restore profile_23", {1, 2, 0, 1}},
        {"soft-reset profile_05", {0, 0, 5, 0}},
        {"ext-reset profile_17", {0, 1, 7, 1}},
    };
    for (const row &r : rows) EXPECT_EQ(command(r.text), 0) << r.text;
    // Has to be an ASSERT, since the loop indexes four entries. The exact count also shows that
    // each command made one call.
    ASSERT_EQ(g_profile_calls.size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_TRUE(g_profile_calls[i] == rows[i].call) << rows[i].text;
    g_profile_result = 0;
    EXPECT_EQ(command("soft-reset profile_11"), 1) << "a zero from the callback is a failure";
    fs_nexo_svc_set_profile_cb(nullptr);
  });
}

// Whatever bytes the modem sends, each request gets exactly one answer and
// the service goes on: well-formed requests with every path, count and
// handle value mutated, and requests whose TLVs are cut or garbled.
TEST(FsNexoSvc, AnyRequestBytesGetExactlyOneAnswer) {
  with_service([] {
    // The fixed seed makes each run send the same requests, so the i in a failure message finds
    // its request again. The low eight bits are dropped because the low bits of such a generator
    // repeat after a short period.
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 8;
    };
    const uint16_t ids[] = {FS_SVC_OPEN_V01, FS_SVC_CLOSE_V01, FS_SVC_WRITE_V01, FS_SVC_READ_V01, FS_SVC_COMMAND_V01,
                            FS_SVC_SIZE_V01, 0x0006};
    for (int i = 0; i < 400; i++) {
      const uint16_t id = ids[next() % 7];
      // A valid encoding of a random structure of the request, then mutated.
      std::vector<uint8_t> st(1032);
      for (uint8_t &b : st) b = (uint8_t)next();
      if (next() % 2) {
        // Text fields mostly printable, sometimes without their terminator.
        for (int k = 0; k < 768; k++) st[k] = (uint8_t)("/core./sfaem2-lwt, 0123"[next() % 23]);
        if (next() % 4) st[next() % 64] = 0;
      }
      uint32_t st_len = 0;
      bytes m(NEXO_HEADER_SIZE + 2048);
      uint32_t n = 0;
      // When no structure is found for the id, nothing is encoded, n stays 0 and the header goes
      // out alone.
      if (nexo_idl_get_message_c_struct_len(svc(), NEXO_IDL_REQUEST, id, &st_len) == 0)
        nexo_idl_message_encode(svc(), NEXO_IDL_REQUEST, id, st.data(), st_len, m.data() + NEXO_HEADER_SIZE,
                                (uint32_t)m.size() - NEXO_HEADER_SIZE, &n);
      // A cut may leave nothing, and the test of n keeps both modulo operations from dividing by
      // zero. The header's length is written afterwards from the shortened n, so the damage lies
      // in the TLVs and not in the framing.
      if (next() % 3 == 0 && n) n = next() % n;                        // cut
      if (next() % 3 == 0 && n) m[NEXO_HEADER_SIZE + next() % n] ^= (uint8_t)next();  // garbled
      m[0] = NEXO_CTL_REQUEST;
      m[1] = (uint8_t)i;
      m[2] = (uint8_t)(i >> 8);
      m[3] = (uint8_t)id;
      m[4] = 0;
      m[5] = (uint8_t)n;
      m[6] = (uint8_t)(n >> 8);
      const uint32_t addr[2] = {0, 40};
      g_x.sent.clear();
      ASSERT_EQ(nexo_csi_xport_recv(g_x.binding, addr, m.data(), NEXO_HEADER_SIZE + n), 0u) << i;
      ASSERT_EQ(g_x.sent.size(), 1u) << i;
      EXPECT_EQ(g_x.sent[0][0], NEXO_CTL_RESPONSE) << i;
      // The answer must carry its request's transaction: for i = 300 the bytes 0x2C and 0x01 join
      // to 300 again.
      EXPECT_EQ(g_x.sent[0][1] | g_x.sent[0][2] << 8, i & 0xFFFF) << i;
    }
    // Still serving.
    fst::write_file("/after.txt", "ok");
    fs_svc_size_req_v01 req{};
    strcpy(req.path, "/after.txt");
    fs_svc_size_resp_v01 resp{};
    ask(FS_SVC_SIZE_V01, req, &resp);
    EXPECT_EQ(resp.resp.result, 0);
    EXPECT_EQ(resp.size, 2u);
  });
}

}  // namespace
