// The FOTA API's package downloads through the data call from real peers in
// the test link's namespace (pyftpdlib, python's http.server), into the
// package area of the board's NAND; the stored package is checked, started
// and applied at the next starts. Over HTTPS (openssl s_server) the server
// is authenticated against the trusted root file and the host's name.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board_nand.h"
#include "efs.h"
#include "memheap.h"
#include "ssl_cert_store.h"
#include "ssl_test_env.h"
#include "test_fs.h"
#include "flash_env.h"
#include "flash_part.h"
#include "../fota_api_i.h"
#include "ftpc_i.h"
#include "net_services.h"
#include "nimb_socket.h"
#include "fs_device.h"
#include "vekt.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_test_random.h"
#include "nimb_fota.h"
#include "nimb_pdp.h"
#include "nimb_os.h"
#include "time_genoff.h"
#include "time_svc.h"
#include "tx_api.h"


namespace {

using bytes = std::vector<uint8_t>;
constexpr const char *kHost = "192.168.225.2";
constexpr uint32_t kBlock = 128 * 1024;
alignas(8) uint8_t g_pool[4u << 20];

bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  bytes b(n);
  for (auto &c : b) c = (uint8_t)r();
  return b;
}
void spit(const std::string &p, const bytes &b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}
bytes slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct tmpdir : net_link::scratch_dir {
  tmpdir() : net_link::scratch_dir("fota_peer") {}
};

// What the download's callback told, and when.
struct outcome {
  TX_SEMAPHORE done;
  uint32_t event = 99, result = 99, size = 0;
  outcome() { tx_semaphore_create(&done, const_cast<char *>("fota_done"), 0); }
  ~outcome() { tx_semaphore_delete(&done); }
  bool wait() { return tx_semaphore_get(&done, 60000) == TX_SUCCESS; }
};
void on_done(nimb_fota_handle, uint32_t event, uint32_t size, void *response, void *user) {
  auto *o = static_cast<outcome *>(user);
  o->event = event;
  o->size = size;
  o->result = static_cast<nimb_fota_download_response *>(response)->result;
  tx_semaphore_put(&o->done);
}

// The interface the tests' cid stands for.
const char *g_iface = "ecm5";

// The route table's entry for the host: destination, mask, next hop and
// interface, or "" when there is none.
std::string route_to(const char *host) {
  uint8_t listing[NET_SVC_ROUTE_LISTING_SIZE];
  uint32_t any = 0, n = 0, want = 0;
  if (zubo_Net_IPv4_Route(nullptr, 2, &any, &any, &any, listing) != 0) return "no listing";
  nimb_socket_bsd_inet_pton(2, host, &want);
  memcpy(&n, listing, 4);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *e = listing + 8 + 44 * i;
    if (memcmp(e, &want, 4) != 0) continue;
    char out[96];
    snprintf(out, sizeof out, "/%u.%u.%u.%u via %u.%u.%u.%u %.19s", e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11],
             reinterpret_cast<const char *>(e + 24));
    return out;
  }
  return "";
}

struct reboot_exc {};
struct halt_exc {};
bool start_until_done() {
  fota_update_env env{};
  env.sleep_ms = [](uint32_t) {};
  env.reboot = [] { throw reboot_exc{}; };
  env.halt = [] { throw halt_exc{}; };
  fota_update_env_set(&env);
  for (int i = 0; i < 20; i++) {
    try {
      fota_update_main();
      return true;
    } catch (reboot_exc &) {
    } catch (halt_exc &) {
      return false;
    }
  }
  return false;
}

void write_apps(const bytes &img) {
  bytes b(kBlock);
  for (size_t at = 0; at < img.size(); at += kBlock) {
    memset(b.data(), 0xFF, kBlock);
    memcpy(b.data(), img.data() + at, std::min<size_t>(kBlock, img.size() - at));
    ASSERT_EQ(nimb_fota_base_partition_block_write(FOTA_PART_APPS, (uint32_t)at, b.data()), 1u);
  }
}
bool apps_hold(const bytes &img) {
  bytes b(img.size());
  return nimb_fota_base_partition_data_read(FOTA_PART_APPS, 0, b.data(), (uint32_t)b.size()) && b == img;
}
bool package_holds(const bytes &pkg) {
  bytes b(pkg.size());
  return nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, 0, b.data(), (uint32_t)b.size()) && b == pkg;
}

class FotaPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) GTEST_SKIP() << "no pyftpdlib";
    g_ftpc_bind = [](int32_t, uint8_t) -> int32_t { return 0; };
    g_fota_http_iface = link_iface;
  }
  // The bare stack has no PDP context: the link's one address serves.
  void TearDown() override {
    g_ftpc_bind = nimb_socket_set_cid;
    g_fota_http_iface = nimb_pdp_get_device_name;
  }
  static int32_t link_iface(uint8_t, char *name, uint32_t length) {
    snprintf(name, length, "%s", g_iface);
    return 0;
  }
  // The board with its NAND and the IP stack on the test link, real time,
  // and the in-memory test file system (the package key's, the certificate
  // store's and the trusted root's) holding the test's package key.
  void run(const std::string &name, const std::function<void(net_link::tap_link &)> &body) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    net_test::secure_random_stand_in(true);
    flt::run(
        flt::fresh_dir(name),
        [&] {
          fs_device_reset_state();
          fs_osal_reset_state();
          flash_part_reset_state();
          nimb_os_mem_pool_init(g_pool, sizeof g_pool);
          nimb_fota_reset_state();
          tfs::boot();
          key_install();
          net_test::fresh_boot();
          ASSERT_EQ(net_stack_init(), 0);
          link.attach();
          // The flash boot's interrupt controller owns the processor's
          // interrupt entry: the link's line is routed through it.
          DalDeviceHandle *intc = net_link::route_test_line();
          ASSERT_NE(intc, nullptr);
          ASSERT_EQ(net_test::set_ecm5_addr(), 0);
          body(link);
          link.detach();
          net_link::unroute_test_line(intc);
          net_stack_reset();
          flash_part_reset_state();
        },
        true, BOARD_CLOCK_REAL);
    net_test::secure_random_stand_in(false);
  }
  // The public half of the test key, where the package check reads it.
  static void key_install() {
    const bytes pem = slurp(HX_FOTA_TEST_PUB);
    ASSERT_FALSE(pem.empty());
    ASSERT_EQ(efs_mkdir("/safe", 0755), 0);
    ASSERT_EQ(efs_mkdir("/safe/fota", 0755), 0);
    const int fd = efs_open(FOTA_PKG_KEY_PATH, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(efs_write(fd, pem.data(), static_cast<uint32_t>(pem.size())), static_cast<int32_t>(pem.size()));
    ASSERT_EQ(efs_close(fd), 0);
  }
  // A package of old to new: the apps image made anew by a delta.
  void make_package(const tmpdir &d) {
    old_img = random_bytes(260000, 1);
    new_img.assign(old_img.begin() + 4000, old_img.end());
    bytes extra = random_bytes(30000, 2);
    new_img.insert(new_img.begin() + 100000, extra.begin(), extra.end());
    spit(d.file("old.bin"), old_img);
    spit(d.file("new.bin"), new_img);
    (void)!system(("mkdir -p " + d.file("root/fw/hx300")).c_str());
    std::string cmd = std::string(HX_FOTAPKG) + " -k " HX_FOTA_TEST_KEY " -o " + d.file("root/fw/hx300/p.pkg") + " delta:1:" +
                      d.file("old.bin") + ":" + d.file("new.bin");
    ASSERT_EQ(system(cmd.c_str()), 0);
    pkg = slurp(d.file("root/fw/hx300/p.pkg"));
  }
  // Checked, started and applied as an application and the next starts do.
  void apply_stored(nimb_fota_handle h) {
    ASSERT_EQ(nimb_fota_update_package_check(h, 0), 1u);
    ASSERT_EQ(nimb_fota_start(h), 1u);
    ASSERT_EQ(nimb_fota_deinit(h), 1u);
    ASSERT_TRUE(start_until_done());
    EXPECT_TRUE(apps_hold(new_img));
  }
  bytes old_img, new_img, pkg;
};

