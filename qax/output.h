// Output objects of the stand-in host: the root object, the output manager,
// groups and titles, built as host class records that the module's method
// dispatch walks. What the module publishes is kept as a list of events for
// the renderers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/output_object_abi.h"

namespace qax {

// A string object of HostStringLib: its text and, when it came from a
// message, the message's reference.
struct StringObject {
  uint32_t magic;
  int32_t group;
  int32_t number;
  std::string text;
};
constexpr uint32_t StringObjectMagic = 0x53545231u;

struct OutputEvent {
  enum Kind { OpenGroup, CloseGroup, Title, EndSection } kind;
  std::string name;
  std::string label;
  int32_t line = 0;
};

class Output {
 public:
  Output();
  ~Output();

  int32_t createRoot(void** root);
  int32_t release(void* object);
  StringObject* makeString(std::string text, int32_t group = 0, int32_t number = 0);
  static const StringObject* asString(const void* object);
  static std::string stringText(void* object);

  const std::vector<OutputEvent>& events() const { return events_; }
  int32_t liveObjects() const { return liveObjects_; }
  // Forgets the step's objects and strings.
  void endStep();
  void clearEvents() { events_.clear(); }
  void failMethod(int32_t id, int32_t status) { failures_.push_back({id, status}); }
  void clearFailures() { failures_.clear(); }

  // Used by the method routines.
  int32_t failureFor(int32_t id) const;
  void record(OutputEvent event) { events_.push_back(std::move(event)); }
  void* newObject(int kind);
  int32_t liveObjects_ = 0;

 private:
  std::vector<OutputEvent> events_;
  std::deque<StringObject> strings_;
  std::vector<std::pair<int32_t, int32_t>> failures_;
  std::vector<void*> objects_;
};

}  // namespace qax
