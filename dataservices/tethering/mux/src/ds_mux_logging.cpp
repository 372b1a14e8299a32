// The multiplexer's connection-status log: one diagnostic log record a
// connection event, naming the channel and the event, with a short text.
#include <stdio.h>
#include <string.h>

#include "diag_log.h"
#include "ds_mux_i.h"

namespace {

constexpr const char *kChannels[DS_MUX_LOG_CHANNELS] = {"DLCI0 CHANNEL ", "NEXO INTERNAL ", "MSGR ", "DPM DATA PATH "};
constexpr const char *kEvents[DS_MUX_LOG_EVENTS] = {
    "PORT OPEN REQ",  "PORT CLOSE REQ", "CONN REQ SEND",  "CONN REQ RECV",    "CONNECTED",
    "PN REQ SEND",    "PN REQ RECV",    "MSC REQ SENT",   "MSC REQ RECV",     "PWR SAVEREQ SENT",
    "PWR SAVE STATE", "WAKEUP REQUEST", "WAKEUP RESPOND", "WOKEUP STATE",     "FLOW ENABLE",
    "FLOW DISABLE",   "PWR SAVE RSP"};

}  // namespace

void ds_mux_logging_log_connection_status(uint8_t dlci, uint8_t event, const char *text) {
  if (dlci >= DS_MUX_LOG_CHANNELS || event >= DS_MUX_LOG_EVENTS) return;
  const size_t text_len = text ? strnlen(text, DS_MUX_LOG_TEXT - 1) + 1 : 0;
  const uint32_t length = static_cast<uint32_t>(sizeof(diag_log_record) + 2 + 2 * DS_MUX_LOG_NAME + text_len);
  auto *rec = static_cast<uint8_t *>(diag_log_record_alloc(DS_MUX_LOG_CONN_STATUS, length));
  if (rec == nullptr) return;  // the code is off, or no room
  uint8_t *p = rec + sizeof(diag_log_record);
  memset(p, 0, length - sizeof(diag_log_record));
  p[0] = 1;  // version
  p[1] = dlci;
  // Fields of fixed width: a 16-character name ("PWR SAVEREQ SENT") fills
  // its field without a NUL.
  memcpy(p + 2, kChannels[dlci], strnlen(kChannels[dlci], DS_MUX_LOG_NAME));
  memcpy(p + 2 + DS_MUX_LOG_NAME, kEvents[event], strnlen(kEvents[event], DS_MUX_LOG_NAME));
  if (text_len) memcpy(p + 2 + 2 * DS_MUX_LOG_NAME, text, text_len - 1);
  diag_log_record_commit(rec);
}

void ds_mux_logging_log_result(uint8_t dlci, uint8_t event, const char *format, int a, int b) {
  if (diag_log_status(DS_MUX_LOG_CONN_STATUS) == 0) return;
  char text[DS_MUX_LOG_TEXT];
  snprintf(text, sizeof text, format, a, b);
  ds_mux_logging_log_connection_status(dlci, event, text);
}
