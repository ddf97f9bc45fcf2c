// Method dispatch over host class records: bucket (id AND mask) of the
// class, its chain searched for the id, then the parent class.
#include "common/output_objects.h"

// Host methods are reached in two ways: by number through a class's hash buckets and its parents,
// or directly through the release and query routines held in the class record. The builders make
// the items such calls pass. Each starts from an empty-initialized item and sets its id, type and
// value.
int32_t InvokeMethod(void* object, const ObjectClass* objectClass, int32_t id, int32_t count,
                     ObjectAttribute* items) {
  if (objectClass == nullptr) objectClass = static_cast<OutputObjectHeader*>(object)->objectClass;
  for (const ObjectClass* c = objectClass; c != nullptr; c = c->parent) {
    // The index is worked out again for each class, since a parent may have another mask. With
    // mask 7, id 18 falls in bucket 2; the unsigned cast keeps a negative id usable.
    for (const MethodEntry* e = c->buckets[static_cast<uint32_t>(id) & c->mask]; e != nullptr; e = e->next) {
      if (e->id == id) return e->method->routine(object, e->bound, e->method->data, count, items);
    }
  }
  return StatusUnknownMethod;
}

int32_t ObjectRelease(void* object) {
  const ObjectClass* c = static_cast<OutputObjectHeader*>(object)->objectClass;
  return c->release->routine(object, reinterpret_cast<void*>(c->releaseData), 4, 0, nullptr);
}

int32_t ObjectQuery(void* object, ObjectAttribute* item) {
  const ObjectClass* c = static_cast<OutputObjectHeader*>(object)->objectClass;
  return c->query->routine(object, reinterpret_cast<void*>(c->queryData), 2, 1, item);
}

ObjectAttribute AttrInt(uint16_t id, int32_t value) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueInt;
  a.value.integer = value;
  return a;
}

ObjectAttribute AttrString(uint16_t id, void* stringObject) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueString;
  a.value.pointer = stringObject;
  return a;
}

ObjectAttribute AttrText(uint16_t id, const char* text, uint16_t length) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueText;
  a.value.small.textLength = length;
  // Only the pointer is stored, so the text must outlive the item's use.
  a.text = text;
  return a;
}

ObjectAttribute AttrOutSlot(uint16_t id, void** slot) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueObject;
  a.value.pointer = slot;
  return a;
}

ObjectAttribute AttrFlag(uint16_t id, int32_t value) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueFlag;
  a.value.small.flag = value;
  return a;
}
