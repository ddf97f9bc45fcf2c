// The replication design set-up: PROC statement records, as the parser fills
// them for this procedure, turned into the design's fields, messages and
// codes; and the design-variable readers. On the shared test host, whose
// data-set library is swapped for the in-memory data sets below: data sets
// described by a name, variables and an observation count, whose calls can
// be made to fail one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "design/design_context.h"
#include "host/module_access.h"
#include "host/statement_records.h"
#include "model/model_description.h"
#include "replication/replication_setup.h"
#include "tests/support/hosted_test.h"

namespace {

// An in-memory data set: named variables, an observation count, and
// calls that can be made to fail.
struct TestDataSet {
  std::string name;
  std::vector<HostVariableDescriptor> variables;
  // Reported as it stands, never derived from `values`: a case about counts can set 5 here and
  // leave `values` empty, while a case whose coefficients are read has to set both so that they
  // agree.
  int64_t observations = 0;
  bool failName = false;
  // Takes effect only when this data set is the second argument of DsMatchSetup, so it belongs on
  // a coefficient data set; on the first argument it changes nothing.
  bool failMatch = false;
  std::vector<double> values{};  // of the bound variable, per observation
  // Index of the next value to deliver. DsReadObs moves it on, so the value just read is at cursor
  // - 1, and DsPosition sets it back to 0.
  size_t cursor = 0;
};

// The cast is unchecked, so whatever reaches these routines as a handle or as a binding must be a
// TestDataSet.
TestDataSet* Data(void* handle) { return static_cast<TestDataSet*>(handle); }

// The type behind `out` depends on the code: text for 12, a 32-bit count for 97, a 64-bit count
// for 2. A code that is not handled returns 1 and leaves `out` untouched, so a set-up that starts
// asking for another one sees a failure here until it is added.
int32_t DsInfo(void* handle, int32_t code, void* out) {
  TestDataSet* ds = Data(handle);
  if (code == 12) {
    if (ds->failName) return 1;
    // The caller's buffer must hold 64 bytes; a longer name is cut to 63 characters and still
    // terminated.
    std::snprintf(static_cast<char*>(out), 64, "%s", ds->name.c_str());
    return 0;
  }
  if (code == 97) {
    *static_cast<int32_t*>(out) = static_cast<int32_t>(ds->variables.size());
    return 0;
  }
  if (code == 2) {
    *static_cast<int64_t*>(out) = ds->observations;
    return 0;
  }
  return 1;
}
int32_t DsVarCount(void* handle, int32_t* count) {
  *count = static_cast<int32_t>(Data(handle)->variables.size());
  return 0;
}
int32_t DsOpenRead(void*) { return 0; }
// The position code is ignored: a start, a group start or a rewind all lead back to the first
// value, which is enough because the values form a single group.
int32_t DsPosition(void* handle, int32_t) {
  Data(handle)->cursor = 0;
  return 0;
}
// Answers 1 on every call, so there is no last group here; a loop that runs until the groups are
// used up would not end on this data set.
int32_t DsNextGroup(void*) { return 1; }
// The end of the data is a null observation together with return code 0, not an error code. The
// end comes after `values`, whatever `observations` says, so a data set with 30 observations and
// no values ends at the first read.
int32_t DsReadObs(HostReaderRequest* request) {
  TestDataSet* ds = reinterpret_cast<TestDataSet*>(request->reader);
  request->observation = ds->cursor < ds->values.size() ? &ds->values[ds->cursor++] : nullptr;
  return 0;
}
// Valid only after a DsReadObs that delivered an observation. That read has already moved the
// cursor on, so after the first one the cursor is 1 and the value is values[0]; with the cursor
// still at 0 the index would lie outside the vector.
int32_t DsFetchBound(void* binding, void* row) {
  TestDataSet* ds = Data(binding);
  *static_cast<double*>(row) = ds->values[ds->cursor - 1];
  return 0;
}
int32_t DsMatchSetup(void*, void* other) { return Data(other)->failMatch ? -1 : 0; }
// The data set serves as its own binding, which lets DsFetchBound cast it back and leaves nothing
// to release. It also means that only one bound variable per data set can be modelled, whatever
// DsBindVar is told.
int32_t DsBindInit(void* handle, int32_t, void** binding) {
  *binding = handle;
  return 0;
}
int32_t DsBindVar(void*, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t DsBindDone(void*) { return 0; }
// Returns the variable's number counted from 1, and 0 when there is none. The lengths are compared
// first, so a name that is merely the beginning of another does not match; upper and lower case
// are equal.
int32_t DsFindVar(void* handle, const char* name, int32_t length) {
  const auto& vars = Data(handle)->variables;
  for (size_t i = 0; i < vars.size(); ++i) {
    if (vars[i].nameLength == length && strncasecmp(vars[i].name, name, static_cast<size_t>(length)) == 0) {
      return static_cast<int32_t>(i + 1);
    }
  }
  return 0;
}
// The result points into the vector of variables, so it goes stale once a variable is added: tests
// complete their data sets before they run the set-up. Numbers start at 1, and one outside the
// range gives null.
const HostVariableDescriptor* GetVarInfo(void* handle, int32_t number) {
  const auto& vars = Data(handle)->variables;
  if (number < 1 || number > static_cast<int32_t>(vars.size())) return nullptr;
  return &vars[static_cast<size_t>(number - 1)];
}
// Succeeds with 0 for kind 'F' alone and returns 1 for another kind, so a caller that passes a
// different letter fails.
int32_t LoadVarFormats(void*, int32_t kind, const int32_t*, int32_t) { return kind != 'F'; }

// The name is padded with blanks and has no terminating zero, so readers must go by nameLength,
// and it has to fit the descriptor's name field. Fields not set here stay 0, the variable number
// among them.
HostVariableDescriptor Variable(const char* name, int32_t type, int32_t length, int32_t formatWidth = 0) {
  HostVariableDescriptor d{};
  std::memset(d.name, ' ', sizeof d.name);
  std::memcpy(d.name, name, std::strlen(name));
  d.nameLength = static_cast<int32_t>(std::strlen(name));
  d.type = type;
  d.length = length;
  d.formatWidth = formatWidth;
  return d;
}

// The PROC statement's record for procedure code 2 and the host around it.
class ReplicationSetupTest : public HostedTest {
 protected:
  // HostedTest::SetUp is reached through StartHost, which Reset uses as well, so the first run of
  // a test and the later ones begin from the same host state.
  void SetUp() override {
    StartHost();
    input_.name = "WORK.INPUT";
    // The order fixes the numbers that the tests pass in their lists: y is 1, st 2, psu 3, w 4 and
    // txt 5. A variable inserted before the replicate weights would shift the numbers in the cases
    // below.
    input_.variables = {Variable("y", HostNumeric, 8), Variable("st", HostCharacter, 3),
                        Variable("psu", HostNumeric, 8, 5), Variable("w", HostNumeric, 8),
                        Variable("txt", HostCharacter, 12)};
    // Replicate weights rw1..rw30 are variables 6 to 35.
    for (int i = 1; i <= 30; ++i) input_.variables.push_back(Variable(("rw" + std::to_string(i)).c_str(), HostNumeric, 8));
    record_.options = options_;
  }

  // The host afresh: its own libraries with the in-memory data sets, an
  // empty log, no planned failure.
  void StartHost() {
    HostedTest::SetUp();
    RecordMessages();
    // The overrides have to follow HostedTest::SetUp, which starts the libraries afresh. They
    // belong together: a routine left out would receive a TestDataSet pointer as if it were one of
    // the host's own handles.
    HostDataSetLibVector* ds = Override<HostDataSetLibVector>(HostDataSetLib);
    ds->DsInfo = DsInfo;
    ds->DsVarCount = DsVarCount;
    ds->DsOpenRead = DsOpenRead;
    ds->DsPosition = DsPosition;
    ds->DsNextGroup = DsNextGroup;
    ds->DsReadObs = DsReadObs;
    ds->DsFetchBound = DsFetchBound;
    ds->DsMatchSetup = DsMatchSetup;
    ds->DsBindInit = DsBindInit;
    ds->DsBindVar = DsBindVar;
    ds->DsBindDone = DsBindDone;
    ds->DsFindVar = DsFindVar;
    ds->GetVarInfo = GetVarInfo;
    ds->LoadVarFormats = LoadVarFormats;
  }

  // A fresh statement, design and message list on the same host.
  void Reset() {
    // The data sets are not touched: a flag set on `input_`, or variables added to another data
    // set, survive into the next run of the same test. Only the host, the design and the statement
    // start anew.
    StartHost();
    design_ = ReplicationDesign{};
    record_ = StatementRecord{};
    std::memset(options_, 0, sizeof options_);
    // Assigning an empty record also cleared its pointer to the options, so it has to be set
    // again; without it the set-up would not see the entries filled by the helpers below.
    record_.options = options_;
    // The option entries point into these lists, so they are dropped only after the entries have
    // been zeroed.
    lists_.clear();
    numberLists_.clear();
  }
  void Flag(int32_t n) { SetStatementFlag(&record_, n); }
  void Number(int32_t entry, double value) {
    options_[entry].kind = OptionNumber;
    options_[entry].number = value;
  }
  // A given VARMETHOD= takes two marks, the flag and the choice entry. The codes used in the cases
  // are 1 for Taylor, 2 for the jackknife and 6 for BRR; a test of the default leaves this call
  // out.
  void Method(double code) {
    Flag(15);
    options_[25].kind = OptionChoice;
    options_[25].number = code;
  }
  // The entry keeps a raw pointer, so the numbers are moved into `lists_` to outlive the call.
  // When `lists_` grows, its inner vectors are moved and keep their buffers, so earlier entries
  // stay valid. An empty list still marks the entry as given, with count 0, which differs from
  // leaving the statement out.
  void Vars(int32_t entry, std::vector<int32_t> numbers) {
    lists_.push_back(std::move(numbers));
    options_[entry].kind = OptionVariableList;
    options_[entry].list.count = static_cast<int32_t>(lists_.back().size());
    options_[entry].data = lists_.back().data();
  }
  // The values live in `numberLists_` for the same reason as the variable lists: the entry holds
  // only their address and count.
  void Numbers(int32_t entry, std::vector<double> values) {
    numberLists_.push_back(std::move(values));
    options_[entry].kind = OptionNumberList;
    options_[entry].list.count = static_cast<int32_t>(numberLists_.back().size());
    options_[entry].data = numberLists_.back().data();
  }
  void DataSet(int32_t entry, TestDataSet* ds) {
    options_[entry].kind = OptionDataSet;
    options_[entry].dataSet = ds;
  }
  // REPWEIGHTS rw1..rwN.
  void RepWeights(int n) {
    // rw1 is variable 6, so n weights are the numbers 6 to 5 + n; with 30 of them the last is 35,
    // the end of the input's variables.
    std::vector<int32_t> numbers;
    for (int i = 0; i < n; ++i) numbers.push_back(6 + i);
    Vars(22, numbers);
  }
  // Procedure code 2 is fixed here because the flag and entry numbers used by the helpers are
  // those of that procedure; another code could look for its options in other slots.
  int32_t Run(int32_t order = 'M') {
    return SetUpReplicationDesign(&design_, &record_, &input_, &allocator_, 2, order, 0);
  }
  // Keeps the order and the repeats of the log, so comparing with an expected list also checks the
  // sequence of the messages and that a message given twice is there twice.
  std::vector<std::pair<int32_t, int32_t>> MessageIds() {
    std::vector<std::pair<int32_t, int32_t>> ids;
    for (const HostMessage& m : messages()) ids.emplace_back(m.group, m.number);
    return ids;
  }

  HostAllocator& allocator_ = *host_.root()->mainAllocator;
  TestDataSet input_;
  ReplicationDesign design_{};
  StatementRecord record_{};
  OptionEntry options_[OptionBlockEntries]{};
  std::vector<std::vector<int32_t>> lists_;
  std::vector<std::vector<double>> numberLists_;
};

using Ids = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(ReplicationSetupTest, TaylorDefaultFillsTheSlotsOfThisProcedure) {
  Vars(0, {2});  // BY st
  EXPECT_EQ(Run('X'), 0);
  EXPECT_EQ(design_.method, MethodTaylor);
  EXPECT_EQ(design_.procedureCode, 2);
  EXPECT_EQ(design_.orderCode, 'M');  // an unknown letter becomes 'M'
  EXPECT_EQ(design_.byVarCount, 1);
  EXPECT_EQ(std::string(design_.inputName.text, design_.inputName.length), "WORK.INPUT");
  EXPECT_EQ(design_.requestedReplicates, 0);
  EXPECT_EQ(design_.checkDesignLevels, 0);
  // The statement has no STRATA, so its reader is not built; the BY variable alone does not call
  // for one.
  EXPECT_EQ(design_.strataReader, nullptr);
  EXPECT_TRUE(messages().empty());
  // Flag slots: VARMETHOD-given 15, the unoffered method-option slot 0,
  // FAY 10; entry slots: VARMETHOD 25, REPS 19, HADAMARD 20, DF= 28,
  // WEIGHT 12, the frequency slot 0, OUTJKCOEFS 31; not offered -999.
  const int32_t expected[][2] = {{0, 15}, {1, 0}, {2, 10}, {3, 0}, {9, 25}, {10, -999}, {13, 19}, {14, 20},
                                 {15, 21}, {16, 22}, {17, 28}, {20, 12}, {21, 10}, {22, 11}, {23, 0},
                                 {24, 29}, {25, 30}, {26, 33}, {27, 31}, {28, -999}, {33, -999}};
  // The first number of a pair is the slot in the design's option index, the second the flag or
  // entry that this procedure uses for it.
  for (const auto& e : expected) EXPECT_EQ(design_.optionIndex[e[0]], e[1]) << "slot " << e[0];
  // Run a second time on a design that is already filled: the known letter 'D' is kept, and
  // nothing left over from the first run stands in its way.
  EXPECT_EQ(InitReplicationDesign(&design_, &record_, &input_, &allocator_, 2, 'D', 0), 0);
  EXPECT_EQ(design_.orderCode, 'D');
}

// Every block of the set-up may be refused: the shortage is reported (a
// byte count, or 625/60 from the repeat removal) and the code is 1016, or
// 1012 when a reader could not be built; never a crash or a success.
TEST_F(ReplicationSetupTest, MemoryShortageIsReported) {
  int refused = 0;
  for (int64_t n = 0; n < 16; ++n) {
    SCOPED_TRACE(n);
    Reset();
    Method(2);
    Vars(10, {2});
    Vars(11, {3});
    Vars(12, {4});
    // Set after Reset and the options, so that the memory they need does not use up the countdown
    // and n counts the requests of the set-up.
    host_.memory().failAfter(n);
    int32_t code = Run();
    bool reported = NoMemoryReports() > 0 || MessageIds() == Ids{{625, 60}};
    // A countdown that has reached 0 means the refusal was met. Otherwise the set-up finished with
    // requests to spare, and it must then return 0 and report nothing.
    if (host_.memory().failsAfter() == 0) {
      ++refused;
      EXPECT_TRUE(code == 1016 || code == 1012) << code;
      EXPECT_TRUE(reported);
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_FALSE(reported);
    }
  }
  // Guards against a loop that proves nothing: if the planned refusals were not reached, the
  // rounds would all pass as successes. At least five of the sixteen have to be refused.
  EXPECT_GT(refused, 4);
  Reset();
  RepWeights(4);
  host_.memory().failAfter(1);  // the repeat removal's nodes are had, the weight cells not
  EXPECT_EQ(Run(), 1016);
  EXPECT_EQ(NoMemoryReports(), 1);
}

TEST_F(ReplicationSetupTest, InputNameFailureIsADataError) {
  input_.failName = true;
  EXPECT_EQ(Run(), 1008);
  EXPECT_EQ(MessageIds(), (Ids{{836, 2269}}));
}

// The cases are lambdas and a free template that work through an OptionCasesTest pointer, from
// which the protected members of the base are out of reach. The using declarations make them
// public; a helper that a new case needs has to be added to them.
class OptionCasesTest : public ReplicationSetupTest {
 public:
  using ReplicationSetupTest::DataSet;
  using ReplicationSetupTest::Flag;
  using ReplicationSetupTest::Method;
  using ReplicationSetupTest::Number;
  using ReplicationSetupTest::Numbers;
  using ReplicationSetupTest::RepWeights;
  using ReplicationSetupTest::Vars;
  using ReplicationSetupTest::Reset;
  using ReplicationSetupTest::Run;
  using ReplicationSetupTest::MessageIds;
  using ReplicationSetupTest::design_;
  // Starts with 12 rows and no columns. Reset does not restore it, so a test adds its 12 columns
  // once, before its cases run.
  TestDataSet hadamard12_{"WORK.H12", {}, 12};
  // Cases change its values, its count and its failMatch flag, so RunCases rebuilds it before each
  // one; otherwise a case would inherit the settings of the one before.
  TestDataSet coefData_;
  // The coefficient data set as each case first sees it: 30 observations.
  void ResetCoefficientData() { coefData_ = TestDataSet{"WORK.JK", {Variable("Coefficient", HostNumeric, 8)}, 30}; }
  // Its only variable is called "value", which is not a name the set-up accepts for coefficients,
  // so it stands for a data set that has observations but no usable variable.
  TestDataSet otherData_{"WORK.JK2", {Variable("value", HostNumeric, 8)}, 30};
  TestDataSet out_{"WORK.OUT", {}, 0};
  TestDataSet outJk_{"WORK.OUTJK", {}, 0};
};

// One statement's options, the code, the messages and the fields.
struct OptionCase {
  const char* name;
  std::function<void(OptionCasesTest*)> options;
  int32_t code;
  Ids messages;
  // May be null when the code and the messages say enough, as in most of the refused statements;
  // RunCases tests it before the call.
  std::function<void(const ReplicationDesign&)> check;
};

// Runs each case on a fresh statement and design.
template <size_t N>
void RunCases(OptionCasesTest* t, const OptionCase (&cases)[N]) {
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    t->Reset();
    t->ResetCoefficientData();
    // The options are filled after both resets, since Reset zeroes the entries and the rebuilt
    // coefficient data set would overwrite what the case put there.
    c.options(t);
    EXPECT_EQ(t->Run(), c.code);
    EXPECT_EQ(t->MessageIds(), c.messages);
    // Holds for refused statements too, so the two fields must be set together even on the paths
    // that end early.
    EXPECT_EQ(t->design_.requestedReplicates, t->design_.replicateCount);
    if (c.check) c.check(t->design_);
  }
}

TEST_F(OptionCasesTest, VarianceMethodOptionsFillTheDesign) {
  // Done once, ahead of the cases: added inside a case, the columns would pile up, 12 in the first
  // and 24 in the next.
  for (int i = 1; i <= 12; ++i) hadamard12_.variables.push_back(Variable(std::string("c").append(std::to_string(i)).c_str(), HostNumeric, 8));
  using T = OptionCasesTest;
  const OptionCase cases[] = {
      {"JK without strata: the jackknife is not stratified", [](T* t) { t->Method(2); }, 0, {},
       [](const ReplicationDesign& d) {
         EXPECT_EQ(d.method, MethodJackknife);
         EXPECT_EQ(d.stratifiedJackknife, 0);
         EXPECT_NE(d.designReader, nullptr);
         EXPECT_EQ(d.requestedReplicates, 0);
       }},
      {"JK with STRATA, OUTJKCOEFS= and OUTWEIGHTS=",
       [](T* t) {
         t->Method(2);
         t->Vars(10, {2});
         t->DataSet(31, &t->outJk_);
         t->DataSet(29, &t->out_);
       },
       0, {},
       [](const ReplicationDesign& d) {
         EXPECT_EQ(d.stratifiedJackknife, 1);
         EXPECT_NE(d.strataReader, nullptr);
         EXPECT_EQ(d.strataVarCount, 1);
         // The value follows the number of key variables: 1 for st alone, and 2 in the case
         // further down where st and psu form the key.
         EXPECT_EQ(d.firstRecordClassVar, 1);
         EXPECT_EQ(d.checkDesignLevels, 1);
         EXPECT_EQ(d.outJkCoefs, 1);
         EXPECT_NE(d.outJkCoefsData, nullptr);
         EXPECT_EQ(d.outWeights, 1);
         EXPECT_NE(d.outWeightsData, nullptr);
       }},
      {"Taylor takes neither OUTWEIGHTS= nor OUTJKCOEFS=",
       [](T* t) {
         t->Method(1);
         t->DataSet(31, &t->outJk_);
         t->DataSet(29, &t->out_);
       },
       0, {},
       [](const ReplicationDesign& d) {
         EXPECT_EQ(d.outJkCoefs, 0);
         EXPECT_EQ(d.outWeights, 0);
         EXPECT_EQ(d.outJkCoefsData, nullptr);
       }},
      {"BRR with STRATA, REPS=8, FAY, PRINTH, OUTWEIGHTS= and OUTJKCOEFS=",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         t->Number(19, 8);
         t->Flag(10);
         t->Flag(14);
         t->Flag(13);
         t->DataSet(29, &t->out_);
         t->DataSet(31, &t->outJk_);
       },
       0, {},
       [](const ReplicationDesign& d) {
         EXPECT_EQ(d.method, MethodBrr);
         EXPECT_EQ(d.replicateCount, 8);
         EXPECT_EQ(d.requestedReplicates, 8);
         EXPECT_EQ(d.fayRequested, 1);
         // FAY was given as a flag without a value, which means 0.5; the next case adds the value
         // 0.3 in entry 21 and gets 0.3.
         EXPECT_EQ(d.fayEpsilon, 0.5);
         EXPECT_EQ(d.optionIndex[SlotPrintHadamard], 1);
         EXPECT_EQ(d.optionIndex[SlotDebugReplicates], 1);
         EXPECT_EQ(d.printHadamard, 1);
         EXPECT_EQ(d.outWeights, 1);
         // OUTJKCOEFS= was given, but BRR drops it without a message and with code 0.
         EXPECT_EQ(d.outJkCoefs, 0);
       }},
      {"BRR without REPS= lets the replicates be chosen later",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         t->Flag(10);
         t->Number(21, 0.3);
       },
       0, {},
       [](const ReplicationDesign& d) {
         // -1 marks a count that is still open, which is different from the 0 that Taylor and the
         // jackknife leave here.
         EXPECT_EQ(d.requestedReplicates, -1);
         EXPECT_EQ(d.fayEpsilon, 0.3);
       }},
      {"FAY and PRINTH are cleared outside BRR",
       [](T* t) {
         t->Method(2);
         t->Flag(10);
         t->Flag(14);
         t->Number(21, 0.3);
       },
       0, {},
       [](const ReplicationDesign& d) {
         // All three are cleared silently: code 0 and no message, although FAY and its value were
         // given. Code that looks at them later need not ask for the method first.
         EXPECT_EQ(d.fayRequested, 0);
         EXPECT_EQ(d.fayEpsilon, 0.0);
         EXPECT_EQ(d.optionIndex[SlotPrintHadamard], 0);
       }},
      {"FAY=1 is out of range",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         t->Flag(10);
         t->Number(21, 1.0);
       },
       3000, {{836, 2262}}, nullptr},
      {"a negative FAY= is out of range",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         t->Flag(10);
         t->Number(21, -0.25);
       },
       3000, {{836, 2262}}, nullptr},
      {"REPS=1 is out of range",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         t->Number(19, 1);
       },
       3000, {{836, 2260}}, [](const ReplicationDesign& d) { EXPECT_EQ(d.requestedReplicates, d.replicateCount); }},
      {"a REPS= beyond 32 bits is out of range, not wrapped",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         // The limit has to be tested on the double. Cut to 32 bits, 5e9 would become 705032704, a
         // positive count that a test made after the conversion would let through.
         t->Number(19, 5e9);
       },
       3000, {{836, 2260}}, nullptr},
      {"BRR without STRATA", [](T* t) { t->Method(6); }, 3000, {{836, 2250}}, nullptr},
      {"BRR with a STRATA statement without variables",
       [](T* t) {
         t->Method(6);
         // The entry is there with count 0, and it has to end like a missing STRATA statement,
         // with the same message and code.
         t->Vars(10, {});
       },
       3000, {{836, 2250}}, nullptr},
      {"Taylor with an empty CLUSTER list marks it not given",
       [](T* t) { t->Vars(11, {}); }, 4, {{836, 2253}},
       [](const ReplicationDesign&) {}},
      {"HADAMARD= of 12 rows with REPS=8 uses the first 8",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         t->Number(19, 8);
         t->DataSet(20, &t->hadamard12_);
       },
       4, {{836, 2282}},
       [](const ReplicationDesign& d) {
         // REPS= decides the number of replicates, 8, while the two column counts below stay at
         // the 12 of the data set; only code 4 and the message tell that rows are left over.
         EXPECT_EQ(d.requestedReplicates, 8);
         EXPECT_EQ(d.hadamardVarCount, 12);
         EXPECT_EQ(d.hadamardColumnCount, 12);
         EXPECT_EQ(std::string(d.hadamardName.text, d.hadamardName.length), "WORK.H12");
       }},
      {"HADAMARD= of 12 rows with REPS=16",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         t->Number(19, 16);
         t->DataSet(20, &t->hadamard12_);
       },
       1012, {{836, 2284}}, nullptr},
      {"HADAMARD= of 12 rows without REPS=",
       [](T* t) {
         t->Method(6);
         t->Vars(10, {2});
         // Without REPS= the 12 observations become the number of replicates. The message is a
         // mere note, so the code stays 0.
         t->DataSet(20, &t->hadamard12_);
       },
       0, {{836, 2285}}, [](const ReplicationDesign& d) { EXPECT_EQ(d.requestedReplicates, 12); }},
      {"TOTAL= with the jackknife is ignored",
       [](T* t) {
         t->Method(2);
         t->Flag(1);
       },
       4, {{836, 230}}, nullptr},
      {"STRATA and CLUSTER key the cluster reader",
       [](T* t) {
         t->Method(2);
         t->Vars(10, {2});
         // st is listed again among the cluster variables on purpose: the key must still be st,
         // psu and not st, psu, st.
         t->Vars(11, {3, 2});
         t->Vars(12, {4});
       },
       0, {},
       [](const ReplicationDesign& d) {
         ASSERT_NE(d.clusterReader, nullptr);
         EXPECT_EQ(d.clusterKeyVarCount, 2);  // st, psu: st is not keyed twice
         EXPECT_EQ(d.firstRecordClassVar, 2);
         EXPECT_EQ(d.designReader, nullptr);
         ASSERT_NE(d.weightRecord, nullptr);
         EXPECT_EQ(d.weightRecord->descriptor->number, 0);  // the test descriptors carry no number
         EXPECT_EQ(std::string(d.weightRecord->descriptor->name, 1), "w");
         EXPECT_EQ(d.clusterReader->weightVars, d.weightRecord);
         // The reader points back to this very design, so a copied or moved design would leave its
         // reader with the old address. The check therefore takes the design by reference; a copy
         // would fail here.
         EXPECT_EQ(d.clusterReader->callerData, &d);
       }},
  };
  RunCases(this, cases);
}

