// An application of the client's application interface for the peer
// tests: it registers on a thread of its own and sets and gets values of
// the client's standard objects as a loaded application would; and the
// core's own get value, which reads through an object record's slot.
#ifndef LWM2M_APP_PROBE_H
#define LWM2M_APP_PROBE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "call_path_env.h"
#include "lwm2m_app.h"
#include "lwm2m_client.h"
#include "zubo_lwm2m.h"

namespace lwm2m_probe {

constexpr uint32_t kResourcePath = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;

// An application registered with the client's application interface, on
// an application thread of its own.
struct application {
  uint32_t handle = 0;
  application() {
    lwm2m_app_state = lwm2m_app_service{};
    lwm2m_app_set_random([] {
      static uint32_t next = 0x7000;
      return next += 0x13;
    });
    cpe::run_on_thread([&] {
      lwm2m_app_service_start();
      EXPECT_EQ(zubo_Net_LWM2M_Register_App(&handle), 0);
    }, "app");
  }
  ~application() {
    cpe::run_on_thread([&] { EXPECT_EQ(zubo_Net_LWM2M_DeRegister_App(handle), 0); }, "app");
    lwm2m_app_state = lwm2m_app_service{};
    lwm2m_app_set_random(nullptr);
  }
  int32_t set_text(uint16_t objectId, uint16_t resourceId, const char *text) {
    lwm2m_resource_info r{};
    r.resource_id = resourceId;
    r.type = LWM2M_TYPE_STRING;
    r.value.as_buffer.length = static_cast<uint32_t>(strlen(text));
    r.value.as_buffer.buffer = reinterpret_cast<uint8_t *>(const_cast<char *>(text));
    lwm2m_instance_info_v2 i{nullptr, 0, 1, &r};
    lwm2m_object_info_v2 o{nullptr, objectId, 1, &i};
    int32_t rc = -99;
    cpe::run_on_thread([&] { rc = zubo_Net_LWM2M_Set_v2(handle, &o); }, "app");
    return rc;
  }
  // One resource of an instance as text, or the call's code.
  std::string get_text(uint16_t objectId, uint16_t resourceId, uint16_t instanceId = 0) {
    lwm2m_id_info_v2 e{};
    e.id_set = ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE | ZUBO_LWM2M_MASK_RESOURCE;
    e.object_ID = objectId;
    e.instance_ID = instanceId;
    e.resource_ID = resourceId;
    lwm2m_object_req_v2 q{};
    q.no_obj_info = 1;
    q.id_info = &e;
    lwm2m_object_info_v2 *out = nullptr;
    std::string text;
    cpe::run_on_thread([&] {
      const int32_t rc = zubo_Net_LWM2M_Get_v2(handle, &q, &out);
      const lwm2m_resource_info *r = out && out->instance_info ? out->instance_info->resource_info : nullptr;
      if (rc != 0 || r == nullptr) {
        text = "code " + std::to_string(rc);
      } else if (r->type == LWM2M_TYPE_STRING) {
        text.assign(reinterpret_cast<const char *>(r->value.as_buffer.buffer), r->value.as_buffer.length);
      } else {
        text = std::to_string(r->value.as_integer);
      }
      void *t = out;
      lwm2m_object_data_free(nullptr, &t, 0);
    }, "app");
    return text;
  }
};

// The core's get value of one resource of an instance (the object record's
// slot), as text, or "code -1".
inline std::string core_get(uint16_t objectId, uint16_t resourceId, uint32_t flags, uint16_t instanceId = 0) {
  std::string text;
  cpe::run_on_thread([&] {
    lwm2m_uri_t path{flags, objectId, instanceId, resourceId, 0};
    lwm2m_app_value_object *tree = nullptr;
    const int rc = lwm2m_client_get_value(&path, &tree);
    const lwm2m_app_value_resource *r = tree && tree->instances ? tree->instances->resources : nullptr;
    if (rc != 0 || r == nullptr)
      text = "code " + std::to_string(rc);
    else if (r->type == LWM2M_TYPE_STRING)
      text.assign(static_cast<const char *>(r->value.asBuffer.buffer), r->value.asBuffer.length);
    else
      text = std::to_string(r->value.asInteger);
    lwm2m_app_value_object_free(tree);
  }, "app");
  return text;
}

}  // namespace lwm2m_probe

#endif
