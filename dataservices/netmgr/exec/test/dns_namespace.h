// A network namespace of a test's own whose resolver is a dnsmasq on its
// loopback, and the test run again inside it. The modem peer's gateway
// forwards a call's DNS queries to the host's resolver, which inside the
// namespace is that dnsmasq: a name a test resolves through a call never
// leaves it. The namespace, its resolver file and dnsmasq go with the
// object, whatever the test's outcome.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace cpe {

class dns_namespace {
 public:
  // The namespace is named prefix and the pid; records are dnsmasq's own
  // options for the names it answers; with v6 it listens on ::1 too, and
  // the resolver file names both.
  dns_namespace(const std::string &prefix, const std::string &records, bool v6)
      : ns(prefix + std::to_string(getpid())), etc_("/etc/netns/" + ns), records_(records), v6_(v6) {
    char tmpl[] = "/tmp/hx_dns_ns.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~dns_namespace() {
    if (!dir_.empty()) sh("kill $(cat " + file("dnsmasq.pid") + ") 2>/dev/null");
    if (made_) sh("ip netns del " + ns);
    sh("rm -rf '" + etc_ + "'" + (dir_.empty() ? "" : " '" + dir_ + "'"));
  }
  dns_namespace(const dns_namespace &) = delete;
  dns_namespace &operator=(const dns_namespace &) = delete;

  // Why the test cannot run here, or empty.
  static std::string missing() {
    if (geteuid() != 0 || !sh("command -v ip >/dev/null 2>&1")) return "needs root and ip";
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) return "no dnsmasq";
    return {};
  }

  // The namespace with its loopback up, its resolver file and dnsmasq.
  bool start() {
    if (dir_.empty() || !sh("ip netns add " + ns)) return false;
    made_ = true;
    if (!sh("ip -n " + ns + " link set lo up")) return false;
    // `ip netns exec` puts this file over /etc/resolv.conf for what it runs.
    mkdir("/etc/netns", 0755);
    mkdir(etc_.c_str(), 0755);
    std::ofstream(etc_ + "/resolv.conf") << (v6_ ? "nameserver 127.0.0.1\nnameserver ::1\n" : "nameserver 127.0.0.1\n");
    return sh("ip netns exec " + ns +
              " /usr/sbin/dnsmasq --no-resolv --no-hosts --no-poll --bind-interfaces --listen-address=127.0.0.1" +
              (v6_ ? " --listen-address=::1" : "") + " --port=53 " + records_ +
              " --log-queries --log-facility=" + file("dnsmasq.log") + " --pid-file=" + file("dnsmasq.pid") +
              " --user=root");
  }

  // The queries dnsmasq logged.
  std::string log() const { return slurp(file("dnsmasq.log")); }

  // Runs the test that calls it again inside the namespace, with the
  // variable inner set there: its exit status, and its output in *output.
  int run_this_test_inside(const char *inner, std::string *output) const {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string out = file("inner.log");
    const int rc = system((std::string(inner) + "=1 ip netns exec " + ns + " " + self + " --gtest_filter=" +
                           t->test_suite_name() + "." + t->name() + " >" + out + " 2>&1")
                              .c_str());
    *output = slurp(out);
    return rc;
  }

  const std::string ns;

 private:
  static bool sh(const std::string &cmd) { return system(cmd.c_str()) == 0; }
  static std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string file(const char *name) const { return dir_ + "/" + name; }

  const std::string etc_, records_;
  const bool v6_;
  std::string dir_;
  bool made_ = false;
};

}  // namespace cpe
