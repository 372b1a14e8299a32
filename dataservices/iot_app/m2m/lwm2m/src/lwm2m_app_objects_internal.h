// What the parts of the applications' objects share: the checks every request
// starts with, the instance lookup, and the resource and instance lists of
// the object data records.
#ifndef LWM2M_APP_OBJECTS_INTERNAL_H
#define LWM2M_APP_OBJECTS_INTERNAL_H

#include "lwm2m_app.h"

namespace lwm2m_app_objects_impl {

// The requests' first steps and the instance lookup (lwm2m_app_objects.cpp).
unsigned hv(const lwm2m_app_handle *h);
unsigned word(const void *p);
bool creatable_standard(uint16_t id);
int prologue(uint32_t handle, lwm2m_app_handle **h);
bool not_initialised();
lwm2m_app_instance *find_instance(lwm2m_app_object *o, uint16_t id);

// The resource lists of an object data record (lwm2m_app_objects.cpp).
void free_resources(lwm2m_resource_info *r, bool pool, const lwm2m_app_handle *h);
lwm2m_resource_info *insert_resource(lwm2m_resource_info *head, lwm2m_resource_info *r);

template <typename Instance>
Instance *insert_instance(Instance *head, Instance *i) {
  if (head == nullptr || head->instance_ID > i->instance_ID) {
    i->next = head;
    return i;
  }
  Instance *p = head;
  while (p->next != nullptr && p->next->instance_ID <= i->instance_ID) p = p->next;
  i->next = p->next;
  p->next = i;
  return head;
}

// The object file's list, as loaded (lwm2m_app_objects_persist.cpp).
void free_loaded(lwm2m_app_object *list);

}  // namespace lwm2m_app_objects_impl

#endif
