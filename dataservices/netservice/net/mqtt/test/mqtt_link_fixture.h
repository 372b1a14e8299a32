// What the MQTT tests against mosquitto share, over plain TCP or TLS: the
// broker in the test link's namespace on the Linux address, going with the
// test even when it aborts, and the boot of the stack on the link with the
// MQTT task's loop. The fixture takes the stack's boot (plain or with the
// TLS stack) as its parameter.
#ifndef MQTT_LINK_FIXTURE_H
#define MQTT_LINK_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "kernel_fixture.h"
#include "mqttc.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"
#include "zubo_mqtt_internal.h"

namespace mqtt_link {

constexpr const char *kHost = "192.168.225.2";

inline std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// mosquitto listening on port of kHost, its configuration and log in dir,
// with the extra configuration lines given.
struct mosquitto {
  pid_t pid = -1;
  std::string log;
  mosquitto(const std::string &ns, const std::string &dir, uint16_t port, const std::string &extra = "") {
    log = dir + "/mosquitto.log";
    const std::string conf = dir + "/mosquitto.conf";
    std::ofstream(conf) << "persistence false\nuser root\nallow_anonymous true\nlistener " << port << " " << kHost
                        << "\n"
                        << extra;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "mosquitto", "-v", "-c", conf.c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  mosquitto(const mosquitto &) = delete;
  mosquitto &operator=(const mosquitto &) = delete;
  ~mosquitto() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string text() const { return slurp(log); }
  // Up once its log says the listener is open (a hang guard, not a timing).
  bool ready() const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (text().find("listen socket on port") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Sleeps in the kernel (so the stack and the task run) until pred holds.
inline bool wait_for(const std::function<bool()> &pred, unsigned seconds = 90) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    net_sleep_ms(10);
  }
  return pred();
}

inline void *driver_entry(void *) {
  mqtt_task_loop();
  return nullptr;
}

// The stack's boot: net_test::with_stack, or the TLS tests' with_tls_stack.
using stack_boot = void (*)(const std::function<void()> &body, const kt::options &opt);

template <stack_boot Boot> class fixture : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v mosquitto >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mosquitto";
  }
  // Boots the stack on the real clock with the link attached and ecm5 on
  // 192.168.225.1, runs prepare, starts the MQTT task's loop, then runs
  // body.
  void boot(net_link::tap_link &link, const std::function<void()> &prepare, const std::function<void()> &body) {
    kt::options real;
    real.clock = BOARD_CLOCK_REAL;
    Boot(
        [&] {
          link.attach();
          ASSERT_EQ(net_test::set_ecm5_addr(), 0);
          prepare();
          if (testing::Test::HasFatalFailure()) return;
          zubo_mqtt_reset();
          ASSERT_EQ(mqtt_init(), 0);
          vekt_thread_attr_t attr;
          vekt_thread_attr_init(&attr);
          vekt_thread_attr_set_name(&attr, "mqtt");
          vekt_thread_attr_set_priority(&attr, 50);
          vekt_thread_attr_set_stack_size(&attr, 0x4000);
          vekt_thread_t t = nullptr;
          ASSERT_EQ(vekt_thread_create(&t, &attr, driver_entry, nullptr), VEKT_OK);
          body();
          // The task's wait may still hold a socket that body closed (the
          // stack frees it once its TCP close is over): the stack goes only
          // once the task is parked for want of connections.
          if (mqtt_conn_list == nullptr) {
            EXPECT_TRUE(wait_for([] { return mqtt_task_parked != 0; }, 30))
                << "waited for the MQTT task to park with no connection left";
          }
          link.detach();
        },
        real);
  }
};

}  // namespace mqtt_link

#endif
