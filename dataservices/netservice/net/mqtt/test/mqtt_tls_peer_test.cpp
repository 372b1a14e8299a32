// MQTT over TLS to mosquitto with a TLS listener in the test link's
// namespace, its certificate made by openssl and its CA stored in the
// certificate store: a blocking and a background connect with QoS 1 both
// ways, and a server whose name does not match refused before any MQTT
// packet reaches it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "fs_counters.h"
#include "mqtt_link_fixture.h"
#include "mqttc.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "ssl_test_env.h"
#include "tls_peer.h"
#include "zubo_mqtt.h"
#include "zubo_mqtt_internal.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

namespace {

using mqtt_link::kHost;
using mqtt_link::wait_for;
using net_test::ip;
constexpr uint16_t kPort = 8883;

// mosquitto with only a TLS listener.
struct tls_broker {
  tls_test::temp_dir dir;
  mqtt_link::mosquitto broker;
  explicit tls_broker(const std::string &ns) : broker(ns, dir.path, kPort, conf()) {}
  static std::string conf() {
    const auto &c = tls_test::shared_creds();
    return "cafile " + c.dir.file("ca.crt") + "\ncertfile " + c.dir.file("srv.crt") + "\nkeyfile " +
           c.dir.file("srv.key") + "\n";
  }
  std::string text() const { return broker.text(); }
  bool ready() const { return broker.ready(); }
};

struct seen {
  std::mutex m;
  std::vector<int32_t> events;
  std::vector<std::string> messages;
  std::vector<uint32_t> acks;  // packet types of the publish events
  uint32_t granted = 0;
  void clear() {
    std::lock_guard<std::mutex> g(m);
    events.clear();
    messages.clear();
    acks.clear();
    granted = 0;
  }
  template <typename F> auto with(F f) {
    std::lock_guard<std::mutex> g(m);
    return f();
  }
};
seen g_seen;

void on_event(mqtt_conn *, int32_t code) {
  g_seen.with([&] { g_seen.events.push_back(code); });
}
void on_pub(mqtt_conn *, uint32_t type, uint32_t, uint32_t) {
  g_seen.with([&] { g_seen.acks.push_back(type); });
}
void on_sub(mqtt_conn *, int32_t event, const char *topic, uint32_t topic_len, const uint8_t *payload,
            uint32_t payload_len, int32_t qos, uint32_t) {
  g_seen.with([&] {
    if (event == 2)
      g_seen.messages.push_back(std::string(topic, topic_len) + "=" +
                                std::string(reinterpret_cast<const char *>(payload), payload_len) + "@" +
                                std::to_string(qos));
    else if (event == 1)
      g_seen.granted++;
  });
}

// A connection's configuration: the CA list "root" and a client
// certificate-less TLS connection checking the server's name.
mqtt_client_config tls_config(const char *id, const char *match, uint8_t nonblocking) {
  mqtt_client_config c{};
  zubo_sockaddr_in local{ZUBO_AF_INET, 0, 0, {}}, remote{ZUBO_AF_INET, htons(kPort), ip(kHost), {}};
  memcpy(c.local, &local, sizeof local);
  memcpy(c.remote, &remote, sizeof remote);
  strncpy(c.client_id, id, sizeof c.client_id - 1);
  c.client_id_len = static_cast<uint32_t>(strlen(id));
  c.keep_alive_s = 60;
  c.clean_session = 1;
  c.connack_wait_s = 30;
  c.nonblocking = nonblocking;
  c.tls_flags = 1;
  c.cert_kind = 2;
  c.ca_list = "root";
  SSL_config ssl{};
  ssl.domain_check = 1;
  // The board's calendar starts in 1980 here: the dates are the wrapper's
  // own tests' to check.
  ssl.time_check = 0;
  strncpy(ssl.match_name, match, sizeof ssl.match_name - 1);
  memcpy(c.tls_config, &ssl, sizeof ssl);
  c.event = on_event;
  return c;
}

class MqttTlsPeer : public mqtt_link::fixture<ssl_test::with_tls_stack> {
 protected:
  void SetUp() override {
    fixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(tls_test::shared_creds().ca.empty());
    g_seen.clear();
  }
  void run(const std::function<void(tls_broker &)> &body) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    tls_broker b(link.ns());
    ASSERT_TRUE(b.ready()) << b.text();
    boot(
        link,
        [] {
          fs_counters_init();
          ASSERT_EQ(ssl_test::store_ca("root", {tls_test::shared_creds().ca}), 0);
        },
        [&] { body(b); });
  }
};

