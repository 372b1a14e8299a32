// hxdiag: a host-side client of the module's diagnostic protocol. It sends
// requests (by name or in hex) to a diagnostic port and prints the answers
// and whatever F3 messages, logs, events and ULog text come with them.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diag_client.h"
#include "diag_link.h"
#include "fs_client.h"

namespace {

using namespace hxdiag;

void usage(FILE *f) {
  fprintf(f,
          "usage: hxdiag -p PORT | -s DIR [-t MS] [-l SECONDS] [-u] REQUEST...\n"
          "       hxdiag --encode [-u] REQUEST...   print each request framed, in hex\n"
          "       hxdiag --decode                   decode hex bytes from stdin\n"
          "       hxdiag --names                    list the requests known by name\n"
          "       hxdiag -p PORT fs-ls DIR          list a directory on the module\n"
          "       hxdiag -p PORT fs-get PATH [FILE] copy a file from the module (to stdout without FILE)\n"
          "       hxdiag -p PORT fs-put FILE PATH   copy a file to the module\n"
          "  -p, --port PORT      TCP host:port, a pty or serial device path, or usb:HOST:PORT\n"
          "                       (the USB device's diagnostic port through its USB/IP port)\n"
          "  -s, --state DIR      the running image's state: its UART2 pty from DIR/ports\n"
          "      --usb            with --state: the USB device's diagnostic port instead\n"
          "  -t, --timeout MS     how long to wait for each answer (default 2000)\n"
          "  -l, --listen SECONDS then print what the module sends for that long (0: until it closes)\n"
          "  -u, --unframed       the link already carries unframed packets\n"
          "REQUEST is a name from --names or hex bytes, e.g. \"4b 12 18 02 01\".\n");
}

// The board names each UART's pty in <state>/ports ("NAME PTY" lines); the
// diagnostic service is on UART2, or on the USB device ("USB HOST:PORT")
// when the device map gives it the USB diagnostic port.
std::string state_port(const std::string &state, bool usb, std::string *err) {
  const std::string path = state + "/ports";
  std::ifstream in(path);
  if (!in) {
    *err = "no " + path + " (is the image running?)";
    return "";
  }
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, pty;
    if (words >> name >> pty && name == (usb ? "USB" : "UART2")) return usb ? "usb:" + pty : pty;
  }
  *err = std::string("no ") + (usb ? "USB" : "UART2") + " in " + path;
  return "";
}

long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void print(const std::vector<bytes> &packets) {
  for (const bytes &p : packets) printf("%s\n", describe(p).c_str());
  fflush(stdout);
}

// Reads until pred holds for a packet or the time is up; every packet is printed.
bool pump(link &port, stream_decoder &decoder, long until, const bytes *request) {
  uint8_t buf[4096];
  for (;;) {
    long left = until < 0 ? -1 : until - now_ms();
    if (until >= 0 && left <= 0) return false;
    long n = port.read_some(buf, sizeof buf, until < 0 ? 1000 : (int)left);
    if (n < 0) {
      fprintf(stderr, "hxdiag: %s\n", port.error().c_str());
      return false;
    }
    std::vector<bytes> packets = decoder.feed(buf, (size_t)n);
    print(packets);
    if (request)
      for (const bytes &p : packets)
        if (answers(*request, p)) return true;
  }
}

// One request and its answer; whatever else arrives goes to stderr so that
// a file copied to stdout stays clean.
std::optional<bytes> exchange(link &port, stream_decoder &decoder, const bytes &request, long timeout) {
  bytes wire = frame(request, decoder.unframed());
  if (!port.write_all(wire.data(), wire.size())) return std::nullopt;
  long until = now_ms() + timeout;
  uint8_t buf[4096];
  while (now_ms() < until) {
    long n = port.read_some(buf, sizeof buf, (int)(until - now_ms()));
    if (n < 0) return std::nullopt;
    std::optional<bytes> answer;
    for (const bytes &p : decoder.feed(buf, (size_t)n)) {
      if (!answer && answers(request, p)) answer = p;
      else fprintf(stderr, "%s\n", describe(p).c_str());
    }
    if (answer) return answer;
  }
  return std::nullopt;
}

