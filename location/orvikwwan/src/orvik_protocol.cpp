// The Orvik upload message and the server's download messages.
#include "orvik_protocol.h"

#include <math.h>
#include <new>
#include <string.h>

#include "loc_log.h"
#include "loc_os.h"

namespace {

// Turns one positioning request into an upload message and reads the server's answer back into the
// context's result record. Encoding goes through Writer and decoding through Reader; both hold a
// failure flag that sticks, so a run of fields can be checked once at its end. Lengths and masks
// that are known late are first written as zero and then patched through a saved copy of the
// stream cursor. The encoder, saved cursors and decoder hang off the context: encoding needs its
// initialise call first, decoding makes its own state, and the free calls release both.
constexpr double kLatScale = 16777216.0 / 180.0;
constexpr double kLonScale = 16777216.0 / 360.0;

struct Writer {
  OrvikBitStream *s;
  bool ok = true;
  // Writes n bits, logging what when the buffer is full; later writes
  // after a failure do nothing.
  void put(uint32_t n, uint64_t v, const char *what) {
    if (!ok) return;
    if (!orvik_bits_insert(s, n, v, true)) {
      LOC_LOGE("%s", what);
      ok = false;
    }
  }
  void align() {
    if (ok) orvik_bits_align(s);
  }
};

// Cuts a signed value to its n-bit two's complement field: -1 in 8 bits is 0xFF. The case of 64
// stands apart because shifting a 64-bit value by 64 is undefined.
uint64_t low_bits(int64_t v, uint32_t n) { return (uint64_t)v & ((n == 64) ? ~0ull : ((1ull << n) - 1)); }

// id4 is left out on purpose: cells that differ in nothing else share one group header, and id4 is
// then written per member.
bool same_group(const OrvikWwanCellId &a, const OrvikWwanCellId &b) {
  return a.airInterfaceType == b.airInterfaceType && a.id1 == b.id1 && a.id2 == b.id2 && a.id3 == b.id3;
}

OrvikWwanCellId id_of(const OrvikWwanBsObs &o) {
  return {o.airInterfaceType, o.id1, o.id2, o.id3, o.id4};
}

void put_cell_id(Writer &w, const OrvikWwanCellId &c) {
  w.put(8, low_bits(c.airInterfaceType, 8), "Encoding AIR_INTERFACE_TYPE");
  w.put(16, c.id1 & 0xFFFFu, "Encoding ID1");
  w.put(16, c.id2 & 0xFFFFu, "Encoding ID2");
  w.put(16, c.id3 & 0xFFFFu, "Encoding ID3");
  w.put(32, c.id4, "Encoding ID4");
  w.align();
}

// Writes one observation without its cell identity, which the caller has already put. The mask
// byte comes first on the wire but depends on what follows, so its cursor is saved and the byte is
// filled in at the end. The one saved slot serves a whole list because each mask is patched before
// the next observation starts.
void put_cell_observation(Writer &w, OrvikSavedCursors *saved, const OrvikWwanBsObs &o) {
  if (!w.ok) return;
  saved->infoMask = *w.s;
  w.put(8, 0, "Encoding BEST_POSTION");
  const uint32_t need[] = {ORVIK_OBS_LATITUDE, ORVIK_OBS_LONGITUDE, ORVIK_OBS_HOR_UNC};
  const char *labels[] = {"Encoding LATITUDE", "Encoding LONGITUDE", "Encoding HORIZONTAL_UNC"};
  // Latitude, longitude and horizontal uncertainty have no mask bit of their own, so an
  // observation lacking one of them cannot be expressed and fails the whole message.
  for (int i = 0; i < 3; i++)
    if (!(o.validMask & need[i])) {
      LOC_LOGE("%s", labels[i]);
      w.ok = false;
      return;
    }
  // The 24-bit field spans 180 degrees of latitude or 360 of longitude. Latitude 45 becomes
  // 4194304 (0x400000) and -45 becomes 0xC00000; the cast drops any fraction toward zero.
  w.put(24, low_bits((int64_t)(o.latitude * kLatScale), 24), "Encoding LATITUDE");
  w.put(24, low_bits((int64_t)(o.longitude * kLonScale), 24), "Encoding LONGITUDE");
  w.put(8, orvik_unc_code(o.horUnc), "Encoding HORIZONTAL_UNC");
  // Bit 0x08 stands for the six source bytes, which are always written. With altitude, its
  // uncertainty and time also present the mask ends as 0x0F.
  uint8_t info = 0x08;
  if (o.validMask & ORVIK_OBS_ALTITUDE) {
    w.put(16, orvik_altitude_code(o.altitude), "Encoding ALTITUDE");
    info |= 0x01;
  }
  if (o.validMask & ORVIK_OBS_ALT_UNC) {
    w.put(8, orvik_unc_code(o.altUnc), "Encoding ALTITUDE_UNC");
    info |= 0x02;
  }
  // Week and time of week go out together or not at all. The byte 1 is a mask of its own, matching
  // bit 0x01 of the inner mask in read_position, and milliseconds are cut to whole seconds:
  // 345600500 becomes 345600.
  if ((o.validMask & ORVIK_OBS_GPS_WEEK) && (o.validMask & ORVIK_OBS_GPS_MSEC)) {
    w.put(8, 1, "Encoding TIME");
    w.put(16, o.gpsWeek, "Encoding GPS_WEEK");
    w.put(24, (o.gpsTimeOfWeekMs / 1000u) & 0xFFFFFFu, "Encoding GPS_TOW");
    w.align();
    info |= 0x04;
  }
  for (uint8_t b : o.locationSource) w.put(8, b, "Encoding LOCATION_SOURCE");
  w.align();
  w.put(16, orvik_obs_value16_code(o.obsValue16), "Encoding OBS_VALUE16");
  w.put(8, 2, "Encoding OBS_MARKER");
  w.put(32, o.obsValue32, "Encoding OBS_VALUE32");
  w.align();
  // The saved cursor points into the same buffer, so this fills in the placeholder while the
  // writer's own cursor stays at the end of the observation.
  if (w.ok && !orvik_bits_insert(&saved->infoMask, 8, info, false)) {
    LOC_LOGE("Encoding CELL_OBS");
    w.ok = false;
  }
}

// Groups of (type, id1, id2, id3) in first-seen order; each member's index.
struct Groups {
  uint32_t count = 0;
  OrvikWwanCellId key[ORVIK_WWAN_MAX_CELLS];
  uint32_t members[ORVIK_WWAN_MAX_CELLS][ORVIK_WWAN_MAX_CELLS];
  uint32_t sizes[ORVIK_WWAN_MAX_CELLS] = {};
  // Cells with keys A, B, A give two groups with members {0, 2} and {1}. There is no bounds check
  // here: the arrays hold because encode_request_data refuses more than ORVIK_WWAN_MAX_CELLS
  // entries before it adds any.
  void add(const OrvikWwanCellId &c, uint32_t index) {
    for (uint32_t g = 0; g < count; g++)
      if (same_group(key[g], c)) {
        members[g][sizes[g]++] = index;
        return;
      }
    key[count] = c;
    members[count][0] = index;
    sizes[count++] = 1;
  }
};

void put_group_header(Writer &w, const OrvikWwanCellId &k, uint32_t size) {
  w.put(8, low_bits(k.airInterfaceType, 8), "Encoding AIR_INTERFACE_TYPE");
  w.put(16, k.id1 & 0xFFFFu, "Encoding ID1");
  w.put(16, k.id2 & 0xFFFFu, "Encoding ID2");
  w.put(16, k.id3 & 0xFFFFu, "Encoding ID3");
  w.put(8, size, "Encoding NO _OF LISTS");
}

// Writes the element's length (its bytes from the tag on) through the
// cursor saved before its placeholder.
bool patch_length(OrvikBitStream *lengthAt, const OrvikBitStream *now) {
  // The cursor was saved just after the 8-bit tag, hence the step back by one. With the tag at
  // byte 3 and the element ending before byte 50, the length is 47, tag and length field included.
  // Just whole bytes are counted, so the writer must be aligned before this is called.
  const uint32_t start = lengthAt->byteOffset - 1;  // the tag's byte
  return orvik_bits_insert(lengthAt, 16, now->byteOffset - start, false);
}

bool encode_client_info(OrvikProtocolContext *c, Writer &w) {
  const OrvikWwanDataServiceRequest *r = c->serviceRequest;
  w.put(8, 1, "Encoding IE Tag");
  c->saved->clientInfoLength = *w.s;
  w.put(16, 0, "Encoding IE length field");
  w.put(64, c->pseudoClientId, "Encoding PSEUDO_CLIENT_ID ");
  const char *text = r ? r->modemSwVersion : "";
  // strnlen bounds the scan if the text has no terminator. A text of 5 characters gives L = 6: the
  // characters and a closing zero. Without a service request the text is empty and a single zero
  // byte is sent.
  const size_t textLength = r ? strnlen(text, sizeof r->modemSwVersion) : 0;
  const uint32_t L = (uint32_t)(textLength % 256) + 1;
  w.put(8, L & 0xFFu, "Encoding SW_VERSION ");
  for (uint32_t i = 0; i < L; i++) w.put(8, i < textLength ? (uint8_t)text[i] : 0, "Encoding SW_VERSION_MAJOR ");
  w.put(8, r ? r->orvikClientSwMajorVersion : 0, "Encoding CLIENT_SW_VERSION_MAJOUR");
  w.put(8, r ? r->orvikClientSwMinorVersion : 0, "Encoding CLIENT_SW_VERSION_MINOR");
  w.align();
  if (w.ok && !patch_length(&c->saved->clientInfoLength, w.s)) {
    LOC_LOGE("Failure in Encoding MOBILE_STATUS_DATA while updating IE lenghth field");
    w.ok = false;
  }
  return w.ok;
}

// Writes the request element: two masks, the optional fields, then the cells and the observations.
// The sections must follow in this order, since the masks say which are present but not where they
// start.
bool encode_request_data(OrvikProtocolContext *c, Writer &w) {
  const OrvikWwanDataServiceRequest *r = c->serviceRequest;
  const uint32_t cells = c->cellList ? c->cellList->count : 0;
  const uint32_t obs = c->obsList ? c->obsList->count : 0;
  // This must come before any grouping, because the lists and the tables in Groups are all sized
  // for ORVIK_WWAN_MAX_CELLS.
  if (cells > ORVIK_WWAN_MAX_CELLS || obs > ORVIK_WWAN_MAX_CELLS) {
    LOC_LOGE("more cells or observations than a list holds: %u, %u", (unsigned)cells, (unsigned)obs);
    return false;
  }
  w.put(8, 2, "Encoding ORVIK_IE_TAG_CLIENT_REQUES");
  c->saved->requestDataLength = *w.s;
  w.put(16, 0, "Encoding ORVIK_IE_LEN_CLIENT_REQUEST_DATA");
  // One entry uses the plain form and several use the grouped form, so a list sets at most one of
  // its two bits and an empty list sets none. Three cells and one observation give 0x01 | 0x08 |
  // 0x04 = 0x0D.
  uint8_t mask = 0x01;
  if (cells == 1) mask |= 0x02;
  if (cells > 1) mask |= 0x08;
  if (obs == 1) mask |= 0x04;
  if (obs > 1) mask |= 0x10;
  w.put(8, mask, "Failed to Encode OPTIONAL_FIELDS_MASK");
  uint8_t optional = 0;
  if (r && r->requestedDataTypes_valid) optional |= 0x02;
  if (r && r->restrictedRegionVersion_valid) optional |= 0x04;
  if (r && r->orvikMaxNumRecordsAccepted_valid) optional |= 0x08;
  w.put(8, optional, "Encoding OPTIONAL_FIELDS_MASK");
  // r needs no null check in these lines: a bit in optional can be set only when r is present.
  if (optional & 0x02) w.put(8, r->requestedDataTypes, "Failed to Encode REQUESTED_DATA_TYPES");
  if (optional & 0x04) w.put(8, r->restrictedRegionVersion, "Failed to Encode RESTRICTED_REGION_VERSION");
  if (optional & 0x08) w.put(8, r->orvikMaxNumRecordsAccepted & 0xFFu, "Failed to Encode MAX_NUM_RECORDS_ACCEPTED");
  w.align();
  if (mask & 0x02) put_cell_id(w, c->cellList->cells[0]);
  if (mask & 0x08) {
    Groups g;
    for (uint32_t i = 0; i < cells; i++) g.add(c->cellList->cells[i], i);
    w.put(8, g.count, "Encoding NO _OF LISTS");
    for (uint32_t k = 0; k < g.count && w.ok; k++) {
      put_group_header(w, g.key[k], g.sizes[k]);
      for (uint32_t m = 0; m < g.sizes[k]; m++) w.put(32, c->cellList->cells[g.members[k][m]].id4, "Encoding ID4");
      w.align();
    }
  }
  if (mask & 0x04) {
    put_cell_id(w, id_of(c->obsList->obs[0]));
    put_cell_observation(w, c->saved, c->obsList->obs[0]);
  }
  if (mask & 0x10) {
    Groups g;
    for (uint32_t i = 0; i < obs; i++) g.add(id_of(c->obsList->obs[i]), i);
    w.put(8, g.count, "Encoding NO _OF LISTS");
    for (uint32_t k = 0; k < g.count && w.ok; k++) {
      put_group_header(w, g.key[k], g.sizes[k]);
      for (uint32_t m = 0; m < g.sizes[k] && w.ok; m++) {
        const OrvikWwanBsObs &member = c->obsList->obs[g.members[k][m]];
        w.put(32, member.id4, "Encoding ID4");
        // The first observation of exactly this cell is the one sent.
        const OrvikWwanBsObs *first = nullptr;
        // Duplicates are not removed. If observations 0 and 3 name the same cell, the group still
        // counts both and the data of observation 0 is sent twice.
        for (uint32_t i = 0; i < obs && !first; i++) {
          const OrvikWwanBsObs &o = c->obsList->obs[i];
          if (same_group(id_of(o), g.key[k]) && o.id4 == member.id4) first = &o;
        }
        if (!first) {
          LOC_LOGE("MULTIPLE UPLOAD");
          w.ok = false;
          break;
        }
        put_cell_observation(w, c->saved, *first);
        w.align();
      }
      w.align();
    }
  }
  w.align();
  if (w.ok && !patch_length(&c->saved->requestDataLength, w.s)) {
    LOC_LOGE("Encoding ORVIK_IE_LEN_CLIENT_REQUEST_DATA");
    w.ok = false;
  }
  return w.ok;
}

}  // namespace

