// pyftpdlib on the host's loopback with one user whose home is a folder,
// on a port of its choosing that it writes down; stopped with the object.
// Its passive replies name the gateway's host address (10.0.2.2), the one
// the data call's clients reach the loopback by (the FTP client takes data
// connections only from its control connection's host).
#ifndef HOST_FTP_DIR_H
#define HOST_FTP_DIR_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host_port_file.h"

struct host_ftp_dir {
  pid_t pid = -1;
  uint16_t port = 0;  // 0 when the server did not start (python3-pyftpdlib)
  // perm: pyftpdlib's permission letters ("elr" reads, "elradfmw" all).
  host_ftp_dir(const std::string &dir, const std::string &user, const std::string &password,
               const std::string &perm = "elr") {
    const std::string port_file = dir + "/port";
    const std::string code =
        "import sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "a = DummyAuthorizer()\n"
        "a.add_user(sys.argv[3], sys.argv[4], sys.argv[1], perm=sys.argv[5])\n"
        "h = FTPHandler\n"
        "h.authorizer = a\n"
        "h.masquerade_address = '10.0.2.2'\n"
        "s = FTPServer(('127.0.0.1', 0), h)\n"
        "open(sys.argv[2], 'w').write(str(s.socket.getsockname()[1]))\n"
        "s.serve_forever()\n";
    pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stderr)) _exit(127);
      execl("/usr/bin/python3", "python3", "-c", code.c_str(), dir.c_str(), port_file.c_str(), user.c_str(),
            password.c_str(), perm.c_str(), (char *)nullptr);
      _exit(127);
    }
    if (pid > 0) port = host_port_from_file(&pid, port_file, "pyftpdlib");
  }
  ~host_ftp_dir() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  host_ftp_dir(const host_ftp_dir &) = delete;
  host_ftp_dir &operator=(const host_ftp_dir &) = delete;
};

#endif
