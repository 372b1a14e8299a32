// The connectivity statistics object (7): the bytes and packets the
// module's data calls carried since a server's Start, measured from the
// data calls' packet statistics, until a Stop or the end of the collection
// period.
#include <string.h>

#include "efs.h"
#include "iot_dss.h"
#include "lwm2m_connectivity_objects.h"

#define CS_FILE "lwm2m_obj_conn_s.cpp"
#define CS_LOG(...) lwm2m_log(CS_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define CS_ERR(...) lwm2m_log(CS_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

volatile uint8_t conn_s_collection_stopped = 0;

namespace {

timer_type g_timer;
bool g_timer_defined = false;

const uint16_t kReadable[] = {2, 3, 5, 8};
const uint16_t kDiscoverable[] = {2, 3, 5, 6, 7, 8};

// The timer thread only writes this byte; the reads test it.
void conn_s_period_expired(uint32_t) { conn_s_collection_stopped = 1; }

void define_timer() {
  if (g_timer_defined) return;
  if (timer_def(&g_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(conn_s_period_expired), 0) ==
      TIMER_OK)
    g_timer_defined = true;
}

conn_stat_instance *instance_of(lwm2m_object_t *o) {
  return o == nullptr || o->instanceList == nullptr ? nullptr : static_cast<conn_stat_instance *>(o->userData);
}

// Whether the read of the packet statistics worked.
bool prv_conn_s_reset(lwm2m_object_t *object, int start) {
  conn_stat_instance *i = instance_of(object);
  if (i == nullptr) {
    CS_ERR("passed NULL arguments");
    return false;
  }
  CS_LOG("Resetting counters\n");
  iot_dss_pkt_stats s{};
  if (iot_dss_get_pkt_stats(&s) == -1) return false;
  if (!start) {
    CS_LOG("Stop to collect pkt stats and reset\n");
    uint16_t id = i->instanceId;
    uint32_t period = i->collectionPeriod;
    memset(i, 0, sizeof *i);
    i->instanceId = id;
    i->collectionPeriod = period;
    return true;
  }
  CS_LOG("Started to collect pkt stats\n");
  i->baseTxBytes = s.bytes_tx;
  i->baseRxBytes = s.bytes_rx;
  i->baseMessageCount = static_cast<int64_t>(s.pkts_tx) + s.pkts_rx;
  i->txData = i->rxData = i->avgMessageSize = i->messageCount = 0;
  i->collecting = 1;
  return true;
}

uint8_t prv_conn_s_read_resource(lwm2m_data_t *value, conn_stat_instance *i) {
  if (!i->collecting) {
    CS_LOG("collectDataStarted is false\n");
  } else {
    iot_dss_pkt_stats s{};
    if (iot_dss_get_pkt_stats(&s) == -1) {
      CS_ERR("Failed to get Packet Stats\n");
      return COAP_500_INTERNAL_SERVER_ERROR;
    }
    if (conn_s_collection_stopped) {
      CS_LOG("collectDataStopped is true\n");
    } else {
      i->txData = static_cast<int64_t>(s.bytes_tx - i->baseTxBytes);
      CS_LOG("txDataByte: %lld,  bytes_tx: %lld\n", static_cast<long long>(i->txData),
             static_cast<long long>(s.bytes_tx));
      i->rxData = static_cast<int64_t>(s.bytes_rx - i->baseRxBytes);
      CS_LOG("rxDataByte: %lld   bytes_rx: %lld\n", static_cast<long long>(i->rxData),
             static_cast<long long>(s.bytes_rx));
      i->messageCount = static_cast<uint32_t>(s.pkts_tx + s.pkts_rx);
      CS_LOG("messageCount : %d pkts_rx :%u  pkts_tx: %u  prvMessageCount: %ld\n", static_cast<int>(i->messageCount),
             s.pkts_rx, s.pkts_tx, static_cast<long>(i->baseMessageCount));
      int64_t packets = i->messageCount - i->baseMessageCount;
      if (packets != 0) {
        i->avgMessageSize = (i->txData + i->rxData) / packets;
        CS_LOG("avrMessageSize: %d \n", static_cast<int>(i->avgMessageSize));
      }
    }
  }
  switch (value->id) {
    case 2: lwm2m_data_encode_int(i->txData / 1024, value); return COAP_205_CONTENT;
    case 3: lwm2m_data_encode_int(i->rxData / 1024, value); return COAP_205_CONTENT;
    case 5: lwm2m_data_encode_int(i->avgMessageSize, value); return COAP_205_CONTENT;
    case 8: lwm2m_data_encode_int(i->collectionPeriod, value); return COAP_205_CONTENT;
    case 6:
    case 7: return COAP_405_METHOD_NOT_ALLOWED;
    default: return COAP_404_NOT_FOUND;
  }
}

uint8_t prv_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                 uint16_t resInstId, lwm2m_server_t *server) {
  (void)resInstId;
  (void)server;
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    CS_ERR("fun [%s] file [%s]  Passed  Argument is NULL\n", "prv_read", CS_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  conn_stat_instance *i = instance_of(object);
  if (instanceId != 0 || i == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(4);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 4;
    for (int k = 0; k < 4; k++) (*dataArray)[k].id = kReadable[k];
  }
  for (int k = 0; k < *numData; k++) {
    uint8_t r = prv_conn_s_read_resource(&(*dataArray)[k], i);
    if (r != COAP_205_CONTENT) return r;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_conn_s_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (instanceId != 0 || instance_of(object) == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(6);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 6;
    for (int k = 0; k < 6; k++) (*dataArray)[k].id = kDiscoverable[k];
    return COAP_205_CONTENT;
  }
  for (int k = 0; k < *numData; k++) {
    bool known = false;
    for (uint16_t id : kDiscoverable) known |= (*dataArray)[k].id == id;
    if (!known) return COAP_404_NOT_FOUND;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_conn_s_check_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                               uint32_t origin) {
  (void)instanceId;
  if (dataArray == nullptr || object == nullptr) {
    CS_ERR("LWM2M_LOG: Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  for (int k = 0; k < numData; k++) {
    if (dataArray[k].id != 8 && origin == 0) {
      CS_ERR("LWM2M_LOG: failed for resource id %d\n", dataArray[k].id);
      return COAP_405_METHOD_NOT_ALLOWED;
    }
  }
  return COAP_204_CHANGED;
}

uint8_t prv_conn_s_write_resources(lwm2m_object_t *object, int numData, lwm2m_data_t *dataArray, uint16_t resInst,
                                   uint32_t kind) {
  (void)resInst;
  (void)kind;
  if (object == nullptr || dataArray == nullptr) {
    CS_ERR("Passed arguments are null\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  conn_stat_instance *i = instance_of(object);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  // Checked whole before anything is stored, so that a bad value changes nothing.
  for (int k = 0; k < numData; k++) {
    const lwm2m_data_t &v = dataArray[k];
    if (v.id == 8) {
      int64_t n = 0;
      bool integer = v.type == LWM2M_TYPE_INTEGER || v.type == LWM2M_TYPE_STRING || v.type == LWM2M_TYPE_OPAQUE;
      if (!integer || !lwm2m_data_decode_int(&v, &n) || n < 0 || n > 4294967295LL) return COAP_400_BAD_REQUEST;
    } else if (numData == 1) {
      return (v.id == 2 || v.id == 3 || v.id == 5 || v.id == 6 || v.id == 7) ? COAP_405_METHOD_NOT_ALLOWED
                                                                             : COAP_404_NOT_FOUND;
    }
  }
  for (int k = 0; k < numData; k++) {
    int64_t n = 0;
    // The running timer keeps its time; the new period applies at the next Start.
    if (dataArray[k].id == 8 && lwm2m_data_decode_int(&dataArray[k], &n)) i->collectionPeriod = static_cast<uint32_t>(n);
  }
  return COAP_204_CHANGED;
}

uint8_t prv_conn_s_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                         uint16_t resInst, uint32_t origin, uint32_t kind) {
  if (dataArray == nullptr || object == nullptr) {
    CS_ERR("Passed arguments are null\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instanceId != 0 || instance_of(object) == nullptr) return COAP_404_NOT_FOUND;
  uint8_t r = prv_conn_s_check_write(instanceId, numData, dataArray, object, origin);
  if (r != COAP_204_CHANGED) {
    CS_ERR("LWM2M_LOG :Write operation failed due to write on Readable resource. \n");
    return r;
  }
  return prv_conn_s_write_resources(object, numData, dataArray, resInst, kind);
}

uint8_t prv_exec(uint16_t instanceId, uint16_t resourceId, uint8_t *buffer, int length, lwm2m_object_t *object) {
  (void)buffer;
  (void)length;
  if (object == nullptr) {
    CS_ERR("fun [%s] file [%s]  Passed  Argument is NULL\n", "prv_exec", CS_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  conn_stat_instance *i = instance_of(object);
  if (instanceId != 0 || i == nullptr) return COAP_404_NOT_FOUND;
  switch (resourceId) {
    case 6:
      CS_LOG("Exec start operation\n");
      prv_conn_s_reset(object, 1);
      conn_s_collection_stopped = 0;
      if (i->collectionPeriod != 0) {
        define_timer();
        if (g_timer_defined) timer_set(&g_timer, i->collectionPeriod, 0, TIMER_UNIT_SEC);
      }
      return COAP_204_CHANGED;
    case 7:
      conn_s_collection_stopped = 1;
      if (g_timer_defined) timer_clr(&g_timer, TIMER_UNIT_SEC, nullptr);
      return COAP_204_CHANGED;
    case 2:
    case 3:
    case 5:
    case 8:
      return COAP_405_METHOD_NOT_ALLOWED;
    default:
      return COAP_404_NOT_FOUND;
  }
}

uint8_t prv_conn_s_delete(uint16_t instanceId, lwm2m_object_t *object);

bool attach_instance(lwm2m_object_t *o, uint16_t requestedId) {
  auto *node = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
  auto *i = static_cast<conn_stat_instance *>(lwm2m_calloc(1, sizeof(conn_stat_instance)));
  if (node == nullptr || i == nullptr) {
    lwm2m_free(node);
    lwm2m_free(i);
    return false;
  }
  i->instanceId = requestedId;
  o->instanceList = lwm2m_list_add(o->instanceList, node);
  o->userData = i;
  return true;
}

void detach_instance(lwm2m_object_t *o) {
  lwm2m_list_free(o->instanceList);
  o->instanceList = nullptr;
  lwm2m_free(o->userData);
  o->userData = nullptr;
}

uint8_t prv_conn_s_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                          uint32_t origin) {
  (void)origin;
  if (dataArray == nullptr || object == nullptr) {
    CS_ERR("Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instance_of(object) != nullptr) {
    CS_ERR("Connectivity Statistics object instance exist\n");
    return COAP_400_BAD_REQUEST;
  }
  uint8_t r = prv_conn_s_check_write(instanceId, numData, dataArray, object, 1);
  if (r != COAP_204_CHANGED) {
    CS_ERR("LWM2M_LOG :Creating instance failed \n");
    return r;
  }
  if (!attach_instance(object, instanceId)) return COAP_500_INTERNAL_SERVER_ERROR;
  define_timer();
  if (prv_conn_s_write_resources(object, numData, dataArray, LWM2M_NO_RES_INST, LWM2M_WRITE_PARTIAL) !=
      COAP_204_CHANGED) {
    detach_instance(object);
    return COAP_400_BAD_REQUEST;
  }
  efs_unlink(CONN_S_DELETE_FILE);
  return COAP_201_CREATED;
}

uint8_t prv_conn_s_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  lwm2m_list_t *node = nullptr;
  lwm2m_list_t *rest = lwm2m_list_remove_id(object->instanceList, instanceId, &node);
  if (node == nullptr) return COAP_404_NOT_FOUND;
  int fd = efs_open(CONN_S_DELETE_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0744);
  if (fd < 0) {
    object->instanceList = lwm2m_list_add(rest, node);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  efs_close(fd);
  object->instanceList = rest;
  lwm2m_free(node);
  lwm2m_free(object->userData);
  object->userData = nullptr;
  return COAP_202_DELETED;
}

}  // namespace

lwm2m_object_t *object_conn_s_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 7;
  o->readFunc = prv_read;
  o->writeFunc = prv_conn_s_write;
  o->executeFunc = prv_exec;
  o->createFunc = prv_conn_s_create;
  o->deleteFunc = prv_conn_s_delete;
  o->discoverFunc = prv_conn_s_discover;
  efs_stat_type st;
  if (efs_stat(CONN_S_DELETE_FILE, &st) == 0) return o;
  if (!attach_instance(o, 0)) {
    lwm2m_free(o);
    return nullptr;
  }
  prv_conn_s_reset(o, 0);
  define_timer();
  return o;
}

void free_object_conn_s(lwm2m_object_t *object) {
  if (object == nullptr) return;
  // Freed directly, not through the delete: a shutdown leaves no marker.
  detach_instance(object);
  if (g_timer_defined) {
    timer_clr(&g_timer, TIMER_UNIT_SEC, nullptr);
    timer_undef(&g_timer);
    g_timer_defined = false;
  }
  lwm2m_free(object);
}

uint8_t conn_s_change(const lwm2m_data_t *value, lwm2m_object_t *object) {
  if (value == nullptr || object == nullptr) {
    CS_ERR("Passed NULL Arguments\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  // Computed again at the next read; the change only tells the observers.
  return value->id == 2 || value->id == 3 || value->id == 5 ? COAP_204_CHANGED : COAP_404_NOT_FOUND;
}
