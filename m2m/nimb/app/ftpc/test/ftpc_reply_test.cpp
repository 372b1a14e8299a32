// The FTP client's reply reader and argument checks over a control
// connection whose input is already in its buffer (the server sent it and
// closed), so no socket is read.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "nimb_os_test_pool.h"
#include "kernel_fixture.h"
#include "nimb_ftpc.h"
#include "nimb_os.h"

namespace {

using nimb_os_test::pool_drain;
using nimb_os_test::pool_free;

// A kernel with a fresh nimb memory pool: the client's records come from it.
void with_pool(const std::function<void()> &body) {
  alignas(8) static uint8_t memory[64 * 1024];
  kt::run([&] {
    ASSERT_EQ(nimb_os_mem_pool_init(memory, sizeof memory), 0u);
    body();
  });
}

struct fed {
  std::unique_ptr<ftpc_conn> c = std::make_unique<ftpc_conn>();
  std::unique_ptr<char[]> buf{new char[FTPC_BUF_SIZE]};
  explicit fed(const std::string &input) {
    memset(c.get(), 0, sizeof(ftpc_conn));
    memcpy(buf.get(), input.data(), input.size());
    c->buf = c->get = buf.get();
    c->put = buf.get() + input.size();
    c->available = static_cast<int32_t>(input.size());
    c->space_left = static_cast<int32_t>(FTPC_BUF_SIZE - input.size());
    c->dir = FTPC_LIB_CONTROL;
    c->at_eof = 1;
  }
};

TEST(FtpcReply, RepliesAreJudgedByTheirLastLineAndClass) {
  with_pool([] {
    struct row {
      const char *input;
      int32_t expected;
      int32_t result;
      const char *stored;  // the reply line kept for the caller
    };
    const row rows[] = {
        {"220 ready\r\n", '2', 1, "220 ready\n"},
        {"530 no\r\n", '2', 0, "530 no\n"},
        // Intermediate lines that start with other text, or with the code
        // and a '-', are skipped; the code and a blank end the reply.
        {"230-Welcome\r\n230-more\r\n 230 not yet\r\n230 done\r\n", '2', 1, "230 done\n"},
        {"211-a\r\n211 \r\n", '2', 1, "211 \n"},
        // ABOR's -24: class 2 or 4, not 5.
        {"426 aborted\r\n", -24, 1, "426 aborted\n"},
        {"226 ok\r\n", -24, 1, "226 ok\n"},
        {"500 no\r\n", -24, 0, "500 no\n"},
        // A multi-line reply the server never ends is refused, however its
        // first line reads.
        {"230-Welcome\r\n230-and then the server closed\r\n", '2', 0, nullptr},
        // No three-digit code: no reply.
        {"hello\r\n", '2', 0, nullptr},
        {"2\r\n", '2', 0, nullptr},
        {"", '2', 0, nullptr},
    };
    for (const row &r : rows) {
      fed f(r.input);
      EXPECT_EQ(ftpc_read_resp(r.expected, f.c.get()), r.result) << r.input;
      if (r.stored) {
        EXPECT_STREQ(f.c->response, r.stored) << r.input;
      }
    }
  });
}

TEST(FtpcReply, ALineLongerThanTheReplyBufferIsCutAndTheRestIsTheNextRead) {
  with_pool([] {
    const std::string line = "200 " + std::string(1500, 'x') + "\r\n";
    fed f(line + "201 next\r\n");
    char out[FTPC_RESPONSE_SIZE];
    EXPECT_EQ(ftpc_read_line(out, FTPC_RESPONSE_SIZE, f.c.get()), FTPC_RESPONSE_SIZE - 1);
    EXPECT_EQ(strlen(out), static_cast<size_t>(FTPC_RESPONSE_SIZE - 1));
    EXPECT_EQ(ftpc_read_line(out, FTPC_RESPONSE_SIZE, f.c.get()), static_cast<int32_t>(line.size() - 1024));
    EXPECT_EQ(ftpc_read_line(out, FTPC_RESPONSE_SIZE, f.c.get()), 9);
    EXPECT_STREQ(out, "201 next\n");
    EXPECT_EQ(ftpc_read_line(out, FTPC_RESPONSE_SIZE, f.c.get()), -1);
    // Only control and receive connections are read line by line.
    f.c->dir = FTPC_LIB_WRITE;
    EXPECT_EQ(ftpc_read_line(out, FTPC_RESPONSE_SIZE, f.c.get()), -1);
  });
}

// A line without its line feed fills the output to one place short of
// max, the place of the terminating zero, however much more is there.
TEST(FtpcReply, ALineWithoutALineFeedStopsOnePlaceShortOfMax) {
  with_pool([] {
    constexpr int32_t kMax = 16;
    for (const int32_t n : {kMax - 1, kMax, kMax + 1}) {
      fed f(std::string(static_cast<size_t>(n), 'x'));
      char out[kMax + 1];
      memset(out, '#', sizeof out);
      EXPECT_EQ(ftpc_read_line(out, kMax, f.c.get()), kMax - 1) << n;
      EXPECT_EQ(strlen(out), static_cast<size_t>(kMax - 1)) << n;
      EXPECT_EQ(out[kMax], '#') << n << ": written past max";
    }
    // On a control connection the place after the reply buffer is the cid.
    fed f("200 " + std::string(FTPC_RESPONSE_SIZE - 4, 'x'));
    f.c->cid = 5;
    ftpc_read_resp('2', f.c.get());
    EXPECT_EQ(f.c->cid, 5);
    EXPECT_EQ(strlen(f.c->response), static_cast<size_t>(FTPC_RESPONSE_SIZE - 1));
  });
}

// A USER that draws no reply of its own is no login, whatever reply the
// connection read before it (here the greeting).
TEST(FtpcClient, AUserCommandNeverSentIsNoLogin) {
  with_pool([] {
    nimb_ftpc_handle h = nullptr;
    ASSERT_EQ(nimb_ftpc_init(&h, nullptr, nullptr), 1);
    fed f("220 ready\r\n");
    ASSERT_EQ(ftpc_read_resp('2', f.c.get()), 1);
    h->control = f.c.get();
    h->connected = 1;
    // Refused before anything is sent: it would be a second command.
    EXPECT_EQ(nimb_ftpc_login(h, "anonymous\r\nSITE x", "p"), 0);
    EXPECT_STREQ(nimb_ftpc_get_server_message(h), "");
    h->control = nullptr;
    h->connected = 0;
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

TEST(FtpcClient, HandlesAndConfigurationAreChecked) {
  with_pool([] {
    nimb_ftpc_handle a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(nimb_ftpc_init(&a, nullptr, nullptr), 1);
    EXPECT_EQ(nimb_ftpc_init(&a, nullptr, nullptr), -1);  // already holds a handle
    ASSERT_EQ(nimb_ftpc_init(&b, nullptr, nullptr), 1);
    EXPECT_EQ(nimb_ftpc_init(&c, nullptr, nullptr), 0);  // two exist
    EXPECT_EQ(c, nullptr);
    struct row {
      int32_t option;
      uint32_t value;
      int32_t result;
    };
    const row rows[] = {
        {NIMB_FTPC_CFG_TIMEOUT, 10000, 1},  {NIMB_FTPC_CFG_TIMEOUT, 500000, 1}, {NIMB_FTPC_CFG_TIMEOUT, 9999, 0},
        {NIMB_FTPC_CFG_TIMEOUT, 500001, 0}, {NIMB_FTPC_CFG_MODE, 6, 1},         {NIMB_FTPC_CFG_MODE, 3, 0},
        {NIMB_FTPC_CFG_PORT, 0, 0},         {NIMB_FTPC_CFG_PORT, 2121, 1},      {NIMB_FTPC_CFG_PDP_TYPE, 3, 0},
        {NIMB_FTPC_CFG_PRIVATE_IP_IGNORE, 2, 0}, {9, 0, 0},
    };
    for (const row &r : rows) EXPECT_EQ(nimb_ftpc_conf(a, 2, r.option, r.value), r.result) << r.option << " " << r.value;
    EXPECT_EQ(a->mode, 6);
    EXPECT_EQ(a->timeout_ms, 500000u);
    EXPECT_EQ(a->server4.sin_port, 2121);
    // Commands on a client that is not connected, and on a handle that is not one.
    EXPECT_EQ(nimb_ftpc_login(a, "u", "p"), 0);
    EXPECT_EQ(nimb_ftpc_get_server_message(a), nullptr);
    nimb_ftpc_client stranger{};
    EXPECT_EQ(nimb_ftpc_login(&stranger, "u", "p"), -1);
    EXPECT_EQ(nimb_ftpc_conf(&stranger, 2, NIMB_FTPC_CFG_TIMEOUT, 10000u), -1);
    EXPECT_EQ(nimb_ftpc_deinit(a), 1);
    EXPECT_EQ(nimb_ftpc_deinit(b), 1);
    // Both slots are free again.
    ASSERT_EQ(nimb_ftpc_init(&c, nullptr, nullptr), 1);
    EXPECT_EQ(nimb_ftpc_deinit(c), 1);
  });
}

// The client record comes from the nimb pool: with the pool used up there
// is no client, and the pool is back where it was once the client is gone.
TEST(FtpcClient, AnExhaustedPoolGivesNoClientAndTheRecordGoesBackToIt) {
  with_pool([] {
    const uint32_t before = pool_free();
    nimb_ftpc_handle h = nullptr;
    {
      pool_drain drained;
      ASSERT_FALSE(drained.held.empty());
      EXPECT_EQ(nimb_ftpc_init(&h, nullptr, nullptr), 0);
      EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(pool_free(), before);
    ASSERT_EQ(nimb_ftpc_init(&h, nullptr, nullptr), 1);
    EXPECT_LT(pool_free(), before);
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
    EXPECT_EQ(pool_free(), before);
    // Both places of the list are free again.
    nimb_ftpc_handle a = nullptr, b = nullptr;
    ASSERT_EQ(nimb_ftpc_init(&a, nullptr, nullptr), 1);
    ASSERT_EQ(nimb_ftpc_init(&b, nullptr, nullptr), 1);
    EXPECT_EQ(nimb_ftpc_deinit(a), 1);
    EXPECT_EQ(nimb_ftpc_deinit(b), 1);
  });
}

}  // namespace
