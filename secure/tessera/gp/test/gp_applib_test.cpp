// The GP entry layer as a normal-world client meets it: the request checks,
// the session table and its ids, and parameters carried to the application
// and back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gp_internal.h"
#include "gp_test_kernel.h"
#include "tessera_fake_kernel.h"

namespace {

// The application's glue: its GP entry object and the session objects its
// open step hands out. Command 1 answers values and bytes, command 2 asks for
// a bigger buffer.
struct fake_glue {
  // A test sets these two before the step they answer: created is reported by the create step,
  // open_result by each open.
  uint32_t created = TEE_SUCCESS;
  uint32_t open_result = TEE_SUCCESS;
  // Calls counted across the entry object and its sessions, which share this one instance.
  int opens = 0, closes = 0, releases = 0, destroys = 0;
  // The parameter types word of each open and command, in call order, so back() belongs to the
  // latest one.
  std::vector<uint32_t> seen_types;

  Object entry() { return Object{entry_invoke, ctx()}; }
  // The object context is a 32-bit word, so the instance must lie at an address that fits in 32
  // bits. of() turns the word back into the pointer.
  uint32_t ctx() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
  static fake_glue *of(uint32_t c) { return reinterpret_cast<fake_glue *>(static_cast<uintptr_t>(c)); }

  // Serves the application's entry object: 0 opens a session, 1 reports the create result and 2
  // counts a destroy. Malformed arguments and other operations return 2.
  static int32_t entry_invoke(uint32_t c, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    fake_glue *g = of(c);
    switch (op) {
    case 0: {
      // The counts word holds four nibbles, lowest first: input buffers, output buffers, input
      // objects, output objects. 0x1156 means 6, 5, 1 and 1, so outputs begin at args[6] and the
      // returned object is args[12] (6 + 5 + 1).
      if (counts != 0x1156 || args[0].b.size != 8 || args[6].b.size != 8) return 2;
      g->opens += 1;
      uint32_t head[2];
      std::memcpy(head, args[0].b.ptr, 8);
      g->seen_types.push_back(head[1]);
      uint32_t status[2] = {g->open_result, TEE_ORIGIN_TRUSTED_APP};
      std::memcpy(args[6].b.ptr, status, 8);
      // A refused open hands back a null object, so there is no session to close or release. A
      // granted one reuses the context c, which keeps the counters common to all sessions.
      args[12].o = g->open_result == TEE_SUCCESS ? Object{session_invoke, c} : Object{nullptr, 0};
      return 0;
    }
    case 1:
      if (counts != 0x10 || args[0].b.size != 4) return 2;
      std::memcpy(args[0].b.ptr, &g->created, 4);
      return 0;
    case 2: g->destroys += 1; return 0;
    case 0xfffe:
    case 0xffff: return 0;
    default: return 2;
    }
  }

  // Serves a session object: 0xffff counts a release, 0 a close, and 1 runs a command whose number
  // is the first header word.
  static int32_t session_invoke(uint32_t c, uint32_t op, ObjectArg *args, ObjectCounts counts) {
    fake_glue *g = of(c);
    if (op == 0xffff) {
      g->releases += 1;
      return 0;
    }
    if (op == 0) {
      g->closes += 1;
      return 0;
    }
    // 0x55 is five input and five output buffers. args[0] is the header and args[1] to args[4] the
    // inputs of the four parameters; args[5] is the status and args[6] to args[9] their outputs.
    if (op != 1 || counts != 0x55 || args[0].b.size != 12 || args[5].b.size != 8) return 2;
    uint32_t head[3];
    std::memcpy(head, args[0].b.ptr, 12);
    g->seen_types.push_back(head[1]);
    uint32_t status[2] = {TEE_SUCCESS, TEE_ORIGIN_TRUSTED_APP};
    if (head[0] == 1) {
      uint32_t v[2];
      std::memcpy(v, args[1].b.ptr, 8);  // value in-out in parameter 0
      v[0] += 1;
      v[1] *= 2;
      std::memcpy(args[6].b.ptr, v, 8);
      static const char reply[] = "reply";
      if (args[7].b.size < 5) return 3;
      std::memcpy(args[7].b.ptr, reply, 5);  // memory reference output in parameter 1
      // The size is lowered to the five bytes written, without the terminator. The request must
      // later show this number.
      args[7].b.size = 5;
    } else if (head[0] == 2) {
      // Nothing is written here. The size alone tells the caller what is needed, together with the
      // short-buffer status below.
      args[7].b.size = 100;  // the memory reference in parameter 1
      status[0] = TEE_ERROR_SHORT_BUFFER;
    }
    std::memcpy(args[5].b.ptr, status, 8);
    return 0;
  }
};

// Runs the entry layer against fake_glue through hand-built request buffers. Commands 5, 6 and 7
// open, close and invoke, and the request helpers below know the offsets of the fields.
class GpAppLib : public TesseraStarted {
protected:
  // The shared-buffer service, the multi-session flag and the application object must be in place
  // before the layer starts, because the create step already calls the application.
  void SetUp() override {
    TesseraStarted::SetUp();
    fk.services[KORU_SVC_SHARED_BUF] = sb.obj();
    tessera_record()->props->ta_multiSession = 1;
    tessera_record()->app = glue.entry();
    ASSERT_EQ(GPAppLib_init(), 0u);
    GPAppLib_appInit();
  }
  // Some tests shut the layer down themselves, so this call may find gp_applib already null and
  // must tolerate that.
  void TearDown() override {
    GPAppLib_appShutdown();
    TesseraStarted::TearDown();
  }

