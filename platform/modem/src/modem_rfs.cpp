// The modem's command processor as a client of the processor's remote
// file-system service (229, instance 1): each control line sends one
// request; its answer comes in a later receive pass and "rfs last" tells
// it, so the peer's loop never waits for the processor.
#include "modem_rfs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fs_service_v01.h"
#include "modem_nexo_service.h"

namespace {

constexpr uint32_t kInstance = 1;

modem_nexo_client *g_client;
std::string g_last = "none";

bool number(const std::string &s, uint32_t *out) {
  char *end = nullptr;
  const unsigned long v = strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

// The text after the first n words of the line.
std::string rest(const std::string &line, const std::vector<std::string> &w, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; i++) at = line.find(w[i], at) + w[i].size();
  at = line.find_first_not_of(' ', at);
  return at == std::string::npos ? "" : line.substr(at);
}

std::string result_of(const fs_svc_result_v01 &r) {
  return "result " + std::to_string(r.result) + " error " + std::to_string(r.error);
}

// A response that does not decode is the framework's error answer: its
// result TLV alone.
std::string failed(const modem_nexo_request &resp) {
  const std::vector<uint8_t> &b = resp.body;
  if (b.size() >= 7 && b[0] == NEXO_RESULT_TLV_TYPE && b[1] == 4 && b[2] == 0)
    return "result " + std::to_string(b[3] | b[4] << 8) + " error " + std::to_string(b[5] | b[6] << 8);
  return "undecodable";
}

template <typename T>
std::string decode(int status, const modem_nexo_request &resp, T *out) {
  if (status != 0) return "gone";
  if (modem_nexo_client_decode(g_client, resp, out, sizeof *out) != 0) return failed(resp);
  return "";
}

std::string hex(const uint8_t *b, uint32_t n) {
  std::string s;
  char h[3];
  for (uint32_t i = 0; i < n; i++) {
    snprintf(h, sizeof h, "%02x", b[i]);
    s += h;
  }
  return s;
}

void answered(uint32_t txn, const std::string &what, const std::string &text) {
  g_last = std::to_string(txn) + " " + what + " " + text;
}

template <typename Req, typename Resp>
std::string send(uint16_t msg_id, const Req &req, const char *what, std::string (*show)(const Resp &)) {
  if (!g_client) g_client = modem_nexo_client_open(&fs_service_v01::kObject, kInstance);
  if (!g_client) return "ERROR no port";
  auto *txn_at = new uint32_t(0);
  const int txn = modem_nexo_client_send(g_client, msg_id, &req, sizeof req,
                                         [what, show, txn_at](int status, const modem_nexo_request &resp) {
                                           Resp out{};
                                           const std::string bad = decode(status, resp, &out);
                                           answered(*txn_at, what, bad.empty() ? show(out) : bad);
                                           delete txn_at;
                                         });
  if (txn < 0) {
    delete txn_at;
    return "ERROR no server";
  }
  *txn_at = (uint32_t)txn;
  g_last = std::to_string(txn) + " pending";
  return "OK txn " + std::to_string(txn);
}

std::string show_open(const fs_svc_open_resp_v01 &r) {
  return result_of(r.resp) + " handle " + std::to_string((int32_t)r.handle) + " param " + std::to_string(r.param);
}
std::string show_close(const fs_svc_close_resp_v01 &r) { return result_of(r.resp); }
std::string show_write(const fs_svc_write_resp_v01 &r) { return result_of(r.resp); }
std::string show_read(const fs_svc_read_resp_v01 &r) {
  const uint32_t n = r.count <= sizeof r.data ? r.count : (uint32_t)sizeof r.data;
  return result_of(r.resp) + " count " + std::to_string(r.count) + " data " + hex(r.data, n);
}
std::string show_size(const fs_svc_size_resp_v01 &r) { return result_of(r.resp) + " size " + std::to_string(r.size); }
std::string show_command(const fs_svc_command_resp_v01 &r) { return result_of(r.resp); }

template <typename T>
bool put_text(T &field, const std::string &text) {
  if (text.size() >= sizeof field) return false;
  memcpy(field, text.data(), text.size());
  return true;
}

}  // namespace

std::string modem_rfs_command(const std::string &line, const std::vector<std::string> &w) {
  uint32_t a = 0, b = 0;
  if (w.size() == 2 && w[1] == "last") return "OK " + g_last;
  if (w.size() >= 3 && w.size() <= 4 && w[1] == "open") {
    fs_svc_open_req_v01 req{};
    if (!put_text(req.path, w[2]) || (w.size() == 4 && !number(w[3], &req.flags))) return "ERROR bad path or flags";
    return send<fs_svc_open_req_v01, fs_svc_open_resp_v01>(FS_SVC_OPEN_V01, req, "open", show_open);
  }
  if (w.size() == 3 && w[1] == "close" && number(w[2], &a)) {
    const fs_svc_close_req_v01 req{a, 0};
    return send<fs_svc_close_req_v01, fs_svc_close_resp_v01>(FS_SVC_CLOSE_V01, req, "close", show_close);
  }
  if (w.size() >= 4 && w[1] == "write" && number(w[2], &a)) {
    auto *req = new fs_svc_write_req_v01{};
    const std::string text = rest(line, w, 3);
    req->handle = a;
    req->count = (uint32_t)text.size();
    std::string answer = "ERROR data too long";
    if (put_text(req->data, text))
      answer = send<fs_svc_write_req_v01, fs_svc_write_resp_v01>(FS_SVC_WRITE_V01, *req, "write", show_write);
    delete req;
    return answer;
  }
  if (w.size() >= 3 && w.size() <= 4 && w[1] == "read" && number(w[2], &a) && (w.size() == 3 || number(w[3], &b))) {
    const fs_svc_read_req_v01 req{a, b};
    return send<fs_svc_read_req_v01, fs_svc_read_resp_v01>(FS_SVC_READ_V01, req, "read", show_read);
  }
  if (w.size() == 3 && w[1] == "size") {
    fs_svc_size_req_v01 req{};
    if (!put_text(req.path, w[2])) return "ERROR bad path";
    return send<fs_svc_size_req_v01, fs_svc_size_resp_v01>(FS_SVC_SIZE_V01, req, "size", show_size);
  }
  if (w.size() >= 3 && w[1] == "cmd") {
    fs_svc_command_req_v01 req{};
    if (!put_text(req.text, rest(line, w, 2))) return "ERROR command too long";
    return send<fs_svc_command_req_v01, fs_svc_command_resp_v01>(FS_SVC_COMMAND_V01, req, "cmd", show_command);
  }
  return "ERROR commands: rfs open PATH [FLAGS] | rfs close H | rfs write H TEXT | rfs read H [COUNT] | "
         "rfs size PATH | rfs cmd TEXT | rfs last";
}
