// python3's HTTP server on the host's loopback serving one folder, on a
// port of its choosing that it writes down; stopped with the object. The
// data-call tests and the booted image reach it as the gateway's host
// address (10.0.2.2).
#ifndef HOST_HTTP_DIR_H
#define HOST_HTTP_DIR_H

#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

struct host_http_dir {
  pid_t pid = -1;
  uint16_t port = 0;  // 0 when the server did not start
  explicit host_http_dir(const std::string &dir) {
    const std::string port_file = dir + "/port";
    pid = fork();
    if (pid == 0) {
      const std::string code =
          "import http.server,functools,sys\n"
          "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
          "s=http.server.HTTPServer(('127.0.0.1',0),h)\n"
          "open(sys.argv[2],'w').write(str(s.server_port))\n"
          "s.serve_forever()\n";
      execlp("python3", "python3", "-c", code.c_str(), dir.c_str(), port_file.c_str(), (char *)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1000 && port == 0; i++) {
      std::ifstream f(port_file);
      unsigned p = 0;
      if (f >> p) port = static_cast<uint16_t>(p);
      else usleep(10000);
    }
  }
  ~host_http_dir() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  host_http_dir(const host_http_dir &) = delete;
  host_http_dir &operator=(const host_http_dir &) = delete;
};

#endif