// Opens the session: sends this run's own request (and, right behind it,
// the first request, which the module then acts on at once however long
// its answers queue) and drops every answer that comes before the
// session's, and the bad frames. The module's own records are printed as
// they come (to stderr where stdout carries a file); what follows the
// session's answer in the same read goes to after.
// *streamed counts the module's own messages that came while the answer
// did not: a port that sends them is up, and its answer waits behind them.
bool open_session(link &port, stream_decoder &decoder, long timeout, const bytes *first, bool to_stderr,
                  std::vector<bytes> *after, size_t *streamed) {
  std::random_device random;
  const bytes request = session_request((uint64_t)random() << 32 | random());
  bytes wire = frame(request, decoder.unframed());
  if (first) {
    bytes more = frame(*first, decoder.unframed());
    wire.insert(wire.end(), more.begin(), more.end());
  }
  if (!port.write_all(wire.data(), wire.size())) return false;
  FILE *out = to_stderr ? stderr : stdout;
  bool open = false;
  long until = now_ms() + timeout;
  uint8_t buf[4096];
  while (!open && now_ms() < until) {
    long n = port.read_some(buf, sizeof buf, (int)(until - now_ms()));
    if (n < 0) return false;
    for (const bytes &p : decoder.feed(buf, (size_t)n)) {
      if (open) {
        after->push_back(p);
      } else if (answers_session(request, p)) {
        open = true;
        decoder.forget_bad_frames();
      } else if (stream_record(p)) {
        fprintf(out, "%s\n", describe(p).c_str());
        ++*streamed;
      }
    }
    fflush(out);
  }
  return open;
}