TEST_F(OptionCasesTest, ReplicateWeightOptionsFillTheDesign) {
  using T = OptionCasesTest;
  const OptionCase cases[] = {
      {"REPWEIGHTS without VARMETHOD=, JKCOEFS= or WEIGHT: the jackknife with two warnings",
       [](T* t) { t->RepWeights(4); }, 4, {{836, 224}, {836, 360}},
       [](const ReplicationDesign& d) {
         // No VARMETHOD= was given: replicate weights alone turn the Taylor default into the
         // jackknife.
         EXPECT_EQ(d.method, MethodJackknife);
         EXPECT_EQ(d.repWeights, 1);
         EXPECT_EQ(d.noWeightStatement, 1);
         EXPECT_EQ(d.repWeightsWithoutWeight, 1);
         EXPECT_EQ(d.requestedReplicates, 4);
         EXPECT_EQ(d.repWeightsDfGiven, 0);
         // Without DF= the degrees of freedom are the number of replicate weights, here 4, while
         // repWeightsDfGiven stays 0 to tell this default from a given value.
         EXPECT_EQ(d.repWeightsDf, 4.0);
         EXPECT_NE(d.repWeightBinding, nullptr);
         ASSERT_NE(d.repWeightDescriptors, nullptr);
         // The length is passed because descriptor names are padded with blanks and not
         // terminated.
         EXPECT_EQ(std::string(static_cast<HostVariableDescriptor*>(d.repWeightDescriptors[3])->name, 3), "rw4");
         EXPECT_EQ(d.givenCoefficients, nullptr);
         ASSERT_NE(d.designReader, nullptr);
         EXPECT_EQ(d.designReader->weightVars, nullptr);
       }},
      {"JKCOEFS= as one value fills all 30 coefficients; DF= is kept",
       [](T* t) {
         t->RepWeights(30);
         t->Vars(12, {4});
         t->Numbers(30, {0.5});
         t->Number(28, 12.5);
       },
       0, {},
       [](const ReplicationDesign& d) {
         EXPECT_EQ(d.method, MethodJackknife);
         EXPECT_EQ(d.noWeightStatement, 0);
         EXPECT_EQ(d.repWeightsDfGiven, 1);
         // The fraction survives the set-up; it is cut later, when the replicates are set up,
         // where the jackknife's own tests turn DF=2.7 into 2.
         EXPECT_EQ(d.repWeightsDf, 12.5);
         ASSERT_NE(d.givenCoefficients, nullptr);
         for (int i = 0; i < 30; ++i) EXPECT_EQ(d.givenCoefficients[i], 0.5) << i;
       }},
      {"JKCOEFS= as one value per replicate",
       [](T* t) {
         t->Method(2);
         t->RepWeights(3);
         t->Vars(12, {4});
         t->Numbers(30, {0.25, 0.5, 0.75});
       },
       0, {},
       [](const ReplicationDesign& d) {
         ASSERT_NE(d.givenCoefficients, nullptr);
         EXPECT_EQ(d.givenCoefficients[0], 0.25);
         EXPECT_EQ(d.givenCoefficients[2], 0.75);
         EXPECT_EQ(d.givenCoefficientCount, 3);
       }},
      {"three JKCOEFS= values for 30 replicate weights", [](T* t) {
         t->RepWeights(30);
         // Without BY groups the list must hold one value or one per replicate. The error also
         // ends the set-up before the warning about the absent WEIGHT, so 836/300 stands alone.
         t->Numbers(30, {0.1, 0.2, 0.3});
       }, 3000, {{836, 300}}, nullptr},
      {"with BY groups, three JKCOEFS= values for 30 replicate weights fill the first three",
       [](T* t) {
         t->Vars(0, {2});
         t->RepWeights(30);
         t->Vars(12, {4});
         t->Numbers(30, {0.1, 0.2, 0.3});
       },
       0, {},
       [](const ReplicationDesign& d) {
         ASSERT_NE(d.givenCoefficients, nullptr);
         EXPECT_EQ(d.givenCoefficients[2], 0.3);
         // With BY groups a short list is no error at this point. The cells beyond the three
         // values are 0, and the count of 3 tells them from coefficients that were really given as
         // 0.
         EXPECT_EQ(d.givenCoefficients[3], 0.0);
         EXPECT_EQ(d.givenCoefficientCount, 3);
       }},
      {"a negative single JKCOEFS= value", [](T* t) {
         t->RepWeights(3);
         t->Numbers(30, {-1});
       }, 3000, {{836, 303}}, nullptr},
      {"every negative JKCOEFS= value is named", [](T* t) {
         t->RepWeights(3);
         // In a list the check goes on after the first bad value, so -1 and -2 get a message each;
         // a single value, as in the case before, has its own message number.
         t->Numbers(30, {-1, 0.5, -2});
       }, 3000, {{836, 302}, {836, 302}}, nullptr},
      {"a missing JKCOEFS= value", [](T* t) {
         t->RepWeights(2);
         // A NaN stands for a missing value. It ends as a data error, 1008, whereas a negative
         // value is an option error, 3000.
         t->Numbers(30, {0.5, std::nan("")});
       }, 1008, {{836, 322}}, nullptr},
      {"JKCOEFS= as values and as a data set", [](T* t) {
         t->RepWeights(2);
         t->Numbers(30, {0.5});
         t->DataSet(33, &t->coefData_);
       }, 3000, {{836, 350}}, nullptr},
      {"JKCOEFS= data set with a variable named Coefficient",
       [](T* t) {
         t->RepWeights(30);
         t->coefData_.values.clear();
         // The values run from 0.01 to 0.30, all different, so a coefficient stored in the wrong
         // cell shows. Each quotient rounds to the same double as the decimal literal, which
         // allows the exact comparison below.
         for (int i = 1; i <= 30; ++i) t->coefData_.values.push_back(i / 100.0);
         t->DataSet(33, &t->coefData_);
       },
       4, {{836, 360}},
       [](const ReplicationDesign& d) {
         EXPECT_NE(d.jkCoefData, nullptr);
         ASSERT_NE(d.jkCoefDescriptor, nullptr);
         EXPECT_EQ(std::string(static_cast<HostVariableDescriptor*>(d.jkCoefDescriptor)->name, 11), "Coefficient");
         ASSERT_NE(d.givenCoefficients, nullptr);
         EXPECT_EQ(d.givenCoefficients[0], 0.01);
         EXPECT_EQ(d.givenCoefficients[29], 0.30);
         EXPECT_EQ(d.givenCoefficientCount, 30);
       }},
      {"a JKCOEFS= data set of one observation serves every replicate",
       [](T* t) {
         t->RepWeights(4);
         t->Vars(12, {4});
         t->coefData_.values = {0.75};
         t->coefData_.observations = 1;
         t->DataSet(33, &t->coefData_);
       },
       0, {},
       [](const ReplicationDesign& d) {
         ASSERT_NE(d.givenCoefficients, nullptr);
         for (int i = 0; i < 4; ++i) EXPECT_EQ(d.givenCoefficients[i], 0.75) << i;
       }},
      {"a JKCOEFS= data set with fewer observations than replicates", [](T* t) {
         t->RepWeights(30);
         // The refusal rests on the count alone, 5 against 30 replicates, so the case needs no
         // values.
         t->coefData_.observations = 5;
         t->DataSet(33, &t->coefData_);
       }, 3000, {{836, 301}}, nullptr},
      {"an empty JKCOEFS= data set", [](T* t) {
         t->RepWeights(3);
         t->coefData_.observations = 0;
         t->DataSet(33, &t->coefData_);
       }, 1008, {{836, 320}}, nullptr},
      {"a missing coefficient in the JKCOEFS= data set", [](T* t) {
         t->RepWeights(3);
         t->coefData_.values = {0.5, std::nan(""), 0.5};
         t->coefData_.observations = 3;
         t->DataSet(33, &t->coefData_);
       }, 1008, {{836, 321}}, nullptr},
      {"negative coefficients in the JKCOEFS= data set", [](T* t) {
         t->RepWeights(3);
         t->Vars(12, {4});
         // As with a list of values, the reading goes on past the first bad one: -0.5 and -1 are
         // both reported.
         t->coefData_.values = {-0.5, 0.5, -1};
         t->coefData_.observations = 3;
         t->DataSet(33, &t->coefData_);
       }, 3000, {{836, 312}, {836, 312}}, nullptr},
      {"the JKCOEFS= data set is matched by BY group and read later", [](T* t) {
         t->Vars(0, {2});
         t->RepWeights(3);
         t->Vars(12, {4});
         // The data set has no values here, so reading it already in the set-up would find
         // nothing; code 0 and the null coefficients below show that it is left for the groups.
         t->DataSet(33, &t->coefData_);
       }, 0, {}, [](const ReplicationDesign& d) {
         EXPECT_EQ(d.jkCoefPerGroup, 1);
         EXPECT_EQ(d.givenCoefficients, nullptr);
       }},
      {"a JKCOEFS= data set that lacks the BY variables", [](T* t) {
         t->Vars(0, {2});
         t->RepWeights(3);
         t->coefData_.failMatch = true;
         t->DataSet(33, &t->coefData_);
       }, 1012, {{625, 14}}, nullptr},
      {"JKCOEFS= data set without a coefficient variable", [](T* t) {
         t->RepWeights(2);
         t->DataSet(33, &t->otherData_);
       }, 1008, {{836, 330}}, nullptr},
      {"JKCOEFS= with BRR is ignored",
       [](T* t) {
         t->Method(6);
         t->RepWeights(4);
         t->Vars(12, {4});
         t->Numbers(30, {0.5});
       },
       4, {{836, 304}}, [](const ReplicationDesign& d) { EXPECT_EQ(d.givenCoefficients, nullptr); }},
      {"REPWEIGHTS with VARMETHOD=TAYLOR", [](T* t) {
         t->Method(1);
         t->RepWeights(4);
       }, 1012, {{836, 222}}, nullptr},
      {"a replicate weight named twice", [](T* t) { t->Vars(22, {6, 7, 6}); }, 3000, {{836, 362}}, nullptr},
      {"one replicate weight", [](T* t) { t->RepWeights(1); }, 3000, {{836, 2070}}, nullptr},
      {"DF=0", [](T* t) {
         t->RepWeights(4);
         t->Number(28, 0);
       }, 3000, {{836, 200}}, nullptr},
      {"a missing DF=", [](T* t) {
         t->RepWeights(4);
         // NaN compares false with any number, so a test such as df <= 0 alone would let it pass;
         // it must be refused like DF=0.
         t->Number(28, std::nan(""));
       }, 3000, {{836, 200}}, nullptr},
      {"a character replicate weight", [](T* t) { t->Vars(22, {6, 5}); }, 3000, {{836, 2060}}, nullptr},
      {"STRATA and CLUSTER are ignored with replicate weights",
       [](T* t) {
         t->Method(2);
         t->RepWeights(4);
         t->Vars(12, {4});
         t->Vars(10, {2});
         t->Vars(11, {3});
       },
       // The jackknife's coefficient (R-1)/R is noted, no JKCOEFS= being given.
       4, {{836, 225}, {836, 226}, {836, 227}},
       [](const ReplicationDesign& d) {
         EXPECT_EQ(d.strataReader, nullptr);
         EXPECT_EQ(d.clusterReader, nullptr);
         // With STRATA and CLUSTER set aside, the plain design reader takes their place, just as
         // for a design that never had them.
         EXPECT_NE(d.designReader, nullptr);
         EXPECT_EQ(d.checkDesignLevels, 0);
       }},
      {"OUTWEIGHTS= with replicate weights", [](T* t) {
         t->Method(2);
         t->RepWeights(4);
         t->Vars(12, {4});
         t->DataSet(29, &t->out_);
       }, 3000, {{836, 225}, {626, 117}}, nullptr},
      {"REPS=, PRINTH and HADAMARD= are ignored with replicate weights under BRR",
       [](T* t) {
         t->Method(6);
         t->RepWeights(4);
         t->Vars(12, {4});
         t->Number(19, 8);
         t->Flag(14);
         t->DataSet(20, &t->hadamard12_);
       },
       4, {{836, 210}, {836, 212}, {836, 214}},
       [](const ReplicationDesign& d) {
         // The number of replicates is that of the weight variables, 4, and not the 8 of REPS=.
         EXPECT_EQ(d.requestedReplicates, 4);
         EXPECT_EQ(d.optionIndex[SlotPrintHadamard], 0);
         EXPECT_EQ(d.hadamardData, nullptr);
       }},
  };
  RunCases(this, cases);
}

