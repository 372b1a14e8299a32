// IP packets as diagnostic log records: 256 bytes a record, the fragment
// number's bit 15 marking the last.
#include <cstring>

#include "diag_log.h"
#include "dsm_packet.h"
#include "rmnet_bam.h"

namespace {

const ds_log_packet_sink kDiagSink = {
    .alloc = diag_log_record_alloc,
    .commit = diag_log_record_commit,
    .free = diag_log_record_free,
};
const ds_log_packet_sink *g_sink = &kDiagSink;

// One record: its fragment of the chain at offset, or false when it could
// not be allocated or filled whole.
bool log_fragment(dsm_item_type *chain, uint32_t offset, uint32_t bytes, uint32_t tag, uint16_t seq, uint16_t frag) {
  auto *rec = static_cast<uint8_t *>(g_sink->alloc(DS_LOG_PACKET_CODE, DS_LOG_PACKET_HDR_LEN + bytes));
  if (!rec) return false;
  uint8_t *h = rec + 12;
  h[0] = (uint8_t)(tag >> 24);
  h[1] = (uint8_t)(tag >> 16);
  h[2] = (uint8_t)(tag >> 8);
  h[3] = (uint8_t)tag;
  h[4] = (uint8_t)seq;
  h[5] = (uint8_t)(seq >> 8);
  h[6] = (uint8_t)frag;
  h[7] = (uint8_t)(frag >> 8);
  if (dsm_extract(chain, (uint16_t)offset, rec + DS_LOG_PACKET_HDR_LEN, (uint16_t)bytes) != bytes) {
    g_sink->free(rec);
    return false;
  }
  g_sink->commit(rec);
  return true;
}

}  // namespace

extern "C" void ds_log_packet_sink_set(const ds_log_packet_sink *sink) { g_sink = sink ? sink : &kDiagSink; }

extern "C" int ds_log_packet_to_diag(dsm_item_type *chain, uint32_t length, uint32_t tag, uint16_t sequence) {
  if (!chain || length == 0) return 0;
  uint32_t offset = 0;
  uint16_t frag = 0;
  while (length - offset > DS_LOG_PACKET_FRAG_MAX) {
    if (!log_fragment(chain, offset, DS_LOG_PACKET_FRAG_MAX, tag, sequence, frag)) return 0;
    offset += DS_LOG_PACKET_FRAG_MAX;
    frag = (uint16_t)((frag + 1) % DS_LOG_PACKET_LAST_FRAG);
  }
  return log_fragment(chain, offset, length - offset, tag, sequence, (uint16_t)(frag | DS_LOG_PACKET_LAST_FRAG)) ? 1 : 0;
}
