// The Spry data download: the predicted-orbit file (type 0) or its
// integrity file (type 1) fetched with HTTP/1.1 of our own over a plain
// socket or TLS, following redirects within the same scheme, into memory
// (never onto flash) with a 2 MiB bound.
#ifndef SPRY_DATA_REQUEST_H
#define SPRY_DATA_REQUEST_H

#include <stdint.h>

#include "spry_user_agent.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

class LocNetIface;

namespace ravel_spry {

class SpryClient;
class SpryConfig;
class SpryNvItems;

enum SPRY_DOWNLOAD_STATUS : int32_t {
  SPRY_DOWNLOAD_SUCCESS = 0,
  SPRY_DOWNLOAD_BAD_URL = 1,
  SPRY_DOWNLOAD_DNS_FAILED = 2,
  SPRY_DOWNLOAD_SOCKET_FAILED = 3,
  SPRY_DOWNLOAD_CONNECT_FAILED = 4,
  SPRY_DOWNLOAD_SEND_FAILED = 5,
  SPRY_DOWNLOAD_BAD_RESPONSE = 6,
  SPRY_DOWNLOAD_THROTTLED = 7,
  SPRY_DOWNLOAD_NO_MEMORY = 8,
  SPRY_DOWNLOAD_TLS_FAILED = 9,
  SPRY_DOWNLOAD_CROSS_REDIRECT = 10,
  SPRY_DOWNLOAD_REDIRECT = 11,
  SPRY_DOWNLOAD_HTTP_CLIENT_ERROR = 12,
  SPRY_DOWNLOAD_HTTP_SERVER_ERROR = 13,
};

constexpr uint32_t kSpryMaxResponse = 2097152;

// A growing NUL-terminated byte buffer on the system heap.
class StringBuffer {
  char *mData = nullptr;
  uint32_t mCapacity = 0;
  uint32_t mLength = 0;

public:
  StringBuffer() = default;
  ~StringBuffer() { release(); }
  StringBuffer(const StringBuffer &) = delete;
  StringBuffer &operator=(const StringBuffer &) = delete;
  // The bytes change hands; the source is left empty.
  StringBuffer(StringBuffer &&o) noexcept { take(o); }
  StringBuffer &operator=(StringBuffer &&o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  // 1, or 0 (the buffer unchanged) when n is over 2 MiB, the buffer is
  // already over 4 MiB, or it cannot grow.
  int append(const char *bytes, uint32_t n);
  // The offset of text at or after from, or -1.
  int32_t find(const char *text, uint32_t from = 0) const;
  // Copies on the system heap, clamped to the length; empty when the copy
  // finds no memory.
  StringBuffer substr(uint32_t from) const;
  StringBuffer substr(uint32_t from, uint32_t n) const;
  uint32_t length() const { return mLength; }
  const char *data() const { return mData ? mData : ""; }
  // Cuts the first n bytes away, in place.
  void dropFront(uint32_t n);
  void clear() { mLength = 0; if (mData) mData[0] = 0; }
  void release();
  // The bytes themselves, null while none are held.
  char *bytes() { return mData; }

private:
  void take(StringBuffer &o) {
    mData = o.mData;
    mCapacity = o.mCapacity;
    mLength = o.mLength;
    o.mData = nullptr;
    o.mCapacity = o.mLength = 0;
  }
};

using SpryDownloadUrl = LocText<kSpryDownloadUrlBytes>;
// A path with its duration suffix.
using SpryPath = LocText<SpryDownloadUrl::capacity + 4>;

// One HTTP request's connection.
class PalNetIf {
public:
  PalNetIf() = default;
  ~PalNetIf() { close(); }
  PalNetIf(const PalNetIf &) = delete;
  PalNetIf &operator=(const PalNetIf &) = delete;
  void init(bool secure, LocNetIface *net, const SpryConfig *config);
  int resolve(const char *host, uint16_t port);
  int openSocket();
  int connect();
  int write(const char *request, uint32_t length);
  int32_t read(char *buffer, int32_t size);
  void close();

private:
  LocNetIface *mNet = nullptr;
  const SpryConfig *mConfig = nullptr;
  bool mSecure = false;
  zubo_sockaddr_in mAddr{};
  SpryDownloadUrl mHost;
  int32_t mSocket = -1;
  uint32_t mSslObj = 0;
  uint32_t mSslCon = 0;
  SSL_config mSslConfig{};
};

// Reads one response through read (128-byte pieces; a result <= 0 ends the
// stream) and applies the status rules: the body for 200, the new location
// for a redirect within the scheme (11), or the failure's status.
typedef int32_t (*SpryReadFn)(void *ctx, char *buffer, int32_t size);
// The body is the response's own buffer; a location longer than a URL
// field holds is a bad response.
int32_t spryReadResponse(SpryReadFn read, void *ctx, bool secure, StringBuffer &body, SpryUrl &location);

// The region hint of a path: 0 none, 1 plain, 2 secure.
int spryRegionHint(const char *path, bool allowed);
// The path with the duration suffix put before its first ".".
SpryPath spryDurationPath(const SpryPath &path, uint32_t hours, bool allowed);

class SpryDataRequest {
public:
  SpryDataRequest(SpryConfig *config, SpryNvItems *nv, LocNetIface *net, SpryClient *client = nullptr);
  ~SpryDataRequest() = default;
  // Tries the configured servers in random order under the daily
  // throttles and reports exactly one result to the client.
  void download(uint32_t type);
  // The same, returning the result: the status and the body.
  int32_t downloadFromServers(uint32_t type, StringBuffer &body);
  // At most six requests; 6 after the sixth redirect.
  int32_t downloadWithRedirects(const char *url, uint32_t type, int regionHint, StringBuffer &body);
  int32_t downloadOnce(const char *url, uint32_t type, int regionHint, StringBuffer &body, SpryUrl &location);

private:
  SpryConfig *mConfig;
  SpryNvItems *mNv;
  LocNetIface *mNet;
  SpryClient *mClient;
  SpryUserAgent mUserAgent;
  // The request and its user agent, kept here rather than on the download
  // task's stack; the task makes one request at a time.
  SpryAgentText mAgent;
  LocText<SpryPath::capacity + SpryDownloadUrl::capacity + kSpryAgentBytes + 256> mRequest;
};

}  // namespace ravel_spry

#endif
