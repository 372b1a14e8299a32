// python3's HTTP server on the host's loopback serving one folder, on a
// port of its choosing that it writes down; stopped with the object (and
// with the test process). The data-call tests and the booted image reach it
// as the gateway's host address (10.0.2.2). With uploads it also stores a
// PUT's body as "put-NAME" in the folder and serves each connection on a
// thread of its own (a client cut off mid-transfer holds up no other).
#ifndef HOST_HTTP_DIR_H
#define HOST_HTTP_DIR_H

#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host_port_file.h"

struct host_http_dir {
  pid_t pid = -1;
  uint16_t port = 0;  // 0 when the server did not start
  explicit host_http_dir(const std::string &dir, bool uploads = false) {
    const std::string port_file = dir + "/port";
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string code =
          "import http.server,functools,os,sys\n"
          "class H(http.server.SimpleHTTPRequestHandler):\n"
          " def do_PUT(self):\n"
          "  left=int(self.headers.get('Content-Length','0'))\n"
          "  with open(os.path.join(sys.argv[1],'put-'+os.path.basename(self.path)),'wb') as f:\n"
          "   while left>0:\n"
          "    b=self.rfile.read(min(left,65536))\n"
          "    if not b: return\n"
          "    f.write(b); left-=len(b)\n"
          "  self.send_response(201); self.send_header('Content-Length','0'); self.end_headers()\n"
          "up=sys.argv[3]=='1'\n"
          "h=functools.partial(H if up else http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
          "S=http.server.ThreadingHTTPServer if up else http.server.HTTPServer\n"
          "s=S(('127.0.0.1',0),h)\n"
          "open(sys.argv[2],'w').write(str(s.server_port))\n"
          "s.serve_forever()\n";
      execlp("python3", "python3", "-c", code.c_str(), dir.c_str(), port_file.c_str(), uploads ? "1" : "0",
             (char *)nullptr);
      _exit(127);
    }
    if (pid > 0) port = host_port_from_file(&pid, port_file, "python3's HTTP server");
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