TEST_F(OptionCasesTest, MessagesCarryTheirArguments) {
  Method(2);
  Flag(1);
  Flag(2);
  EXPECT_EQ(Run(), 4);
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[0].args, std::vector<std::string>{"Jackknife"});
  EXPECT_EQ(messages()[1].number, 232);

  Reset();
  RepWeights(3);
  Numbers(30, {0.5, -2, 0.5});
  EXPECT_EQ(Run(), 3000);
  ASSERT_EQ(messages().size(), 1u);
  // The arguments are the offending value and its position in the list counted from 1: -2 is the
  // second of 0.5, -2, 0.5.
  EXPECT_EQ(messages()[0].args, (std::vector<std::string>{"-2", "2"}));

  Reset();
  for (int i = 1; i <= 12; ++i) hadamard12_.variables.push_back(Variable("c", HostNumeric, 8));
  Method(6);
  Vars(10, {2});
  Number(19, 8);
  DataSet(20, &hadamard12_);
  EXPECT_EQ(Run(), 4);
  ASSERT_EQ(messages().size(), 1u);
  // Data set name, its 12, then the 8 of REPS= twice. The order matters because the message text
  // is filled in by position.
  EXPECT_EQ(messages()[0].args, (std::vector<std::string>{"WORK.H12", "12", "8", "8"}));
}

