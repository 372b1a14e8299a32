// The registration and bootstrap state of every server, kept in
// "/datatx/lwm2m/m2m_regstatus" so that a restart resumes where it stopped:
// a count, then one 160-byte record per server.
#include <string.h>

#include "efs.h"
#include "lwm2m_core.h"
#include "lwm2m_service.h"

#define REG_FILE "lwm2m_regstatus.c"

namespace {

constexpr uint32_t kLocationLen = 128;

// Status codes of a record.
enum : uint8_t {
  REGSTATUS_REGISTERED = 1,
  REGSTATUS_DISABLED = 2,
  REGSTATUS_RETRY = 3,
  REGSTATUS_FAILED = 4,
  REGSTATUS_DEREGISTERED = 5,
  REGSTATUS_BS_HOLD_OFF = 6,
  REGSTATUS_BS_INITIATED = 7,
  REGSTATUS_BS_PENDING = 8,
  REGSTATUS_BS_FINISHED = 9,
  REGSTATUS_BS_FAILED = 10,
  REGSTATUS_BS_RETRY = 11,
  REGSTATUS_NONE = 12,
};

uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void fill_record(uint8_t *r, const lwm2m_server_t *s) {
  uint8_t code;
  switch (s->status) {
    case STATE_REGISTERED:
      code = REGSTATUS_REGISTERED;
      memset(r, 0, kLocationLen);
      if (s->location != nullptr) strncpy(reinterpret_cast<char *>(r), s->location, kLocationLen - 1);
      put32(r + 128, s->registration);
      put32(r + 132, s->lifetime);
      break;
    case STATE_DEREGISTERED:
      if (s->updateFlags & LWM2M_UPDATE_DISABLED) {
        code = REGSTATUS_DISABLED;
        put32(r + 128, s->disabledAt);
        put32(r + 136, s->disableTimeout);
      } else {
        code = REGSTATUS_DEREGISTERED;
      }
      break;
    case STATE_REG_RETRY_SCHEDULED:
    case STATE_REG_FAILED:
    case STATE_BS_FAILED:
    case STATE_BS_RETRY_SCHEDULED:
      code = s->status == STATE_REG_RETRY_SCHEDULED ? REGSTATUS_RETRY
             : s->status == STATE_REG_FAILED        ? REGSTATUS_FAILED
             : s->status == STATE_BS_FAILED         ? REGSTATUS_BS_FAILED
                                                    : REGSTATUS_BS_RETRY;
      put32(r + 140, s->nextRegCycle);
      put32(r + 144, s->retryStart);
      put32(r + 148, s->retryTimeout);
      break;
    case STATE_BS_HOLD_OFF:
      code = REGSTATUS_BS_HOLD_OFF;
      put32(r + 128, s->registration);
      put32(r + 132, s->lifetime);
      break;
    case STATE_BS_INITIATED:
      code = REGSTATUS_BS_INITIATED;
      put32(r + 144, s->retryStart);
      break;
    case STATE_BS_PENDING:
      code = REGSTATUS_BS_PENDING;
      put32(r + 152, s->bsPendingStart);
      break;
    case STATE_BS_FINISHED: code = REGSTATUS_BS_FINISHED; break;
    default: code = REGSTATUS_DEREGISTERED; break;
  }
  r[156] = static_cast<uint8_t>(s->shortID);
  r[157] = static_cast<uint8_t>(s->shortID >> 8);
  r[158] = code;
  r[159] = s->isBootstrapped;
}

// Restores a record into s; false for a code outside the table.
bool restore_record(const uint8_t *r, lwm2m_server_t *s) {
  s->isBootstrapped = r[159];
  auto retry = [&] {
    s->nextRegCycle = get32(r + 140);
    s->retryStart = get32(r + 144);
    s->retryTimeout = get32(r + 148);
  };
  switch (r[158]) {
    case REGSTATUS_REGISTERED: {
      s->status = STATE_REGISTERED;
      s->registration = get32(r + 128);
      s->lifetime = get32(r + 132);
      char location[kLocationLen];
      memcpy(location, r, kLocationLen);
      location[kLocationLen - 1] = '\0';
      lwm2m_free(s->location);
      s->location = lwm2m_strdup(location);
      break;
    }
    case REGSTATUS_DISABLED:
      s->status = STATE_DEREGISTERED;
      s->updateFlags |= LWM2M_UPDATE_DISABLED;
      s->disabledAt = get32(r + 128);
      s->disableTimeout = get32(r + 136);
      break;
    case REGSTATUS_RETRY: s->status = STATE_REG_RETRY_SCHEDULED; retry(); break;
    case REGSTATUS_FAILED: s->status = STATE_REG_FAILED; retry(); break;
    case REGSTATUS_DEREGISTERED: s->status = STATE_DEREGISTERED; break;
    case REGSTATUS_BS_HOLD_OFF:
      s->status = STATE_BS_HOLD_OFF;
      s->lifetime = get32(r + 132);
      s->registration = get32(r + 128);
      break;
    case REGSTATUS_BS_INITIATED: s->status = STATE_BS_INITIATED; s->retryStart = get32(r + 144); break;
    case REGSTATUS_BS_PENDING: s->status = STATE_BS_PENDING; s->bsPendingStart = get32(r + 152); break;
    case REGSTATUS_BS_FINISHED: s->status = STATE_BS_FINISHED; break;
    case REGSTATUS_BS_FAILED: s->status = STATE_BS_FAILED; retry(); break;
    case REGSTATUS_BS_RETRY: s->status = STATE_BS_RETRY_SCHEDULED; retry(); break;
    case REGSTATUS_NONE: s->status = STATE_DEREGISTERED; break;
    default: return false;
  }
  return true;
}

}  // namespace