  // returned is the return value of the call itself. The other three are words 1 to 3 of the
  // response buffer.
  struct answer {
    uint32_t returned, session, result, origin;
  };
  // The response starts as 0xEE bytes, so a field that was not written stands out. req is not
  // const because an invoke puts its results back into the request.
  answer request(uint32_t command, std::vector<uint8_t> &req, uint32_t rsp_size = 16) {
    std::vector<uint32_t> rsp(8, 0xEEEEEEEEu);
    uint32_t r = GPAppLib_handleRequest(0, command, tessera_ptr_word(req.data()), req.size(),
                                        tessera_ptr_word(rsp.data()), rsp_size);
    return {r, rsp[1], rsp[2], rsp[3]};
  }
  static void put(std::vector<uint8_t> &v, uint32_t at, uint32_t w) { std::memcpy(v.data() + at, &w, 4); }
  static uint32_t get(const std::vector<uint8_t> &v, uint32_t at) {
    uint32_t w;
    std::memcpy(&w, v.data() + at, 4);
    return w;
  }
  // 92 bytes is the smallest open request accepted. The login type sits at offset 16 and the
  // parameter types at 24, and the rest stays zero.
  std::vector<uint8_t> open_req(uint32_t login = 0, uint32_t types = 0) {
    std::vector<uint8_t> r(92, 0);
    put(r, 16, login);
    put(r, 24, types);
    return r;
  }
  answer open(uint32_t login = 0) {
    std::vector<uint8_t> r = open_req(login);
    return request(5, r);
  }
  answer close(uint32_t id) {
    std::vector<uint8_t> r(4);
    put(r, 0, id);
    return request(6, r);
  }

