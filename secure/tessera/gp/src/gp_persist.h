// What the transient-object calls and the time API need of the persistent
// objects inside tessera.
#pragma once

#include <cstdint>

#include "gp_crypto.h"
#include "tee_internal_api.h"

// A handle made by open or create (its object context is set).
bool gp_is_persistent_handle(const void *object);
uint32_t gpCommon_Get_Object_Info(TEE_ObjectHandle object, TEE_ObjectInfo *info);
// Closes the handle in the open-object table and frees it.
uint32_t gpCommon_Close_Object(TEE_ObjectHandle object);
void gp_free_attributes(gp_key_container *c);
void gp_free_object_handle(gp_key_container *c);
// The objects an enumerator counted when it started.
uint32_t gp_enumerator_count(TEE_ObjectEnumHandle e);