TEST_F(FotaPeer, AnFtpDownloadStoresThePackageWhichTheNextStartsApply) {
  tmpdir d;
  make_package(d);
  run("fota-ftp", [&](net_link::tap_link &link) {
    const std::string script =
        "import sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "a = DummyAuthorizer()\n"
        "a.add_user('fw', 'update-me', sys.argv[1], perm='elr')\n"
        "h = FTPHandler\n"
        "h.authorizer = a\n"
        "s = FTPServer(('" + std::string(kHost) + "', 2121), h)\n"
        "print('READY', flush=True)\n"
        "s.serve_forever()\n";
    std::ofstream(d.file("ftpd.py")) << script;
    net_link::ns_process srv(link.ns(), d.file("ftpd.log"),
                             {"/usr/bin/python3", d.file("ftpd.py"), d.file("root")});
    ASSERT_TRUE(srv.says("READY")) << srv.text();
    write_apps(old_img);

    outcome o;
    nimb_fota_handle h = nullptr;
    ASSERT_EQ(nimb_fota_init(&h, on_done, &o), 1u);
    fota_update_env env{};
    env.sleep_ms = [](uint32_t) {};
    fota_update_env_set(&env);
    auto req = std::make_unique<fota_ftp_request>();
    memset(req.get(), 0, sizeof *req);
    // Two directory levels: the file is only there, in one change of folder.
    snprintf(req->url, sizeof req->url, "ftp://%s:2121/fw/hx300/p.pkg", kHost);
    strcpy(req->user, "fw");
    strcpy(req->password, "update-me");
    req->passive = 1;
    req->cid = 1;
    req->context_active = 1;
    ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_FTP, req.get()), 1u);
    // A second download while this one runs is refused as busy.
    EXPECT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_FTP, req.get()), 0u);
    ASSERT_TRUE(o.wait()) << srv.text();
    EXPECT_EQ(o.event, FOTA_EVENT_FTP);
    EXPECT_EQ(o.size, 8u);
    ASSERT_EQ(o.result, 0u) << srv.text();
    EXPECT_TRUE(package_holds(pkg));

    // A file that is not there ends the next download with the get's status.
    snprintf(req->url, sizeof req->url, "ftp://%s:2121/fw/hx300/none.pkg", kHost);
    ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_FTP, req.get()), 1u);
    ASSERT_TRUE(o.wait());
    EXPECT_NE(o.result, 0u);

    // The package stored first is still whole: a failed size or get
    // writes nothing.
    EXPECT_TRUE(package_holds(pkg));
    apply_stored(h);
  });
}

TEST_F(FotaPeer, AnHttpDownloadStoresThePackageAndAMissingOneEndsWithoutData) {
  tmpdir d;
  make_package(d);
  run("fota-http", [&](net_link::tap_link &link) {
    net_link::ns_process srv(link.ns(), d.file("httpd.log"),
                             {"/usr/bin/python3", "-u", "-m", "http.server", "8080", "--bind", kHost, "--directory",
                              d.file("root")});
    ASSERT_TRUE(srv.says("Serving HTTP")) << srv.text();
    write_apps(old_img);
    outcome o;
    nimb_fota_handle h = nullptr;
    ASSERT_EQ(nimb_fota_init(&h, on_done, &o), 1u);
    fota_update_env env{};
    env.sleep_ms = [](uint32_t) {};
    fota_update_env_set(&env);
    auto req = std::make_unique<fota_http_request>();
    memset(req.get(), 0, sizeof *req);
    req->cid = 1;
    strcpy(req->host, kHost);
    req->port = 8080;
    req->timeout = 30000;
    // A cid whose interface the stack does not know: no route, no request.
    strcpy(req->resource, "/fw/hx300/p.pkg");
    g_iface = "nosuch0";
    ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_HTTP, req.get()), 1u);
    ASSERT_TRUE(o.wait()) << srv.text();
    g_iface = "ecm5";
    EXPECT_EQ(o.result, 7u);
    EXPECT_EQ(route_to(kHost), "");
    EXPECT_EQ(srv.text().find("GET"), std::string::npos) << srv.text();

    strcpy(req->resource, "/fw/hx300/none.pkg");
    ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_HTTP, req.get()), 1u);
    ASSERT_TRUE(o.wait()) << srv.text();
    EXPECT_EQ(o.event, FOTA_EVENT_HTTP);
    EXPECT_EQ(o.result, 7u) << srv.text();

    strcpy(req->resource, "/fw/hx300/p.pkg");
    ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_HTTP, req.get()), 1u);
    ASSERT_TRUE(o.wait()) << srv.text();
    ASSERT_EQ(o.result, 0u) << srv.text();
    EXPECT_TRUE(package_holds(pkg));
    // The server's own route through the cid's interface; on its network
    // the server is its own next hop.
    EXPECT_EQ(route_to(kHost), "/255.255.255.255 via 192.168.225.2 ecm5");
    apply_stored(h);
  });
}