  // The layer holds objects that point at these two members. They outlive TearDown, so the
  // shutdown there can still reach them.
  shared_buf_service sb;
  fake_glue glue;
};

TEST_F(GpAppLib, RequestsAreCheckedBeforeAnyWork) {
  std::vector<uint8_t> req = open_req();
  std::vector<uint32_t> rsp(4, 0xEEEEEEEEu);
  // One byte less than the 16 of a full response. With no room for an answer, the error appears as
  // the return value only.
  EXPECT_EQ(GPAppLib_handleRequest(0, 5, tessera_ptr_word(req.data()), 92, tessera_ptr_word(rsp.data()), 15),
            TEE_ERROR_KORUCOM_RESPONSE_INCORRECT_SIZE);
  EXPECT_EQ(rsp, std::vector<uint32_t>(4, 0xEEEEEEEEu)) << "a short response is never written";
  // With a full response buffer, an unknown command is answered in the response itself, with the
  // TEE as origin.
  answer a = request(8, req);
  EXPECT_EQ(a.result, TEE_ERROR_KORUCOM_UNSUPPORTED_COMMAND);
  EXPECT_EQ(a.origin, TEE_ORIGIN_TEE);
  // 91 and 75 are one byte below the sizes that other tests send successfully, 92 and 76. The
  // close request lacks its 4-byte id altogether.
  std::vector<uint8_t> short_open(91, 0), short_invoke(75, 0), empty_close;
  EXPECT_EQ(request(5, short_open).result, TEE_ERROR_KORUCOM_REQUEST_SIZE);
  EXPECT_EQ(request(7, short_invoke).result, TEE_ERROR_KORUCOM_REQUEST_SIZE);
  EXPECT_EQ(request(6, empty_close).result, TEE_ERROR_KORUCOM_REQUEST_SIZE);
  EXPECT_EQ(glue.opens, 0);
  std::vector<uint32_t> far(4, 0);
  EXPECT_EQ(GPAppLib_handleRequest(0, 5, tessera_ptr_word(req.data()), 92, 0x100000000ull, 16),
            TEE_ERROR_KORUCOM_RESPONSE_INCORRECT_SIZE) << "a response beyond 32 bits is no address here";
}

TEST_F(GpAppLib, SessionIdsCarryTheBaseAndOnlyLiveSlotsClose) {
  answer a = open();
  ASSERT_EQ(a.result, TEE_SUCCESS);
  EXPECT_EQ(a.origin, TEE_ORIGIN_TRUSTED_APP);
  // A session id is the base with the slot in its low six bits, so the base must have those bits
  // clear. The first session takes slot 0, and its id equals the base.
  uint32_t base = gp_state()->id_base;
  EXPECT_EQ(base & 0x3Fu, 0u);
  EXPECT_EQ(a.session, base | 0u);
  // Flipping 0x40 changes the lowest bit of the base and keeps slot 0, which is live, so the
  // refusal must come from comparing the base.
  EXPECT_EQ(close(a.session ^ 0x40u).result, TEE_ERROR_KORUCOM_SESSION_ID) << "wrong base";
  EXPECT_EQ(close(base | 1u).result, TEE_ERROR_KORUCOM_SESSION_ID) << "an empty slot";
  EXPECT_EQ(close(base | 63u).result, TEE_ERROR_KORUCOM_SESSION_ID) << "one past the table";
  EXPECT_EQ(glue.closes, 0);
  answer c = close(a.session);
  EXPECT_EQ(c.result, TEE_SUCCESS);
  EXPECT_EQ(c.origin, TEE_ORIGIN_TRUSTED_APP);
  EXPECT_EQ(glue.closes, 1);
  EXPECT_EQ(glue.releases, 1) << "the application's session object is given back";
  EXPECT_EQ(gp_state()->open_sessions, 0u);
  EXPECT_EQ(close(a.session).result, TEE_ERROR_KORUCOM_SESSION_ID) << "closed already";
}

TEST_F(GpAppLib, TheSixtyFourthSessionIsRefusedAndClosedAgain) {
  // Sessions fill the slots in order, 0 to 62. Six bits could name 64 slots, but the table has 63.
  for (uint32_t i = 0; i < 63; ++i) {
    answer a = open();
    ASSERT_EQ(a.result, TEE_SUCCESS) << i;
    ASSERT_EQ(a.session & 0x3Fu, i);
  }
  // The application did open this session before the table proved full, so the layer has to close
  // and release it again. That accounts for the single close and release.
  answer full = open();
  EXPECT_EQ(full.result, TEE_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(glue.closes, 1);
  EXPECT_EQ(glue.releases, 1);
  EXPECT_EQ(gp_state()->open_sessions, 63u);
  ASSERT_EQ(close(gp_state()->id_base | 62u).result, TEE_SUCCESS);
  EXPECT_EQ(open().session & 0x3Fu, 62u) << "a freed slot is used again";
}

TEST_F(GpAppLib, SingleSessionApplicationsAndReservedLoginsAreRefused) {
  // These two logins are refused before the application is asked, so opens stays 0.
  EXPECT_EQ(open(3).result, TEE_ERROR_GENERIC);
  EXPECT_EQ(open(7).result, TEE_ERROR_GENERIC);
  EXPECT_EQ(glue.opens, 0);
  // The flag is changed after the layer has started and still takes effect, so it must be read at
  // each open. Login 6 is accepted, and the second open finds the one session busy.
  tessera_record()->props->ta_multiSession = 0;
  EXPECT_EQ(open(6).result, TEE_SUCCESS);
  EXPECT_EQ(open().result, TEE_ERROR_BUSY);
  EXPECT_EQ(gp_state()->open_sessions, 1u);
}

TEST_F(GpAppLib, AFailedOpenStepLeavesNoSessionBehind) {
  glue.open_result = TEE_ERROR_ACCESS_DENIED;
  answer a = open();
  EXPECT_EQ(a.result, TEE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(a.origin, TEE_ORIGIN_TRUSTED_APP);
  // Both the count of open sessions and the record of used slots must return to zero, or the slot
  // would be lost for later opens.
  EXPECT_EQ(gp_state()->open_sessions, 0u);
  EXPECT_EQ(gp_state()->used, 0u);
  EXPECT_EQ(glue.closes, 0) << "a session that never opened is not closed";
}

TEST_F(GpAppLib, ParametersReachTheApplicationAndComeBack) {
  answer a = open();
  ASSERT_EQ(a.result, TEE_SUCCESS);
  uint8_t shared[16] = {};
  const uint32_t types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, TEE_PARAM_TYPE_MEMREF_OUTPUT, 0, 0);
  // Request layout: session at 0, command at 4, types at 8. Parameter 0 has its two values at 12
  // and 16. Parameter 1 has its address at 28, size at 36 and offset at 40.
  std::vector<uint8_t> req(76, 0);
  put(req, 0, a.session);
  put(req, 4, 1);
  put(req, 8, types);
  put(req, 12, 41);
  put(req, 16, 21);
  // The address lies 4 bytes before the array and the offset adds 4 back, so the window starts
  // exactly at shared. The registered length is 4 + 12 = 16.
  put(req, 28, tessera_ptr_word(shared) - 4);
  put(req, 36, 12);
  put(req, 40, 4);  // offset: the window starts 4 bytes in
  answer r = request(7, req);
  EXPECT_EQ(r.result, TEE_SUCCESS);
  EXPECT_EQ(r.origin, TEE_ORIGIN_TRUSTED_APP);
  // Command 1 adds one to the first value and doubles the second: 41 + 1 and 21 * 2 both give 42.
  EXPECT_EQ(get(req, 12), 42u);
  EXPECT_EQ(get(req, 16), 42u);
  EXPECT_EQ(std::memcmp(shared, "reply", 5), 0);
  EXPECT_EQ(get(req, 36), 5u) << "the size produced";
  EXPECT_EQ(glue.seen_types.back(), types);
  ASSERT_EQ(sb.count(0), 1u);
  EXPECT_EQ(sb.calls[0].size, 16u) << "offset and size registered together";
  EXPECT_EQ(sb.count(1), 1u) << "deregistered after the operation";

  // The same request is sent again as command 2. The size must be set back to 12, since the first
  // answer left 5 there.
  put(req, 4, 2);
  put(req, 36, 12);
  r = request(7, req);
  EXPECT_EQ(r.result, TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(get(req, 36), 100u) << "a short buffer is answered with the size needed";

  // The next id has the right base but names slot 1, which was not opened.
  put(req, 0, a.session + 1);
  EXPECT_EQ(request(7, req).result, TEE_ERROR_KORUCOM_SESSION_ID);
}

TEST_F(GpAppLib, AFailedCreateStepAnswersEveryRequest) {
  // SetUp has already started the layer with a working create step, so it is shut down and started
  // again with a failing one.
  GPAppLib_appShutdown();
  glue.created = TEE_ERROR_OUT_OF_MEMORY;
  tessera_record()->app = glue.entry();
  ASSERT_EQ(GPAppLib_init(), 0u);
  GPAppLib_appInit();
  std::vector<uint8_t> req = open_req();
  // The create failure comes before the other checks: even command 8, otherwise unsupported, gets
  // the out-of-memory result.
  for (uint32_t cmd : {5u, 6u, 7u, 8u}) {
    answer a = request(cmd, req);
    EXPECT_EQ(a.returned, TEE_ERROR_OUT_OF_MEMORY) << cmd;
    EXPECT_EQ(a.result, TEE_ERROR_OUT_OF_MEMORY) << cmd;
  }
  EXPECT_EQ(glue.opens, 0);
  // Clears the failure from the record before TearDown runs its own shutdown.
  tessera_record()->app_result = TEE_SUCCESS;
}

TEST_F(GpAppLib, ShutdownClosesOpenSessionsBeforeTheDestroyStep) {
  ASSERT_EQ(open().result, TEE_SUCCESS);
  ASSERT_EQ(open().result, TEE_SUCCESS);
  // Two sessions are still open here, so the shutdown has to close and release both and then run
  // the destroy step once.
  GPAppLib_appShutdown();
  EXPECT_EQ(glue.closes, 2);
  EXPECT_EQ(glue.releases, 2);
  EXPECT_EQ(glue.destroys, 1);
  EXPECT_EQ(tessera_record()->gp_applib, nullptr);
}

TEST_F(GpAppLib, TooFewRandomBytesLeaveNoState) {
  GPAppLib_appShutdown();
  // Makes the fake kernel deliver too few random bytes. The start must then fail and leave
  // gp_applib null, and the setting is undone before TearDown.
  fk.random_short = 1;
  EXPECT_EQ(GPAppLib_init(), TEE_ERROR_GENERIC);
  EXPECT_EQ(tessera_record()->gp_applib, nullptr);
  fk.random_short = 0;
}

}  // namespace
