// The FTP client through the data call's sockets against a real FTP
// server (pyftpdlib) and a hostile one of the test's own, both in the test
// link's namespace on the Linux address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/time.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "ftpc_i.h"
#include "nimb_os_test_pool.h"
#include "nimb_ftpc.h"
#include "nimb_os.h"
#include "nimb_socket.h"
#include "nimb_ssl.h"
#include "ssl_test_env.h"
#include "test_fs.h"

namespace {

constexpr const char *kHost = "192.168.225.2";

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using server = net_link::ns_process;

struct tmpdir : net_link::scratch_dir {
  tmpdir() : net_link::scratch_dir("ftpc_test") {}
};

// A self-signed certificate for the test's host, and its key.
bool make_host_certificate(const std::string &cert, const std::string &key) {
  return system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(kHost) + " -keyout " +
                 key + " -out " + cert + " >/dev/null 2>&1")
                    .c_str()) == 0;
}

// What a download delivers through the buffer events, and what an upload
// takes from.
struct transfer {
  std::vector<int32_t> events;
  std::string received;
  std::string source;
  size_t sent = 0;
  nimb_ftpc_xfer_info *info = nullptr;
  uint32_t chunk = 0;
  void refill() {
    auto &b = info->payload.buffInfo;
    const size_t n = std::min<size_t>(chunk, source.size() - sent);
    memcpy(b.buffer, source.data() + sent, n);
    sent += n;
    b.size = static_cast<uint32_t>(n);
  }
};

void on_event(nimb_ftpc_handle, int32_t event, uint16_t length, void *buffer, void *argument) {
  auto *t = static_cast<transfer *>(argument);
  t->events.push_back(event);
  if (event == NIMB_FTPC_RX_EVT) t->received.append(static_cast<const char *>(buffer), length);
  if (event == NIMB_FTPC_TX_EVT) t->refill();
}

class FtpcPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) GTEST_SKIP() << "no pyftpdlib";
    g_ftpc_bind = [](int32_t, uint8_t) -> int32_t { return 0; };
  }
  // The bare stack has no PDP context: the link's one address serves.
  void TearDown() override { g_ftpc_bind = nimb_socket_set_cid; }
  using boot = void (*)(const std::function<void()> &, const kt::options &);
  void run(const std::function<void(net_link::tap_link &)> &body, boot with_stack = net_test::with_stack) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    with_stack(
        [&] {
          // The client's records come from the nimb pool.
          alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
          ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
          link.attach();
          ASSERT_EQ(net_test::set_ecm5_addr(), 0);
          body(link);
          link.detach();
        },
        o);
  }
  // pyftpdlib with one user whose home is root, writable. With a
  // certificate and key (PEM files) it is the TLS handler, refusing
  // commands without TLS; its data connections are TLS after "PROT P",
  // plain after "PROT C".
  std::unique_ptr<server> ftpd(net_link::tap_link &link, const tmpdir &d, const std::string &cert = "",
                               const std::string &key = "") {
    const std::string handler =
        cert.empty() ? "from pyftpdlib.handlers import FTPHandler as h\n"
                     : "from pyftpdlib.handlers import TLS_FTPHandler as h\n"
                       "h.certfile = '" + cert + "'\n"
                       "h.keyfile = '" + key + "'\n"
                       "h.tls_control_required = True\n";
    const std::string script =
        "import logging, sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.servers import FTPServer\n"
        "logging.basicConfig(level=logging.INFO)\n"
        "a = DummyAuthorizer()\n"
        "a.add_user('tester', 'open-sesame', sys.argv[1], perm='elradfmw')\n" +
        handler +
        "h.authorizer = a\n"
        "s = FTPServer(('" + std::string(kHost) + "', 2121), h)\n"
        "print('READY', flush=True)\n"
        "s.serve_forever()\n";
    std::ofstream(d.file("ftpd.py")) << script;
    (void)!system(("mkdir -p " + d.file("root")).c_str());
    auto s = std::make_unique<server>(link.ns(), d.file("ftpd.log"),
                                      std::vector<std::string>{"/usr/bin/python3", d.file("ftpd.py"), d.file("root")});
    return s;
  }
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

// The host heap in use (the client's records and buffers come from it):
// the sanitizer's allocator keeps its own count.
size_t heap_used() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, 0);
  for (auto &c : s) c = static_cast<char>(g());
  return s;
}

nimb_ftpc_handle logged_in(transfer *t, const char *password = "open-sesame", int32_t *login = nullptr) {
  nimb_ftpc_handle h = nullptr;
  if (nimb_ftpc_init(&h, on_event, t) != 1) return nullptr;
  const std::string host = std::string(kHost) + ":2121";
  if (nimb_ftpc_connect(h, host.c_str()) != 1) {
    nimb_ftpc_deinit(h);
    return nullptr;
  }
  int32_t r = nimb_ftpc_login(h, "tester", password);
  if (login) *login = r;
  return h;
}

