/*
 * Builds an in-memory host around each test, so that BuildModelDescription can run against a
 * made-up data set and step. SetUp fills the service tables with the local callbacks, links the
 * PROC and MODEL records and publishes everything through HostRoot. A test then sets its
 * variables, lists and effects, and Build passes them to the code under test. The callbacks are
 * plain functions with no fixture pointer, so what they record and the failures they inject live
 * in statics, which SetUp resets before each test.
 */
#include "tests/model_description/model_test_host.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "host/matrix_services.h"
#include "host/module_access.h"
#include "qax/services/matrix_lib.h"

int64_t ModelHostTest::allocationsBeforeFailure = -1;
int64_t ModelHostTest::liveBlocks = 0;
std::vector<int64_t> ModelHostTest::noMemoryReports;
int32_t ModelHostTest::formatStatus = 0;
std::vector<int32_t> ModelHostTest::formatRequests;

namespace {

std::vector<HostMessage> messages;
// The blocks still held, released at the end of each test as the host
// releases the step's memory.
std::set<void*> heldBlocks;

std::string ArgText(const HostArg& a) {
  // A null or zero-length text becomes an empty string, and a kind other than integer or text
  // shows as "?".
  switch (a.kind) {
    case HostArgInt: return std::to_string(a.integer);
    case HostArgText: return a.text != nullptr && a.length > 0 ? std::string(a.text, static_cast<size_t>(a.length)) : "";
    default: return "?";
  }
}

int32_t PutMessage(int32_t group, int32_t number, int32_t count, const HostArg* args) {
  HostMessage m{group, number, {}};
  for (int32_t i = 0; i < count; ++i) m.args.push_back(ArgText(args[i]));
  messages.push_back(m);
  return 0;
}

void ReportNoMemory(int64_t bytes) { ModelHostTest::noMemoryReports.push_back(bytes); }

// Throwing keeps control from returning to the caller, so a test can catch StepEnded and read the
// code.
void EndProcedure(int32_t code, int32_t) { throw StepEnded{code}; }

// The handle is the address of the fixture's variables_ vector. Numbers run from 1, so with eight
// variables 0 and 9 both give null. The returned pointer goes stale once SetVariables refills the
// vector.
const HostVariableDescriptor* GetVarInfo(void* dataSet, int32_t number) {
  const auto* variables = static_cast<const std::vector<HostVariableDescriptor>*>(dataSet);
  if (number < 1 || number > static_cast<int32_t>(variables->size())) return nullptr;
  return &(*variables)[static_cast<size_t>(number - 1)];
}

// The numbers are recorded before the status is returned, so a request made to fail is still
// visible to the test.
int32_t LoadVarFormats(void*, int32_t kind, const int32_t* numbers, int32_t count) {
  EXPECT_EQ(kind, 'F');
  for (int32_t i = 0; i < count; ++i) ModelHostTest::formatRequests.push_back(numbers[i]);
  return ModelHostTest::formatStatus;
}

// A positive allocationsBeforeFailure counts down to 0 and stays there: with 2, two requests
// succeed and the third and later ones return null. The negative default is never decremented, so
// nothing is refused. Blocks come zeroed, and a size of 0 still yields a distinct one-byte block.
void* Allocate(HostAllocator*, int64_t size, uint32_t) {
  if (ModelHostTest::allocationsBeforeFailure == 0) return nullptr;
  if (ModelHostTest::allocationsBeforeFailure > 0) --ModelHostTest::allocationsBeforeFailure;
  ++ModelHostTest::liveBlocks;
  void* block = std::calloc(1, static_cast<size_t>(size > 0 ? size : 1));
  heldBlocks.insert(block);
  return block;
}

void Release(HostAllocator*, void* block, int64_t, int32_t) {
  --ModelHostTest::liveBlocks;
  // Forgetting the block here keeps TearDown from freeing it a second time.
  heldBlocks.erase(block);
  std::free(block);
}

HostVariableDescriptor Describe(const TestVariable& v, int32_t number) {
  HostVariableDescriptor d{};
  std::memset(d.name, ' ', sizeof d.name);
  const size_t length = std::strlen(v.name);
  std::memcpy(d.name, v.name, length);
  d.nameLength = static_cast<int32_t>(length);
  d.type = v.type;
  d.length = v.length;
  d.formatWidth = v.formatWidth;
  d.number = number;
  std::memset(d.formatName, ' ', sizeof d.formatName);
  std::memset(d.label, ' ', sizeof d.label);
  return d;
}

}  // namespace

