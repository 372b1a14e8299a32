// The SSL API on the stack's TLS wrapper: what a configuration refuses,
// which connection kind a protocol makes, the CA lists the store refuses
// and the security files stored, loaded and deleted by their types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimb_os.h"
#include "nimb_ssl.h"
#include "ssl_test_env.h"
#include "tls_peer.h"
#include "zubo_socket.h"

namespace {

void with_ssl(const std::function<void()> &body) {
  alignas(8) static uint8_t memory[NIMB_OS_MEM_POOL_SIZE];
  ssl_test::with_tls_stack([&] {
    ASSERT_EQ(nimb_os_mem_pool_init(memory, sizeof memory), 0u);
    body();
  });
}

TEST(NimbSsl, AConfigurationIsCheckedFieldByFieldAndItsHandleByItsOwnAddress) {
  with_ssl([] {
    const uint8_t suites[10] = {36, 37, 0, 1, 2, 3, 8, 9, 10, 11};
    const uint8_t bad_suite[2] = {36, 55};
    struct row {
      nimb_ssl_config_req req;
      int32_t want;
    } rows[] = {{{5, 1, suites, 1}, NIMB_SSL_INVALID},        {{2, 1, suites, 10}, NIMB_SSL_INVALID},
                {{2, 1, bad_suite, 2}, NIMB_SSL_INVALID},     {{2, 3, suites, 1}, NIMB_SSL_INVALID},
                {{2, 0, nullptr, 0}, NIMB_SSL_OK},            {{4, 2, suites, 9}, NIMB_SSL_OK},
                {{0, 1, suites, 1}, NIMB_SSL_OK}};
    for (const row &r : rows) {
      int32_t result = 99;
      nimb_ssl_config c = nimb_ssl_create_config(r.req, &result);
      EXPECT_EQ(result, r.want) << int(r.req.protVers) << " " << int(r.req.count);
      EXPECT_EQ(c != nullptr, r.want == NIMB_SSL_OK);
      if (c) {
        EXPECT_EQ(nimb_ssl_delete_config(c), 0);
      }
    }
    EXPECT_EQ(nimb_ssl_delete_config(nullptr), NIMB_SSL_FAILURE);
    uint8_t not_a_config[32] = {};
    EXPECT_EQ(nimb_ssl_delete_config(not_a_config), NIMB_SSL_FAILURE);
    EXPECT_EQ(_nimb_SSL_Get_Version(4), 0xEDu);
    EXPECT_EQ(_nimb_SSL_Get_Version(5), 0u);
    EXPECT_EQ(_nimb_SSL_Get_CipherSuite(0), 0x008Au);
    EXPECT_EQ(_nimb_SSL_Get_CipherSuite(54), 0xCC15u);
    EXPECT_EQ(_nimb_SSL_Get_CipherSuite(55), 0u);
  });
}

// DTLS rides on a datagram socket and TLS on a stream one: the wrapper
// refuses the other pairing, so the kind each protocol made shows. Nine
// suites pass as the first eight (the wrapper refuses a ninth).
TEST(NimbSsl, ProtocolsThreeAndFourMakeDtlsConnectionsAndANinthSuiteIsNotOffered) {
  with_ssl([] {
    nimb_ssl_ctxt ctxt = nimb_ssl_create_ctxt();
    ASSERT_NE(ctxt, nullptr);
    const uint8_t suites[9] = {36, 37, 40, 41, 26, 27, 22, 23, 8};
    struct row {
      uint8_t protocol;
      bool datagram;
    } rows[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}};
    for (const row &r : rows) {
      int32_t result = 99;
      nimb_ssl_config config = nimb_ssl_create_config({r.protocol, 1, suites, 9}, &result);
      ASSERT_NE(config, nullptr);
      for (const bool datagram : {false, true}) {
        const int32_t fd = zubo_socket(ZUBO_AF_INET, datagram ? ZUBO_SOCK_DGRAM : ZUBO_SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        nimb_ssl_connection con = nimb_ssl_secure_socket(config, ctxt, fd, &result);
        const bool fits = datagram == r.datagram;
        EXPECT_EQ(con != nullptr, fits) << int(r.protocol) << (datagram ? " datagram" : " stream");
        EXPECT_EQ(result, fits ? NIMB_SSL_OK : NIMB_SSL_FAILURE);
        if (con) nimb_ssl_shutdown(con);
        zubo_socketclose(fd);
      }
      EXPECT_EQ(nimb_ssl_delete_config(config), 0);
    }
    int32_t result = 99;
    EXPECT_EQ(nimb_ssl_secure_socket(nullptr, ctxt, 0, &result), nullptr);
    EXPECT_EQ(result, NIMB_SSL_FAILURE);
    nimb_ssl_delete_ctxt(ctxt);
  });
}

TEST(NimbSsl, CaListsAreCheckedEntryByEntryAndFilesGoByTheirTypes) {
  with_ssl([] {
    const std::string pem = tls_test::shared_creds().ca;
    nimb_ssl_ca_info ok{reinterpret_cast<const uint8_t *>(pem.data()), static_cast<uint32_t>(pem.size())};
    nimb_ssl_ca_info empty{reinterpret_cast<const uint8_t *>(pem.data()), 0};
    auto list = [&](uint32_t count, nimb_ssl_ca_info *second) {
      nimb_ssl_cert_info info{};
      info.ca_List.count = count;
      for (uint32_t i = 0; i < NIMB_SSL_CA_MAX; i++) info.ca_List.ca_Info[i] = &ok;
      info.ca_List.ca_Info[1] = second;
      return info;
    };
    EXPECT_EQ(nimb_ssl_cert_store(NIMB_SSL_CA_LIST, list(11, &ok), "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_store(NIMB_SSL_CA_LIST, list(0, &ok), "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_store(NIMB_SSL_CA_LIST, list(2, &empty), "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_store(NIMB_SSL_CA_LIST, list(2, nullptr), "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_store(3, list(1, &ok), "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_store(NIMB_SSL_CA_LIST, list(1, &ok), "roots"), NIMB_SSL_OK);
    nimb_ssl_ctxt ctxt = nimb_ssl_create_ctxt();
    ASSERT_NE(ctxt, nullptr);
    EXPECT_EQ(nimb_ssl_cert_load(ctxt, NIMB_SSL_CA_LIST, "roots"), NIMB_SSL_OK);
    // The same name of another type is another file.
    EXPECT_EQ(nimb_ssl_cert_load(ctxt, NIMB_SSL_CERTIFICATE, "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_load(ctxt, 3, "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_load(nullptr, NIMB_SSL_CA_LIST, "roots"), NIMB_SSL_FAILURE);
    EXPECT_NE(nimb_ssl_cert_delete(NIMB_SSL_PSK_TABLE, "roots"), 0) << "no PSK table of that name";
    EXPECT_EQ(nimb_ssl_cert_delete(3, "roots"), NIMB_SSL_FAILURE);
    EXPECT_EQ(nimb_ssl_cert_delete(NIMB_SSL_CA_LIST, "roots"), 0);
    nimb_ssl_delete_ctxt(ctxt);
    ctxt = nimb_ssl_create_ctxt();
    EXPECT_EQ(nimb_ssl_cert_load(ctxt, NIMB_SSL_CA_LIST, "roots"), NIMB_SSL_FAILURE) << "deleted";
    nimb_ssl_delete_ctxt(ctxt);
  });
}

}  // namespace