bool read_local(const std::string &name, bytes *out) {
  FILE *f = fopen(name.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

int run_fs(link &port, stream_decoder &decoder, long timeout, const std::vector<std::string> &args) {
  transact t = [&](const bytes &req) { return exchange(port, decoder, req, timeout); };
  const std::string &cmd = args[0];
  std::string err;
  if (cmd == "fs-ls" && args.size() == 2) {
    std::vector<fs_entry> entries;
    err = fs_list(t, args[1], &entries);
    for (const fs_entry &e : entries)
      printf("%c %06o %10u %s\n", e.type == 1 ? 'd' : e.type == 2 ? 'l' : e.type == 0 ? '-' : '?', e.mode & 07777,
             e.size, e.name.c_str());
  } else if (cmd == "fs-get" && (args.size() == 2 || args.size() == 3)) {
    bytes data;
    err = fs_read(t, args[1], &data);
    if (err.empty()) {
      FILE *f = args.size() == 3 ? fopen(args[2].c_str(), "wb") : stdout;
      // An empty file writes nothing (and an empty buffer has no address).
      if (!f || (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()))
        err = "cannot write " + args.back();
      if (f && f != stdout) fclose(f);
    }
  } else if (cmd == "fs-put" && args.size() == 3) {
    bytes data;
    err = read_local(args[1], &data) ? fs_write(t, args[2], data) : "cannot read " + args[1];
  } else {
    usage(stderr);
    return 2;
  }
  if (!err.empty()) {
    fprintf(stderr, "hxdiag: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

bool fs_command(const char *arg) {
  std::string a = arg;
  return a == "fs-ls" || a == "fs-get" || a == "fs-put";
}

int decode_stdin() {
  stream_decoder decoder;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<bytes> b = parse_request(line);
    if (b) print(decoder.feed(*b));
  }
  if (decoder.bad_frames()) fprintf(stderr, "hxdiag: %u bad frames\n", decoder.bad_frames());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  enum { kEncode = 1000, kDecode, kNames, kUsb };
  static const option options[] = {
      {"port", required_argument, nullptr, 'p'}, {"timeout", required_argument, nullptr, 't'},
      {"listen", required_argument, nullptr, 'l'}, {"unframed", no_argument, nullptr, 'u'},
      {"encode", no_argument, nullptr, kEncode}, {"decode", no_argument, nullptr, kDecode},
      {"names", no_argument, nullptr, kNames},   {"help", no_argument, nullptr, 'h'},
      {"state", required_argument, nullptr, 's'}, {"usb", no_argument, nullptr, kUsb},
      {nullptr, 0, nullptr, 0},
  };
  std::string port_name, state;
  bool usb = false;
  long timeout = 2000, listen = -1;
  bool unframed = false, encode = false;
  for (int c; (c = getopt_long(argc, argv, "p:s:t:l:uh", options, nullptr)) != -1;) {
    switch (c) {
    case 'p':
      port_name = optarg;
      break;
    case 's':
      state = optarg;
      break;
    case kUsb:
      usb = true;
      break;
    case 't':
      timeout = strtol(optarg, nullptr, 0);
      break;
    case 'l':
      listen = strtol(optarg, nullptr, 0);
      break;
    case 'u':
      unframed = true;
      break;
    case kEncode:
      encode = true;
      break;
    case kDecode:
      return decode_stdin();
    case kNames:
      for (const auto &n : request_names()) printf("%-14s %-40s %s\n", n.name, hex(n.request).c_str(), n.help);
      printf("%-14s %-40s %s\n", "ulog-find=NAME", "", "the number of the ULog log of that name");
      printf("%-14s %-40s %s\n", "ulog-read=N", "", "the text of ULog log number N");
      return 0;
    case 'h':
      usage(stdout);
      return 0;
    default:
      usage(stderr);
      return 2;
    }
  }
  if (!state.empty()) {
    std::string err;
    port_name = state_port(state, usb, &err);
    if (port_name.empty()) {
      fprintf(stderr, "hxdiag: %s\n", err.c_str());
      return 1;
    }
  }
  bool files = optind < argc && fs_command(argv[optind]);
  std::vector<bytes> requests;
  for (int i = optind; i < argc && !files; i++) {
    std::optional<bytes> r = parse_request(argv[i]);
    if (!r) {
      fprintf(stderr, "hxdiag: not a request name nor hex bytes: %s\n", argv[i]);
      return 2;
    }
    requests.push_back(*r);
  }
  if (encode && !files) {
    for (const bytes &r : requests) printf("%s\n", hex(frame(r, unframed)).c_str());
    return 0;
  }
  if (port_name.empty() || (!files && requests.empty() && listen < 0)) {
    usage(stderr);
    return 2;
  }
  link port;
  if (!port.open(port_name)) {
    fprintf(stderr, "hxdiag: %s\n", port.error().c_str());
    return 1;
  }
  stream_decoder decoder;
  decoder.set_unframed(unframed);
  std::vector<bytes> after;
  size_t streamed = 0;
  if (!open_session(port, decoder, timeout, requests.empty() ? nullptr : &requests[0], files, &after, &streamed)) {
    if (port.error().empty() && streamed)
      fprintf(stderr,
              "hxdiag: no answer on %s within %ld ms behind %zu messages of the module's stream: the port is flooded, "
              "not down (F3 message masks left on? '7d 05 00 00 00 00 00 00' turns them off; -t waits longer)\n",
              port_name.c_str(), timeout, streamed);
    else if (port.error().empty())
      fprintf(stderr, "hxdiag: no answer on %s within %ld ms (is its diagnostic service up?)\n", port_name.c_str(),
              timeout);
    else
      fprintf(stderr, "hxdiag: %s: %s\n", port_name.c_str(), port.error().c_str());
    return 1;
  }
  if (files) {
    for (const bytes &p : after) fprintf(stderr, "%s\n", describe(p).c_str());
    return run_fs(port, decoder, timeout, std::vector<std::string>(argv + optind, argv + argc));
  }
  print(after);
  int status = 0;
  for (size_t i = 0; i < requests.size(); i++) {
    const bytes &r = requests[i];
    bool answered = false;
    if (i == 0) {
      for (const bytes &p : after) answered = answered || answers(r, p);
    } else {
      bytes wire = frame(r, decoder.unframed());
      if (!port.write_all(wire.data(), wire.size())) {
        fprintf(stderr, "hxdiag: %s\n", port.error().c_str());
        return 1;
      }
    }
    if (!answered && !pump(port, decoder, now_ms() + timeout, &r)) {
      fprintf(stderr, "hxdiag: no answer to %s\n", hex(r).c_str());
      status = 1;
    }
  }
  if (listen >= 0) pump(port, decoder, listen ? now_ms() + listen * 1000 : -1, nullptr);
  if (decoder.bad_frames()) fprintf(stderr, "hxdiag: %u bad frames\n", decoder.bad_frames());
  return status;
}