void ModelHostTest::SetUp() {
  messages.clear();
  noMemoryReports.clear();
  formatRequests.clear();
  allocationsBeforeFailure = -1;
  liveBlocks = 0;
  formatStatus = 0;

  libraries_.assign(HostLibraryCount, nullptr);
  used_.assign(HostLibraryCount, 0);
  proc_.PutMessage = &PutMessage;
  proc_.ReportNoMemory = &ReportNoMemory;
  proc_.EndProcedure = &EndProcedure;
  dataSetLib_.GetVarInfo = &GetVarInfo;
  dataSetLib_.LoadVarFormats = &LoadVarFormats;
  libraries_[HostProcLib] = &proc_;
  libraries_[HostDataSetLib] = &dataSetLib_;
  libraries_[HostMatrixLib] = const_cast<HostMatrixLibVector*>(QaxMatrixLibVector());
  // Only ASCII a to z change, for instance 97 to 65; every other byte maps to itself.
  for (int i = 0; i < 256; ++i) upcase_[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  slots_.allocate = &Allocate;
  slots_.release = &Release;
  main_.slots = &slots_;

  procRecord_.options = procOptions_;
  std::memset(procRecord_.name, ' ', sizeof procRecord_.name);
  std::memcpy(procRecord_.name, "TALVORN", 7);
  procRecord_.next = &modelRecord_;
  modelRecord_.options = modelOptions_;
  std::memset(modelRecord_.name, ' ', sizeof modelRecord_.name);
  std::memcpy(modelRecord_.name, "MODEL", 5);
  parser.maxNameLength = 40;
  parser.defaultList = 1;
  state_.firstStatement = &procRecord_;
  state_.effectParse = &parser;
  instance_.procedureState = &state_;
  task_.procInstance = &instance_;

  // The root keeps raw pointers into these vectors, so they must not be resized after this point.
  root_.libraries = libraries_.data();
  root_.usedLibraries = used_.data();
  root_.mainAllocator = &main_;
  root_.upcaseTable = upcase_;
  root_.mainTask = &task_;
  HostRoot = &root_;

  // C and c are separate variables, numbers 6 and 8, which gives tests two names that differ only
  // in case.
  SetVariables({{"y", HostNumeric, 8, 0},
                {"x", HostNumeric, 8, 0},
                {"z", HostNumeric, 8, 0},
                {"A", HostCharacter, 3, 0},
                {"B", HostNumeric, 8, 5},
                {"C", HostNumeric, 8, 0},
                {"D", HostCharacter, 10, 0},
                {"c", HostCharacter, 4, 0}});
}

// Frees what the test left allocated without lowering liveBlocks. HostRoot is cleared because
// root_ is destroyed with the fixture.
void ModelHostTest::TearDown() {
  for (void* block : heldBlocks) std::free(block);
  heldBlocks.clear();
  HostRoot = nullptr;
}

// Numbers follow list order from 1. Lists hold numbers rather than names, so call this before
// SetContinuousList or SetClassList.
void ModelHostTest::SetVariables(std::initializer_list<TestVariable> variables) {
  variables_.clear();
  for (const TestVariable& v : variables) variables_.push_back(Describe(v, static_cast<int32_t>(variables_.size()) + 1));
}

// The match is exact in length and case; the blank padding of the stored name is not compared.
int32_t ModelHostTest::Number(const char* name) const {
  for (const HostVariableDescriptor& d : variables_) {
    if (static_cast<size_t>(d.nameLength) == std::strlen(name) && std::memcmp(d.name, name, std::strlen(name)) == 0) {
      return d.number;
    }
  }
  return 0;
}

namespace {
// The entry points into storage, so the numbers are copied to a vector that the fixture owns and
// that outlives the call.
void SetList(OptionEntry* entry, std::vector<int32_t>* storage, const std::vector<int32_t>& numbers) {
  *storage = numbers;
  entry->kind = OptionVariableList;
  entry->list.count = static_cast<int32_t>(storage->size());
  entry->list.capacity = entry->list.count;
  entry->data = storage->data();
}
}  // namespace

void ModelHostTest::SetContinuousList(std::initializer_list<const char*> names) {
  std::vector<int32_t> numbers;
  for (const char* n : names) numbers.push_back(Number(n));
  SetList(&procOptions_[ContinuousList], &continuousList_, numbers);
}

// Skips the name lookup, so a test can pass numbers that match no variable.
void ModelHostTest::SetContinuousNumbers(const std::vector<int32_t>& numbers) {
  SetList(&procOptions_[ContinuousList], &continuousList_, numbers);
}

void ModelHostTest::SetClassList(std::initializer_list<const char*> names) {
  std::vector<int32_t> numbers;
  for (const char* n : names) numbers.push_back(Number(n));
  SetList(&procOptions_[ClassificationList], &classList_, numbers);
}

// The fixture owns the effect, its code arrays and its label. Each sits behind a unique_ptr, so
// pointers handed out earlier stay valid as the owning vectors grow.
Effect* ModelHostTest::MakeEffect(const char* label, std::initializer_list<int32_t> continuous,
                                  std::initializer_list<int32_t> crossed, std::initializer_list<int32_t> nesting) {
  auto effect = std::make_unique<Effect>();
  auto fill = [this](CodeList* list, std::initializer_list<int32_t> codes) {
    // An empty list keeps the state the new Effect gave it.
    if (codes.size() == 0) return;
    codeArrays_.push_back(std::make_unique<std::vector<int32_t>>(codes));
    list->codes = codeArrays_.back()->data();
    list->count = static_cast<int32_t>(codes.size());
    list->capacity = list->count;
  };
  fill(&effect->continuous, continuous);
  fill(&effect->crossed, crossed);
  fill(&effect->nesting, nesting);
  labels_.push_back(std::make_unique<std::string>(label));
  effect->name = labels_.back()->data();
  effect->nameLength = static_cast<int32_t>(std::strlen(label));
  effects_.push_back(std::move(effect));
  return effects_.back().get();
}

void ModelHostTest::SetModelEffects(const std::vector<Effect*>& effects) {
  modelEffects_ = effects;
  // Entry 1 is the index Build passes along with the MODEL record; the two must agree.
  OptionEntry& e = modelOptions_[1];
  e.kind = OptionEffectList;
  e.list.count = static_cast<int32_t>(modelEffects_.size());
  e.list.capacity = e.list.count;
  e.data = modelEffects_.data();
}

int32_t ModelHostTest::Build(ModelDescription* md, int32_t noIntercept, int32_t truncateLength) {
  md->truncateLength = truncateLength;
  return BuildModelDescription(md, dataSet(), ContinuousList, ClassificationList, &modelRecord_, 1, noIntercept, 0);
}

std::vector<HostMessage> ModelHostTest::Messages() const { return messages; }