// Every method goes on after the set-up; an option error keeps its code.
TEST_F(OptionCasesTest, EveryMethodGoesOnAfterTheSetUp) {
  const struct {
    const char* name;
    std::function<void(OptionCasesTest*)> options;
    int32_t code;
    Ids messages;
  } cases[] = {
      {"Taylor", [](OptionCasesTest* t) { t->Method(1); }, 0, {}},
      {"jackknife", [](OptionCasesTest* t) { t->Method(2); }, 0, {}},
      {"BRR", [](OptionCasesTest* t) {
         t->Method(6);
         t->Vars(10, {2});
       }, 0, {}},
      {"replicate weights", [](OptionCasesTest* t) {
         t->RepWeights(3);
         t->Vars(12, {4});
         // One coefficient together with the WEIGHT variable keeps both warnings of a bare
         // REPWEIGHTS away, so the case can expect code 0 and an empty list.
         t->Numbers(30, {1});
       }, 0, {}},
      {"an option error keeps its own code", [](OptionCasesTest* t) { t->Method(6); }, 3000, {{836, 2250}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.options(this);
    // Calls InitReplicationDesign itself instead of Run, so it shows that the code of the set-up
    // comes through unchanged, 3000 included.
    EXPECT_EQ(InitReplicationDesign(&design_, &record_, &input_, &allocator_, 2, 'M', 0), c.code);
    EXPECT_EQ(MessageIds(), c.messages);
  }
}

TEST_F(ReplicationSetupTest, ReaderHasOneRecordPerVariableAndOneEffectPerList) {
  DesignContext dc{};
  // The first number of a list is its length: this one holds the variables 2 and 3, the next one
  // 3, 1 and 5.
  const int32_t listA[] = {2, 2, 3};  // st (character 3), psu (format width 5)
  const int32_t listB[] = {3, 3, 1, 5};  // psu again, y (numeric, no format), txt (character 12)
  ASSERT_EQ(BuildDesignVariableReader(&dc, &allocator_, &input_, listA, 1, 'M', 0, 1, listB, 'I'), 0);
  ASSERT_NE(dc.environment, nullptr);
  EXPECT_EQ(dc.environment->inputData, static_cast<void*>(&input_));
  EXPECT_EQ(dc.environment->passAllocator, &allocator_);
  const ModelDescription* md = dc.modelDescription;
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->modelFlags, ModelNoNames | ModelNoStandardize | ModelNoIntercept | ModelKeyDesign);
  EXPECT_EQ(md->dataFlags, 0x40);
  EXPECT_EQ(md->truncateLength, -1);
  EXPECT_EQ(md->orderCode, static_cast<uint32_t>('M'));
  EXPECT_EQ(md->missingIsLevel, 1u);
  EXPECT_EQ(md->defaultReferenceIndex, -2);
  // The two lists name five variables, but psu is in both and gets a single record, so there are
  // four.
  ASSERT_EQ(md->classVarCount, 4u);
  const struct {
    int32_t number;
    uint32_t width;
    uint32_t offset;
    uint32_t order;
  } expected[] = {{2, 3, 0, 'M'}, {3, 5, 3, 'M'}, {1, 16, 8, 'I'}, {5, 12, 24, 'I'}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(md->classVars[i].descriptor->number, expected[i].number);
    EXPECT_EQ(md->classVars[i].formattedWidth, expected[i].width);
    EXPECT_EQ(md->classVars[i].keyOffset, expected[i].offset);
    EXPECT_EQ(md->classVars[i].orderLetter, expected[i].order);
    EXPECT_EQ(md->classVars[i].keepLeadingBlanks, 1u);
    EXPECT_EQ(md->classVars[i].referenceIndex, -2);
  }
  EXPECT_EQ(md->levelKeyLength, 36u);
  EXPECT_EQ(md->widestFormattedWidth, 16u);
  ASSERT_EQ(md->modelEffectCount, 2u);
  ASSERT_EQ(md->modelEffects[0].crossedCount, 2u);
  EXPECT_EQ(md->modelEffects[0].crossedVars[0], 0);
  EXPECT_EQ(md->modelEffects[0].crossedVars[1], 1);
  ASSERT_EQ(md->modelEffects[1].crossedCount, 3u);
  EXPECT_EQ(md->modelEffects[1].crossedVars[0], 1);  // psu keeps its record of list A
  EXPECT_EQ(md->modelEffects[1].crossedVars[1], 2);
  EXPECT_EQ(md->modelEffects[1].crossedVars[2], 3);
}

TEST_F(ReplicationSetupTest, ReaderWithoutVariablesHasNoEffect) {
  DesignContext dc{};
  // A null list with no second list is valid input: the model description is still built, only
  // with no class variables and no effects.
  ASSERT_EQ(BuildDesignVariableReader(&dc, &allocator_, &input_, nullptr, 0, 'M', 0, 0, nullptr, 'D'), 0);
  EXPECT_EQ(dc.modelDescription->classVarCount, 0u);
  EXPECT_EQ(dc.modelDescription->modelEffectCount, 0u);
  EXPECT_EQ(dc.modelDescription->orderCode, static_cast<uint32_t>('D'));
}

TEST_F(ReplicationSetupTest, ReaderFailures) {
  const int32_t list[] = {2, 2, 3};
  {
    DesignContext dc{};
    // The routine fails at its first call, after 0 successes, with status 1. The planned failure
    // is cleared at the end of the block, or it would also hit the next one.
    host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::LoadVarFormats>({0, 1});
    EXPECT_EQ(BuildDesignVariableReader(&dc, &allocator_, &input_, list, 0, 'M', 0, 0, nullptr, 'M'), 1008);
    host_.clearRoutineFailures();
  }
  {
    DesignContext dc{};
    host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::GetVarInfo>({0});
    EXPECT_EQ(BuildDesignVariableReader(&dc, &allocator_, &input_, list, 0, 'M', 0, 0, nullptr, 'M'), 1008);
    host_.clearRoutineFailures();
  }
  // Four rounds refuse the first, second, third and fourth request of the builder in turn. Each
  // must end with 1016 and exactly one report, so the log is cleared per round, and a fresh
  // context keeps a half-built reader out of the next one.
  for (int64_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    DesignContext dc{};
    host_.clearStepLog();
    host_.memory().failAfter(n);
    EXPECT_EQ(BuildDesignVariableReader(&dc, &allocator_, &input_, list, 0, 'M', 0, 0, nullptr, 'M'), 1016);
    EXPECT_EQ(NoMemoryReports(), 1);
  }
}

}  // namespace
