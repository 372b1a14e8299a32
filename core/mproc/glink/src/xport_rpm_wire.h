// The power-processor transport's receive FIFO command stream: the decoder
// that reads one command at the read position, kept apart from the FIFO
// access so that it can be run over any FIFO image.
#ifndef XPORT_RPM_WIRE_H
#define XPORT_RPM_WIRE_H

#include <stdint.h>

namespace xport_rpm {

enum cmd_id : uint16_t {
  CMD_VERSION = 0,
  CMD_VERSION_ACK = 1,
  CMD_OPEN = 2,
  CMD_CLOSE = 3,
  CMD_OPEN_ACK = 4,
  CMD_TX_DATA = 9,
  CMD_CLOSE_ACK = 11,
  CMD_SIGNALS = 15,
};

enum verdict {
  DECODED = 0,
  BAD_COMMAND,   // a command id this transport does not carry
  BAD_NAME_LEN,  // an open whose name length is 0 or not below the FIFO size
  BAD_DATA_SIZE, // a data packet not smaller than the FIFO
};

struct command {
  uint16_t id;
  uint16_t param1;    // channel id, or the version
  uint32_t param2;    // features, name length, signals
  char name[32];      // open: up to 31 characters, terminated
  uint32_t data_offset; // tx data: where the data starts in the data area
  uint32_t data_size;
  uint32_t next_read; // the read index after the command (multiple of 8, wrapped)
};

// Reads a word of the FIFO data area at a byte offset (wrapped by the caller).
using word_reader = uint32_t (*)(void *ctx, uint32_t offset);

// Decodes the command at read (a multiple of 4 below size; size a multiple
// of 8).
verdict decode(word_reader read_word, void *ctx, uint32_t size, uint32_t read, command *out);

}  // namespace xport_rpm

#endif