// The flash held while the server sends a package of 2.5 MiB: the HTTP
// client waits for room in the download's queue instead of dropping the
// pieces the queue cannot take, and the package arrives whole and checks.
// A package the server announces larger than the package area is refused
// at its first piece with its own result, nothing erased or written.
TEST_F(FotaPeer, AnHttpDownloadBehindTheFlashLosesNoPieceAndOneLargerThanThePackageAreaIsRefused) {
  tmpdir d;
  (void)!system(("mkdir -p " + d.file("root")).c_str());
  spit(d.file("big.bin"), random_bytes(2560 * 1024, 4));
  ASSERT_EQ(system((std::string(HX_FOTAPKG) + " -k " HX_FOTA_TEST_KEY " -o " + d.file("root/p.pkg") + " raw:1:" +
                    d.file("big.bin"))
                       .c_str()),
            0);
  pkg = slurp(d.file("root/p.pkg"));
  run("fota-http-big", [&](net_link::tap_link &link) {
    uint32_t block = 0, size = 0, page = 0, shift = 0;
    ASSERT_EQ(nimb_fota_base_partition_info_get_extended(FOTA_PART_PACKAGE, &block, &size, &page), 1u);
    ASSERT_EQ(nimb_fota_base_offset_adjust(FOTA_PART_PACKAGE, &shift), 1u);
    ASSERT_GT(size - shift, pkg.size());
    {
      // A sparse file one byte past the area: only its length is read.
      FILE *f = fopen(d.file("root/huge.pkg").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(fseek(f, static_cast<long>(size - shift), SEEK_SET), 0);
      ASSERT_EQ(fputc(0, f), 0);
      fclose(f);
    }
    net_link::ns_process srv(link.ns(), d.file("httpd.log"),
                             {"/usr/bin/python3", "-u", "-m", "http.server", "8080", "--bind", kHost, "--directory",
                              d.file("root")});
    ASSERT_TRUE(srv.says("Serving HTTP")) << srv.text();
    outcome o;
    nimb_fota_handle h = nullptr;
    ASSERT_EQ(nimb_fota_init(&h, on_done, &o), 1u);
    fota_update_env env{};
    env.sleep_ms = [](uint32_t) {};
    fota_update_env_set(&env);
    auto req = std::make_unique<fota_http_request>();
    memset(req.get(), 0, sizeof *req);
    req->cid = 1;
    strcpy(req->host, kHost);
    req->port = 8080;
    req->timeout = 30000;
    strcpy(req->resource, "/p.pkg");
    const uint32_t waits = fota_http_waits_for_room();
    ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_HTTP, req.get()), 1u);
    ASSERT_TRUE(srv.says("GET /p.pkg")) << srv.text();
    {
      vekt_mutex_t *flash = efs_flash_dev_mutex();
      ASSERT_EQ(vekt_pimutex_lock(flash), 0);
      // Held until the client found the queue full (bounded: 60 s).
      for (int i = 0; i < 3000 && fota_http_waits_for_room() == waits; i++) net_sleep_ms(20);
      const uint32_t seen = fota_http_waits_for_room() - waits;
      vekt_pimutex_unlock(flash);
      EXPECT_GT(seen, 0u) << "the queue never filled while the flash was held";
    }
    ASSERT_TRUE(o.wait()) << srv.text();
    EXPECT_EQ(o.result, 0u) << srv.text();
    EXPECT_TRUE(package_holds(pkg));
    EXPECT_EQ(nimb_fota_update_package_check(h, 0), 1u);

    strcpy(req->resource, "/huge.pkg");
    const uint32_t programs = board_nand_program_count(), erases = board_nand_erase_count();
    ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_HTTP, req.get()), 1u);
    ASSERT_TRUE(o.wait()) << srv.text();
    EXPECT_EQ(o.result, FOTA_HTTP_RES_TOO_LARGE) << srv.text();
    EXPECT_EQ(board_nand_program_count(), programs);
    EXPECT_EQ(board_nand_erase_count(), erases);
    EXPECT_TRUE(package_holds(pkg)) << "the stored package is as it was";
    nimb_fota_deinit(h);
  });
}