TEST_F(FtpcPeer, ListsDownloadsAndUploadsByteExactInPassiveMode) {
  tmpdir d;
  const std::vector<size_t> sizes = {0, 1, 8191, 8192, 8193, 1u << 20};
  run([&](net_link::tap_link &link) {
    auto srv = ftpd(link, d);
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    for (size_t i = 0; i < sizes.size(); i++)
      std::ofstream(d.file("root/f" + std::to_string(sizes[i])), std::ios::binary) << random_bytes(sizes[i], i);
    transfer t;
    nimb_ftpc_handle h = logged_in(&t);
    ASSERT_NE(h, nullptr) << srv->text();
    char pwd[64];
    ASSERT_EQ(nimb_ftpc_pwd(h, pwd, sizeof pwd), 1);
    EXPECT_STREQ(pwd, "/");

    // A listing names every file, line by line in ASCII type.
    std::vector<char> buf(65535);
    nimb_ftpc_xfer_info info{};
    info.kind = 1;
    info.payload.buffInfo.buffer = buf.data();
    info.payload.buffInfo.size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(nimb_ftpc_get_or_list(h, &info, "/", 'I', FTPC_LIB_LIST, 0), 1) << nimb_ftpc_get_server_message(h);
    for (size_t n : sizes) EXPECT_NE(t.received.find(" f" + std::to_string(n) + "\n"), std::string::npos) << n;
    EXPECT_EQ(t.events.front(), NIMB_FTPC_RX_START_EVT);
    EXPECT_EQ(t.events.back(), NIMB_FTPC_RX_END_EVT);

    for (size_t i = 0; i < sizes.size(); i++) {
      const std::string name = "f" + std::to_string(sizes[i]);
      uint32_t size = 12345;
      ASSERT_EQ(nimb_ftpc_size(h, name.c_str(), &size, 'I'), 1) << name;
      EXPECT_EQ(size, sizes[i]);
      t = transfer{};
      info.payload.buffInfo.size = 8192;
      info.payload.buffInfo.expected_total = size;
      ASSERT_EQ(nimb_ftpc_get(h, &info, name.c_str(), 'I'), 1) << name << " " << nimb_ftpc_get_server_message(h);
      EXPECT_TRUE(t.received == slurp(d.file("root/" + name))) << name << " " << t.received.size();

      // The same bytes back under another name.
      t = transfer{};
      t.source = slurp(d.file("root/" + name));
      t.info = &info;
      t.chunk = 65535;
      info.payload.buffInfo.expected_total = 0;
      t.refill();
      const std::string back = "up" + std::to_string(sizes[i]);
      ASSERT_EQ(nimb_ftpc_put_or_append(h, &info, back.c_str(), 'I', FTPC_LIB_FILE_WRITE, 0), 1) << back;
      EXPECT_TRUE(slurp(d.file("root/" + back)) == t.source) << back;
      EXPECT_EQ(t.events.back(), NIMB_FTPC_TX_END_EVT);
    }

    // A multi-line reply is read to its last line and judged by it.
    ASSERT_EQ(ftpc_send_cmd("HELP", '2', h->control), 1);
    EXPECT_EQ(strncmp(nimb_ftpc_get_server_message(h), "214 ", 4), 0) << nimb_ftpc_get_server_message(h);
    // The next command gets its own reply, not a left-over line of that one.
    ASSERT_EQ(nimb_ftpc_pwd(h, pwd, sizeof pwd), 1);
    EXPECT_STREQ(pwd, "/");

    // Directory and name commands change the server's folder as asked.
    EXPECT_EQ(nimb_ftpc_mkdir(h, "sub"), 1);
    EXPECT_EQ(nimb_ftpc_chdir(h, "sub"), 1);
    ASSERT_EQ(nimb_ftpc_pwd(h, pwd, 4), 1);
    EXPECT_STREQ(pwd, "/su");
    EXPECT_EQ(nimb_ftpc_cdup(h), 1);
    EXPECT_EQ(nimb_ftpc_rename(h, "up1", "sub/moved"), 1);
    EXPECT_EQ(slurp(d.file("root/sub/moved")), slurp(d.file("root/f1")));
    EXPECT_EQ(nimb_ftpc_dele(h, "sub/moved"), 1);
    EXPECT_EQ(nimb_ftpc_rmdir(h, "sub"), 1);
    EXPECT_EQ(nimb_ftpc_chdir(h, "sub"), 0);
    EXPECT_EQ(nimb_ftpc_get_server_message(h)[0], '5');
    // An argument carrying a line break is never sent as a second command.
    EXPECT_EQ(nimb_ftpc_mkdir(h, "x\r\nDELE f1"), 0);
    EXPECT_EQ(access(d.file("root/f1").c_str(), F_OK), 0);

    EXPECT_EQ(nimb_ftpc_quit(h), 1);
    EXPECT_EQ(nimb_ftpc_get_server_message(h), nullptr);
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// The active and the extended data connections (PORT, EPSV, EPRT): the
// addresses they announce and connect to are the socket calls' own.
TEST_F(FtpcPeer, ActiveAndExtendedDataConnectionsMoveTheBytes) {
  tmpdir d;
  run([&](net_link::tap_link &link) {
    auto srv = ftpd(link, d);
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    const std::string bytes = random_bytes(8193, 7);
    std::ofstream(d.file("root/f"), std::ios::binary) << bytes;
    const int32_t modes[] = {NIMB_FTPC_MODE_ACTIVE, NIMB_FTPC_MODE_PASSIVE | NIMB_FTPC_MODE_EXT,
                             NIMB_FTPC_MODE_ACTIVE | NIMB_FTPC_MODE_EXT};
    for (const int32_t mode : modes) {
      transfer t;
      nimb_ftpc_handle h = nullptr;
      ASSERT_EQ(nimb_ftpc_init(&h, on_event, &t), 1);
      ASSERT_EQ(nimb_ftpc_conf(h, 1, NIMB_FTPC_CFG_MODE, mode), 1);
      ASSERT_EQ(nimb_ftpc_connect(h, (std::string(kHost) + ":2121").c_str()), 1) << mode;
      ASSERT_EQ(nimb_ftpc_login(h, "tester", "open-sesame"), 1) << mode;
      std::vector<char> buf(8192);
      nimb_ftpc_xfer_info info{};
      info.kind = 1;
      info.payload.buffInfo.buffer = buf.data();
      info.payload.buffInfo.size = static_cast<uint32_t>(buf.size());
      info.payload.buffInfo.expected_total = static_cast<uint32_t>(bytes.size());
      ASSERT_EQ(nimb_ftpc_get(h, &info, "f", 'I'), 1) << mode << " " << nimb_ftpc_get_server_message(h);
      EXPECT_TRUE(t.received == bytes) << mode << " " << t.received.size();
      t = transfer{};
      t.source = bytes;
      t.info = &info;
      t.chunk = 4096;
      info.payload.buffInfo.expected_total = 0;
      t.refill();
      const std::string back = "up" + std::to_string(mode);
      ASSERT_EQ(nimb_ftpc_put_or_append(h, &info, back.c_str(), 'I', FTPC_LIB_FILE_WRITE, 0), 1) << mode;
      EXPECT_TRUE(slurp(d.file("root/" + back)) == bytes) << mode;
      EXPECT_EQ(nimb_ftpc_quit(h), 1);
      EXPECT_EQ(nimb_ftpc_deinit(h), 1);
    }
  });
}

TEST_F(FtpcPeer, AWrongPasswordIsRefusedAndTheClientCanLogInAgain) {
  tmpdir d;
  run([&](net_link::tap_link &link) {
    auto srv = ftpd(link, d);
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    transfer t;
    int32_t login = -5;
    nimb_ftpc_handle h = logged_in(&t, "wrong", &login);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(login, 0);
    EXPECT_EQ(nimb_ftpc_get_server_message(h)[0], '5') << nimb_ftpc_get_server_message(h);
    EXPECT_EQ(nimb_ftpc_login(h, "tester", "open-sesame"), 1) << nimb_ftpc_get_server_message(h);
    EXPECT_EQ(nimb_ftpc_quit(h), 1);
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// The file engine: a local file goes up and comes down byte-exact; a
// download the server refuses leaves no local file behind.
TEST_F(FtpcPeer, LocalFilesGoUpAndComeDownByteExact) {
  tmpdir d;
  run([&](net_link::tap_link &link) {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    auto srv = ftpd(link, d);
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    transfer t;
    nimb_ftpc_handle h = logged_in(&t);
    ASSERT_NE(h, nullptr) << srv->text();
    for (size_t size : {size_t{0}, size_t{100000}}) {
      const std::string data = random_bytes(size, 7), name = "local" + std::to_string(size);
      const std::string local = "/" + name;
      ASSERT_EQ(tfs::write_file(local.c_str(), data), 0);
      nimb_ftpc_xfer_info info{};
      info.kind = 0;
      info.payload.fileInfo.path = const_cast<char *>(local.c_str());
      ASSERT_EQ(nimb_ftpc_put(h, &info, name.c_str(), 'I'), 1) << nimb_ftpc_get_server_message(h);
      EXPECT_TRUE(slurp(d.file("root/" + name)) == data) << size;
      const std::string back = "/back" + std::to_string(size);
      info.payload.fileInfo.path = const_cast<char *>(back.c_str());
      info.payload.fileInfo.expected_size = static_cast<uint32_t>(size);
      ASSERT_EQ(nimb_ftpc_get(h, &info, name.c_str(), 'I'), 1) << nimb_ftpc_get_server_message(h);
      EXPECT_TRUE(tfs::read_file(back.c_str()) == data) << size;
    }
    nimb_ftpc_xfer_info info{};
    info.kind = 0;
    info.payload.fileInfo.path = const_cast<char *>("/never");
    EXPECT_EQ(nimb_ftpc_get(h, &info, "no-such-file", 'I'), 0);
    EXPECT_EQ(nimb_ftpc_get_server_message(h)[0], '5');
    EXPECT_EQ(tfs::read_file("/never"), "<missing>");
    // Without a local file there is nothing to upload.
    info.payload.fileInfo.path = nullptr;
    EXPECT_EQ(nimb_ftpc_put(h, &info, "x", 'I'), -1);
    EXPECT_EQ(nimb_ftpc_quit(h), 1);
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// The hostile server's cases: what the client must refuse.
TEST_F(FtpcPeer, MalformedAndEndlessRepliesAndAForeignPasvAddressAreRefused) {
  tmpdir d;
  const std::string fake = std::string(HX_FTPC_TEST_DIR) + "/ftp_fake.py";
  run([&](net_link::tap_link &link) {
    // A second address on the Linux side: a host other than the server
    // that the client could reach.
    std::string out;
    ASSERT_EQ(link.run_in_ns("ip addr add 192.168.225.3/24 dev " + link.dev(), &out), 0) << out;
    for (const char *c : {"garbage-greeting", "endless-greeting", "cut-greeting"}) {
      server srv(link.ns(), d.file(std::string(c) + ".log"), {"/usr/bin/python3", fake, kHost, "2121", c});
      ASSERT_TRUE(srv.says("READY")) << srv.text();
      nimb_ftpc_handle h = nullptr;
      ASSERT_EQ(nimb_ftpc_init(&h, nullptr, nullptr), 1);
      EXPECT_EQ(nimb_ftpc_connect(h, "192.168.225.2:2121"), 0) << c;
      EXPECT_EQ(nimb_ftpc_get_server_message(h), nullptr) << c;
      EXPECT_EQ(nimb_ftpc_deinit(h), 1);
    }
    for (const char *c : {"pasv-elsewhere", "pasv-garbage", "bad-size", "extra-reply"}) {
      server srv(link.ns(), d.file(std::string(c) + ".log"), {"/usr/bin/python3", fake, kHost, "2121", c, "192.168.225.3"});
      ASSERT_TRUE(srv.says("READY")) << srv.text();
      transfer t;
      nimb_ftpc_handle h = logged_in(&t);
      ASSERT_NE(h, nullptr) << c << srv.text();
      uint32_t size = 99;
      if (strcmp(c, "bad-size") == 0) {
        EXPECT_EQ(nimb_ftpc_size(h, "f", &size, 'I'), 0);
        EXPECT_EQ(size, 99u);
      } else if (strcmp(c, "extra-reply") == 0) {
        // The reply no command drew is not the next command's.
        EXPECT_EQ(ftpc_send_cmd("TYPE I", '2', h->control), 1);
        EXPECT_EQ(nimb_ftpc_cdup(h), 0);
        EXPECT_STREQ(nimb_ftpc_get_server_message(h), "502 no\n");
      } else {
        std::vector<char> buf(8192);
        nimb_ftpc_xfer_info info{};
        info.kind = 1;
        info.payload.buffInfo.buffer = buf.data();
        info.payload.buffInfo.size = 8192;
        EXPECT_EQ(nimb_ftpc_get(h, &info, "f", 'I'), 0) << c;
        EXPECT_TRUE(t.events.empty());
        EXPECT_EQ(h->control->data, nullptr);
      }
      EXPECT_EQ(nimb_ftpc_quit(h), 1) << c;
      EXPECT_TRUE(srv.says("CMD QUIT")) << srv.text();
      // No transfer was ever asked for without a data connection, and the
      // other host was never contacted.
      EXPECT_EQ(srv.text().find("CMD RETR"), std::string::npos) << srv.text();
      EXPECT_EQ(srv.text().find("THIRD HOST CONTACTED"), std::string::npos) << srv.text();
      EXPECT_EQ(nimb_ftpc_deinit(h), 1);
    }
  });
}

// A USER the server never answers is no login, though the greeting's 220
// was the last reply read.
TEST_F(FtpcPeer, AUserWithoutAReplyIsNoLogin) {
  tmpdir d;
  const std::string fake = std::string(HX_FTPC_TEST_DIR) + "/ftp_fake.py";
  run([&](net_link::tap_link &link) {
    server srv(link.ns(), d.file("close-on-user.log"), {"/usr/bin/python3", fake, kHost, "2121", "close-on-user"});
    ASSERT_TRUE(srv.says("READY")) << srv.text();
    transfer t;
    int32_t login = -5;
    nimb_ftpc_handle h = logged_in(&t, "open-sesame", &login);
    ASSERT_NE(h, nullptr) << srv.text();
    EXPECT_EQ(login, 0) << nimb_ftpc_get_server_message(h);
    EXPECT_TRUE(srv.says("CMD USER tester")) << srv.text();
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// Session after session whose QUIT draws no reply, each client given up
// with deinit, as the firmware download does after a failed attempt: more
// sessions than the socket table has places, and the heap and the table
// are back where they were.
TEST_F(FtpcPeer, SessionsWhoseQuitFailsLeaveNoSocketOrMemoryBehind) {
  tmpdir d;
  const std::string fake = std::string(HX_FTPC_TEST_DIR) + "/ftp_fake.py";
  run([&](net_link::tap_link &link) {
    server srv(link.ns(), d.file("quit-unanswered.log"), {"/usr/bin/python3", fake, kHost, "2121", "quit-unanswered"});
    ASSERT_TRUE(srv.says("READY")) << srv.text();
    size_t before = 0;
    uint32_t pool_before = 0;
    for (int i = 0; i < ZUBO_SOCK_MAX + 3; i++) {
      if (i == 1) {  // after the first session's one-time allocations
        before = heap_used();
        pool_before = nimb_os_test::pool_free();
      }
      transfer t;
      int32_t login = -5;
      nimb_ftpc_handle h = logged_in(&t, "open-sesame", &login);
      ASSERT_NE(h, nullptr) << "session " << i << ": " << srv.text();
      EXPECT_EQ(login, 1) << i;
      EXPECT_EQ(nimb_ftpc_quit(h), 0) << i;
      EXPECT_EQ(nimb_ftpc_deinit(h), 1) << i;
    }
    EXPECT_EQ(heap_used(), before);
    EXPECT_EQ(nimb_os_test::pool_free(), pool_before);
    // Every socket went back: a whole table's worth can be made again.
    int32_t s[ZUBO_SOCK_MAX];
    int made = 0;
    for (auto &x : s)
      if ((x = ftpc_socket_create_cid(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 6, 1)) >= 0) made++;
    for (const int32_t x : s)
      if (x >= 0) nimb_socket_bsd_close(x);
    EXPECT_EQ(made, ZUBO_SOCK_MAX);
  });
}

// A control connection over a connected socket when the nimb pool cannot
// give its record or its buffer: no connection, the socket closed, the
// pool back where it was; with the pool back the same server greets.
TEST_F(FtpcPeer, AControlConnectionWithoutPoolMemoryKeepsNothing) {
  tmpdir d;
  run([&](net_link::tap_link &link) {
    auto srv = ftpd(link, d);
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    nimb_sockaddr to{};
    to.family = NIMB_SOCKET_FAMILY_INET;
    to.port = static_cast<uint16_t>(2121u >> 8 | (2121u & 0xFFu) << 8);
    ASSERT_EQ(inet_pton(AF_INET, kHost, &to.u.v4.address), 1);
    auto connected = [&] {
      const int32_t s = ftpc_socket_create_cid(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 6, 1);
      if (s >= 0 && nimb_socket_bsd_connect(s, &to, 16) != 0) {
        nimb_socket_bsd_close(s);
        return -1;
      }
      return s;
    };
    // The record fits and the buffer does not, then neither does.
    for (const bool room_for_record : {true, false}) {
      const int32_t s = connected();
      ASSERT_GE(s, 0);
      const uint32_t before = nimb_os_test::pool_free();
      {
        void *reserve = room_for_record ? nimb_os_malloc(sizeof(ftpc_conn)) : nullptr;
        nimb_os_test::pool_drain drained;
        nimb_os_free(reserve);
        ftpc_conn *c = nullptr;
        EXPECT_EQ(ftpc_socket_control_set(&c, s), 0) << room_for_record;
        EXPECT_EQ(c, nullptr);
      }
      EXPECT_EQ(nimb_os_test::pool_free(), before) << room_for_record;
      // The socket was closed: closing it again is refused.
      EXPECT_NE(nimb_socket_bsd_close(s), 0) << room_for_record;
    }
    const int32_t s = connected();
    ASSERT_GE(s, 0);
    ftpc_conn *c = nullptr;
    ASSERT_EQ(ftpc_socket_control_set(&c, s), 1) << srv->text();
    EXPECT_EQ(ftpc_close(c), 0);
  });
}

// MDTM's time in an output of exactly its length keeps every digit.
TEST_F(FtpcPeer, AModificationTimeFillsAnOutputOfItsLength) {
  tmpdir d;
  run([&](net_link::tap_link &link) {
    auto srv = ftpd(link, d);
    ASSERT_TRUE(srv->says("READY")) << srv->text();
    std::ofstream(d.file("root/f")) << "x";
    const struct timeval when[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 UTC
    ASSERT_EQ(utimes(d.file("root/f").c_str(), when), 0);
    transfer t;
    nimb_ftpc_handle h = logged_in(&t);
    ASSERT_NE(h, nullptr) << srv->text();
    char out[15];
    memset(out, '#', sizeof out);
    ASSERT_EQ(nimb_ftpc_mod_date(h, "f", out, 14), 1) << nimb_ftpc_get_server_message(h);
    EXPECT_EQ(std::string(out, 14), "20231114221320");
    EXPECT_EQ(out[14], '#');
    EXPECT_EQ(nimb_ftpc_quit(h), 1);
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// A server behind a NAT names in PASV the address it sees itself at: the
// data connection goes to the control connection's server all the same,
// after an EPSV the server did not know.
TEST_F(FtpcPeer, APassiveDownloadReachesAServerThatNamesAnotherAddress) {
  tmpdir d;
  const std::string fake = std::string(HX_FTPC_TEST_DIR) + "/ftp_fake.py";
  run([&](net_link::tap_link &link) {
    server srv(link.ns(), d.file("pasv-nat.log"), {"/usr/bin/python3", fake, kHost, "2121", "pasv-nat"});
    ASSERT_TRUE(srv.says("READY")) << srv.text();
    transfer t;
    nimb_ftpc_handle h = logged_in(&t);
    ASSERT_NE(h, nullptr) << srv.text();
    std::vector<char> buf(8192);
    nimb_ftpc_xfer_info info{};
    info.kind = 1;
    info.payload.buffInfo.buffer = buf.data();
    info.payload.buffInfo.size = 8192;
    info.payload.buffInfo.expected_total = 15;
    EXPECT_EQ(nimb_ftpc_get(h, &info, "f", 'I'), 1) << nimb_ftpc_get_server_message(h) << srv.text();
    EXPECT_EQ(t.received, "through the NAT");
    const std::string log = srv.text();
    EXPECT_LT(log.find("CMD EPSV"), log.find("CMD PASV")) << log;
    EXPECT_EQ(nimb_ftpc_quit(h), 1);
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// A download whose data stream goes quiet without closing (a link that
// died under it) ends at the connection's time-out although the idle
// callback asks to go on at every idle second: the firmware download waits
// in it with nothing else to stop it.
TEST_F(FtpcPeer, ADataStreamThatGoesQuietEndsTheDownloadAtTheTimeOut) {
  tmpdir d;
  const std::string fake = std::string(HX_FTPC_TEST_DIR) + "/ftp_fake.py";
  run([&](net_link::tap_link &link) {
    server srv(link.ns(), d.file("stalled-data.log"), {"/usr/bin/python3", fake, kHost, "2121", "stalled-data"});
    ASSERT_TRUE(srv.says("READY")) << srv.text();
    transfer t;
    nimb_ftpc_handle h = logged_in(&t);
    ASSERT_NE(h, nullptr) << srv.text();
    std::vector<char> buf(8192);
    nimb_ftpc_xfer_info info{};
    info.kind = 1;
    info.payload.buffInfo.buffer = buf.data();
    info.payload.buffInfo.size = 8192;
    EXPECT_EQ(nimb_ftpc_get(h, &info, "f", 'I'), 0) << srv.text();
    EXPECT_EQ(t.received, "first");
    // The client left while the server still held the stream open (90 s).
    EXPECT_TRUE(srv.says("CLIENT GONE")) << srv.text();
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// A greeting whose every line comes within a read's time-out but which
// never ends is given up at the reply time-out, nothing kept.
TEST_F(FtpcPeer, AGreetingThatNeverEndsIsGivenUpAtTheReplyTimeOut) {
  tmpdir d;
  const std::string fake = std::string(HX_FTPC_TEST_DIR) + "/ftp_fake.py";
  run([&](net_link::tap_link &link) {
    server srv(link.ns(), d.file("slow-greeting.log"), {"/usr/bin/python3", fake, kHost, "2121", "slow-greeting"});
    ASSERT_TRUE(srv.says("READY")) << srv.text();
    nimb_ftpc_handle h = nullptr;
    ASSERT_EQ(nimb_ftpc_init(&h, nullptr, nullptr), 1);
    ASSERT_EQ(nimb_ftpc_conf(h, 2, NIMB_FTPC_CFG_TIMEOUT, 10000u), 1);
    const size_t before = heap_used();
    EXPECT_EQ(nimb_ftpc_connect(h, "192.168.225.2:2121"), 0);
    EXPECT_EQ(h->control, nullptr);
    EXPECT_EQ(heap_used(), before);
    // The client went while the server still had lines to send (90 s of
    // them, nine time-outs).
    EXPECT_TRUE(srv.says("CLIENT GONE")) << srv.text();
    EXPECT_EQ(nimb_ftpc_deinit(h), 1);
  });
}

// Explicit TLS as the FTP AT commands' connect sets it up (AUTH TLS, then
// the control connection's secure connection): commands, a listing, a
// download and an upload through it, every data connection secured with
// the control's configuration, against a server that refuses commands
// without TLS and whose certificate is the only trusted one. A data
// connection whose TLS fails (the server's is plain) is dropped whole.
TEST_F(FtpcPeer, ASecuredControlConnectionSecuresItsDataConnections) {
  tmpdir d;
  const std::string cert = d.file("cert.pem"), key = d.file("key.pem");
  ASSERT_TRUE(make_host_certificate(cert, key));
  run(
      [&](net_link::tap_link &link) {
        alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
        ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
        // The certificate's dates are judged against the network's time.
        ssl_test::module_clock clock;
        clock.network_time();
        ASSERT_EQ(ssl_test::store_ca("ftpc_ca", {slurp(cert)}), 0);
        auto srv = ftpd(link, d, cert, key);
        ASSERT_TRUE(srv->says("READY")) << srv->text();
        const std::string bytes = random_bytes(100000, 3);
        std::ofstream(d.file("root/f"), std::ios::binary) << bytes;
        nimb_ssl_ctxt ctxt = nimb_ssl_create_ctxt();
        ASSERT_NE(ctxt, nullptr);
        ASSERT_EQ(nimb_ssl_cert_load(ctxt, NIMB_SSL_CA_LIST, "ftpc_ca"), 0);
        int32_t result = -5;
        nimb_ssl_config config = nimb_ssl_create_config({NIMB_SSL_TLS_1_2, 1, nullptr, 0}, &result);
        ASSERT_NE(config, nullptr);

        transfer t;
        nimb_ftpc_handle h = nullptr;
        ASSERT_EQ(nimb_ftpc_init(&h, on_event, &t), 1);
        ASSERT_EQ(nimb_ftpc_conf(h, 3, NIMB_FTPC_CFG_SSL, config, ctxt), 1);
        ASSERT_EQ(nimb_ftpc_connect(h, (std::string(kHost) + ":2121").c_str()), 1) << srv->text();
        ftpc_conn *control = h->control;
        ASSERT_EQ(ftpc_send_cmd("AUTH TLS", '2', control), 1) << control->response;
        nimb_ssl_connection secure = nimb_ssl_secure_socket(config, ctxt, control->handle, &result);
        ASSERT_NE(secure, nullptr) << result;
        ASSERT_EQ(nimb_ssl_connect(secure), 0);
        control->ssl_config = config;
        control->ssl_ctxt = ctxt;
        control->sslConnHndl = secure;
        control->issecure = 1;

        ASSERT_EQ(nimb_ftpc_login(h, "tester", "open-sesame"), 1) << control->response;
        ASSERT_EQ(ftpc_send_cmd("PBSZ 0", '2', control), 1) << control->response;
        ASSERT_EQ(ftpc_send_cmd("PROT P", '2', control), 1) << control->response;
        std::vector<char> buf(8192);
        nimb_ftpc_xfer_info info{};
        info.kind = 1;
        info.payload.buffInfo.buffer = buf.data();
        info.payload.buffInfo.size = 8192;
        ASSERT_EQ(nimb_ftpc_get_or_list(h, &info, "/", 'I', FTPC_LIB_LIST, 0), 1) << control->response;
        EXPECT_NE(t.received.find(" f\n"), std::string::npos) << t.received;
        t = transfer{};
        info.payload.buffInfo.expected_total = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(nimb_ftpc_get(h, &info, "f", 'I'), 1) << control->response;
        EXPECT_TRUE(t.received == bytes) << t.received.size();
        t = transfer{};
        t.source = bytes;
        t.info = &info;
        t.chunk = 65535;
        info.payload.buffInfo.expected_total = 0;
        std::vector<char> up(65535);
        info.payload.buffInfo.buffer = up.data();
        t.refill();
        ASSERT_EQ(nimb_ftpc_put_or_append(h, &info, "up", 'I', FTPC_LIB_FILE_WRITE, 0), 1) << control->response;
        EXPECT_TRUE(slurp(d.file("root/up")) == bytes);

        ASSERT_EQ(ftpc_send_cmd("PROT C", '2', control), 1) << control->response;
        const size_t before = heap_used();
        ftpc_conn *data = reinterpret_cast<ftpc_conn *>(1);
        EXPECT_EQ(nimb_ftpc_utility_access("f", FTPC_LIB_FILE_READ, 'I', control, &data, 0, 0), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(control->data, nullptr);
        EXPECT_EQ(heap_used(), before);
        EXPECT_EQ(nimb_ftpc_quit(h), 1);
        EXPECT_EQ(h->control, nullptr);
        EXPECT_EQ(nimb_ftpc_deinit(h), 1);
        EXPECT_EQ(nimb_ssl_delete_config(config), 0);
        nimb_ssl_delete_ctxt(ctxt);
        EXPECT_TRUE(srv->says("session closed")) << srv->text();
      },
      ssl_test::with_tls_stack);
}

// A data connection dropped for its TLS still owes its transfer's
// completion reply; one that comes late, just ahead of the answer to the
// next command, is the transfer's and not that command's: QUIT is judged
// by its own 221.
TEST_F(FtpcPeer, TheCompletionReplyOfADataConnectionDroppedForItsTlsIsNotTakenForTheNextReply) {
  tmpdir d;
  const std::string cert = d.file("cert.pem"), key = d.file("key.pem");
  ASSERT_TRUE(make_host_certificate(cert, key));
  const std::string fake = std::string(HX_FTPC_TEST_DIR) + "/ftp_fake.py";
  run(
      [&](net_link::tap_link &link) {
        alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
        ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
        ssl_test::module_clock clock;
        clock.network_time();
        ASSERT_EQ(ssl_test::store_ca("ftpc_ca", {slurp(cert)}), 0);
        server srv(link.ns(), d.file("late-completion.log"),
                   {"/usr/bin/python3", fake, kHost, "2121", "late-completion", cert, key});
        ASSERT_TRUE(srv.says("READY")) << srv.text();
        nimb_ssl_ctxt ctxt = nimb_ssl_create_ctxt();
        ASSERT_NE(ctxt, nullptr);
        ASSERT_EQ(nimb_ssl_cert_load(ctxt, NIMB_SSL_CA_LIST, "ftpc_ca"), 0);
        int32_t result = -5;
        nimb_ssl_config config = nimb_ssl_create_config({NIMB_SSL_TLS_1_2, 1, nullptr, 0}, &result);
        ASSERT_NE(config, nullptr);

        nimb_ftpc_handle h = nullptr;
        ASSERT_EQ(nimb_ftpc_init(&h, nullptr, nullptr), 1);
        ASSERT_EQ(nimb_ftpc_conf(h, 3, NIMB_FTPC_CFG_SSL, config, ctxt), 1);
        ASSERT_EQ(nimb_ftpc_connect(h, (std::string(kHost) + ":2121").c_str()), 1) << srv.text();
        ftpc_conn *control = h->control;
        ASSERT_EQ(ftpc_send_cmd("AUTH TLS", '2', control), 1) << control->response;
        nimb_ssl_connection secure = nimb_ssl_secure_socket(config, ctxt, control->handle, &result);
        ASSERT_NE(secure, nullptr) << result;
        ASSERT_EQ(nimb_ssl_connect(secure), 0) << srv.text();
        control->ssl_config = config;
        control->ssl_ctxt = ctxt;
        control->sslConnHndl = secure;
        control->issecure = 1;
        ASSERT_EQ(nimb_ftpc_login(h, "tester", "open-sesame"), 1) << control->response;

        ftpc_conn *data = nullptr;
        EXPECT_EQ(nimb_ftpc_utility_access("f", FTPC_LIB_FILE_READ, 'I', control, &data, 0, 0), -1) << srv.text();
        EXPECT_EQ(strncmp(control->response, "426", 3), 0) << control->response;
        EXPECT_EQ(nimb_ftpc_quit(h), 1) << srv.text();
        EXPECT_EQ(h->control, nullptr);
        EXPECT_EQ(nimb_ftpc_deinit(h), 1);
        EXPECT_EQ(nimb_ssl_delete_config(config), 0);
        nimb_ssl_delete_ctxt(ctxt);
      },
      ssl_test::with_tls_stack);
}

}  // namespace
