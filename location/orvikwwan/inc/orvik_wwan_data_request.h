// One upload of the WWAN positioning client: a POST of the encoded message
// over HTTPS (the HTTP client with TLS, the CA list of the file system) to
// the configured server, and the server's answer back to the client.
#ifndef ORVIK_WWAN_DATA_REQUEST_H
#define ORVIK_WWAN_DATA_REQUEST_H

#include <stdint.h>

#include "loc_os.h"
#include "orvik_wwan_config.h"
#include "zubo_ssl.h"

#define ORVIK_CA_LIST_FILE "/datatx/ca_list.bin"
#define ORVIK_CA_LIST_NAME "ca_list.bin"
#define ORVIK_URL_PATH "/uds/v4?orvikclientv4"

namespace ravel_orvikwwan {

class OrvikWwanClient;

constexpr uint32_t kOrvikSessionTimeoutMs = 10000;
constexpr uint32_t kOrvikBodyBuffer = 0x2800;
constexpr uint32_t kOrvikHeaderBuffer = 0x400;
constexpr uint16_t kOrvikPort = 443;
constexpr uint32_t kOrvikAttempts = 2;

struct OrvikHttpContext {
  uint32_t session = 0;
  uint32_t sslObj = 0;
  SSL_config *sslConfig = nullptr;
  void *httpConfig = nullptr;  // never made here; applied and released when present
  OrvikWwanClient *client = nullptr;
  // The body gathered over the client's deliveries of one answer.
  uint8_t *body = nullptr;
  uint32_t bodyLength = 0;
  bool bodyTooLong = false;
  // The answer's Retry-After, read from the one delivery that has the header.
  int32_t retryAfter = 0;
};

// The host (and port, 443 without one) of a server address: a leading
// "https://" or "http://" is skipped, a path after the host is not part
// of it. False for an empty host or a bad port.
bool orvikSplitUrl(const char *url, OrvikText &host, uint16_t &port);
// The value of a header field (the name with its colon, in any letter
// case) as a decimal number; false when the field or its value is missing.
bool orvikHeaderValue(const char *header, uint32_t length, const char *name, int32_t &value);

class OrvikWwanDataRequest : public LocHeapObject {
public:
  explicit OrvikWwanDataRequest(OrvikWwanClient *client);
  ~OrvikWwanDataRequest();
  // On the download task; a non-zero status ends the cycle at once.
  void handleOrvikWwanDataRequest();
  int32_t doDownloadOrvikWwanData(const char *url, const uint8_t *body, uint32_t length);
  bool sslConfig(SSL_config *config);  // false: the host does not fit the check
  // The session, TLS object, configurations and gathered body go.
  void releaseHttp();
  static void http_client_cb(void *arg, int32_t state, void *response);

private:
  OrvikHttpContext *mHttp = nullptr;
  OrvikWwanClient *mClient;
  OrvikText mHost;
};

}  // namespace ravel_orvikwwan

#endif
