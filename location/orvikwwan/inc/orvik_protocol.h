// The Orvik WWAN positioning protocol: bit fields packed most significant
// bit first, the upload message built from the engine's cells and
// observations, and the response and reject messages of the server.
#ifndef ORVIK_PROTOCOL_H
#define ORVIK_PROTOCOL_H

#include <stdint.h>

#include "orvik_wwan_types.h"

struct OrvikBitStream {
  uint8_t *buffer;
  uint32_t length;
  uint32_t byteOffset;
  uint8_t bitOffset;
};

bool orvik_bits_initialize_encode(OrvikBitStream *s, uint8_t *buffer, uint32_t length);
bool orvik_bits_initialize_decode(OrvikBitStream *s, const uint8_t *buffer, uint32_t length);
// n is 1 to 64; without advance the cursor stays (a placeholder patched).
bool orvik_bits_insert(OrvikBitStream *s, uint32_t n, uint64_t value, bool advance);
bool orvik_bits_extract(OrvikBitStream *s, uint32_t n, uint64_t *out);
void orvik_bits_align(OrvikBitStream *s);
void orvik_bits_get_position(const OrvikBitStream *s, uint8_t **buffer, uint32_t *used);

// Metres to the uncertainty code K (1 to 127) and back.
uint8_t orvik_unc_code(double metres);
double orvik_unc_metres(uint8_t code);
uint16_t orvik_altitude_code(double metres);
uint16_t orvik_obs_value16_code(int16_t value);

#define ORVIK_ENCODE_CAPACITY 500u

struct OrvikEncoderState {
  uint8_t buffer[ORVIK_ENCODE_CAPACITY];
  uint32_t capacity;
  uint32_t messageLength;
  OrvikBitStream stream;
};

struct OrvikDecoderState {
  const uint8_t *data;
  uint32_t length;
  OrvikBitStream stream;
};

struct OrvikSavedCursors {
  OrvikBitStream clientInfoLength;
  OrvikBitStream requestDataLength;
  OrvikBitStream infoMask;
};

// One upload and download cycle's codec state. The client sets the inputs
// and the result record; a reject's blacklist comes back as a time the
// client stores in its NV items.
struct OrvikProtocolContext {
  uint64_t pseudoClientId = 0;
  const OrvikWwanDataServiceRequest *serviceRequest = nullptr;
  const OrvikWwanCellIdList *cellList = nullptr;
  const OrvikWwanBsObsList *obsList = nullptr;
  OrvikWwanDownloadData *result = nullptr;
  int64_t nowSecs = 0;
  int64_t blacklistUntilSecs = 0;  // set by a reject with cause 3, 4 or 5
  uint8_t rejectCause = 0;
  char rejectText[256] = {};
  OrvikEncoderState *encoder = nullptr;
  OrvikDecoderState *decoder = nullptr;
  OrvikSavedCursors *saved = nullptr;
};

bool orvik_prot_initialize_encode(OrvikProtocolContext *c);
bool orvik_prot_encode_upload(OrvikProtocolContext *c);
bool orvik_prot_initialize_decode(OrvikProtocolContext *c, const uint8_t *data, uint32_t length);
bool orvik_prot_decode_download(OrvikProtocolContext *c, const uint8_t *data, uint32_t length);
void orvik_prot_free_encode(OrvikProtocolContext *c);
void orvik_prot_free_decode(OrvikProtocolContext *c);

#endif