// Drops any earlier encoder state, then allocates both blocks or neither, so a failure leaves the
// context with no encoder. Must succeed before orvik_prot_encode_upload.
bool orvik_prot_initialize_encode(OrvikProtocolContext *c) {
  if (!c) return false;
  orvik_prot_free_encode(c);
  void *e = sys_malloc(sizeof(OrvikEncoderState));
  void *s = sys_malloc(sizeof(OrvikSavedCursors));
  if (!e || !s) {
    if (e) sys_free(e);
    if (s) sys_free(s);
    return false;
  }
  c->encoder = new (e) OrvikEncoderState();
  c->encoder->capacity = ORVIK_ENCODE_CAPACITY;
  c->saved = new (s) OrvikSavedCursors();
  return true;
}

bool orvik_prot_encode_upload(OrvikProtocolContext *c) {
  if (!c || !c->encoder || !c->saved) {
    LOC_LOGE("null check");
    return false;
  }
  OrvikEncoderState *e = c->encoder;
  // Cleared first, so an encode that fails from here on leaves a length of 0 and not that of an
  // earlier message.
  e->messageLength = 0;
  if (!orvik_bits_initialize_encode(&e->stream, e->buffer, e->capacity)) return false;
  Writer w{&e->stream};
  w.put(16, 0, "Encoding message length");
  w.align();
  w.put(8, 4, "Encoding header");
  if (!w.ok || !encode_client_info(c, w) || !encode_request_data(c, w)) {
    LOC_LOGE("Failure in ORVIK_CLIENT_INFO encode");
    return false;
  }
  w.align();
  // A copy of the stream is rewound to the first byte to fill in the total length, which leaves
  // the real cursor alone. The total includes the two length bytes themselves.
  OrvikBitStream head = e->stream;
  head.byteOffset = 0;
  head.bitOffset = 0;
  uint32_t used = 0;
  orvik_bits_get_position(&e->stream, nullptr, &used);
  if (!orvik_bits_insert(&head, 16, used, false)) {
    LOC_LOGE("Failure in ORVIK_FINAL_ENCODE encode");
    return false;
  }
  e->messageLength = used;
  return true;
}

