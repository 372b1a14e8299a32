// The device mapper's file handling, as its start-up, its tests and its
// fuzz entry reach it.
#ifndef RDM_INTERNAL_H
#define RDM_INTERNAL_H

#include <stdint.h>

// The text of "rdm_config.csv" from the map (without its zero padding):
// its length, or 0 when it does not fit size - 1 bytes.
uint32_t rdm_config_text(char *buf, uint32_t size);
// Writes the file whole from the map; a failure is logged.
void rdm_write_config(void);
// Applies a file's bytes to the map: false when the version line is wrong
// or the dial-up entries are missing (the file is then to be rewritten).
bool rdm_parse_config(const uint8_t *data, uint32_t len);
// Reads the file and applies it; false when it is to be rewritten.
bool rdm_restore_config(void);
// "/nv/item_files/ostra/portcfg" and what it does to the map.
void rdm_apply_port_config(void);

#endif
