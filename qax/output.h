// Output objects of the stand-in host: the root object, the output manager,
// groups, titles, data tables, factoids and matrix tables, built as host
// class records that the module's method dispatch walks. What the module
// publishes is kept, in order, for the renderers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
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

struct Cell {
  enum Kind { Number, Integer, Text } kind = Number;
  double number = 0;
  int64_t integer = 0;
  std::string text;
};

struct ColumnInfo {
  std::string name;
  std::string templateName;  // the template column it is bound to, if any
  std::string ownName;       // its own name, used when its template column is shared
  std::string label;
  std::string labelRef;  // "group/number", or empty for plain text
  std::string type;      // double, int, text or char
  int32_t width = 0;
  int32_t format = 0;
};

struct PublishedObject {
  std::string kind;  // table, factoid or matrix
  std::string path;
  std::string name;
  std::string label;
  std::string labelRef;
  std::string title;
  std::string note;
  std::vector<std::string> groups;
  std::vector<std::string> titles;
  std::vector<std::pair<std::string, Cell>> by;
  // Made inside a domain level: the level's value of each variable of its
  // DOMAIN term, in the term's order.
  bool inDomain = false;
  std::vector<std::pair<std::string, Cell>> domain;
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<Cell>> rows;
  // A data table's dynamic variables ("Confidence", "varName", ...) in the
  // order they were set.
  std::vector<std::pair<std::string, Cell>> dynamics;
  // factoid rows
  struct FactoidRow {
    std::string label;
    std::string labelRef;
    Cell value;
    int32_t width = 0;
    int32_t format = 0;
  };
  std::vector<FactoidRow> factoidRows;
  // matrix tables
  std::vector<std::string> rowLabels;
  std::vector<std::string> columnLabels;
  std::vector<std::vector<Cell>> values;
};

struct OutputEvent {
  enum Kind { OpenGroup, CloseGroup, Title, EndSection, Publish } kind;
  std::string name;
  std::string label;
  int32_t line = 0;
  int32_t object = -1;  // index into published() for Publish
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
  static std::string stringRef(void* object);

  const std::vector<OutputEvent>& events() const { return events_; }
  const std::vector<PublishedObject>& published() const { return published_; }
  int32_t liveObjects() const { return liveObjects_; }
  // The values of the current BY group, shown with every table.
  void setBy(std::vector<std::pair<std::string, Cell>> by) { by_ = std::move(by); }
  // Forgets the step's objects and strings (published results stay until
  // clearEvents).
  void endStep();
  // With a sink, each published object is handed to it once it is final
  // (no later table can still give it a domain level) and is not kept;
  // published() then holds only the objects not yet handed on, and no
  // events are kept. handOnAll hands those on as they are, at the step's
  // end. Without a sink (the default) every object is kept.
  void setSink(std::function<void(PublishedObject&&)> sink) { sink_ = std::move(sink); }
  void handOnAll();
  void clearEvents() {
    events_.clear();
    published_.clear();
    handedOn_ = 0;
    titles_.clear();
    openGroups_.clear();
    groupStarts_.clear();
  }
  void failMethod(int32_t id, int32_t status) { failures_.push_back({id, status}); }
  void clearFailures() { failures_.clear(); }

  // Used by the method routines.
  int32_t failureFor(int32_t id) const;
  void record(OutputEvent event) {
    if (!sink_) events_.push_back(std::move(event));
  }
  void* newObject(int kind);
  void publish(PublishedObject object);
  void setTitle(int32_t line, const std::string& text);
  void openGroup(const std::string& label) {
    openGroups_.push_back(label);
    groupStarts_.push_back({handedOn_ + published_.size(), false, {}});
  }
  void closeGroup() {
    if (!openGroups_.empty()) openGroups_.pop_back();
    if (!groupStarts_.empty()) groupStarts_.pop_back();
    handOnFinal();
  }
  int32_t liveObjects_ = 0;

 private:
  std::vector<OutputEvent> events_;
  std::vector<PublishedObject> published_;
  std::deque<StringObject> strings_;
  // Each distinct string once (by message reference and text): a step of
  // many BY groups makes the same labels for every group. The module only
  // reads strings, so one object serves every request for the same text.
  std::unordered_map<std::string, StringObject*> stringIndex_;
  std::vector<std::pair<int32_t, int32_t>> failures_;
  std::vector<void*> objects_;
  std::vector<std::pair<int32_t, std::string>> titles_;
  std::vector<std::string> openGroups_;
  // Per open group: its first published object (counted over the step) and, once one of its tables
  // shows the domain columns, the level of the domain it stands for.
  struct GroupFrame {
    size_t firstObject;
    bool inDomain;
    std::vector<std::pair<std::string, Cell>> domain;
  };
  std::vector<GroupFrame> groupStarts_;
  std::vector<std::pair<std::string, Cell>> by_;
  std::function<void(PublishedObject&&)> sink_;
  // Objects of the step already handed to the sink: published_[k] is the
  // step's object handedOn_ + k.
  size_t handedOn_ = 0;
  void handOnFinal();
};

}  // namespace qax
