// The WWAN positioning upload over the HTTP client with TLS. The session,
// TLS object and configuration live across cycles and go after every
// answered exchange (the client's result message releases them), so the CA
// list is read and stored anew for each request that follows.
#include "orvik_wwan_data_request.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loc_cfg.h"
#include "loc_log.h"
#include "loc_net_iface.h"
#include "net_resolv.h"
#include "orvik_wwan_client.h"
#include "ssl_cert_store.h"
#include "zubo_httpc.h"

namespace ravel_orvikwwan {

namespace {

constexpr uint16_t kProtocol = 0x33;
constexpr uint16_t kCipherRsaAes128Sha = 0x002F;

bool lower_equal(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool orvikSplitUrl(const char *url, OrvikText &host, uint16_t &port) {
  if (strncmp(url, "https://", 8) == 0) url += 8;
  else if (strncmp(url, "http://", 7) == 0) url += 7;
  const char *slash = strchr(url, '/');
  // A host longer than a setting holds came from no setting.
  OrvikText rest;
  if (!rest.assign(url, slash ? (size_t)(slash - url) : strlen(url))) return false;
  port = kOrvikPort;
  const size_t colon = rest.find(':');
  if (colon != OrvikText::npos) {
    const uint64_t p = loc_util_string_to_uint64(rest.c_str() + colon + 1);
    if (p == 0 || p > 65535) return false;
    port = (uint16_t)p;
    rest.cut(colon);
  }
  host = rest;
  return !host.empty();
}

bool orvikHeaderValue(const char *header, uint32_t length, const char *name, int32_t &value) {
  if (!header || !name) return false;
  const size_t n = strlen(name);
  const char *end = header + length;
  const char *at = nullptr;
  for (const char *p = header; p < end; p++) {
    if ((size_t)(end - p) >= 4 && memcmp(p, "\r\n\r\n", 4) == 0) return false;
    if ((size_t)(end - p) >= n && lower_equal(p, name, n)) {
      at = p;
      break;
    }
  }
  if (!at) return false;
  const char *p = at;
  while (p < end && (unsigned char)*p > ' ') p++;  // the name token
  const char *blanks = p;
  while (p < end && *p == ' ') p++;
  if (p == blanks || p >= end || (unsigned char)*p < ' ') return false;
  // Read in place of the Part's NUL written over the header: the header is
  // the HTTP client's buffer and stays as it was.
  char digits[24];
  size_t k = 0;
  while (p < end && (unsigned char)*p > ' ' && k < sizeof digits - 1) digits[k++] = *p++;
  digits[k] = 0;
  value = (int32_t)strtol(digits, nullptr, 10);
  return true;
}

OrvikWwanDataRequest::OrvikWwanDataRequest(OrvikWwanClient *client) : mClient(client) {
  LOC_LOGD("OrvikWwanDataRequest created");
}

OrvikWwanDataRequest::~OrvikWwanDataRequest() {
  releaseHttp();
  if (mHttp) sys_free(mHttp);
}

bool OrvikWwanDataRequest::sslConfig(SSL_config *c) {
  memset(c, 0, sizeof *c);
  // A name cut to fit would be checked against a name the server was never
  // given: a host too long for the check is refused.
  if (mHost.size() >= SSL_MATCH_NAME_LEN) {
    LOC_LOGE("host name of %u bytes too long for the certificate check", (unsigned)mHost.size());
    return false;
  }
  c->protocol = kProtocol;
  c->cipher[0] = kCipherRsaAes128Sha;
  c->domain_check = 1;
  c->time_check = 1;
  c->send_alert = 0;
  memcpy(c->match_name, mHost.c_str(), mHost.size() + 1);
  c->max_frag_len = 4096;
  c->max_frag_len_neg_disable = 0;
  return true;
}

void OrvikWwanDataRequest::releaseHttp() {
  if (!mHttp) return;
  OrvikHttpContext *h = mHttp;
  if (h->session) zubo_httpc_free_session(h->session);
  if (h->sslObj) SSL_obj_free(h->sslObj);
  sys_free(h->sslConfig);
  sys_free(h->httpConfig);
  sys_free(h->body);
  OrvikWwanClient *client = h->client;
  *h = OrvikHttpContext{};
  h->client = client;
}

void OrvikWwanDataRequest::handleOrvikWwanDataRequest() {
  LOC_LOGD("handleOrvikWwanDataRequest");
  const OrvikText url = mClient->config()->url();
  OrvikProtocolContext *pc = mClient->protocolContext();
  int32_t st = ORVIKWWAN_DOWNLOAD_ENCODE_FAILED;
  if (pc && pc->encoder) st = doDownloadOrvikWwanData(url.c_str(), pc->encoder->buffer, pc->encoder->messageLength);
  if (st != 0) {
    mClient->setCycleState(2);
    mClient->onOrvikWwanDownloadResult(st, nullptr, 0);
  }
}

int32_t OrvikWwanDataRequest::doDownloadOrvikWwanData(const char *url, const uint8_t *body, uint32_t length) {
  LOC_LOGD("doDownloadOrvikWwanData");
  if (!mHttp) {
    mHttp = static_cast<OrvikHttpContext *>(sys_malloc(sizeof(OrvikHttpContext)));
    if (!mHttp) return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
    *mHttp = OrvikHttpContext{};
  }
  OrvikHttpContext *h = mHttp;
  const int32_t started = zubo_httpc_start();
  if (started != 0) {
    LOC_LOGE("HTTP Client start failed %d", (int)started);
    return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
  }
  h->client = mClient;
  uint16_t port = kOrvikPort;
  if (!orvikSplitUrl(url, mHost, port)) {
    LOC_LOGE("no server host in %s", url);
    return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
  }
  uint8_t addr[4] = {};
  // Without an address no connection may be tried.
  if (LocNetIface::LocNetIface_gethostbyname(mClient->netIface(), mHost.c_str(), addr) != 0) {
    LOC_LOGE("%s cannot be resolved", mHost.c_str());
    return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
  }
  char addrText[51] = {};
  if (!net_inet_ntop(2, addr, addrText, sizeof addrText)) return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;

  for (uint32_t attempt = 0; attempt < kOrvikAttempts; attempt++) {
    if (!h->sslObj) {
      h->sslObj = SSL_obj_new(SSL_ROLE_CLIENT);
      if (!h->sslObj) {
        LOC_LOGE("ERROR: Unable to create SSL context\n");
        releaseHttp();
        return ORVIKWWAN_DOWNLOAD_TLS_FAILED;
      }
      uint8_t *ca = nullptr;
      uint32_t size = 0;
      if (loc_util_read_file(ORVIK_CA_LIST_FILE, &ca, &size) != 0) {
        LOC_LOGE("ERROR: Reading source EFS file failed!!");
        releaseHttp();
        return ORVIKWWAN_DOWNLOAD_TLS_FAILED;
      }
      if (size == 0) {
        sys_free(ca);
        LOC_LOGE("ERROR: no certificate data.");
        releaseHttp();
        return ORVIKWWAN_DOWNLOAD_TLS_FAILED;
      }
      const int32_t stored = SSL_cert_store(ORVIK_CA_LIST_NAME, SSL_CERT_KIND_CA_LIST, ca, size);
      sys_free(ca);
      if (stored != 0) {
        LOC_LOGE("ERROR: failed to store %s\n", ORVIK_CA_LIST_NAME);
        releaseHttp();
        return ORVIKWWAN_DOWNLOAD_TLS_FAILED;
      }
      LOC_LOGD("%s is stored in NV memory\n", ORVIK_CA_LIST_NAME);
      if (SSL_cert_load(h->sslObj, SSL_CERT_KIND_CA_LIST, ORVIK_CA_LIST_NAME) != 0) {
        releaseHttp();
        LOC_LOGE("ERROR: Unable to load the SSL CA list");
        return ORVIKWWAN_DOWNLOAD_TLS_FAILED;
      }
      LOC_LOGD("ca_list.bin loaded from FLASH");
    }
    if (!h->sslConfig) {
      h->sslConfig = static_cast<SSL_config *>(sys_malloc(sizeof(SSL_config)));
      if (!h->sslConfig) return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
      if (!sslConfig(h->sslConfig)) {
        releaseHttp();
        return ORVIKWWAN_DOWNLOAD_TLS_FAILED;
      }
    }
    if (!h->session) {
      h->session = zubo_httpc_new_session(kOrvikSessionTimeoutMs, h->sslObj, http_client_cb, h, kOrvikBodyBuffer,
                                          kOrvikHeaderBuffer);
      if (!h->session) {
        releaseHttp();
        LOC_LOGE("No available http client session,%d ", 0);
        return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
      }
    }
    int32_t rc = zubo_httpc_configure_ssl(h->session, h->sslConfig);
    if (rc == 0 && h->httpConfig) rc = zubo_httpc_configure(h->session, static_cast<const httpc_config *>(h->httpConfig));
    if (rc != 0) {
      releaseHttp();
      LOC_LOGE("http client configuration failed on error: %d\n", (int)rc);
      return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
    }
    LOC_LOGI("zubo_Net_HTTPc_Connect start %s.", url);
    rc = zubo_httpc_connect(h->session, addrText, port);
    if (rc == 0) {
      LOC_LOGI("http client connect success");
      h->bodyLength = 0;
      h->bodyTooLong = false;
      h->retryAfter = 0;
      if (zubo_httpc_add_header_field(h->session, "Content-Type", "application/octet-stream") != 0 ||
          zubo_httpc_add_header_field(h->session, "User-Agent", "Tervo/1.00 ") != 0 ||
          zubo_httpc_set_body(h->session, body, length) != 0)
        return ORVIKWWAN_DOWNLOAD_REQUEST_FAILED;
      char path[256];
      const int n = snprintf(path, sizeof path, "%s", ORVIK_URL_PATH);
      if (n <= 0 || (size_t)n >= sizeof path) {
        LOC_LOGE("Failure in url string");
        return ORVIKWWAN_DOWNLOAD_REQUEST_FAILED;
      }
      LOC_LOGI("Sending HTTPS request");
      if (zubo_httpc_request(h->session, HTTPC_POST, path) != 0) return ORVIKWWAN_DOWNLOAD_REQUEST_FAILED;
      orvik_prot_free_encode(mClient->protocolContext());
      return ORVIKWWAN_DOWNLOAD_SUCCESS;
    }
    if (rc == HTTPC_ERR_SSL) {
      releaseHttp();
      continue;
    }
    LOC_LOGE("Http connect failure %d", (int)rc);
    return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
  }
  return ORVIKWWAN_DOWNLOAD_HTTP_FAILED;
}

void OrvikWwanDataRequest::http_client_cb(void *arg, int32_t state, void *response) {
  LOC_LOGD("http_client_cb");
  auto *h = static_cast<OrvikHttpContext *>(arg);
  if (!h || !h->client) {
    LOC_LOGE("HTTP arg error %d", (int)state);
    return;
  }
  const auto *r = static_cast<const httpc_response *>(response);
  const uint32_t code = r ? r->resp_code : 0;
  LOC_LOGD("HTTP respcode %d, state %d\n", (int)code, (int)state);
  // The client gives the header with the answer's first delivery only: an
  // answer whose body comes in pieces ends in a delivery without it.
  if (r && r->header && r->header_length) {
    int32_t after = 0;
    h->retryAfter = orvikHeaderValue(static_cast<const char *>(r->header), r->header_length, "Retry-After:", after)
                        ? after
                        : 0;
  }
  // The body comes in pieces: each is kept until the answer is complete.
  if (r && r->data && r->length && state >= 0) {
    if (h->bodyLength + r->length > kOrvikBodyBuffer) {
      h->bodyTooLong = true;
    } else {
      auto *grown = static_cast<uint8_t *>(sys_realloc(h->body, h->bodyLength + r->length));
      if (!grown) {
        h->bodyTooLong = true;
      } else {
        memcpy(grown + h->bodyLength, r->data, r->length);
        h->body = grown;
        h->bodyLength += r->length;
      }
    }
  }
  if (state > 0) {
    LOC_LOGD("HTTP Client to receive more data");
    return;
  }
  OrvikWwanClient *client = h->client;
  // One answer a request: a late error after the complete answer is not a
  // second result.
  h->client = nullptr;
  int32_t status = ORVIKWWAN_DOWNLOAD_BAD_RESPONSE;
  uint8_t *data = nullptr;
  uint32_t length = 0;
  if (state < 0) {
    if (state == HTTPC_RX_ERROR_CLOSED) LOC_LOGE("HTTP Client server closed ");
    else LOC_LOGE("HTTP Client Receive error: %d", (int)state);
  } else if (code == 200) {
    if (h->bodyTooLong) {
      LOC_LOGE("HTTP malloc error");
    } else if (h->bodyLength == 0) {
      LOC_LOGE("EMPTY response");
    } else {
      data = h->body;
      length = h->bodyLength;
      h->body = nullptr;
      h->bodyLength = 0;
      status = ORVIKWWAN_DOWNLOAD_SUCCESS;
    }
    if (!h->bodyTooLong) {
      client->setCycleState(2);
      LOC_LOGI("HTTP RECEIVED RESPOSNE: total size %d, response code %d\n", (int)length, 200);
    }
  } else if (code == 503) {
    const int32_t after = h->retryAfter;
    LOC_LOGI("HTTP retry after time : %d", (int)after);
    if (client->nvItems()) client->nvItems()->setRetryAfterTime(after > 0 ? (uint64_t)after : 0);
  } else if (code != 400) {
    LOC_LOGE("HTTP Reponse code %d is not handled", (int)code);
  }
  client->onOrvikWwanDataDownloadResult(status, data, length);
}

}  // namespace ravel_orvikwwan
