// NMEA 4.10 sentences (with system and signal ids) from the engine's
// reports: GSA, VTG, RMC and GGA from a position, GSV from a satellite
// report. Each sentence is at most 200 bytes with its checksum and line end.
#ifndef LOC_NMEA_H
#define LOC_NMEA_H

#include <stdint.h>

#include "loc_types.h"

constexpr uint32_t kNmeaSentenceMax = 200;

// Where each sentence goes as it is made, NUL-terminated, with its length;
// no list of them is kept.
struct loc_nmea_sink {
  void (*put)(void *ctx, const char *sentence, uint32_t length);
  void *ctx;
};

// Appends "*XX\r\n" (the exclusive-or of the characters after '$') within
// the buffer; the sentence's length, or 0 when it does not fit.
int loc_nmea_put_checksum(char *sentence, int bufferSize);
// The time of day and date come from the fix's UTC timestamp; without one
// (and no override) nothing is produced.
void loc_nmea_generate_pos(const Location &location, const LocationExtended &extended, bool fixAvailable,
                           const loc_nmea_sink &out, bool timeOverride = false);
void loc_nmea_generate_sv(const GnssSvReport &report, const loc_nmea_sink &out);

#endif
