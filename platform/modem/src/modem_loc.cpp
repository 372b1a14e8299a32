// The modem's location service (80): event registration, fix sessions
// started and stopped by the firmware, and from a running session position
// reports, satellite reports and NMEA-free status taken from the scenario's
// track. "gnss.track" is a list of points "T:LAT:LON:ALT:SPEED:HEADING:ACC:SATS"
// separated by ';' (T seconds from the track's start, speed m/s, heading
// degrees, accuracy m, satellites in view); "gnss.time" is the track's
// start in UTC milliseconds. A periodic session's n-th report, n times its
// interval after the start, gives the last point at or before that time.
// Without a track a start answers with one report of "gnss.latitude" and
// "gnss.longitude" (none while "gnss.fix" is 0), as the GNSS API expects.
// Circular geofences are watched against the same track, whose clock for
// them starts when the first geofence is added: every custom
// responsiveness (at least a second) the point then due is inside or
// outside each geofence, and a change that its breach mask asks for is
// told to the client that added it, with that point, while its events
// include breaches. A geofence's first look counts as entering when the
// point is inside. The last pseudo client identifier injected is kept.
// Assistance data: the parts of a Spry file are put together and, once the
// last one is in, the file counts as injected (its size and FNV-1a hash are
// kept); injected times and the version check are kept; the server list
// comes from "spry.servers" (blank-separated URLs) and the back-off from
// "gnss.backoff" (ms; none without it). "loc spry-request [URL...]" and
// "loc time-request" send the engine's own asks to the registered client.
// A batching session keeps the point due every interval (its clock starts
// with it) in a batch of at most the size given at its initialisation
// (100 at most); a full batch is told to the client once while its events
// include it, and then drops its oldest fix for each new one. A read takes
// up to five fixes, newest first.
// Distance tracking: each session looks at the track as its points come
// due (its own clock), adds up the way from point to point, and once that
// reaches its distance sends the point (0x48) to the client that started
// it and counts afresh from there. The last fix the engine made (of a
// session, a batch or a distance look) answers the zero-power position
// (0x38) and the best available position (0x42), with that fix's own
// time; without one they carry no position. Each fix costs the receiver
// 1000 units (0.1 mWs) of energy since this start; "gnss.energy" is what
// the earlier starts used.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "loc_nexo_v02.h"
#include "modem_loc_orvik.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"

