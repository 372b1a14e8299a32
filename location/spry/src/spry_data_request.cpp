// The Spry data download over the location clients' data call.
#include "spry_data_request.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "loc_cfg.h"
#include "loc_log.h"
#include "loc_net_iface.h"
#include "loc_os.h"
#include "loc_platform.h"
#include "net_resolv.h"
#include "spry_client.h"
#include "spry_config.h"
#include "spry_user_agent.h"
#include "ssl_cert_store.h"
#include "vekt.h"

namespace ravel_spry {

namespace {

constexpr int32_t kPiece = 128;
constexpr uint32_t kMaxBuffer = 4194304;
// A plain server that stops sending mid-response would hold the download
// task for good; a read waits this long for its next bytes.
constexpr int32_t kReadTimeoutMs = 60000;
constexpr const char *kCaListName = "loc_spry_ca_list";
constexpr const char *kUaProfile = "http://www.openmobilealliance.org/tech/profiles/UAPROF/ccppschema-20021212#";

bool is_trim(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// A URL longer than the download URL holds is cut, as it names no server
// the engine could have given.
SpryDownloadUrl trim(const char *s) {
  size_t b = 0, e = strlen(s);
  while (b < e && is_trim(s[b])) b++;
  while (e > b && is_trim(s[e - 1])) e--;
  SpryDownloadUrl t;
  t.assign(s + b, e - b, true);
  return t;
}

bool starts_with(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// The offset of needle in the n bytes at hay, or -1.
int32_t find_in(const char *hay, uint32_t n, const char *needle) {
  const size_t k = strlen(needle);
  for (uint32_t i = 0; i + k <= n; i++)
    if (memcmp(hay + i, needle, k) == 0) return (int32_t)i;
  return -1;
}

bool client_error(long code) {
  return code == 400 || (code >= 402 && code <= 406) || (code >= 408 && code <= 411) ||
         (code >= 413 && code <= 415) || code == 417 || code == 426;
}

}  // namespace

int StringBuffer::append(const char *bytes, uint32_t n) {
  if (n > kSpryMaxResponse || mCapacity > kMaxBuffer) return 0;
  if (mLength + n >= mCapacity) {
    uint32_t grown = mCapacity * 2 > mLength + n ? mCapacity * 2 : mLength + n;
    if (grown == mLength + n) grown++;
    char *p = static_cast<char *>(sys_realloc(mData, grown));
    if (!p) return 0;
    mData = p;
    mCapacity = grown;
  }
  if (n) memcpy(mData + mLength, bytes, n);
  mLength += n;
  mData[mLength] = 0;
  return 1;
}

int32_t StringBuffer::find(const char *text, uint32_t from) const {
  if (!mData || !text) return -1;
  const size_t n = strlen(text);
  if (n == 0) return from <= mLength ? (int32_t)from : -1;
  for (uint32_t i = from; i + n <= mLength; i++)
    if (memcmp(mData + i, text, n) == 0) return (int32_t)i;
  return -1;
}

StringBuffer StringBuffer::substr(uint32_t from) const { return substr(from, mLength); }

StringBuffer StringBuffer::substr(uint32_t from, uint32_t n) const {
  if (from > mLength) from = mLength;
  if (n > mLength - from) n = mLength - from;
  StringBuffer out;
  if (!out.append(data() + from, n)) {
    LOC_LOGE("SpryDataRequest.cpp:String buffer allocation failed!");
    out.release();
  }
  return out;
}

void StringBuffer::dropFront(uint32_t n) {
  if (n > mLength) n = mLength;
  if (!mData) return;
  memmove(mData, mData + n, mLength - n);
  mLength -= n;
  mData[mLength] = 0;
}

void StringBuffer::release() {
  if (mData) sys_free(mData);
  mData = nullptr;
  mCapacity = mLength = 0;
}

void PalNetIf::init(bool secure, LocNetIface *net, const SpryConfig *config) {
  mSecure = secure;
  mNet = net;
  mConfig = config;
}

int PalNetIf::resolve(const char *host, uint16_t port) {
  LOC_LOGD("PalNetIf::resolve %s", host);
  if (!mHost.assign(host)) return SPRY_DOWNLOAD_DNS_FAILED;
  mAddr = {};
  mAddr.sin_family = ZUBO_AF_INET;
  mAddr.sin_port = (uint16_t)((port >> 8) | (port << 8));
  uint8_t a[4];
  if (LocNetIface::LocNetIface_gethostbyname(mNet, mHost.c_str(), a) != 0) return SPRY_DOWNLOAD_DNS_FAILED;
  memcpy(&mAddr.sin_addr, a, 4);
  return 0;
}

int PalNetIf::openSocket() {
  mSocket = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
  return mSocket < 0 ? SPRY_DOWNLOAD_SOCKET_FAILED : 0;
}

int PalNetIf::connect() {
  if (zubo_connect(mSocket, &mAddr, sizeof mAddr) != 0) {
    zubo_socketclose(mSocket);
    mSocket = -1;
    return SPRY_DOWNLOAD_CONNECT_FAILED;
  }
  if (!mSecure) return 0;
  if (mSslObj) return SPRY_DOWNLOAD_TLS_FAILED;
  mSslObj = SSL_obj_new(SSL_ROLE_CLIENT);
  if (!mSslObj) return SPRY_DOWNLOAD_TLS_FAILED;
  uint8_t *ca = nullptr;
  uint32_t size = 0;
  const int rc = loc_util_read_file(mConfig->caPath().c_str(), &ca, &size);
  if (rc != 0) {
    LOC_LOGE("PalNetIf.cpp:loc_util_ssl_store_read_from_EFS_file failed: ret %d", rc);
    return SPRY_DOWNLOAD_TLS_FAILED;
  }
  const int32_t stored = SSL_cert_store(kCaListName, SSL_CERT_KIND_CA_LIST, ca, size);
  sys_free(ca);
  if (stored != 0 || SSL_cert_load(mSslObj, SSL_CERT_KIND_CA_LIST, kCaListName) != 0)
    return SPRY_DOWNLOAD_TLS_FAILED;
  mSslCon = SSL_con_new(mSslObj, SSL_PROTOCOL_TLS);
  if (!mSslCon) return SPRY_DOWNLOAD_TLS_FAILED;
  mSslConfig = {};
  mSslConfig.protocol = 51;
  mSslConfig.domain_check = 1;
  // A name cut to fit would be checked against a name the server was never
  // given: a host too long for the check is refused.
  if (mHost.size() >= SSL_MATCH_NAME_LEN) {
    LOC_LOGE("host name of %u bytes too long for the certificate check", (unsigned)mHost.size());
    return SPRY_DOWNLOAD_TLS_FAILED;
  }
  memcpy(mSslConfig.match_name, mHost.c_str(), mHost.size() + 1);
  // Server name indication carries host names only: the TLS layer refuses
  // an address there, which would make every server given by address fail.
  uint8_t literal[16];
  if (net_inet_pton(2, mHost.c_str(), literal) != 0 && net_inet_pton(3, mHost.c_str(), literal) != 0) {
    mSslConfig.sni_name = mHost.c_str();
    mSslConfig.sni_name_len = (uint16_t)mHost.size();
  }
  if (SSL_configure(mSslCon, &mSslConfig) != 0 || SSL_fd_set(mSslCon, mSocket) != 0) return SPRY_DOWNLOAD_TLS_FAILED;
  const int32_t hs = SSL_connect(mSslCon);
  vekt_timer_sleep(50ull * VEKT_COUNTS_PER_MS);
  if (hs == SSL_OK_HS) {
    LOC_LOGD("TLS handshake done");
    return 0;
  }
  LOC_LOGE("TLS handshake failed: %d", (int)hs);
  close();
  return SPRY_DOWNLOAD_TLS_FAILED;
}

int PalNetIf::write(const char *request, uint32_t length) {
  const int32_t want = (int32_t)length;
  const int32_t put = mSslCon ? SSL_write(mSslCon, request, want) : zubo_send(mSocket, request, want, 0);
  if (put != want) {
    LOC_LOGE("SpryDataRequest.cpp:SPRY DL : sock.write failed, ret %d", (int)put);
    close();
    return SPRY_DOWNLOAD_SEND_FAILED;
  }
  return 0;
}

int32_t PalNetIf::read(char *buffer, int32_t size) {
  if (mSslCon) return SSL_read(mSslCon, buffer, size);
  if (mSocket < 0) return -1;
  zubo_fd_set_t set;
  zubo_fd_zero(&set);
  zubo_fd_set(mSocket, &set);
  if (zubo_select(&set, nullptr, nullptr, kReadTimeoutMs) <= 0) {
    LOC_LOGE("no data for %d ms", (int)kReadTimeoutMs);
    return -1;
  }
  return zubo_recv(mSocket, buffer, size, 0);
}

void PalNetIf::close() {
  if (mSslCon) {
    if (SSL_shutdown(mSslCon) != 0) LOC_LOGE("SSL_shutdown failed");
    mSslCon = 0;
  }
  if (mSslObj) {
    if (SSL_obj_free(mSslObj) != 0) LOC_LOGE("SSL_obj_free failed");
    mSslObj = 0;
  }
  if (mSocket >= 0) zubo_socketclose(mSocket);
  mSocket = -1;
}

int32_t spryReadResponse(SpryReadFn read, void *ctx, bool secure, StringBuffer &body, SpryUrl &location) {
  StringBuffer buf;
  char piece[kPiece];
  LOC_LOGD("SpryDataRequest.cpp:SPRY DL : sock.read : extract header");
  // Each piece is searched once, with the three bytes before it, so a long
  // header costs its length and not its square.
  uint32_t scanned = 0;
  while (buf.find("\r\n\r\n", scanned) < 0) {
    scanned = buf.length() > 3 ? buf.length() - 3 : 0;
    const int32_t n = read(ctx, piece, kPiece);
    if (n <= 0) break;
    LOC_LOGD("SpryDataRequest.cpp:SPRY DL : sock.read : recvd %d bytes", (int)n);
    if (!buf.append(piece, (uint32_t)n)) return SPRY_DOWNLOAD_NO_MEMORY;
    if (buf.length() > kSpryMaxResponse) return SPRY_DOWNLOAD_BAD_RESPONSE;
  }
  const int32_t end = buf.find("\r\n\r\n");
  const uint32_t headerLength = end < 0 ? buf.length() : (uint32_t)end;
  if (headerLength == 0) return SPRY_DOWNLOAD_BAD_RESPONSE;
  // The header is read in place, ended where its blank line starts; the
  // line end goes back before the body is taken.
  char *const header = buf.bytes();
  header[headerLength] = 0;
  if (!starts_with(header, "HTTP/1.1") && !starts_with(header, "HTTP/1.0")) return SPRY_DOWNLOAD_BAD_RESPONSE;
  const long code = strtol(header + 8, nullptr, 10);
  if (client_error(code)) return SPRY_DOWNLOAD_HTTP_CLIENT_ERROR;
  if (code >= 500 && code <= 505) return SPRY_DOWNLOAD_HTTP_SERVER_ERROR;
  if (code == 301 || code == 302 || code == 303 || code == 304 || code == 307 || code == 308) {
    const int32_t at = find_in(header, headerLength, "Location:");
    if (at < 0) return SPRY_DOWNLOAD_BAD_RESPONSE;
    uint32_t b = (uint32_t)at + 9;
    while (b < headerLength && is_trim(header[b])) b++;
    uint32_t e = b;
    while (e < headerLength && header[e] != ' ' && (unsigned char)header[e] >= 32 && header[e] != 127) e++;
    if (!location.assign(header + b, e - b)) {
      LOC_LOGE("HTTP redirect %d: a new location of %u bytes is too long", (int)code, (unsigned)(e - b));
      return SPRY_DOWNLOAD_BAD_RESPONSE;
    }
    LOC_LOGI("HTTP redirect %d, new location: %s", (int)code, location.c_str());
    const bool toSecure = location.starts_with("https://"), toPlain = location.starts_with("http://");
    if ((secure && toSecure) || (!secure && toPlain)) return SPRY_DOWNLOAD_REDIRECT;
    if (toSecure || toPlain) {
      LOC_LOGE("cross redirection between http and https not allowed. HTTP new location: %s", location.c_str());
      return SPRY_DOWNLOAD_CROSS_REDIRECT;
    }
    return SPRY_DOWNLOAD_BAD_RESPONSE;  // no absolute location to follow
  }
  if (code != 200 || end < 0) return SPRY_DOWNLOAD_BAD_RESPONSE;
  const int32_t cl_at = find_in(header, headerLength, "Content-Length:");
  if (cl_at < 0) return SPRY_DOWNLOAD_BAD_RESPONSE;
  char *stop = nullptr;
  const long long length = strtoll(header + cl_at + 15, &stop, 10);
  if (stop == header + cl_at + 15 || length < 0) return SPRY_DOWNLOAD_BAD_RESPONSE;
  if (length > (long long)kSpryMaxResponse || (long long)end + length > (long long)kSpryMaxResponse)
    return SPRY_DOWNLOAD_BAD_RESPONSE;
  header[headerLength] = '\r';
  const uint32_t expected = (uint32_t)end + (uint32_t)length + 4;
  LOC_LOGD("SpryDataRequest.cpp:SPRY dl : expectedTotalLength %d bytes", (int)expected);
  while (buf.length() < expected) {
    const int32_t n = read(ctx, piece, kPiece);
    if (n <= 0) break;
    if (!buf.append(piece, (uint32_t)n)) return SPRY_DOWNLOAD_NO_MEMORY;
    if (buf.length() > kSpryMaxResponse) return SPRY_DOWNLOAD_BAD_RESPONSE;
  }
  if (buf.length() - (uint32_t)end - 4 != (uint32_t)length) return SPRY_DOWNLOAD_BAD_RESPONSE;
  // The body stays in the buffer it came in: no second copy of up to 2 MiB.
  buf.dropFront((uint32_t)end + 4);
  body = static_cast<StringBuffer &&>(buf);
  return SPRY_DOWNLOAD_SUCCESS;
}

int spryRegionHint(const char *path, bool allowed) {
  if (!allowed) {
    LOC_LOGD("SpryDataRequest.cpp:SPRY URL region update not allowed by config.");
    return 0;
  }
  const char *s = strstr(path, "spry3"), *dot = strchr(path, '.');
  if (!s || !dot || dot < s + 5) {
    LOC_LOGD("path unexpected [%s]", path);
    return 0;
  }
  for (const char *c = s + 5; c < dot; c++)
    if (*c == 'b' || *c == 'c') return 2;
  return 1;
}

SpryPath spryDurationPath(const SpryPath &path, uint32_t hours, bool allowed) {
  if (!allowed) {
    LOC_LOGD("SpryDataRequest.cpp:SPRY URL duration update not allowed by config.");
    return path;
  }
  const char *suffix = "";
  if (hours == 24)
    suffix = "_24h";
  else if (hours == 72)
    suffix = "_72h";
  else if (hours != 168) {
    LOC_LOGE("SpryDataRequest.cpp:Invalid file duration in config %d days, default to 3 days", (int)(hours / 24));
    suffix = "_72h";
  }
  const size_t dot = path.find('.');
  if (dot == SpryPath::npos) {
    LOC_LOGE("No . char in fileName [%s]", path.c_str());
    return path;
  }
  // A path holds a download URL's bytes and the four of the suffix.
  SpryPath out;
  out.assign(path.c_str(), dot);
  out.append(suffix);
  out.append(path.c_str() + dot, path.size() - dot);
  return out;
}

SpryDataRequest::SpryDataRequest(SpryConfig *config, SpryNvItems *nv, LocNetIface *net, SpryClient *client)
    : mConfig(config), mNv(nv), mNet(net), mClient(client), mUserAgent(config, nv) {}

namespace {
uint32_t shuffle_draw(uint32_t bound) {
  static uint32_t state = 0x9E3779B9u;
  state ^= (uint32_t)loc_os_get_time_of_day();
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return bound ? state % bound : 0;
}
}  // namespace

int32_t SpryDataRequest::downloadFromServers(uint32_t type, StringBuffer &body) {
  LocTextList<SpryDownloadUrl::capacity, kSpryServersMax> servers;
  for (const SpryUrl &s : mConfig->spryServers()) servers.push(s.c_str());
  int regionHint = 0;
  if (type == 1) {
    for (size_t i = 0; i < servers.size(); i++) {
      const size_t slash = servers[i].rfind('/');
      if (slash == SpryDownloadUrl::npos) {
        LOC_LOGE("invalid url %s", servers[i].c_str());
        continue;
      }
      if (i == 0) regionHint = spryRegionHint(servers[i].c_str() + slash + 1, mConfig->urlRegionUpdate());
      servers[i].cut(slash + 1);
      servers[i].append("spry3int.bin");  // a download URL has room for it
    }
  }
  for (size_t i = servers.size(); i > 1; i--) std::swap(servers[i - 1], servers[shuffle_draw((uint32_t)i)]);
  const bool throttle = mConfig->throttleEnabled();
  const int64_t now = loc_get_time_ms();
  int32_t last = -1;
  uint32_t dropped = 0;
  for (const SpryDownloadUrl &server : servers) {
    LOC_LOGD("request type: %d, trying server %s...", (int)type, server.c_str());
    if (mClient && !mClient->checkRetryThrottle(server.c_str(), type)) {
      dropped++;
      LOC_LOGD("check Spry request retry limit for %s. out of limit. retry dropped.", server.c_str());
      continue;
    }
    LOC_LOGD("check Spry request retry limit for %s. within limit. retry allowed.", server.c_str());
    if (mClient && !mClient->checkRetryThrottle("", type)) {
      dropped++;
      continue;
    }
    body.release();
    last = downloadWithRedirects(server.c_str(), type, regionHint, body);
    // A server that refuses the connection is down, not the data call
    // (whose failure never reaches this loop): the next one is tried.
    if (last == SPRY_DOWNLOAD_CONNECT_FAILED || last == SPRY_DOWNLOAD_DNS_FAILED) continue;
    if (throttle && mNv) {
      mNv->incrementDailyCount(SpryNvItems::attemptKey(server.c_str(), type), now);
      mNv->incrementDailyCount(SpryNvItems::attemptKey("", type), now);
    }
    if (last == SPRY_DOWNLOAD_SUCCESS) return last;
    if (last == SPRY_DOWNLOAD_NO_MEMORY || last == SPRY_DOWNLOAD_HTTP_CLIENT_ERROR ||
        last == SPRY_DOWNLOAD_HTTP_SERVER_ERROR)
      break;
  }
  if (!servers.empty() && dropped == servers.size()) last = SPRY_DOWNLOAD_THROTTLED;
  body.release();
  return last;
}

void SpryDataRequest::download(uint32_t type) {
  StringBuffer body;
  const int32_t status = downloadFromServers(type, body);
  if (!mClient) return;
  if (type == 1) mClient->onSpryIntegrityResult(status, std::move(body));
  else mClient->onSpryDownloadResult(status, std::move(body));
}

int32_t SpryDataRequest::downloadWithRedirects(const char *url, uint32_t type, int regionHint, StringBuffer &body) {
  SpryDownloadUrl current;
  current.assign(url, strlen(url), true);
  for (int i = 0; i < 6; i++) {
    SpryUrl location;
    const int32_t rc = downloadOnce(current.c_str(), type, regionHint, body, location);
    if (rc != SPRY_DOWNLOAD_REDIRECT) {
      LOC_LOGI("SPRY download %s", rc == SPRY_DOWNLOAD_SUCCESS ? "success" : "fail");
      return rc;
    }
    LOC_LOGI("SPRY download redirect to %s", location.c_str());
    current.assign(location.c_str(), location.size());
  }
  return SPRY_DOWNLOAD_BAD_RESPONSE;
}

namespace {
int32_t read_from(void *ctx, char *buffer, int32_t size) { return static_cast<PalNetIf *>(ctx)->read(buffer, size); }
}  // namespace

int32_t SpryDataRequest::downloadOnce(const char *rawUrl, uint32_t type, int regionHint, StringBuffer &body,
                                      SpryUrl &location) {
  const SpryDownloadUrl url = trim(rawUrl);
  LOC_LOGI("download from %s...", url.c_str());
  bool secure;
  size_t hostAt;
  if (url.starts_with("http://")) {
    secure = false;
    hostAt = 7;
  } else if (url.starts_with("https://")) {
    secure = true;
    hostAt = 8;
  } else {
    LOC_LOGE("unsupported url %s", url.c_str());
    return SPRY_DOWNLOAD_BAD_URL;
  }
  const size_t slash = url.find('/', hostAt);
  if (slash == SpryDownloadUrl::npos) {
    LOC_LOGE("invalid url %s", url.c_str());
    return SPRY_DOWNLOAD_BAD_URL;
  }
  SpryDownloadUrl host;
  host.assign(url.c_str() + hostAt, slash - hostAt);
  SpryPath path;
  path.assign(url.c_str() + slash, url.size() - slash);
  if (mConfig->forceHttp() && mConfig->forceHttps()) {
    LOC_LOGE("SpryDataRequest.cpp:Invalid config to force both HTTP and HTTPS");
  } else if (mConfig->forceHttp() && secure) {
    secure = false;
    LOC_LOGD("SpryDataRequest.cpp:Enforcing isSecure: %d", 0);
  } else if (mConfig->forceHttps() && !secure) {
    secure = true;
    LOC_LOGD("SpryDataRequest.cpp:Enforcing isSecure: %d", 1);
  }
  if (type == 0 || regionHint == 0) regionHint = spryRegionHint(path.c_str(), mConfig->urlRegionUpdate());
  if (regionHint == 1) secure = false;
  if (regionHint == 2) secure = true;
  if (type == 0) path = spryDurationPath(path, mConfig->fileDurationHours(), mConfig->urlDurationUpdate());
  uint16_t port = secure ? 443 : 80;
  const size_t colon = host.find(':');
  if (colon != SpryDownloadUrl::npos) {
    port = (uint16_t)strtoul(host.c_str() + colon + 1, nullptr, 10);
    host.cut(colon);
  }
  LOC_LOGI("FINAL hostname:%s port:%d path:%s", host.c_str(), (int)port, path.c_str());
  if (host.empty()) return SPRY_DOWNLOAD_BAD_URL;

  PalNetIf net;
  net.init(secure, mNet, mConfig);
  int rc = net.resolve(host.c_str(), port);
  if (rc == 0) rc = net.openSocket();
  if (rc == 0) rc = net.connect();
  if (rc != 0) return rc;
  SpryField versions;
  mUserAgent.build(mAgent, versions);
  // The request's bound holds the longest path, host and user agent.
  mRequest.clear();
  for (const char *part : {"GET ", path.c_str(), " HTTP/1.1\r\nHost: ", host.c_str(),
                           " \r\nAccept: */*, application/vnd.wap.mms-message, application/vnd.wap.sic\r\n"
                           "x-wap-profile: ",
                           kUaProfile, "\r\nUser-Agent: ", mAgent.c_str(), "\r\n\r\n"})
    mRequest.append(part);
  LOC_LOGD("SpryDataRequest.cpp:SPRY DL : sock.write");
  rc = net.write(mRequest.c_str(), (uint32_t)mRequest.size());
  if (rc != 0) return rc;
  rc = spryReadResponse(read_from, &net, secure, body, location);
  if (rc != SPRY_DOWNLOAD_SUCCESS) return rc;
  if (!(versions == "-")) mUserAgent.saveImageVersions(versions.c_str());
  if (body.length() >= 7) LOC_LOGD("body byte 7: 0x%02x", (unsigned)(uint8_t)body.data()[6]);
  return SPRY_DOWNLOAD_SUCCESS;
}

}  // namespace ravel_spry