// The key manager of the certificate store, in place of lockboxapp's:
// AES-256-GCM under a key of the test's own.
uint8_t g_km_key[32];
int km_generate(uint8_t **blob, uint32_t *length) {
  *blob = static_cast<uint8_t *>(sys_malloc(sizeof g_km_key));
  if (!*blob) return -1;
  memcpy(*blob, g_km_key, sizeof g_km_key);
  *length = sizeof g_km_key;
  return 0;
}
int km_crypt(const uint8_t *blob, uint32_t blob_length, const uint8_t nonce[12], const uint8_t *in, uint32_t n,
             uint8_t **out, uint32_t *out_length, int op) {
  const bool encrypt = op == 0;
  if (blob_length != sizeof g_km_key || (!encrypt && n < 16)) return -1;
  const uint32_t plain = encrypt ? n : n - 16;
  *out = static_cast<uint8_t *>(sys_malloc(encrypt ? n + 16 : (plain ? plain : 1)));
  if (!*out) return -1;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  uint8_t tag[16];
  if (!encrypt) memcpy(tag, in + plain, 16);
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, blob, nonce, encrypt) == 1 &&
            EVP_CipherUpdate(ctx, *out, &len, in, static_cast<int>(plain)) == 1 &&
            (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1) &&
            EVP_CipherFinal_ex(ctx, *out + len, &fin) == 1 &&
            (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, *out + plain) == 1);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    sys_free(*out);
    *out = nullptr;
    return -1;
  }
  *out_length = encrypt ? n + 16 : plain;
  return 0;
}
const ssl_km_ops kTestKm = {km_generate, km_crypt, nullptr, nullptr};

constexpr const char *kRootFile = "/nv/item_files/ostra/ssl_cert/DigiCertGlobalRootCA.crt";

std::string efs_text(const char *path) {
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) return {};
  std::string t(st.st_size, '\0');
  const int fd = efs_open(path, EFS_O_RDONLY);
  const int32_t n = fd >= 0 ? efs_read(fd, t.data(), st.st_size) : -1;
  if (fd >= 0) efs_close(fd);
  t.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return t;
}

// A CA of the test's and servers under it: one named by the link's
// address the downloads ask for, one by another address, and two of the
// right name outside their dates (ended on 2020-01-01, starting in 2035).
bool make_tls_creds(const tmpdir &d) {
  const std::string cd = "cd '" + d.path + "' && ";
  auto sh = [&](const std::string &c) { return system((cd + "{ " + c + "; } >/dev/null 2>&1").c_str()) == 0; };
  bool ok = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
               "-days 30 -subj /CN=hx-fota-test-ca") &&
            sh(": > index.txt && echo 01 > serial && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\n"
               "new_certs_dir=.\\nserial=serial\\ndefault_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\n"
               "commonName=supplied\\n' > ca.cnf");
  const struct {
    const char *who, *ip, *dates;
  } servers[] = {{"good", kHost, "-days 30"},
                 {"other", "192.168.225.9", "-days 30"},
                 {"expired", kHost, "-startdate 20190101000000Z -enddate 20200101000000Z"},
                 {"future", kHost, "-startdate 20350101000000Z -enddate 20360101000000Z"}};
  for (const auto &sv : servers) {
    const std::string who = sv.who, ip = sv.ip;
    ok = ok && sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + who + ".key -out " + who +
                  ".csr -subj /CN=" + ip) &&
         sh("printf 'subjectAltName=IP:" + ip + "\\n' > " + who + ".ext && openssl ca -batch -notext -config ca.cnf " +
            "-cert ca.pem -keyfile ca.key -in " + who + ".csr -out " + who + ".pem -extfile " + who + ".ext " + sv.dates);
  }
  return ok;
}