// QoS 1 both ways on a connected connection: its own publish comes back
// through the broker's subscription, acknowledged each way.
void qos1_round_trip(mqtt_conn *c, tls_broker &b, const char *topic) {
  uint8_t reason = 0xFF;
  const char *topics[1] = {topic};
  const uint32_t lengths[1] = {static_cast<uint32_t>(strlen(topic))};
  const int32_t qos[1] = {1};
  int32_t results[1] = {};
  {
    MQTT_LOCK(c->mutex);
    ASSERT_EQ(mqtt_subscribe2(c, topics, lengths, qos, results, 1, on_sub, 0, &reason), 0) << int(reason);
    MQTT_UNLOCK(c->mutex);
  }
  ASSERT_TRUE(wait_for([] { return g_seen.with([] { return g_seen.granted; }) == 1; })) << b.text();
  const std::string payload(3000, 'q');  // more than one TLS record
  uint16_t id = 0;
  {
    MQTT_LOCK(c->mutex);
    ASSERT_EQ(mqtt_publish2(c, topic, lengths[0], reinterpret_cast<const uint8_t *>(payload.data()),
                            static_cast<int32_t>(payload.size()), 1, 0, &reason, on_pub, &id),
              0)
        << int(reason);
    MQTT_UNLOCK(c->mutex);
  }
  ASSERT_TRUE(wait_for([] {
    return g_seen.with([] { return g_seen.messages.size() == 1 && g_seen.acks.size() == 1; });
  })) << b.text();
  EXPECT_EQ(g_seen.with([] { return g_seen.messages[0]; }), std::string(topic) + "=" + payload + "@1");
  EXPECT_EQ(g_seen.with([] { return g_seen.acks[0]; }), 4u) << "the broker's PUBACK";
  // The broker had the client's PUBACK for what it delivered.
  ASSERT_TRUE(wait_for([&] { return b.text().find("Received PUBACK from") != std::string::npos; })) << b.text();
}

TEST_F(MqttTlsPeer, ABlockingConnectCarriesQosOneBothWays) {
  run([&](tls_broker &b) {
    mqtt_client_config cfg = tls_config("hx-tls", "localhost", 0);
    uint8_t reason = 0xFF, sp = 0;
    mqtt_conn *c = mqtt_connect(&cfg, nullptr, &reason, &sp);
    ASSERT_NE(c, nullptr) << int(reason) << b.text();
    EXPECT_EQ(c->state, MQTT_MQTT_CONNECTED);
    EXPECT_NE(c->tls_conn, 0u);
    qos1_round_trip(c, b, "tls/a");
    ASSERT_EQ(mqtt_disconnect(c, nullptr, &reason), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
    EXPECT_TRUE(wait_for([&] { return b.text().find("Received DISCONNECT from hx-tls") != std::string::npos; }))
        << b.text();
  });
}

TEST_F(MqttTlsPeer, ABackgroundConnectCarriesQosOneBothWays) {
  run([&](tls_broker &b) {
    mqtt_client_config cfg = tls_config("hx-tls-bg", "localhost", 1);
    uint8_t reason = 0xFF, sp = 0;
    mqtt_conn *c = mqtt_connect(&cfg, nullptr, &reason, &sp);
    ASSERT_NE(c, nullptr) << int(reason);
    ASSERT_TRUE(wait_for([] { return !g_seen.with([] { return g_seen.events.empty(); }); })) << b.text();
    ASSERT_EQ(g_seen.with([] { return g_seen.events; }), std::vector<int32_t>{MQTT_EV_CONNECTED}) << b.text();
    qos1_round_trip(c, b, "tls/b");
    ASSERT_EQ(mqtt_disconnect(c, nullptr, &reason), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
  });
}

// A server whose certificate does not name the host: both connects fail
// (the background one tells its application the connection died), and
// the broker never sees a CONNECT.
TEST_F(MqttTlsPeer, AWrongHostNameIsRefusedBeforeAnyMqttPacket) {
  run([&](tls_broker &b) {
    mqtt_client_config cfg = tls_config("hx-wrong", "wrong.example", 0);
    uint8_t reason = 0xFF, sp = 0;
    EXPECT_EQ(mqtt_connect(&cfg, nullptr, &reason, &sp), nullptr);
    EXPECT_EQ(reason, MQTT_R_TLS);
    EXPECT_EQ(mqtt_conn_list, nullptr);

    mqtt_client_config bg = tls_config("hx-wrong-bg", "wrong.example", 1);
    mqtt_conn *c = mqtt_connect(&bg, nullptr, &reason, &sp);
    ASSERT_NE(c, nullptr) << int(reason);
    ASSERT_TRUE(wait_for([] { return !g_seen.with([] { return g_seen.events.empty(); }); })) << b.text();
    EXPECT_EQ(g_seen.with([] { return g_seen.events; }), std::vector<int32_t>{MQTT_EV_DYING});
    EXPECT_EQ(c->state, MQTT_DYING);
    ASSERT_EQ(mqtt_disconnect(c, nullptr, &reason), 0);
    ASSERT_TRUE(wait_for([] { return mqtt_conn_list == nullptr; }));
    EXPECT_EQ(b.text().find("New client connected"), std::string::npos) << b.text();
    // Both failed on the check itself (the background one is not left
    // waiting for the socket to die under it).
    EXPECT_EQ(mqtt_stats.err_tls, 2u);
  });
}

}  // namespace
