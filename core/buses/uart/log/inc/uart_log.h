/* The serial event log: a 4096-byte ring of records in RAM in which the UART
 * drivers note each step (source file id, line, timetick, sequence, up to
 * three values and optionally bytes), to be read from a RAM dump. */
#ifndef UART_LOG_H
#define UART_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UART_LOG_BUFFER_SIZE 4096u
#define UART_LOG_END_MARKER 0xDEADBA11u
#define UART_LOG_MAGIC_VALUES 0xFABDEED1u
#define UART_LOG_MAGIC_STRING 0xFABDEED2u
#define UART_LOG_HEADER_SIZE 20u
#define UART_LOG_MAX_VALUES 3u

/* Source file ids. */
#define UART_LOG_FILE_SIO 1u
#define UART_LOG_FILE_SIO_RX_HOOKS 2u
#define UART_LOG_FILE_SIO_RX_DUMP 3u
#define UART_LOG_FILE_SIO_IOCTL 4u
#define UART_LOG_FILE_SIO_EVENTS 6u
#define UART_LOG_FILE_DEVCFG 7u
#define UART_LOG_FILE_DEBUG 9u
#define UART_LOG_FILE_API 11u

/* Record layout, little-endian, padded with 0xFF to a multiple of 4. */
typedef struct {
  uint32_t magic;
  uint16_t file_id;
  uint16_t line;
  uint64_t timestamp;  /* 0 when the timetick could not be read */
  uint8_t sequence;    /* among records with the same timestamp */
  uint8_t value_count;
  uint16_t byte_count;
} uart_log_record;

/* The log state as a RAM dump finds it: the buffer with its end marker
 * directly after it. */
typedef struct {
  uint8_t *write_ptr;
  uint32_t remaining;
  uint8_t buffer[UART_LOG_BUFFER_SIZE];
  uint32_t end_marker;
  uint32_t size;
  uint64_t last_timestamp;
  uint32_t sequence;
} uart_log_state_type;
extern uart_log_state_type uart_log_state;

/* Every call returns the record or null; callers ignore it. */
void *uart_log_values(uint16_t file_id, uint16_t line, uint32_t count, const uint32_t *values);
void *uart_log_event0(uint16_t file_id, uint16_t line);
void *uart_log_event(uint16_t file_id, uint16_t line, uint32_t v1);
void *uart_log_event2(uint16_t file_id, uint16_t line, uint32_t v1, uint32_t v2);
void *uart_log_event3(uint16_t file_id, uint16_t line, uint32_t v1, uint32_t v2, uint32_t v3);

void *uart_log_data(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t count,
                    const uint32_t *values);
void *uart_log_data0(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count);
void *uart_log_data1(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t v1);
void *uart_log_data2(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t v1,
                     uint32_t v2);
void *uart_log_data3(uint16_t file_id, uint16_t line, const void *bytes, uint32_t byte_count, uint32_t v1,
                     uint32_t v2, uint32_t v3);

void *uart_log_string(uint16_t file_id, uint16_t line, const char *text, uint32_t count, const uint32_t *values);
void *uart_log_string0(uint16_t file_id, uint16_t line, const char *text);
void *uart_log_string1(uint16_t file_id, uint16_t line, const char *text, uint32_t v1);
void *uart_log_string2(uint16_t file_id, uint16_t line, const char *text, uint32_t v1, uint32_t v2);
void *uart_log_string3(uint16_t file_id, uint16_t line, const char *text, uint32_t v1, uint32_t v2, uint32_t v3);

/* The error-fatal path's crash callback sets this once: from then on a
 * record takes no lock, so that logging cannot block. */
void uart_log_mark_crash(void);

#ifdef __cplusplus
}
#endif

#endif