// Without a root file the built-in root is written and the test's server,
// which it did not sign, is refused; with the test's CA in the file the
// server asked for is refused before the network's time has come, and
// after it a server under another name and one whose certificate has
// ended or not begun; the one asked for gives the package, applied at the
// next starts. A refused download writes nothing.
TEST_F(FotaPeer, AnHttpsDownloadAuthenticatesTheServerAgainstTheTrustedRoot) {
  tmpdir d;
  make_package(d);
  ASSERT_TRUE(make_tls_creds(d));
  ASSERT_EQ(RAND_bytes(g_km_key, sizeof g_km_key), 1);
  ssl_km_register(&kTestKm);
  run("fota-https", [&](net_link::tap_link &link) {
    auto serve = [&](const char *who, uint16_t port) {
      return std::make_unique<net_link::ns_process>(
          link.ns(), d.file(std::string(who) + ".log"),
          std::vector<std::string>{"/bin/sh", "-c",
                                   "cd '" + d.file("root") + "' && exec openssl s_server -accept " + kHost + ":" +
                                       std::to_string(port) + " -cert ../" + who + ".pem -key ../" + who +
                                       ".key -tls1_2 -WWW"});
    };
    auto good = serve("good", 8443), other = serve("other", 8444), expired = serve("expired", 8445),
         future = serve("future", 8446);
    for (const auto *srv : {good.get(), other.get(), expired.get(), future.get()})
      ASSERT_TRUE(srv->says("ACCEPT")) << srv->text();
    ssl_test::module_clock clock;
    write_apps(old_img);
    outcome o;
    nimb_fota_handle h = nullptr;
    ASSERT_EQ(nimb_fota_init(&h, on_done, &o), 1u);
    fota_update_env env{};
    env.sleep_ms = [](uint32_t) {};
    fota_update_env_set(&env);
    auto req = std::make_unique<fota_http_request>();
    memset(req.get(), 0, sizeof *req);
    req->cid = 1;
    strcpy(req->host, kHost);
    req->timeout = 30000;
    req->tls = 1;
    strcpy(req->resource, "/fw/hx300/p.pkg");
    const struct {
      const char *what;
      uint16_t port;
      bool test_ca, network_time;
      uint32_t result;
    } steps[] = {{"the built-in root did not sign the server", 8443, false, false, 7},
                 {"the dates not judged before the network's time", 8443, true, false, 7},
                 {"a server of another name", 8444, true, true, 7},
                 {"a certificate that ended on 2020-01-01", 8445, true, true, 7},
                 {"a certificate that begins in 2035", 8446, true, true, 7},
                 {"the server asked for", 8443, true, true, 0}};
    for (const auto &st : steps) {
      SCOPED_TRACE(st.what);
      if (st.network_time) clock.network_time();
      if (st.test_ca) {
        const bytes ca = slurp(d.file("ca.pem"));
        const int fd = efs_open(kRootFile, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(efs_write(fd, ca.data(), static_cast<uint32_t>(ca.size())), static_cast<int32_t>(ca.size()));
        ASSERT_EQ(efs_close(fd), 0);
      }
      req->port = st.port;
      ASSERT_EQ(nimb_fota_get_delta(h, FOTA_DOWNLOAD_HTTP, req.get()), 1u);
      ASSERT_TRUE(o.wait()) << good->text() << other->text();
      EXPECT_EQ(o.event, FOTA_EVENT_HTTP);
      EXPECT_EQ(o.result, st.result) << good->text() << other->text() << expired->text() << future->text();
      if (!st.test_ca) {
        EXPECT_EQ(efs_text(kRootFile).size(), 947u) << "the built-in root written";
      }
      if (st.result != 0) {
        EXPECT_FALSE(package_holds(pkg));
      }
    }
    EXPECT_TRUE(package_holds(pkg));
    apply_stored(h);
  });
  ssl_km_register(nullptr);
}

}  // namespace