// The encoded bytes lie inside the encoder block, so they must be sent or copied before this call.
// The pointers are cleared, which makes a second call do nothing.
void orvik_prot_free_encode(OrvikProtocolContext *c) {
  if (!c) return;
  if (c->encoder) sys_free(c->encoder);
  if (c->saved) sys_free(c->saved);
  c->encoder = nullptr;
  c->saved = nullptr;
}

// Keeps a pointer to data, not a copy, so the buffer must outlive the decoding. When the stream
// cannot be set up, the decoder stays allocated until orvik_prot_free_decode or the next
// initialise.
bool orvik_prot_initialize_decode(OrvikProtocolContext *c, const uint8_t *data, uint32_t length) {
  if (!c) return false;
  orvik_prot_free_decode(c);
  void *d = sys_malloc(sizeof(OrvikDecoderState));
  if (!d) return false;
  c->decoder = new (d) OrvikDecoderState();
  c->decoder->data = data;
  c->decoder->length = length;
  if (!orvik_bits_initialize_decode(&c->decoder->stream, data, length)) {
    LOC_LOGE("orvik_prot_initialize_decode: no data to decode");
    return false;
  }
  return true;
}

void orvik_prot_free_decode(OrvikProtocolContext *c) {
  if (!c || !c->decoder) return;
  sys_free(c->decoder);
  c->decoder = nullptr;
}

