// The module's one way into host output objects, and builders of the
// attribute items passed to their methods.
#pragma once

#include <cstdint>

#include "host/output_object_abi.h"

// Calls method `id` of `object`'s class (a null class means the object's
// own). Returns the method's status, or StatusUnknownMethod when no class in
// the chain has the method.
int32_t InvokeMethod(void* object, const ObjectClass* objectClass, int32_t id, int32_t count,
                     ObjectAttribute* items);
// Runs the release routine of the object's class.
int32_t ObjectRelease(void* object);
// Runs the query routine of the object's class; the host writes the answer
// into the item's flag.
int32_t ObjectQuery(void* object, ObjectAttribute* item);

ObjectAttribute AttrInt(uint16_t id, int32_t value);
ObjectAttribute AttrString(uint16_t id, void* stringObject);
ObjectAttribute AttrText(uint16_t id, const char* text, uint16_t length);
ObjectAttribute AttrOutSlot(uint16_t id, void** slot);
ObjectAttribute AttrFlag(uint16_t id, int32_t value);