extern "C" {

void lwm2m_carrier_update_regstatus(lwm2m_server_t *server) {
  if (server == nullptr) {
    lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed null args\n");
    return;
  }
  int fd = efs_open(LWM2M_REGSTATUS_FILE, EFS_O_RDONLY | EFS_O_CREAT, 0744);
  if (fd < 0) {
    lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to open m2m_regstatus file \n");
    return;
  }
  uint8_t head[4];
  uint32_t count = 0;
  uint8_t *records = nullptr;
  if (efs_read(fd, head, 4) == 4) {
    count = get32(head);
    // A count the file cannot hold is damage: it is rewritten from this record.
    if (count > 0xFFFFu) count = 0;
    records = static_cast<uint8_t *>(lwm2m_calloc(count + 1u, LWM2M_REGSTATUS_RECORD_SIZE));
    if (records == nullptr) {
      lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "Failed to update regstatus\n");
      efs_close(fd);
      return;
    }
    uint32_t want = count * LWM2M_REGSTATUS_RECORD_SIZE;
    if (want > 0 && efs_read(fd, records, want) != static_cast<int32_t>(want)) {
      lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "Failed to read regstatus cfg while updating\n");
      lwm2m_free(records);
      efs_close(fd);
      return;
    }
  } else {
    records = static_cast<uint8_t *>(lwm2m_calloc(1, LWM2M_REGSTATUS_RECORD_SIZE));
    if (records == nullptr) {
      lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "Failed to update regstatus\n");
      efs_close(fd);
      return;
    }
  }
  efs_close(fd);
  fd = efs_open(LWM2M_REGSTATUS_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0744);
  if (fd < 0) {
    lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to open m2m_regstatus file \n");
    lwm2m_free(records);
    return;
  }
  uint8_t *r = nullptr;
  for (uint32_t i = 0; i < count && r == nullptr; i++) {
    uint8_t *c = records + i * LWM2M_REGSTATUS_RECORD_SIZE;
    if ((c[156] | c[157] << 8) == server->shortID) r = c;
  }
  if (r == nullptr) {
    r = records + count * LWM2M_REGSTATUS_RECORD_SIZE;
    memset(r, 0, LWM2M_REGSTATUS_RECORD_SIZE);
    count++;
  }
  fill_record(r, server);
  put32(head, count);
  uint32_t total = count * LWM2M_REGSTATUS_RECORD_SIZE;
  if (efs_write(fd, head, 4) == 4) efs_write(fd, records, total);
  efs_close(fd);
  lwm2m_free(records);
}

int lwm2m_carrier_load_regstatus(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed null args\n");
    return -1;
  }
  int fd = efs_open(LWM2M_REGSTATUS_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to open m2m_regstatus file \n");
    return -1;
  }
  uint8_t head[4];
  if (efs_read(fd, head, 4) != 4) {
    lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "Unabled to read count from regstatus cfg\n");
    efs_close(fd);
    return -1;
  }
  uint32_t count = get32(head);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t r[LWM2M_REGSTATUS_RECORD_SIZE];
    if (efs_read(fd, r, sizeof r) != static_cast<int32_t>(sizeof r)) {
      lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "Failed to read regstatus for %u", static_cast<unsigned>(i));
      efs_close(fd);
      return -1;
    }
    uint16_t ssid = static_cast<uint16_t>(r[156] | r[157] << 8);
    lwm2m_server_t *s = lwm2m_find_server(ctx->bootstrapServerList, ssid);
    if (s == nullptr) s = lwm2m_find_server(ctx->serverList, ssid);
    if (s == nullptr) {
      lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_INFO, "Server not found \n");
      continue;
    }
    if (!restore_record(r, s)) {
      lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, "regstatus cfg file is tainted\n");
      efs_close(fd);
      return -1;
    }
    if (lwm2m_psm_feature)
      lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_INFO, "PSM result  %d",
                lwm2m_psm_report(ctx, s->shortID, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_CHANGED));
  }
  efs_close(fd);
  return 0;
}

}  // extern "C"