namespace {

namespace ln = loc_nexo;

// One point of the track. Points stay in the order the text gives them and are not sorted, while
// index_at expects t to rise from point to point.
struct point {
  double t, lat, lon, alt, speed, heading, acc;
  uint32_t sats;
};

// The service has one fix session; a new start takes it over, client and id included.
struct session {
  bool active = false;
  bool single = false;
  uint8_t id = 0;
  uint32_t interval = 1000;
  // Reports made since the start. It gives both the next due time, start_ms + sent * interval, and
  // the place on the track to report.
  uint32_t sent = 0;
  int64_t start_ms = 0;
  ipc_router_address client{};
};

// unknown holds until the first look, so that a first look inside can count as entering while a
// first look outside is not taken for leaving.
enum class fence_side : uint8_t { unknown, inside, outside };

struct fence {
  uint32_t id;
  double lat, lon;
  uint32_t radius;
  uint8_t breach_mask;  // 1 entering, 2 leaving
  uint32_t every_ms;
  // On the monotonic clock of now_ms, as are the start_ms fields and g_fence_epoch_ms; UTC times
  // are worked out separately from "gnss.time".
  int64_t next_ms;
  fence_side side;
  ipc_router_address client;
};

modem_nexo_service *g_svc;
std::vector<point> g_track;
std::vector<fence> g_fences;
// Counts up with every geofence added, so removing one does not free its id for the next.
uint32_t g_next_fence = 1;
int64_t g_fence_epoch_ms;
uint32_t g_breaches;
uint64_t g_pcid;

struct batch_fix {
  point p;
  uint64_t utc_ms;
};

struct batching {
  uint32_t size = 0;  // 0 until initialised
  bool active = false;
  // Keeps the full batch from being told again for each further fix. A new start clears it, and so
  // does a read that leaves room.
  bool full_told = false;
  uint32_t interval = 1000;
  // Fixes made since the start, not those still in the batch: reads leave it alone, because it
  // sets the next due time and track point.
  uint32_t kept = 0;
  int64_t start_ms = 0;
  ipc_router_address client{};
  std::vector<batch_fix> fixes;  // oldest first
};
batching g_batch;
constexpr uint32_t kBatchMax = 100;
session g_session;

struct distance_session {
  uint8_t id;
  uint32_t distance;  // m
  int64_t start_ms;
  size_t index;   // the track point last looked at
  double moved;   // m since the start or the last report
  ipc_router_address client;
};
std::vector<distance_session> g_distance;
uint32_t g_distance_reports, g_distance_looks;

struct last_fix {
  bool valid = false;
  point p{};
  uint64_t utc_ms = 0;
};
last_fix g_last;
constexpr uint64_t kEnergyPerFix = 1000;
uint64_t g_energy;
uint32_t g_zpp_asks, g_best_asks;

// Reports, batch fixes and distance looks pass through here. Geofence looks and the report made
// without a track do not, so they neither cost energy nor change the best available position.
void remember_fix(const point &p, uint64_t utc_ms) {
  g_last = last_fix{true, p, utc_ms};
  g_energy += kEnergyPerFix;
}
// One mask for the whole service: each registration replaces it, and it governs position,
// satellite, geofence and batch events whichever client asked for them.
uint64_t g_mask;
ipc_router_address g_events_client{};
bool g_events_known = false;

struct spry_upload {
  std::vector<uint8_t> bytes;
  uint32_t total = 0;
  // The number of the part expected next, counted from 1.
  uint16_t parts = 0, next = 1;
};
spry_upload g_upload;
uint32_t g_spry_files, g_spry_bytes;
uint64_t g_spry_hash;
uint32_t g_times;
uint64_t g_time_utc;
// Wider than the 32-bit value it takes, so that -1 can stand for no version check yet.
int64_t g_version_check = -1;

uint64_t fnv1a(const std::vector<uint8_t> &b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// A server list (0x26, or the 0x2b answer) of the first three URLs.
void fill_servers(uint8_t *r, const std::vector<std::string> &urls) {
  namespace v = ln::servers;
  const uint32_t n = std::min<uint32_t>((uint32_t)urls.size(), ln::kSpryUrlsMax);
  r[v::kValid] = n ? 1 : 0;
  r[v::kCount] = (uint8_t)n;
  for (uint32_t i = 0; i < n; i++) {
    // One byte less than the slot, so a longer URL is cut and still ends in a zero. That zero
    // comes from the caller, who must pass a cleared buffer.
    const size_t len = std::min<size_t>(urls[i].size(), ln::kSpryUrlBytes - 1);
    memcpy(r + v::kUrls + i * ln::kSpryUrlBytes, urls[i].data(), len);
  }
}

// Takes one part, answers with its number and a status, and adds it to g_upload only if it
// continues the file in order. For 10 bytes in 3 parts of 4, 4 and 2, the buffer grows to 4, 8 and
// 10; part 3 is the last and the size matches the total, so the file is counted.
void on_spry_part(modem_nexo_service *svc, const modem_nexo_request &req, const uint8_t *in) {
  namespace p = ln::spry_part;
  const uint32_t total = ln::get<uint32_t>(in, p::kTotalSize), len = ln::get<uint32_t>(in, p::kLength);
  const uint16_t parts = ln::get<uint16_t>(in, p::kTotalParts), part = ln::get<uint16_t>(in, p::kPart);
  uint8_t ind[ln::kInjectSpryIndBytes] = {};
  ind[4] = 1;
  ln::put<uint16_t>(ind, 6, part);
  // Part 1 begins a new upload even when another was under way, which drops the earlier parts.
  if (part == 1) g_upload = spry_upload{{}, total, parts, 1};
  // The length is held to the part's data field before the insert copies that many bytes out of
  // the message, and to the file's announced total.
  const bool fits = len <= ln::kSpryPartMax && g_upload.bytes.size() + len <= g_upload.total;
  if (part != g_upload.next || parts != g_upload.parts || total != g_upload.total || !fits || total == 0) {
    ln::put<uint32_t>(ind, 0, 3);
    // One part that is out of order or disagrees with the first part's totals discards the whole
    // upload; next is then 1 again, so the sender has to start over from part 1.
    g_upload = spry_upload{};
  } else {
    g_upload.bytes.insert(g_upload.bytes.end(), in + p::kData, in + p::kData + len);
    g_upload.next++;
    if (part == parts) {
      // The last part may arrive with fewer bytes gathered than announced. The file then gets
      // status 3, is not counted, and the size and hash kept before stay.
      if (g_upload.bytes.size() == g_upload.total) {
        g_spry_files++;
        g_spry_bytes = (uint32_t)g_upload.bytes.size();
        g_spry_hash = fnv1a(g_upload.bytes);
      } else {
        ln::put<uint32_t>(ind, 0, 3);
      }
      g_upload = spry_upload{};
    }
  }
  modem_nexo_indicate_to(svc, req.client, ln::kInjectSpryData, ind, sizeof ind);
}

// The Spry and time requests; false for any other message.
bool on_assistance(modem_nexo_service *svc, const modem_nexo_request &req) {
  // In the switch below, a break means the request could not be decoded and leads to the malformed
  // answer at the end. Other cases answer the request first and send their indication after it.
  const ln::StdResp ok{0, 0};
  switch (req.msg_id) {
  case ln::kInjectSpryData: {
    // Static, so it keeps the previous part's bytes between calls and is cleared before each
    // decode.
    static uint8_t in[ln::kInjectSpryBytes];
    memset(in, 0, sizeof in);
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    on_spry_part(svc, req, in);
    return true;
  }
  case ln::kInjectTime: {
    uint8_t in[ln::kInjectTimeBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    g_times++;
    g_time_utc = ln::get<uint64_t>(in, 0);
    uint8_t ind[ln::kStatusIndBytes] = {};
    modem_nexo_indicate_to(svc, req.client, ln::kInjectTime, ind, sizeof ind);
    return true;
  }
  case ln::kSetSpryVersionCheck:
  case ln::kGetSpryConfigInfo:
  case ln::kGetBackoffTime: {
    uint8_t in[ln::kWordBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    if (req.msg_id == ln::kSetSpryVersionCheck) {
      g_version_check = ln::get<uint32_t>(in, 0);
      uint8_t ind[ln::kStatusIndBytes] = {};
      modem_nexo_indicate_to(svc, req.client, ln::kSetSpryVersionCheck, ind, sizeof ind);
    } else if (req.msg_id == ln::kGetSpryConfigInfo) {
      // The engine keeps no Spry configuration of its own: status 11.
      static uint8_t ind[ln::kSpryConfigIndBytes];
      memset(ind, 0, sizeof ind);
      ln::put<uint32_t>(ind, ln::spry_cfg::kStatus, 11);
      modem_nexo_indicate_to(svc, req.client, ln::kGetSpryConfigInfo, ind, sizeof ind);
    } else {
      uint8_t ind[ln::kBackoffIndBytes] = {};
      // Without a configured back-off the indication still goes out, with its value and the flag
      // before it left zero.
      const std::string backoff = modem_scenario_get("gnss.backoff", "");
      if (!backoff.empty()) {
        ind[4] = 1;
        ln::put<uint32_t>(ind, 8, (uint32_t)strtoul(backoff.c_str(), nullptr, 10));
      }
      modem_nexo_indicate_to(svc, req.client, ln::kGetBackoffTime, ind, sizeof ind);
    }
    return true;
  }
  case ln::kGetSpryServers: {
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    static uint8_t ind[ln::kSpryServersBytes];
    memset(ind, 0, sizeof ind);
    const std::vector<std::string> urls = words_of(modem_scenario_get("spry.servers", ""));
    // An empty list is still answered: status 3, with a count of 0 from fill_servers.
    if (urls.empty()) ln::put<uint32_t>(ind, ln::servers::kStatus, 3);
    fill_servers(ind, urls);
    modem_nexo_indicate_to(svc, req.client, ln::kGetSpryServers, ind, sizeof ind);
    return true;
  }
  default: return false;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
  return true;
}
uint32_t g_starts, g_reports, g_svs;

// Monotonic time, so setting the system clock neither delays nor hurries a report.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Finds the last point due at the given time. With points at 0, 10 and 20 s, 15 gives index 1, and
// 25 gives 2, since the last point holds after the track's end. A time before the first point
// gives 0, and so does an empty track.
size_t index_at(double seconds) {
  size_t i = 0;
  while (i + 1 < g_track.size() && g_track[i + 1].t <= seconds) i++;
  return i;
}

// Replaces the whole track, at the start and again whenever the scenario changes it. References
// from point_at do not outlive this call.
void load_track(const std::string &text) {
  g_track.clear();
  std::stringstream all(text);
  std::string item;
  while (std::getline(all, item, ';')) {
    point p{};
    // Times become milliseconds of the clocks: each must be a number of
    // seconds from 0 to 10^9, and every value a number.
    if (sscanf(item.c_str(), "%lf:%lf:%lf:%lf:%lf:%lf:%lf:%u", &p.t, &p.lat, &p.lon, &p.alt, &p.speed, &p.heading,
               &p.acc, &p.sats) == 8 &&
        p.t >= 0 && p.t <= 1e9 && std::isfinite(p.lat + p.lon + p.alt + p.speed + p.heading + p.acc))
      g_track.push_back(p);
    else if (!item.empty())
      fprintf(stderr, "modem: gnss.track point \"%s\" skipped\n", item.c_str());
  }
  // A new track is a new way: each session counts afresh from where it is.
  const int64_t now = now_ms();
  for (distance_session &d : g_distance) {
    // The session keeps its clock, so points of the new track that are already past by it are
    // skipped, not added to the way or reported.
    d.index = index_at((double)(now - d.start_ms) / 1000.0);
    d.moved = 0;
  }
}

// The track must not be empty: index_at would give 0 and there would be no such point. The callers
// run only with a track loaded.
const point &point_at(double seconds) { return g_track[index_at(seconds)]; }

void send_position(const point &p, uint64_t utc_ms) {
  namespace q = ln::pos;
  uint8_t r[ln::kPositionBytes] = {};
  ln::put<uint32_t>(r, q::kStatus, 0);
  r[q::kSession] = g_session.id;
  r[q::kLatValid] = r[q::kLonValid] = 1;
  ln::put<double>(r, q::kLat, p.lat);
  ln::put<double>(r, q::kLon, p.lon);
  r[q::kHuncValid] = 1;
  ln::put<float>(r, q::kHunc, (float)p.acc);
  r[q::kAltValid] = r[q::kMslValid] = 1;
  ln::put<float>(r, q::kAlt, (float)p.alt);
  ln::put<float>(r, q::kMsl, (float)p.alt);
  r[q::kSpeedValid] = r[q::kHeadingValid] = 1;
  ln::put<float>(r, q::kSpeed, (float)p.speed);
  ln::put<float>(r, q::kHeading, (float)p.heading);
  r[q::kDopValid] = 1;
  ln::put<float>(r, q::kPdop, 1.8f);
  ln::put<float>(r, q::kHdop, 1.0f);
  ln::put<float>(r, q::kVdop, 1.5f);
  // The satellites used are simply numbers 1 to used, the same numbering send_svs gives those in
  // view, capped at what the message can list.
  const uint32_t used = std::min<uint32_t>(p.sats, ln::kMaxUsedSvs);
  r[q::kUsedValid] = used ? 1 : 0;
  r[q::kUsedCount] = (uint8_t)used;
  for (uint32_t i = 0; i < used; i++) ln::put<uint16_t>(r, q::kUsed + 2 * i, (uint16_t)(i + 1));
  r[q::kTimeValid] = 1;
  ln::put<uint64_t>(r, q::kTime, utc_ms);
  // A report counts only when the indication call returns 1, so "loc" shows those sent, not those
  // attempted.
  if (modem_nexo_indicate_to(g_svc, g_session.client, ln::kPositionReport, r, sizeof r) == 1) g_reports++;
}

// GPS satellites 1 to SATS, spread over the sky.
void send_svs(const point &p) {
  namespace s = ln::sv;
  static uint8_t r[ln::kSvBytes];
  memset(r, 0, sizeof r);
  const uint32_t n = std::min<uint32_t>(p.sats, ln::kSvWireMax);
  r[s::kValid] = 1;
  ln::put<uint16_t>(r, s::kCount, (uint16_t)n);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *e = r + s::kEntries + i * ln::kSvEntryBytes;
    ln::put<uint16_t>(e, s::kId, (uint16_t)(i + 1));
    e[s::kSystem] = 1;
    e[s::kFlags] = 0x7;
    // Signal, elevation and azimuth follow from the index alone, so reports with the same count
    // are alike. Satellite 11 (i = 10) gets signal 30 + 10 = 40, elevation 10 + 70 = 80 and
    // azimuth 370 % 360 = 10.
    ln::put<float>(e, s::kCn0, 30.0f + (float)(i % 15));
    ln::put<float>(e, s::kElevation, 10.0f + (float)((i * 7) % 80));
    ln::put<float>(e, s::kAzimuth, (float)((i * 37) % 360));
    ln::put<uint64_t>(e, s::kSignal, 0x1);
  }
  if (modem_nexo_indicate_to(g_svc, g_session.client, ln::kSvReport, r, sizeof r) == 1) g_svs++;
}

// Makes the report numbered sent, for its nominal time and not the time of the call, so a late
// poll does not shift the track. With an interval of 500 ms and sent at 3, it takes the point due
// at 1.5 s and adds 1500 ms to the base time.
void report_now() {
  const uint64_t base = strtoull(modem_scenario_get("gnss.time", "1767225600000").c_str(), nullptr, 10);
  const double at = (double)g_session.sent * g_session.interval / 1000.0;
  const point &p = point_at(at);
  const uint64_t utc = base + (uint64_t)(at * 1000.0);
  // The fix is remembered even if the mask asks for neither report, because the receiver has
  // worked for it all the same.
  remember_fix(p, utc);
  if (g_mask & ln::kEvtSv) send_svs(p);
  if (g_mask & ln::kEvtPosition) send_position(p, utc);
  g_session.sent++;
  // A single fix ends the session after its first report; the due checks then pass over it.
  if (g_session.single) g_session.active = false;
}

// Without a track: the GNSS API's one report from the scenario's point.
void legacy_report(const uint8_t *in) {
  if (modem_scenario_number("gnss.fix", 1) == 0) return;
  uint8_t r[ln::kPositionBytes] = {};
  r[ln::pos::kSession] = in[ln::start::kSession];
  // Only latitude and longitude are marked valid here; the other fields stay zero. Unlike
  // report_now, this does not look at g_mask.
  r[ln::pos::kLatValid] = 1;
  ln::put<double>(r, ln::pos::kLat, atof(modem_scenario_get("gnss.latitude", "51.5").c_str()));
  r[ln::pos::kLonValid] = 1;
  ln::put<double>(r, ln::pos::kLon, atof(modem_scenario_get("gnss.longitude", "-0.12").c_str()));
  if (modem_nexo_indicate_to(g_svc, g_session.client, ln::kPositionReport, r, sizeof r) == 1) g_reports++;
}

// Great-circle distance by the haversine formula, on a sphere of the mean earth radius. One degree
// of latitude comes to about 111195 m.
double distance_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = M_PI / 180.0, kEarth = 6371008.8;
  const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
  const double a = sin(dlat / 2) * sin(dlat / 2) + cos(lat1 * kRad) * cos(lat2 * kRad) * sin(dlon / 2) * sin(dlon / 2);
  // Rounding can lift the root slightly above 1 for opposite points, and asin would then give NaN.
  return 2 * kEarth * asin(std::min(1.0, sqrt(a)));
}

void send_breach(const fence &f, uint8_t type, const point &p, uint64_t utc_ms) {
  namespace b = ln::breach;
  uint8_t r[ln::kBreachBytes] = {};
  ln::put<uint32_t>(r, b::kId, f.id);
  r[b::kType] = type;
  r[b::kPositionValid] = 1;
  ln::put<uint64_t>(r, b::kTime, utc_ms);
  ln::put<double>(r, b::kLat, p.lat);
  ln::put<double>(r, b::kLon, p.lon);
  ln::put<float>(r, b::kUncMajor, (float)p.acc);
  ln::put<float>(r, b::kUncMinor, 0.0f);
  ln::put<float>(r, b::kAlt, (float)p.alt);
  r[b::kSpeedValid] = r[b::kHeadingValid] = 1;
  ln::put<float>(r, b::kSpeed, (float)p.speed);
  ln::put<float>(r, b::kHeading, (float)p.heading);
  if (modem_nexo_indicate_to(g_svc, f.client, ln::kGeofenceBreach, r, sizeof r) == 1) g_breaches++;
}

void watch_fence(fence &f, int64_t now) {
  const double at = (double)(now - g_fence_epoch_ms) / 1000.0;
  const point &p = point_at(at);
  const fence_side side = distance_m(p.lat, p.lon, f.lat, f.lon) <= f.radius ? fence_side::inside : fence_side::outside;
  const fence_side was = f.side;
  // The side is recorded before the mask is checked, so a crossing made while breach events are
  // off is not told later when they are turned on.
  f.side = side;
  // Counted from this look, not from the time it was due, so a late look moves the later ones and
  // missed looks are not made up.
  f.next_ms = now + f.every_ms;
  if (side == was || !(g_mask & ln::kEvtGeofenceBreach)) return;
  const uint64_t base = strtoull(modem_scenario_get("gnss.time", "1767225600000").c_str(), nullptr, 10);
  const uint64_t utc = base + (uint64_t)(at * 1000.0);
  if (side == fence_side::inside && (f.breach_mask & 1)) send_breach(f, 1, p, utc);
  // Leaving needs an earlier look inside; going from unknown to outside sends nothing.
  if (side == fence_side::outside && was == fence_side::inside && (f.breach_mask & 2)) send_breach(f, 2, p, utc);
}

void add_fence(modem_nexo_service *svc, const modem_nexo_request &req, const uint8_t *in) {
  namespace a = ln::add_gf;
  namespace r = ln::add_gf_ind;
  uint8_t ind[ln::kAddGeofenceIndBytes] = {};
  ln::put<uint32_t>(ind, r::kTransaction, ln::get<uint32_t>(in, a::kTransaction));
  const double lat = ln::get<double>(in, a::kLat), lon = ln::get<double>(in, a::kLon);
  const uint32_t radius = ln::get<uint32_t>(in, a::kRadius);
  // The ranges are written as negated tests so that a NaN, which fails every comparison, is
  // refused as well. At most 64 geofences are kept.
  if (!(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180) || radius == 0 || g_fences.size() >= 64) {
    ln::put<uint32_t>(ind, r::kStatus, 3);
    modem_nexo_indicate_to(svc, req.client, ln::kAddGeofence, ind, sizeof ind);
    return;
  }
  const int64_t now = now_ms();
  // The clock starts again whenever a geofence is added to an empty list, so removing them all and
  // adding one replays the track from its beginning.
  if (g_fences.empty()) g_fence_epoch_ms = now;
  fence f{};
  f.id = g_next_fence++;
  f.lat = lat;
  f.lon = lon;
  f.radius = radius;
  f.breach_mask = in[a::kBreachMask];
  // In seconds. A missing or zero value becomes 1, which keeps the looks at least 1000 ms apart;
  // the largest, 65535, gives 65535000 ms and fits the field.
  const uint16_t every = in[a::kCustomRespValid] ? ln::get<uint16_t>(in, a::kCustomResp) : 1;
  f.every_ms = 1000u * (every ? every : 1);
  // Due at once, so the first look comes with the next poll, after the answer below has told the
  // client the id.
  f.next_ms = now;
  f.side = fence_side::unknown;
  f.client = req.client;
  g_fences.push_back(f);
  ind[r::kIdValid] = 1;
  ln::put<uint32_t>(ind, r::kId, f.id);
  modem_nexo_indicate_to(svc, req.client, ln::kAddGeofence, ind, sizeof ind);
}

void remove_fence(modem_nexo_service *svc, const modem_nexo_request &req, const uint8_t *in) {
  const uint32_t id = ln::get<uint32_t>(in, 0);
  uint8_t ind[ln::kRemoveGeofenceIndBytes] = {};
  ln::put<uint32_t>(ind, 4, id);
  ln::put<uint32_t>(ind, 8, ln::get<uint32_t>(in, 4));
  auto it = std::find_if(g_fences.begin(), g_fences.end(), [&](const fence &f) { return f.id == id; });
  // An unknown id changes nothing and is answered with status 3; the id and the request's second
  // word are returned in both cases.
  if (it == g_fences.end()) ln::put<uint32_t>(ind, 0, 3);
  else g_fences.erase(it);
  modem_nexo_indicate_to(svc, req.client, ln::kRemoveGeofence, ind, sizeof ind);
}

void batch_respond(modem_nexo_service *svc, const modem_nexo_request &req, uint32_t status, uint32_t value) {
  uint8_t ind[ln::kBatchIndBytes] = {};
  ln::put<uint32_t>(ind, 0, status);
  ln::put<uint32_t>(ind, 4, value);
  // The indication carries the request's own message id, so this one helper serves several
  // batching messages.
  modem_nexo_indicate_to(svc, req.client, req.msg_id, ind, sizeof ind);
}

void batch_keep(int64_t) {
  const uint64_t base = strtoull(modem_scenario_get("gnss.time", "1767225600000").c_str(), nullptr, 10);
  // Like report_now, this goes by the fix's number and interval, so the fixes stay evenly spaced
  // when polls come late.
  const double at = (double)g_batch.kept * g_batch.interval / 1000.0;
  g_batch.kept++;
  // The oldest fix is at the front. With a size of 3 and fixes from 0, 1 and 2 s, the one from 3 s
  // leaves 1, 2 and 3.
  if (g_batch.fixes.size() >= g_batch.size) g_batch.fixes.erase(g_batch.fixes.begin());
  g_batch.fixes.push_back(batch_fix{point_at(at), base + (uint64_t)(at * 1000.0)});
  remember_fix(g_batch.fixes.back().p, g_batch.fixes.back().utc_ms);
  if (g_batch.fixes.size() == g_batch.size && !g_batch.full_told && (g_mask & ln::kEvtBatchFull)) {
    uint8_t ind[ln::kBatchFullBytes] = {};
    ln::put<uint32_t>(ind, 0, (uint32_t)g_batch.fixes.size());
    // Noted as told only when the indication went out; otherwise the next fix tries again while
    // the batch is still full.
    if (modem_nexo_indicate_to(g_svc, g_batch.client, ln::kBatchFull, ind, sizeof ind) == 1) g_batch.full_told = true;
  }
}

// Reading removes what it returns, taking from the back. With fixes from 0 to 6 s and a count of
// 10, the answer holds those from 6, 5, 4, 3 and 2 s, and 0 and 1 stay for the next read.
void batch_read(modem_nexo_service *svc, const modem_nexo_request &req, uint32_t count) {
  namespace b = ln::batch;
  static uint8_t ind[ln::kReadBatchIndBytes];
  memset(ind, 0, sizeof ind);
  const uint32_t n = std::min<uint32_t>({count, ln::kBatchEntriesMax, (uint32_t)g_batch.fixes.size()});
  ind[b::kListValid] = 1;
  ln::put<uint32_t>(ind, b::kCount, n);
  for (uint32_t i = 0; i < n; i++) {
    const batch_fix f = g_batch.fixes.back();
    g_batch.fixes.pop_back();
    uint8_t *e = ind + b::kEntries + i * ln::kBatchEntryBytes;
    ln::put<uint32_t>(e, b::kValid, 0x3f);
    ln::put<double>(e, b::kLat, f.p.lat);
    ln::put<double>(e, b::kLon, f.p.lon);
    ln::put<uint64_t>(e, b::kTime, f.utc_ms);
    ln::put<float>(e, b::kAlt, (float)f.p.alt);
    ln::put<float>(e, b::kHunc, (float)f.p.acc);
    ln::put<float>(e, b::kSpeed, (float)f.p.speed);
    ln::put<float>(e, b::kHeading, (float)f.p.heading);
  }
  if (g_batch.fixes.size() < g_batch.size) g_batch.full_told = false;
  modem_nexo_indicate_to(svc, req.client, ln::kReadBatch, ind, sizeof ind);
}

void on_batching(modem_nexo_service *svc, const modem_nexo_request &req, const uint8_t *in) {
  switch (req.msg_id) {
  case ln::kInitBatching: {
    const uint32_t want = ln::get<uint32_t>(in, 4);
    g_batch.size = std::min(want, kBatchMax);
    // The answer gives the size granted, which can be less than asked: 250 gives 100. Zero is
    // refused with status 3.
    batch_respond(svc, req, g_batch.size ? 0 : 3, g_batch.size);
    return;
  }
  case ln::kStartBatching: {
    namespace s = ln::start_batch;
    // Batching needs an earlier initialisation and a track to take its fixes from.
    if (!g_batch.size || g_track.empty()) {
      batch_respond(svc, req, 3, 0);
      return;
    }
    const uint32_t interval = in[s::kIntervalValid] ? ln::get<uint32_t>(in, s::kInterval) : 1000;
    g_batch.interval = std::max<uint32_t>(interval, 100);
    g_batch.active = true;
    g_batch.full_told = false;
    g_batch.kept = 0;
    // A new start drops fixes of the last run that were not read.
    g_batch.fixes.clear();
    g_batch.start_ms = now_ms();
    g_batch.client = req.client;
    batch_respond(svc, req, 0, ln::get<uint32_t>(in, s::kRequestId));
    return;
  }
  case ln::kStopBatching:
    // Answered before the flag is cleared, because the status says whether batching was running.
    // The fixes stay and can still be read.
    batch_respond(svc, req, g_batch.active ? 0 : 3, ln::get<uint32_t>(in, 8));
    g_batch.active = false;
    return;
  case ln::kReleaseBatching:
    batch_respond(svc, req, g_batch.size ? 0 : 3, 0);
    // Resets the size as well as the fixes, so a start is refused until the batch is initialised
    // again.
    g_batch = batching{};
    return;
  case ln::kReadBatch: batch_read(svc, req, ln::get<uint32_t>(in, 0)); return;
  }
}

uint64_t track_base_ms() {
  return strtoull(modem_scenario_get("gnss.time", "1767225600000").c_str(), nullptr, 10);
}

void send_distance_position(const distance_session &d, const point &p) {
  namespace q = ln::dist_pos;
  uint8_t r[ln::kDistancePositionBytes] = {};
  r[q::kRequestId] = d.id;
  // The time is that of the track point itself, so it does not depend on when the poll came.
  ln::put<uint64_t>(r, q::kTime, track_base_ms() + (uint64_t)(p.t * 1000.0));
  ln::put<double>(r, q::kLat, p.lat);
  ln::put<double>(r, q::kLon, p.lon);
  ln::put<float>(r, q::kUncMajor, (float)p.acc);
  ln::put<float>(r, q::kUncMinor, 0.0f);
  r[q::kAltValid] = r[q::kSpeedValid] = r[q::kHeadingValid] = 1;
  ln::put<float>(r, q::kAlt, (float)p.alt);
  ln::put<float>(r, q::kSpeed, (float)p.speed);
  ln::put<float>(r, q::kHeading, (float)p.heading);
  if (modem_nexo_indicate_to(g_svc, d.client, ln::kDistanceTrackingPosition, r, sizeof r) == 1) g_distance_reports++;
}

// When the next unseen point comes due on the session's own clock. INT64_MAX means no more points,
// which also covers an empty track and keeps distance_look from reading past the end.
int64_t distance_due(const distance_session &d) {
  if (d.index + 1 >= g_track.size()) return INT64_MAX;
  return d.start_ms + (int64_t)(g_track[d.index + 1].t * 1000.0);
}

// Catches up with every point now due, so a late poll loses none of the way. For a distance of 100
// m and steps of 60 m, the sum reaches 60, then 120, which sends that point and returns to 0; the
// 20 m beyond are not carried over. One step sends at most one report, however long it is.
void distance_look(distance_session &d, int64_t now) {
  while (distance_due(d) <= now) {
    const point &from = g_track[d.index], &to = g_track[d.index + 1];
    d.moved += distance_m(from.lat, from.lon, to.lat, to.lon);
    d.index++;
    g_distance_looks++;
    remember_fix(to, track_base_ms() + (uint64_t)(to.t * 1000.0));
    if (d.moved >= d.distance) {
      send_distance_position(d, to);
      d.moved = 0;
    }
  }
}

void distance_respond(modem_nexo_service *svc, const modem_nexo_request &req, uint32_t status, uint8_t id) {
  uint8_t ind[ln::kDistanceIndBytes] = {};
  ln::put<uint32_t>(ind, ln::dist_ind::kStatus, status);
  ind[ln::dist_ind::kRequestIdValid] = 1;
  ind[ln::dist_ind::kRequestId] = id;
  modem_nexo_indicate_to(svc, req.client, req.msg_id, ind, sizeof ind);
}

// A session is known by client and id together, so two clients may use the same id. The whole
// address is compared byte by byte.
std::vector<distance_session>::iterator find_distance(const ipc_router_address &client, uint8_t id) {
  return std::find_if(g_distance.begin(), g_distance.end(), [&](const distance_session &d) {
    return d.id == id && memcmp(&d.client, &client, sizeof client) == 0;
  });
}

void start_distance(modem_nexo_service *svc, const modem_nexo_request &req, const uint8_t *in) {
  namespace s = ln::start_dist;
  const uint8_t id = in[s::kRequestId];
  const uint32_t distance = ln::get<uint32_t>(in, s::kDistance);
  // Distance 0, a distance type other than 1, and a session beyond the 32 kept are refused with
  // status 3.
  if (distance == 0 || ln::get<uint32_t>(in, s::kDistanceType) != 1 || g_distance.size() >= 32) {
    distance_respond(svc, req, 3, id);
    return;
  }
  auto it = find_distance(req.client, id);
  // Starting again with the same id replaces the client's earlier session, its clock and its sum
  // with it.
  if (it != g_distance.end()) g_distance.erase(it);
  const int64_t now = now_ms();
  // Starts at the track's beginning with nothing moved; that first point is where the way begins
  // and is not itself counted as a look.
  g_distance.push_back(distance_session{id, distance, now, index_at(0), 0, req.client});
  distance_respond(svc, req, 0, id);
}

void stop_distance(modem_nexo_service *svc, const modem_nexo_request &req, uint8_t id) {
  auto it = find_distance(req.client, id);
  if (it == g_distance.end()) {
    distance_respond(svc, req, 3, id);
    return;
  }
  g_distance.erase(it);
  distance_respond(svc, req, 0, id);
}

// The zero-power and best available positions: the last fix, if any.
void send_best_position(modem_nexo_service *svc, const modem_nexo_request &req, const uint8_t *in) {
  namespace b = ln::best_pos;
  uint8_t r[ln::kBestPositionIndBytes] = {};
  // Only the best available position returns a transaction number, taken from the request's first
  // word.
  if (req.msg_id == ln::kGetBestAvailablePosition) {
    r[b::kTransactionValid] = 1;
    ln::put<uint32_t>(r, b::kTransaction, ln::get<uint32_t>(in, 0));
  }
  // Without a fix the indication is still sent, with its position flags left zero, so the client
  // gets an answer either way.
  if (g_last.valid) {
    const point &p = g_last.p;
    r[b::kLatValid] = r[b::kLonValid] = r[b::kHuncValid] = 1;
    ln::put<double>(r, b::kLat, p.lat);
    ln::put<double>(r, b::kLon, p.lon);
    ln::put<float>(r, b::kHunc, (float)p.acc);
    r[b::kAltValid] = r[b::kMslValid] = 1;
    ln::put<float>(r, b::kAlt, (float)p.alt);
    ln::put<float>(r, b::kMsl, (float)p.alt);
    r[b::kSpeedValid] = r[b::kHeadingValid] = 1;
    ln::put<float>(r, b::kSpeed, (float)p.speed);
    ln::put<float>(r, b::kHeading, (float)p.heading);
    r[b::kTimeValid] = 1;
    ln::put<uint64_t>(r, b::kTime, g_last.utc_ms);
  }
  modem_nexo_indicate_to(svc, req.client, req.msg_id, r, sizeof r);
}

// Distance tracking, the positions without a session and the energy
// query; false for any other message.
bool on_positions(modem_nexo_service *svc, const modem_nexo_request &req) {
  const ln::StdResp ok{0, 0};
  switch (req.msg_id) {
  case ln::kStartDistanceTracking: {
    uint8_t in[ln::kStartDistanceBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    start_distance(svc, req, in);
    return true;
  }
  case ln::kStopDistanceTracking: {
    uint8_t in[ln::kStopDistanceBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    stop_distance(svc, req, in[0]);
    return true;
  }
  case ln::kGetZppFix:
  case ln::kGetBestAvailablePosition: {
    uint8_t in[ln::kWordBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    (req.msg_id == ln::kGetZppFix ? g_zpp_asks : g_best_asks)++;
    send_best_position(svc, req, in);
    return true;
  }
  case ln::kGetEnergyConsumed: {
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    uint8_t ind[ln::kEnergyIndBytes] = {};
    const uint64_t earlier = strtoull(modem_scenario_get("gnss.energy", "0").c_str(), nullptr, 10);
    ln::put<uint64_t>(ind, ln::energy::kSinceLastBoot, g_energy);
    // With "gnss.energy" at 5000 and three fixes since this start, the two values are 3000 and
    // 8000.
    ln::put<uint64_t>(ind, ln::energy::kSinceFirstBoot, earlier + g_energy);
    modem_nexo_indicate_to(svc, req.client, ln::kGetEnergyConsumed, ind, sizeof ind);
    return true;
  }
  default: return false;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
  return true;
}

// The decoded size of each batching request, for the one decode call they share in on_request.
uint32_t batching_request_bytes(uint16_t id) {
  switch (id) {
  case ln::kInitBatching: return ln::kInitBatchingBytes;
  case ln::kStartBatching: return ln::kStartBatchingBytes;
  case ln::kStopBatching: return ln::kStopBatchingBytes;
  case ln::kReleaseBatching: return ln::kReleaseBatchingBytes;
  case ln::kReadBatch: return ln::kReadBatchBytes;
  default: return 0;
  }
}

// Entry point for every request to the service. A case that returns has answered; a break goes to
// the malformed answer at the end. The plain response goes out before an indication, so the client
// has its request accepted before the result arrives.
void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  const ln::StdResp ok{0, 0};
  switch (req.msg_id) {
  case ln::kRegEvents: {
    uint8_t in[ln::kRegBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    g_mask = ln::get<uint64_t>(in, 0);
    modem_loc_orvik_events(req, g_mask);
    g_events_client = req.client;
    g_events_known = true;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case ln::kGetSupportedFeatures: {
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    uint8_t f[ln::kFeaturesBytes] = {};
    f[4] = 2;
    f[5] = 0x1;
    f[6] = 0x2;
    modem_nexo_indicate_to(svc, req.client, ln::kGetSupportedFeatures, f, sizeof f);
    return;
  }
  case ln::kStop:
    g_session.active = false;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  case ln::kStart: {
    uint8_t in[ln::kStartBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    g_starts++;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    // Set before the track is checked, because legacy_report sends to this client too.
    g_session.client = req.client;
    g_session.id = in[ln::start::kSession];
    if (g_track.empty()) {
      legacy_report(in);
      return;
    }
    g_session.single = in[ln::start::kRecurrenceValid] && ln::get<uint32_t>(in, ln::start::kRecurrence) == 2;
    g_session.interval = in[ln::start::kIntervalValid] ? ln::get<uint32_t>(in, ln::start::kInterval) : 1000;
    if (g_session.interval < 100) g_session.interval = 100;  // the engine's fastest rate
    g_session.sent = 0;
    g_session.start_ms = now_ms();
    g_session.active = true;
    // The first report goes out at once, for the track's start; polls make the later ones.
    report_now();
    return;
  }
  case ln::kAddGeofence: {
    uint8_t in[ln::kAddGeofenceBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    add_fence(svc, req, in);
    return;
  }
  case ln::kRemoveGeofence: {
    uint8_t in[ln::kRemoveGeofenceBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    remove_fence(svc, req, in);
    return;
  }
  case ln::kInitBatching:
  case ln::kStartBatching:
  case ln::kStopBatching:
  case ln::kReleaseBatching:
  case ln::kReadBatch: {
    // One buffer for all five messages, so it must be no smaller than any size
    // batching_request_bytes returns. It starts zeroed, so what a shorter request does not fill
    // reads as 0.
    uint8_t in[ln::kStartBatchingBytes] = {};
    if (modem_nexo_decode(svc, req, in, batching_request_bytes(req.msg_id)) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    on_batching(svc, req, in);
    return;
  }
  case ln::kInjectPcid: {
    uint8_t in[ln::kInjectPcidBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) break;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    const uint64_t pcid = ln::get<uint64_t>(in, 0);
    uint8_t ind[ln::kInjectPcidIndBytes] = {};
    // Zero is not an identifier: it gets status 3 and the one kept before stays.
    if (pcid) g_pcid = pcid;
    else ln::put<uint32_t>(ind, 0, 3);
    modem_nexo_indicate_to(svc, req.client, ln::kInjectPcid, ind, sizeof ind);
    return;
  }
  case ln::kOrvikWwanSwitch:
  case ln::kOrvikWwanCellIdList:
  case ln::kOrvikWwanInject:
  case ln::kOrvikWwanBsObsList:
    if (modem_loc_orvik_request(svc, req)) return;
    break;
  default:
    // The two helpers return false for messages they do not know, so only an id that neither
    // handles is answered as not supported.
    if (!on_positions(svc, req) && !on_assistance(svc, req)) modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

}  // namespace

void modem_loc_start(void) {
  g_svc = modem_nexo_service_add(&ln::idl::kService, 0, on_request);
  if (!g_svc) fprintf(stderr, "modem: the location service has no port\n");
  load_track(modem_scenario_get("gnss.track"));
  modem_scenario_watch("gnss.track", [](const std::string &v) { load_track(v); });
}

// Shortens the caller's wait to the earliest thing due here. With a session due in 300 ms, a
// timeout of 5000 becomes 300, and so does a negative one, which stands for no limit. Without a
// track or anything due, the timeout is returned as it came.
int modem_loc_timeout(int timeout) {
  if (g_track.empty()) return timeout;
  int64_t due = INT64_MAX;
  // These due times must match the tests in modem_loc_poll: an earlier one here would wake the
  // loop with nothing to do, a later one would delay the report.
  if (g_session.active) due = g_session.start_ms + (int64_t)g_session.sent * g_session.interval;
  for (const fence &f : g_fences) due = std::min(due, f.next_ms);
  if (g_batch.active) due = std::min(due, g_batch.start_ms + (int64_t)g_batch.kept * g_batch.interval);
  for (const distance_session &d : g_distance) due = std::min(due, distance_due(d));
  if (due == INT64_MAX) return timeout;
  // Something overdue gives 0, so the loop comes straight back to the poll.
  const int wait = (int)std::max<int64_t>(0, due - now_ms());
  return timeout < 0 ? wait : std::min(timeout, wait);
}

void modem_loc_poll(void) {
  if (g_track.empty()) return;
  const int64_t now = now_ms();
  // Makes one report per call even when several are due. The next one is then overdue as well, so
  // modem_loc_timeout returns 0 and the following polls catch up; the batch below works the same
  // way.
  if (g_session.active && now >= g_session.start_ms + (int64_t)g_session.sent * g_session.interval) report_now();
  for (fence &f : g_fences)
    if (now >= f.next_ms) watch_fence(f, now);
  if (g_batch.active && now >= g_batch.start_ms + (int64_t)g_batch.kept * g_batch.interval) batch_keep(now);
  for (distance_session &d : g_distance) distance_look(d, now);
}

static std::string hex_of(uint64_t v) {
  // Sixteen digits and the terminator.
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

// "loc": the fix starts and the reports sent, the geofences and breaches.
std::string modem_loc_command(const std::vector<std::string> &w) {
  if (w.size() >= 2 && w[1] == "orvik") return modem_loc_orvik_command(g_svc, w);
  if (w.size() >= 2 && (w[1] == "spry-request" || w[1] == "time-request")) {
    // There is no address to send to until a client has registered its events.
    if (!g_events_known) return "ERROR no client registered";
    const bool spry = w[1] == "spry-request";
    // Only while the client's events include the engine's asks.
    if (!(g_mask & (spry ? 0x20 : 0x10))) return "ERROR not registered";
    static uint8_t r[ln::kSpryServersBytes];
    memset(r, 0, sizeof r);
    // The URLs are the words after the subcommand; without any, the request goes out with a count
    // of 0.
    if (spry) fill_servers(r, std::vector<std::string>(w.begin() + 2, w.end()));
    const int rc = modem_nexo_indicate_to(g_svc, g_events_client, spry ? ln::kSpryDataRequest : ln::kTimeRequest, r,
                                          spry ? ln::kSpryServersBytes : ln::kTimeRequestBytes);
    return rc == 1 ? "OK" : "ERROR not sent";
  }
  if (w.size() != 1) return "ERROR commands: loc, loc orvik [request], loc spry-request [URL...], loc time-request";
  return "OK starts " + std::to_string(g_starts) + " reports " + std::to_string(g_reports) + " svs " +
         std::to_string(g_svs) + " active " + std::to_string(g_session.active ? 1 : 0) + " geofences " +
         std::to_string(g_fences.size()) + " breaches " + std::to_string(g_breaches) + " batch " + std::to_string(g_batch.fixes.size()) + " pcid " + hex_of(g_pcid) +
         " spry " + std::to_string(g_spry_files) + " bytes " + std::to_string(g_spry_bytes) + " hash " +
         hex_of(g_spry_hash) + " times " + std::to_string(g_times) + " utc " + std::to_string(g_time_utc) +
         " version " + std::to_string(g_version_check) + " distance " + std::to_string(g_distance.size()) +
         " dreports " + std::to_string(g_distance_reports) + " dlooks " + std::to_string(g_distance_looks) +
         " zpp " + std::to_string(g_zpp_asks) + " best " + std::to_string(g_best_asks) + " energy " +
         std::to_string(g_energy);
}
