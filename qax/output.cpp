#include "qax/output.h"

#include <cstdlib>

#include "qax/host.h"

namespace qax {

namespace {

enum ObjectKind { KindRoot = 1, KindManager = 2, KindGroup = 3 };

struct HostObject {
  OutputObjectHeader header;
  int kind;
  bool released;
  std::string name;
};

constexpr uint32_t kMask = 15;

struct ClassBuilder {
  ObjectClass cls{};
  MethodEntry* buckets[kMask + 1] = {};
  std::vector<std::unique_ptr<MethodEntry>> entries;
  std::vector<std::unique_ptr<MethodRecord>> records;
  MethodRecord queryRecord{};
  MethodRecord releaseRecord{};

  ClassBuilder(ObjectRoutine query, ObjectRoutine release) {
    cls.buckets = buckets;
    cls.mask = kMask;
    queryRecord.routine = query;
    releaseRecord.routine = release;
    cls.query = &queryRecord;
    cls.release = &releaseRecord;
  }
  void add(int32_t id, ObjectRoutine routine) {
    auto record = std::make_unique<MethodRecord>();
    record->routine = routine;
    auto entry = std::make_unique<MethodEntry>();
    entry->id = id;
    entry->method = record.get();
    entry->next = buckets[static_cast<uint32_t>(id) & kMask];
    buckets[static_cast<uint32_t>(id) & kMask] = entry.get();
    entries.push_back(std::move(entry));
    records.push_back(std::move(record));
  }
};

Output& Out() { return Host::current().output(); }

const ObjectAttribute* FindItem(int32_t count, const ObjectAttribute* items, uint16_t id) {
  for (int32_t i = 0; i < count; ++i) {
    if (items[i].id == id && items[i].type != 0) return &items[i];
  }
  return nullptr;
}

std::string ItemText(const ObjectAttribute* item) {
  if (item == nullptr) return "";
  if (item->type == ValueString) return Output::stringText(item->value.pointer);
  if (item->type == ValueText && item->text != nullptr) return std::string(item->text, item->value.small.textLength);
  return "";
}

bool PutOutSlot(const ObjectAttribute* item, void* object) {
  if (item == nullptr || item->type != ValueObject || item->value.pointer == nullptr) return false;
  *static_cast<void**>(item->value.pointer) = object;
  return true;
}

int32_t QueryRoutine(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  // Attribute 1334 reads 0: the output manager does not ask for the
  // bridge's own listing.
  for (int32_t i = 0; i < count; ++i) {
    if (items[i].type == ValueFlag) items[i].value.small.flag = 0;
  }
  return 0;
}

int32_t ReleaseRoutine(void* object, void*, int32_t, int32_t, ObjectAttribute*) { return Out().release(object); }

int32_t CreateManager(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodCreateObject)) return f;
  void* manager = Out().newObject(KindManager);
  if (!PutOutSlot(FindItem(count, items, 144), manager)) return HostStatusFailure;
  return 0;
}

int32_t CreateGroup(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodCreateGroup)) return f;
  auto* group = static_cast<HostObject*>(Out().newObject(KindGroup));
  if (!PutOutSlot(FindItem(count, items, 144), group)) return HostStatusFailure;
  group->name = ItemText(FindItem(count, items, 138));
  Out().record({OutputEvent::OpenGroup, group->name, ItemText(FindItem(count, items, 296)), 0});
  return 0;
}

int32_t SetTitle(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodSetTitle)) return f;
  const ObjectAttribute* line = FindItem(count, items, 440);
  Out().record({OutputEvent::Title, "", ItemText(FindItem(count, items, 577)),
                line != nullptr ? static_cast<int32_t>(line->value.integer) : 0});
  return 0;
}

int32_t EndSection(void*, void*, int32_t, int32_t, ObjectAttribute*) {
  if (int32_t f = Out().failureFor(MethodEndSection)) return f;
  Out().record({OutputEvent::EndSection, "", "", 0});
  return 0;
}

int32_t Accept(void*, void*, int32_t, int32_t, ObjectAttribute*) { return 0; }

struct Classes {
  ClassBuilder root{&QueryRoutine, &ReleaseRoutine};
  ClassBuilder manager{&QueryRoutine, &ReleaseRoutine};
  ClassBuilder group{&QueryRoutine, &ReleaseRoutine};
  Classes() {
    root.add(MethodCreateObject, &CreateManager);
    manager.add(MethodCreateGroup, &CreateGroup);
    manager.add(MethodSetTitle, &SetTitle);
    manager.add(MethodEndSection, &EndSection);
    manager.add(MethodSetSwitch431, &Accept);
    manager.add(MethodSetTag451, &Accept);
  }
};

Classes& TheClasses() {
  static Classes classes;
  return classes;
}

}  // namespace

Output::Output() = default;
Output::~Output() { endStep(); }

void* Output::newObject(int kind) {
  auto* object = new HostObject{};
  Classes& c = TheClasses();
  object->header.objectClass = kind == KindRoot ? &c.root.cls : kind == KindManager ? &c.manager.cls : &c.group.cls;
  object->kind = kind;
  objects_.push_back(object);
  ++liveObjects_;
  return object;
}

int32_t Output::createRoot(void** root) {
  *root = newObject(KindRoot);
  return 0;
}

int32_t Output::release(void* object) {
  auto* o = static_cast<HostObject*>(object);
  if (o == nullptr || o->released) return HostStatusFailure;
  o->released = true;
  --liveObjects_;
  if (o->kind == KindGroup) record({OutputEvent::CloseGroup, o->name, "", 0});
  return 0;
}

int32_t Output::failureFor(int32_t id) const {
  for (const auto& [method, status] : failures_) {
    if (method == id) return status;
  }
  return 0;
}

StringObject* Output::makeString(std::string text, int32_t group, int32_t number) {
  strings_.push_back(StringObject{StringObjectMagic, group, number, std::move(text)});
  return &strings_.back();
}

const StringObject* Output::asString(const void* object) {
  const auto* s = static_cast<const StringObject*>(object);
  return s != nullptr && s->magic == StringObjectMagic ? s : nullptr;
}

std::string Output::stringText(void* object) {
  const StringObject* s = asString(object);
  return s != nullptr ? s->text : std::string();
}

void Output::endStep() {
  for (void* o : objects_) delete static_cast<HostObject*>(o);
  objects_.clear();
  liveObjects_ = 0;
  strings_.clear();
}

}  // namespace qax