namespace {

struct Reader {
  OrvikBitStream *s;
  bool ok = true;
  // After the first failed read this returns 0 without touching the stream, so later masks read as
  // empty and loops that test ok stop.
  uint64_t get(uint32_t n) {
    uint64_t v = 0;
    if (ok && !orvik_bits_extract(s, n, &v)) ok = false;
    return ok ? v : 0;
  }
  // Extends the sign of an n-bit field, for n below 64. The 24-bit value 0xC00000 has its top bit
  // set and becomes -4194304, which read_position turns into latitude -45.
  int64_t get_signed(uint32_t n) {
    const uint64_t v = get(n);
    return (v & (1ull << (n - 1))) ? (int64_t)(v | ~((1ull << n) - 1)) : (int64_t)v;
  }
  void align() {
    if (ok) orvik_bits_align(s);
  }
};

// Reads one position block. A null cell means the block is to be skipped: the same bits are
// consumed, because the next field starts where this one ends. altitudeBits is 8 for the
// single-cell form and 16 in the lists.
void read_position(Reader &r, OrvikWwanCell *cell, uint32_t altitudeBits) {
  const uint8_t mask = (uint8_t)r.get(8);
  const int64_t lat = r.get_signed(24), lon = r.get_signed(24);
  const uint8_t unc = (uint8_t)r.get(8);
  if (!r.ok) return;
  if (cell) {
    cell->latitude = (double)lat * 180.0 / 16777216.0;
    cell->longitude = (double)lon * 360.0 / 16777216.0;
    cell->horUnc = (float)orvik_unc_metres(unc);
    const double frac = fabs(cell->latitude - (int64_t)cell->latitude) * 100000;
    LOC_LOGD("LATITUDE:%d.%d", (int)cell->latitude, (int)frac);
    LOC_LOGD("HORIZONTAL_UNC:%d.%d", (int)cell->horUnc, (int)((cell->horUnc - (int)cell->horUnc) * 100));
  }
  if (mask & 0x01) {
    const uint64_t a = r.get(altitudeBits);
    // The validity bit is set after the read has succeeded, so a truncated message does not mark
    // an altitude as present.
    if (cell && r.ok) {
      cell->altitude = (float)a;
      cell->validMask |= ORVIK_CELL_ALTITUDE_VALID;
    }
  }
  if (mask & 0x02) {
    const uint64_t a = r.get(8);
    if (cell && r.ok) {
      cell->altUnc = (float)a;
      cell->validMask |= ORVIK_CELL_ALT_UNC_VALID;
    }
  }
  // These values are read and dropped, just to bring the cursor to the next field.
  if (mask & 0x04) {
    const uint8_t sub = (uint8_t)r.get(8);
    if (sub & 0x01) {
      r.get(16);
      r.get(24);
    }
    if (sub & 0x02) r.get(32);
    if (sub & 0x04) r.get(32);
  }
  if (mask & 0x08) {
    uint64_t last = 0;
    for (int i = 0; i < 6; i++) last = r.get(8);
    LOC_LOGD("WWAN %u", (unsigned)last);
  }
}

// Fills the result section by section as the mask allows. Fields of absent sections keep what they
// held, so the caller decides whether the record starts out cleared. After a false return the
// record may be partly filled and should not be used.
bool decode_response(OrvikProtocolContext *c, Reader &r) {
  OrvikWwanDownloadData *d = c->result;
  // The read inside the log call is also what steps over the element's length; without it later
  // fields would be taken 16 bits too early.
  LOC_LOGD("LENGTH:%d,", (int)r.get(16));
  const uint8_t optional = (uint8_t)r.get(8);
  if (!r.ok) return false;
  if (optional & 0x01) {
    // Six fields of 8, 4, 8, 4, 8 and 8 bits make exactly 5 bytes, so no align is needed. The
    // request interval comes in minutes and is kept in seconds: 10 becomes 600, and the largest
    // value, 255, gives 15300, which fits 16 bits.
    d->clientControls = (uint16_t)r.get(8);
    d->maxNumUploadCells = (uint16_t)r.get(4);
    d->posDeltaTimeThreshold = (uint32_t)r.get(8);
    d->maxNumDownloadCells = (uint16_t)r.get(4);
    d->minTimeBtwRequests = (uint16_t)(r.get(8) * 60);
    d->maxNumRequestsPerDay = (uint16_t)r.get(8);
    if (!r.ok) return false;
    d->clientControlsValid = d->maxNumUploadCellsValid = d->posDeltaTimeThresholdValid = 1;
    d->maxNumDownloadCellsValid = d->minTimeBtwRequestsValid = d->maxNumRequestsPerDayValid = 1;
    LOC_LOGD("MIN_TIME_BTW_REQUESTS:%dsecs", (int)d->minTimeBtwRequests);
  }
  // Tested before 0x02 because the single cell comes first on the wire. If both bits are set, the
  // list below starts again at cells[0] and replaces this cell and its count.
  if (optional & 0x10) {
    d->numCells = 1;
    d->cellListValid = 1;
    d->cellListCount = 1;
    OrvikWwanCell &cell = d->cells[0];
    cell = {};
    // The answer carries no full identity for a single cell, so it is taken from the first cell of
    // the request. Without a cell list the identity stays zero.
    if (c->cellList && c->cellList->count > 0) {
      const OrvikWwanCellId &id = c->cellList->cells[0];
      cell.airInterfaceType = id.airInterfaceType;
      cell.id1 = id.id1;
      cell.id2 = id.id2;
      cell.id3 = id.id3;
      cell.id4 = id.id4;
    }
    const uint8_t cellMask = (uint8_t)r.get(8);
    if (cellMask & 0x01) LOC_LOGD("ID4:%u", (unsigned)r.get(32));
    if (cellMask & 0x02) read_position(r, &cell, 8);
    // Bit 0x04 withdraws the cell: the count goes back to 0 and the list is no longer valid,
    // whatever was read into cells[0].
    if (cellMask & 0x04) {
      d->numCells = 0;
      d->cellListValid = 0;
      d->cellListCount = 0;
      r.get(8);
    }
    r.align();
    if (!r.ok) return false;
  }
  if (optional & 0x02) {
    const uint32_t lists = (uint32_t)r.get(8);
    LOC_LOGD("NUMBER OF CELLS:%u", (unsigned)lists);
    // Runs on across the lists, so lists of 2 and 3 cells fill cells[0] to cells[4]. The check
    // before each store makes an eleventh cell fail the whole message.
    uint32_t next = 0;
    for (uint32_t l = 0; l < lists && r.ok; l++) {
      const int32_t type = (int32_t)r.get(8);
      const uint32_t id1 = (uint32_t)r.get(16), id2 = (uint32_t)r.get(16), id3 = (uint32_t)r.get(16);
      const uint32_t n = (uint32_t)r.get(8);
      for (uint32_t i = 0; i < n && r.ok; i++) {
        if (next >= ORVIK_WWAN_MAX_CELLS) {
          LOC_LOGE("more than %u cells in the response", (unsigned)ORVIK_WWAN_MAX_CELLS);
          return false;
        }
        OrvikWwanCell &cell = d->cells[next++];
        cell = {};
        cell.airInterfaceType = type;
        cell.id1 = id1;
        cell.id2 = id2;
        cell.id3 = id3;
        const uint8_t cellMask = (uint8_t)r.get(8);
        if (cellMask & 0x01) cell.id4 = (uint32_t)r.get(32);
        if (cellMask & 0x02) read_position(r, &cell, 16);
        if (cellMask & 0x04) r.get(8);
        r.align();
      }
    }
    if (!r.ok) return false;
    // The count is of the cells read: lists may hold more than one.
    d->numCells = next;
    d->cellListCount = next;
    d->cellListValid = 1;
  }
  // Nothing of this section is stored. It still has to be walked field by field, since the
  // restricted regions follow it and records vary in size with their mask.
  if (optional & 0x04) {
    const uint32_t count = (uint32_t)r.get(8);
    for (uint32_t i = 0; i < count && r.ok; i++) {
      const uint8_t mask = (uint8_t)r.get(4);
      r.get(8);
      r.get(16);
      r.get(16);
      if (mask & 0x01) r.get(16);
      if (mask & 0x02) read_position(r, nullptr, 16);
      if (mask & 0x04) r.get(8);
      r.align();
    }
    if (!r.ok) return false;
  }
  if (optional & 0x08) {
    d->restrictedRegionVersion = (uint8_t)r.get(8);
    const uint32_t n = (uint32_t)r.get(8);
    if (!r.ok) return false;
    d->restrictedRegionVersionValid = 1;
    d->restrictedRegionListValid = 1;
    if (n > ORVIK_WWAN_MAX_REGIONS) {
      LOC_LOGE("more than %u restricted regions in the response", (unsigned)ORVIK_WWAN_MAX_REGIONS);
      return false;
    }
    // A region takes 20 bits without a network code and 32 with one, so the align matters in the
    // first case. The count grows after each region read in full.
    for (uint32_t i = 0; i < n && r.ok; i++) {
      OrvikWwanRestrictedRegion &g = d->regions[i];
      const uint8_t mask = (uint8_t)r.get(8);
      g.mcc = (uint32_t)r.get(12);
      if (mask & 0x01) {
        g.mnc = (uint32_t)r.get(12);
        g.mncValid = 1;
      }
      r.align();
      if (r.ok) d->numRestrictedRegions = i + 1;
    }
    r.align();
    if (!r.ok) return false;
  }
  return true;
}

// Handles a refusal by the server, which is still a well-formed message and returns true. The
// caller can tell it from a response by rejectCause and blacklistUntilSecs; the result record is
// not touched.
bool decode_reject(OrvikProtocolContext *c, Reader &r) {
  r.get(16);
  LOC_LOGD("mask reject:%u", (unsigned)r.get(8));
  const uint8_t cause = (uint8_t)r.get(8);
  const uint32_t n = (uint32_t)r.get(8);
  if (!r.ok) return false;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t ch = (uint8_t)r.get(8);
    if (!r.ok) return false;
    if (i < sizeof c->rejectText - 1) c->rejectText[i] = (char)ch;
  }
  // The length is an 8-bit field, so at most 255 characters arrive and the terminator still fits
  // in the 256-byte buffer. It also cuts off the tail of a longer text left by an earlier reject.
  c->rejectText[n < sizeof c->rejectText - 1 ? n : sizeof c->rejectText - 1] = 0;
  LOC_LOGI("cause code:%s", c->rejectText);
  c->rejectCause = cause;
  // With cause 3 and nowSecs at 1000 the blacklist runs to 1000 + 30 * 86400 = 2593000. Other
  // causes leave blacklistUntilSecs as it was.
  const int64_t days = cause == 3 ? 30 : cause == 4 ? 90 : cause == 5 ? 365 : 0;
  if (days) c->blacklistUntilSecs = c->nowSecs + days * 86400;
  return true;
}

}  // namespace

// Needs c->result set beforehand, and nowSecs too for the blacklist time of a reject. The decoder
// is made here but not freed here, on success or failure; that is left to orvik_prot_free_decode.
bool orvik_prot_decode_download(OrvikProtocolContext *c, const uint8_t *data, uint32_t length) {
  if (!c || !c->result || !orvik_prot_initialize_decode(c, data, length)) return false;
  Reader r{&c->decoder->stream};
  LOC_LOGD("MESSAGE_LENGTH:%d", (int)r.get(16));
  r.align();
  const uint8_t tag = (uint8_t)r.get(8);
  if (!r.ok) return false;
  LOC_LOGD("{TAG:%d,", (int)tag);
  if (tag == 0x81) return decode_response(c, r);
  if (tag == 0x82) return decode_reject(c, r);
  LOC_LOGE("unknown download tag 0x%x", (unsigned)tag);
  return false;
}
