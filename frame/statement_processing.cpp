// Statement processing of one step: the parse with the module's grammar and
// statement hooks, the output manager, and the reading of the PROC, MODEL
// and OUTPUT records into the procedure context and its holders. Every
// record made here is a zero-filled block of the main allocator that lives
// until the step ends.
#include "frame/statement_processing.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/procedure_state.h"
#include "common/return_codes.h"
#include "common/statement_options.h"
#include "design/design_context.h"
#include "common/design_holders.h"
#include "frame/domain_design.h"
#include "frame/output_definition.h"
#include "frame/grammar.h"
#include "common/messages.h"
#include "frame/bridge_handoff.h"
#include "common/output_objects.h"
#include "frame/procedure_steps.h"
#include "frame/run_group.h"
#include "common/settings.h"
#include "common/tolerances.h"
#include "host/module_access.h"
#include "model/effect_parser.h"
#include "model/model_description.h"
#include "replication/replication_design.h"
#include "replication/replication_setup.h"

namespace {

// ALPHA= bounds (bits 0x3E46A09E667F3BCE and 0x3FEFFFFFFA57D866).
constexpr double AlphaFloor = 1.053671212772351e-08;
// AlphaFloor and AlphaCeiling mirror each other: the ceiling is one minus the floor. An ALPHA=
// outside them is moved to the nearer bound with a warning and does not end the step.
constexpr double AlphaCeiling = 0.9999999894632878;
// The largest TRUNCATE= length, itself allowed. A larger number is refused with RcStructureError,
// where an ALPHA= out of range is only moved to its bound.
constexpr int32_t TruncateMaximum = 32767;

enum OptionMessage : int32_t {
  MsgTitle = 1,
  MsgNoInput = 6,
  MsgSecondModel = 10,
  MsgSecondWeight = 11,
  MsgWeightVariable = 30,
  MsgClusterVariables = 32,
  MsgInputInfo = 34,
  MsgDependentVariable = 35,
  MsgByVariables = 38,
  MsgStrataVariables = 42,
  MsgAlphaLow = 75,
  MsgAlphaHigh = 76,
  MsgNoDependent = 98,
  MsgTotalAndRate = 142,
  MsgNoModel = 150,
  MsgDfNotPositive = 162,
  MsgDfFromReplicates = 164,
  MsgVadjustJackknife = 187,
  MsgVadjustBrr = 189,
  MsgClassAfterModel = 204,
  MsgStrataWidth = 1161,
  MsgClassWidth = 1162,
  MsgClusterWidth = 1163,
  MsgUnweightedNote = 7903,
  MsgWeightedNote = 7905,
  MsgRateRange = 9140,
  MsgTotalRange = 9141,
  MsgTruncateRange = 9142,
  MsgSeveralOutputs = 9144,
  MsgNoParameters = 9200,
  MsgStrataTooWide = 9210,   // variable count, limit
  MsgClusterTooWide = 9211,  // variable count (STRATA's included), limit
  MsgEffectTooWide = 9212,   // variable count, first variable, limit
  MsgSolutionNotAsked = 9214
};
// These go out under the survey common and survey design message groups, not under
// MsgGroupProcedure, so a number here must be used with the group its caller names.
constexpr int32_t MsgInputNote = 2054;
constexpr int32_t MsgByNote = 62;
constexpr int32_t MsgNoMcarIgnored = 242;
constexpr int32_t MsgRateNumberAndData = 121;
constexpr int32_t MsgTotalNumberAndData = 122;

// Both the choice number that VADJUST= is compared with and the value then stored in
// modelOptions->varianceAdjust; otherwise that field is 1.
constexpr int32_t VadjustNone = 3;

// Puts the message before joining the code, so that a caller can report and leave in one return
// statement. It takes no message arguments; failures that need some call HostPutMessage and
// JoinCode themselves.
int32_t FailWith(ProcedureContext* ctx, int32_t code, int32_t message) {
  HostPutMessage(MsgGroupProcedure, message);
  return JoinCode(ctx, code);
}

// Compares only the first `length` characters, case-blind, so a longer name that begins the same
// way matches too. Pass the full length of the word; a shorter one would let unrelated statements
// through.
bool NameIs(const StatementRecord* r, const char* name, size_t length) {
  return strncasecmp(r->name, name, length) == 0;
}

// Unlike NameIs this wants the whole token: the length is compared first, so CLASSES is not CLASS.
// It also means that the token's text needs no terminator.
bool TokenIs(const ParserToken* token, const char* word) {
  const size_t n = strlen(word);
  return token != nullptr && token->text != nullptr && static_cast<size_t>(token->length) == n &&
         strncasecmp(token->text, word, n) == 0;
}

// An absent option counts as an empty list, so callers test for a clause with ListCount > 0 and
// need not look at the kind.
int32_t ListCount(const OptionEntry& e) { return e.kind == OptionVariableList ? e.list.count : 0; }
// Does not check the kind: read it only after ListCount has given more than 0, as `data` serves
// other kinds of option as well.
const int32_t* ListNumbers(const OptionEntry& e) { return static_cast<const int32_t*>(e.data); }

// The formats of the first `count` variables of a list: 0, or 1008.
int32_t LoadListFormats(ProcedureContext* ctx, const OptionEntry& list, int32_t count) {
  return HostCallCode(ZeroStatus(DataSetLib()->LoadVarFormats(AnalysisData(ctx), 'F', ListNumbers(list), count)),
                      kFormatsNotLoaded);
}

// The status of MakeCallbackEntry is dropped; ParseStatements takes a null entry as the failure
// and ends with RcOutputFailure.
HostCallback* MakeHook(StatementHook hook) {
  HostCallback* entry = nullptr;
  MakeCallbackEntry(reinterpret_cast<void*>(hook), &entry);
  return entry;
}

// Key width of a key variable: its natural width without TRUNCATE, twelve
// for TRUNCATE alone, else the TRUNCATE= length.
uint32_t KeyWidth(const HostVariableDescriptor* d, int32_t truncateLength) {
  if (truncateLength == 0) return 12;
  if (truncateLength > 0) return static_cast<uint32_t>(truncateLength);
  // Without TRUNCATE (a negative length) the format's width goes before the stored length. A
  // character variable of length 20 gets 5 under a format of width 5 and 20 without a format
  // width; a number without one gets 12.
  if (d->formatWidth > 0) return static_cast<uint32_t>(d->formatWidth);
  return d->type == HostCharacter ? static_cast<uint32_t>(d->length) : 12u;
}

// A private copy of a variable's host descriptor, its number written in.
HostVariableDescriptor* CopyDescriptor(void* dataSet, int32_t number) {
  const HostVariableDescriptor* d = DataSetLib()->GetVarInfo(dataSet, number);
  // Null has two causes, a variable that the data set does not describe and a shortage of memory.
  // Callers that must tell them apart ask GetVarInfo again, as DescriptionFailure does.
  if (d == nullptr) return nullptr;
  auto* copy = static_cast<HostVariableDescriptor*>(AllocateZeroed(sizeof(HostVariableDescriptor)));
  if (copy == nullptr) return nullptr;
  memcpy(copy, d, sizeof *copy);
  copy->number = number;
  return copy;
}

// A zeroed design context with an environment holding the analysis data, and a
// zeroed model description of `truncateLength`.
DesignContext* NewDesign(ProcedureContext* ctx, int32_t truncateLength) {
  auto* design = static_cast<DesignContext*>(AllocateZeroed(sizeof(DesignContext)));
  auto* environment = static_cast<DesignEnvironment*>(AllocateZeroed(sizeof(DesignEnvironment)));
  auto* md = static_cast<ModelDescription*>(AllocateZeroed(sizeof(ModelDescription)));
  // Blocks that were made before one failed are left for the end of the step, like the other
  // records of this file, so nothing is freed here.
  if (design == nullptr || environment == nullptr || md == nullptr) return nullptr;
  environment->inputData = static_cast<HostReader*>(AnalysisData(ctx));
  design->environment = environment;
  design->modelDescription = md;
  // BuildStrataClusterKey takes the key widths from this field, so it has to be in place before
  // the key is built.
  md->truncateLength = truncateLength;
  return design;
}

// Width warnings of the key variables of a key model, given by the data
// pass when a value is cut: without TRUNCATE none is wanted (marked as
// given); with it variables from `from` on warn with `message`.
void KeyWidthWarnings(ModelDescription* md, int32_t from, int32_t truncateLength, int32_t message) {
  for (uint32_t i = 0; i < md->classVarCount; ++i) {
    VariableRecord* v = &md->classVars[i];
    // With STRATA a b and CLUSTER c the cluster key is a b c and `from` is 2: a and b are marked
    // as warned, because the strata model already warns about them, and only c can warn with the
    // cluster message.
    if (truncateLength < 0 || static_cast<int32_t>(i) < from) {
      v->widthWarned = 1;
    } else {
      v->noteGroup = MsgGroupProcedure;
      v->noteNumber = static_cast<uint32_t>(message);
    }
  }
}

// Call it after the class variables are in place, because the missing rule is written into every
// one of them as well as into the model. For the intercept key the count is 0 and only the model's
// own fields change.
void SetKeyMissing(ModelDescription* md, uint8_t missingAsLevel) {
  md->modelFlags = static_cast<uint8_t>(md->modelFlags | ModelNoStandardize | ModelNoNames | ModelKeyDesign);
  md->missingIsLevel = missingAsLevel;
  for (uint32_t i = 0; i < md->classVarCount; ++i) md->classVars[i].missingIsLevel = missingAsLevel;
}

// The strata model without STRATA: one effect "Intercept" with no variables.
int32_t BuildInterceptKey(ModelDescription* md) {
  // The class variable count and the key length stay 0 from the allocation, so the key holds
  // nothing that could tell two observations apart: the whole sample forms one stratum.
  auto* effect = static_cast<ModelEffect*>(AllocateZeroed(sizeof(ModelEffect)));
  auto* name = static_cast<char*>(AllocateZeroed(16));
  auto* state = static_cast<EffectRowState*>(AllocateZeroed(sizeof(EffectRowState)));
  if (effect == nullptr || name == nullptr || state == nullptr) return RcNoMemory;
  // Nine letters in a zero-filled block of 16 leave the name terminated.
  memcpy(name, "Intercept", 9);
  effect->name = name;
  // Both names point at one block, so it must not be freed or changed through one of them as if
  // the other had its own.
  effect->parsedName = name;
  effect->owner = md;
  md->modelEffects = effect;
  md->modelEffectCount = 1;
  md->effectState = state;
  return 0;
}

// Reads RATE= or TOTAL=: a number (entry `numberEntry`) or a data set
// (entry `dataEntry`). Returns 0 or the failing code.
int32_t ReadRateOrTotal(ProcedureContext* ctx, const StatementRecord* proc, bool rate) {
  const OptionEntry& number = proc->options[rate ? ProcEntryRate : ProcEntryTotal];
  const OptionEntry& data = proc->options[rate ? ProcEntryRateData : ProcEntryTotalData];
  // The flag and the value that belong to the option being read. ReadProcOptions has set the flag
  // from the statement; a zero number clears it again below.
  uint8_t* given = rate ? &ctx->rateGiven : &ctx->totalGiven;
  double* value = rate ? &ctx->rateValue : &ctx->totalValue;
  if (number.kind == OptionNumber) {
    // A RATE= above 1 is read as a percentage: 20 becomes 0.2 and 1.5 becomes 0.015, while 1 stays
    // 1, the whole population. The range tests below are written as negations so that a NaN fails
    // them too.
    const double v = number.number;
    // A rate is a fraction or a percentage of at most 100; a total is a
    // count. Anything else would give a negative or undefined correction
    // factor; 0 (or a value below kRateZero) asks for no correction.
    if (rate ? !(v >= 0 && v <= 100) : !(v >= 0)) {
      HostPutMessage(MsgGroupProcedure, rate ? MsgRateRange : MsgTotalRange, ArgDouble(v));
      return JoinCode(ctx, RcStructureError);
    }
    *value = (rate && v > 1) ? v / 100 : v;
    // ReadProcOptions has switched the correction on before this call, so a zero has to switch it
    // off here. The test serves TOTAL= as well: TOTAL=0 also means no correction.
    if (*value < kRateZero) {
      ctx->fpcApplied = 0;
      *given = 0;
    }
  }
  if (data.kind == OptionDataSet && data.dataSet != nullptr) {
    // A number and a data set for the same option contradict each other, and neither is preferred:
    // the step fails and the message shows the number as it was stored, RATE=20 as 0.2.
    if (number.kind == OptionNumber) {
      HostPutMessage(MsgGroupSurveyDesign, rate ? MsgRateNumberAndData : MsgTotalNumberAndData, ArgDouble(*value));
      return JoinCode(ctx, RcStructureError);
    }
    int32_t rc;
    // ctx->truncateLength is handed on here, so ReadProcSettings must have run before. The data
    // set pointer is kept too, because ReadDesign and ReadModel take a non-null pointer as the
    // sign that there is something to match.
    if (rate) {
      ctx->rateDataSet = data.dataSet;
      rc = OpenRateTotalDataSet(data.dataSet, &ctx->rateReader, &ctx->rateName, ctx->truncateLength);
    } else {
      ctx->totalDataSet = data.dataSet;
      rc = OpenRateTotalDataSet(data.dataSet, &ctx->totalReader, &ctx->totalName, ctx->truncateLength);
    }
    if (rc > RcWarning) return JoinCode(ctx, rc);
  }
  return 0;
}

// Creates the manager object under the root object and gives it the title. The root must exist, so
// ParseStatements calls this after ObjCreateRoot.
int32_t MakeOutputManager(ProcedureContext* ctx) {
  void* manager = nullptr;
  ObjectAttribute create[] = {AttrText(AttributeNamespace, "vantry", 6), AttrText(AttributeKind, "manager", 7),
                              AttrOutSlot(AttributeOutSlot, &manager),
                              AttrInt(AttributeMessageGroup, MsgGroupProcedure)};
  const int32_t created = HostCallCode(InvokeMethod(ctx->rootObject, nullptr, MethodCreateObject, 4, create),
                                       kQuietOutputFailure);
  if (created != RcSuccess) return created;
  // Stored only after the creation has succeeded, so a failed call does not put a half-made
  // manager into the context. The title is set afterwards; if that fails, the manager stays in the
  // context and the code is returned.
  ctx->outputManager = manager;
  ObjectAttribute title[5];
  // title[0] keeps the zeros of this memset and is still one of the five attributes passed, so the
  // count must stay 5 although only four are filled in.
  memset(title, 0, sizeof title);
  title[1] = AttrInt(AttributeTitleLine, 1);
  title[2] = AttrFlag(AttributeTitleFlag, 1);
  title[3] = AttrInt(AttributeMinusOne, -1);
  title[4] = AttrString(AttributeTitleText, HostStrFromMsg(0, MsgTitle));
  return HostCallCode(InvokeMethod(manager, nullptr, MethodSetTitle, 5, title), kQuietOutputFailure);
}

// ReadDesign turns the switch to 1 before the input is copied and back to 0 after it.
int32_t SetManagerSwitch(ProcedureContext* ctx, int32_t value) {
  ObjectAttribute item = AttrInt(AttributeSwitch, value);
  return HostCallCode(InvokeMethod(ctx->outputManager, nullptr, MethodSetSwitch431, 1, &item), kQuietOutputFailure);
}

// Gives BOOTSTRAP for any code without a case, VarianceTaylor included, so the caller must rule
// out Taylor first, as ReadDesign does.
const char* MethodName(int32_t method) {
  switch (method) {
    case VarianceBrr: return "BRR";
    case VarianceJackknife: return "JACKKNIFE";
    case VarianceRandomGroup: return "RANDOMGROUP";
    default: return "BOOTSTRAP";
  }
}

// The code of descriptors or records of variables `numbers` that could not
// be made: 1016 when the data set describes every one of them (a block was
// short, and reported), else 1008 after `message`.
int32_t DescriptionFailure(ProcedureContext* ctx, const int32_t* numbers, int32_t count, int32_t message) {
  // CopyDescriptor and VariableRecords return a bare null for either cause, so the data set is
  // asked once more. One variable that it cannot describe is enough to make this a data error.
  for (int32_t i = 0; i < count; ++i) {
    if (DataSetLib()->GetVarInfo(AnalysisData(ctx), numbers[i]) == nullptr) return FailWith(ctx, RcDataError, message);
  }
  return JoinCode(ctx, RcNoMemory);
}

// Makes one record per variable, in the order of `numbers`, or returns null if a single descriptor
// fails; callers never get a partly filled array. The size is worked out in 64 bits before it is
// multiplied by the count.
VariableRecord* VariableRecords(void* dataSet, const int32_t* numbers, int32_t count) {
  auto* records = static_cast<VariableRecord*>(AllocateZeroed(static_cast<int64_t>(sizeof(VariableRecord)) * count));
  if (records == nullptr) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    records[i].descriptor = CopyDescriptor(dataSet, numbers[i]);
    if (records[i].descriptor == nullptr) return nullptr;
  }
  return records;
}

// Runs with or without a STRATA statement, so that ctx->strataDesign exists once it has succeeded;
// BuildCluster reads strataGiven from it without a null test. It needs ctx->replication, which
// ReadDesign makes first.
int32_t BuildStrata(ProcedureContext* ctx, StatementRecord* proc) {
  auto* holder = static_cast<StrataDesign*>(AllocateZeroed(sizeof(StrataDesign)));
  if (holder == nullptr) return JoinCode(ctx, RcNoMemory);
  ctx->strataDesign = holder;
  holder->design = NewDesign(ctx, ctx->truncateLength);
  if (holder->design == nullptr) return JoinCode(ctx, RcNoMemory);
  ModelDescription* md = holder->design->modelDescription;
  const OptionEntry& strata = proc->options[ProcEntryStrata];
  // Set before the key is built, because BuildStrataClusterKey copies the model's order code into
  // every variable. The user's ORDER= does not reach this key; it goes to the MODEL's effects
  // only.
  md->orderCode = 'M';
  // Replicate weights make the step ignore a STRATA list: the key is then the single intercept
  // stratum, just as if no STRATA had been given.
  if (ListCount(strata) == 0 || ctx->replication->repWeights) {
    if (BuildInterceptKey(md) != 0) return JoinCode(ctx, RcNoMemory);
    holder->strataGiven = 0;
  } else {
    if (static_cast<uint32_t>(ListCount(strata)) > kMaxCrossedVariables) {
      HostPutMessage(MsgGroupProcedure, MsgStrataTooWide, ArgInt(ListCount(strata)), ArgInt(kMaxCrossedVariables));
      return JoinCode(ctx, RcStatementError);
    }
    const int32_t loaded = LoadListFormats(ctx, strata, ListCount(strata));
    if (loaded != RcSuccess) return JoinCode(ctx, loaded);
    const int32_t keyed = BuildStrataClusterKey(md, AnalysisData(ctx), &strata, KeyStrata);
    // A shortage of memory is passed on without the STRATA message, which is meant for variables
    // that the data set does not describe.
    if (keyed == RcNoMemory) return JoinCode(ctx, RcNoMemory);
    if (keyed != 0) return FailWith(ctx, RcDataError, MsgStrataVariables);
    holder->strataGiven = 1;
  }
  KeyWidthWarnings(md, 0, ctx->truncateLength, MsgStrataWidth);
  SetKeyMissing(md, ctx->missingAsLevel);
  return 0;
}

// Builds the key that tells the clusters apart. BuildStrata must have run, and WEIGHT must have
// been read, because both results are used here.
int32_t BuildCluster(ProcedureContext* ctx, StatementRecord* proc) {
  OptionEntry& cluster = proc->options[ProcEntryCluster];
  const OptionEntry& strata = proc->options[ProcEntryStrata];
  const int32_t loaded = LoadListFormats(ctx, cluster, ListCount(cluster));
  if (loaded != RcSuccess) return JoinCode(ctx, loaded);
  auto* holder = static_cast<ClusterDesign*>(AllocateZeroed(sizeof(ClusterDesign)));
  if (holder == nullptr) return JoinCode(ctx, RcNoMemory);
  ctx->clusterDesign = holder;
  holder->design = NewDesign(ctx, ctx->truncateLength);
  if (holder->design == nullptr) return JoinCode(ctx, RcNoMemory);
  // The strata variables go in front of the cluster variables, so that cluster 1 of stratum A and
  // cluster 1 of stratum B are two clusters. Strata that BuildStrata ignored do not count.
  const int32_t strataCount = ctx->strataDesign->strataGiven ? ListCount(strata) : 0;
  holder->keyVariableCount = ListCount(cluster);
  if (strataCount > 0) {
    // The combined key is longer than the host's list: it goes into a new
    // array and the entry points at it.
    const int32_t total = strataCount + ListCount(cluster);
    auto* key = static_cast<int32_t*>(AllocateZeroed(static_cast<int64_t>(sizeof(int32_t)) * total));
    if (key == nullptr) return JoinCode(ctx, RcNoMemory);
    memcpy(key, ListNumbers(strata), sizeof(int32_t) * static_cast<size_t>(strataCount));
    int32_t n = strataCount;
    // A variable already in the key is not added again. STRATA a b with CLUSTER b c gives room for
    // 4 numbers but the key a b c, so n ends at 3.
    for (int32_t i = 0; i < ListCount(cluster); ++i) {
      const int32_t v = ListNumbers(cluster)[i];
      bool seen = false;
      for (int32_t j = 0; j < n; ++j) seen = seen || key[j] == v;
      if (!seen) key[n++] = v;
    }
    // The statement's own CLUSTER entry now describes the combined key, so anything that reads it
    // later sees the strata variables too. The host's original array is left unchanged.
    cluster.data = key;
    cluster.list.count = n;
    cluster.list.capacity = total;
    holder->keyVariableCount = n;
  }
  // Checked after the merge, because the limit holds for the combined key and not for the CLUSTER
  // list alone.
  if (static_cast<uint32_t>(holder->keyVariableCount) > kMaxCrossedVariables) {
    HostPutMessage(MsgGroupProcedure, MsgClusterTooWide, ArgInt(holder->keyVariableCount),
                   ArgInt(kMaxCrossedVariables));
    return JoinCode(ctx, RcStatementError);
  }
  ModelDescription* md = holder->design->modelDescription;
  md->orderCode = 'M';
  const int32_t keyed = BuildStrataClusterKey(md, AnalysisData(ctx), &cluster, KeyClusters);
  if (keyed == RcNoMemory) return JoinCode(ctx, RcNoMemory);
  if (keyed != 0) return FailWith(ctx, RcDataError, MsgClusterVariables);
  KeyWidthWarnings(md, strataCount, ctx->truncateLength, MsgClusterWidth);
  SetKeyMissing(md, ctx->missingAsLevel);
  // The weight record is shared with the context and the model's design, not copied, so a change
  // made through one of them shows in the others.
  if (ctx->weightVariable != nullptr) {
    holder->design->weightVars = ctx->weightVariable;
    holder->design->weightVarCount = 1;
  }
  return 0;
}

// Needs the CLASS list and the replication design, so ReadDesign has to come first. It also makes
// the empty model design that SetBridgeNaming and BuildModel then work on.
int32_t ReadModelOptions(ProcedureContext* ctx) {
  const auto* model = static_cast<const StatementRecord*>(ctx->modelStatement);
  auto* o = static_cast<ModelOptions*>(AllocateZeroed(sizeof(ModelOptions)));
  if (o == nullptr) return JoinCode(ctx, RcNoMemory);
  ctx->modelOptions = o;
  o->noIntercept = StatementFlag(model, ModelFlagNoInt);
  o->printXpx = StatementFlag(model, ModelFlagXpx);
  o->designEffects = StatementFlag(model, ModelFlagDeff);
  o->printInverse = StatementFlag(model, ModelFlagInverse);
  // Without CLASS variables the estimates are printed even when SOLUTION is missing. The message
  // below therefore appears only for a model with CLASS and no SOLUTION.
  o->solution = StatementFlag(model, ModelFlagSolution) || ctx->classGiven == nullptr;
  if (!o->solution) HostPutMessage(MsgGroupProcedure, MsgSolutionNotAsked);
  o->parmLabel = StatementFlag(model, ModelFlagParmLabel);
  o->clparm = StatementFlag(model, ModelFlagClparm);
  o->printCovb = StatementFlag(model, ModelFlagCovb);
  o->dfGiven = StatementFlag(model, ModelFlagDf);
  o->anova = StatementFlag(model, ModelFlagAnova);
  o->adjRSquare = StatementFlag(model, ModelFlagAdjRsq);
  o->standardized = StatementFlag(model, ModelFlagStb);
  const OptionEntry& singular = model->options[ModelEntrySingular];
  o->singular = singular.kind == OptionNumber ? singular.number : DefaultSingular;
  const OptionEntry& df = model->options[ModelEntryDf];
  // Zero stands for no degrees of freedom given; an accepted DF= is greater than 0, so the two
  // cannot be confused.
  o->givenDf = 0;
  if (df.kind == OptionNumber) {
    if (!ctx->replication->repWeightsDfGiven) {
      // Written as a negation so that a NaN is refused along with zero and negative numbers.
      if (!(df.number > 0)) {
        // After the parse the host no longer knows where the statement
        // was: the message names its line and column itself.
        HostPutMessage(MsgGroupProcedure, MsgDfNotPositive, ArgInt(model->line), ArgInt(model->column),
                       ArgText("MODEL", 5), ArgDouble(df.number));
        return JoinCode(ctx, RcStructureError);
      }
      o->givenDf = df.number;
    } else {
      // Degrees of freedom given with the replicate weights win over DF= of the MODEL statement.
      // DF= is then not even range-checked, and the step goes on with a warning.
      HostPutMessage(MsgGroupProcedure, MsgDfFromReplicates, ArgDouble(ctx->replication->repWeightsDf));
      JoinCode(ctx, RcWarning);
      o->givenDf = ctx->replication->repWeightsDf;
    }
  }
  ctx->singular = o->singular;
  o->design = NewDesign(ctx, ctx->truncateLength);
  if (o->design == nullptr) return JoinCode(ctx, RcNoMemory);
  return 0;
}

// Fills the model description made by ReadModelOptions, then the response records and the variable
// lists of the design. WEIGHT must have been read by now if the design is to carry it.
int32_t BuildModel(ProcedureContext* ctx) {
  auto* model = static_cast<StatementRecord*>(ctx->modelStatement);
  ModelDescription* md = ctx->modelOptions->design->modelDescription;
  if (BuildModelDescription(md, AnalysisData(ctx), 1, 2, model, 1, ctx->modelOptions->noIntercept, 0) != 0) {
    // The description's own code is passed on only when it is worse than a data error; a lower
    // one, 0 included, is raised to RcDataError so that the failure cannot read as success.
    return JoinCode(ctx, md->returnCode > RcDataError ? md->returnCode : RcDataError);
  }
  if (md->modelEffectCount == 0) return FailWith(ctx, RcStructureError, MsgNoParameters);
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    // Class variables are counted per effect, so a model may have more of them in total than
    // kMaxCrossedVariables as long as no single effect crosses too many.
    if (effect->classVarTotal <= kMaxCrossedVariables) continue;
    // classVarList holds positions in md->classVars, not data set variable numbers. The list
    // cannot be empty here, since its count has just exceeded the limit.
    const HostVariableDescriptor* first = md->classVars[effect->classVarList[0]].descriptor;
    HostPutMessage(MsgGroupProcedure, MsgEffectTooWide, ArgInt(effect->classVarTotal),
                   first != nullptr ? ArgText(first->name, first->nameLength) : ArgText("", 0),
                   ArgInt(kMaxCrossedVariables));
    return JoinCode(ctx, RcStatementError);
  }
  // The EFFECT statements' warnings and notes.
  if (md->returnCode == RcWarning) JoinCode(ctx, RcWarning);
  md->namingState = 2;
  // The MODEL's effects follow the user's ORDER=, unlike the strata and cluster keys, which are
  // fixed at 'M'.
  md->orderCode = static_cast<uint32_t>(ctx->orderCode);
  KeyWidthWarnings(md, 0, ctx->truncateLength, MsgClassWidth);
  md->modelFlags = static_cast<uint8_t>(md->modelFlags | ModelNoStandardize);
  md->missingIsLevel = ctx->missingAsLevel;
  for (uint32_t i = 0; i < md->classVarCount; ++i) md->classVars[i].missingIsLevel = ctx->missingAsLevel;

  const OptionEntry& dependents = model->options[ModelEntryDependents];
  ctx->responseCount = ListCount(dependents);
  if (ctx->responseCount < 1) return FailWith(ctx, RcStructureError, MsgNoDependent);
  ctx->responses = VariableRecords(AnalysisData(ctx), ListNumbers(dependents), ctx->responseCount);
  if (ctx->responses == nullptr) {
    return DescriptionFailure(ctx, ListNumbers(dependents), ctx->responseCount, MsgDependentVariable);
  }
  DesignContext* design = ctx->modelOptions->design;
  design->analysisVarCount = 1;
  // One zero-filled slot, however many responses the MODEL statement names; the responses
  // themselves are in ctx->responses and the slot is left empty here.
  design->analysisVars = static_cast<VariableRecord*>(AllocateZeroed(sizeof(VariableRecord)));
  if (design->analysisVars == nullptr) return JoinCode(ctx, RcNoMemory);
  if (ctx->weightVariable != nullptr) {
    design->weightVars = ctx->weightVariable;
    design->weightVarCount = 1;
  }
  return 0;
}

// VADJUST= has an effect only with the Taylor method, where the one choice that changes anything
// is VadjustNone. With a replicate method the value stays 1 and the option merely raises the
// step's code to a warning.
void ReadVarianceAdjust(ProcedureContext* ctx) {
  const auto* model = static_cast<const StatementRecord*>(ctx->modelStatement);
  const OptionEntry& vadjust = model->options[ModelEntryVadjust];
  ctx->modelOptions->varianceAdjust = 1;
  if (vadjust.kind != OptionChoice) return;
  if (ctx->varianceMethod == VarianceTaylor) {
    if (static_cast<int32_t>(vadjust.number) == VadjustNone) ctx->modelOptions->varianceAdjust = VadjustNone;
    return;
  }
  JoinCode(ctx, RcWarning);
  if (ctx->varianceMethod == VarianceBrr) HostPutMessage(MsgGroupProcedure, MsgVadjustBrr);
  if (ctx->varianceMethod == VarianceJackknife) HostPutMessage(MsgGroupProcedure, MsgVadjustJackknife);
}

// A null data set is nothing to match and gives 0, so ReadModel can call this for TOTAL= and RATE=
// alike. For a replicate method both pointers were cleared in ReadDesign, so no match is tried.
int32_t MatchSecondaryData(ProcedureContext* ctx, void* dataSet, const DataSetName& name) {
  if (dataSet == nullptr) return 0;
  // The failure record points at this array, so the array has to live until HostCallCode has
  // returned. Two names are counted; the third entry is empty.
  const HostArg names[] = {ArgText(ctx->inputName.text, ctx->inputName.length), ArgText(name.text, name.length),
                           HostArg{}};
  const CallFailure notMatched = {RcDataError, ReportQuiet, MsgByGroupNotInData, MsgGroupProcedure, names, 2};
  const int32_t matched = HostCallCode(DataSetLib()->DsMatchSetup(ctx->groupReader, dataSet), notMatched);
  return matched != RcSuccess ? JoinCode(ctx, matched) : 0;
}

// The statements that the procedure looks for among the records: the
// MODEL statement, ESTIMATE and CONTRAST, OUTPUT. 0, or 1016.
int32_t ScanStatementRecords(ProcedureContext* ctx, StatementRecord* proc) {
  // Starts after the first record, which is the PROC statement itself. The warnings joined in this
  // loop do not stop it, and it still returns 0.
  for (StatementRecord* r = proc->next; r != nullptr; r = r->next) {
    if (NameIs(r, "MODEL", 5)) {
      // The first MODEL record is kept and later ones are only warned about. OUTPUT works the
      // other way round: the last one wins.
      if (ctx->modelStatement == nullptr) {
        ctx->modelStatement = r;
      } else {
        HostPutMessage(MsgGroupProcedure, MsgSecondModel);
        JoinCode(ctx, RcWarning);
      }
    } else if (NameIs(r, "ESTIMATE", 8)) {
      ctx->estimatePresent = 1;
    } else if (NameIs(r, "CONTRAST", 8)) {
      ctx->contrastPresent = 1;
    } else if (NameIs(r, "OUTPUT", 6)) {
      if (ctx->outputRequest != nullptr) {
        HostPutMessage(MsgGroupProcedure, MsgSeveralOutputs);
        JoinCode(ctx, RcWarning);
      }
      // A new holder replaces the one of an earlier OUTPUT, whose block simply stays until the
      // step ends.
      ctx->outputRequest = static_cast<OutputRequest*>(AllocateZeroed(sizeof(OutputRequest)));
      if (ctx->outputRequest == nullptr) return JoinCode(ctx, RcNoMemory);
      ctx->outputRequest->statement = r;
    }
  }
  return 0;
}

// The input data set and its name. 0, or the code after the message.
int32_t ReadInputName(ProcedureContext* ctx, StatementRecord* proc) {
  const OptionEntry& data = proc->options[ProcEntryData];
  ctx->inputDataSet = data.kind == OptionDataSet ? data.dataSet : nullptr;
  if (ctx->inputDataSet == nullptr) return FailWith(ctx, RcDataError, MsgNoInput);
  char name[64];
  const int32_t named = HostCallCode(LookUpDataSetName(ctx->inputDataSet, name),
                                     {RcStatementError, ReportQuiet, MsgInputInfo});
  if (named != RcSuccess) return JoinCode(ctx, named);
  if (DataSetFlag(ctx->inputDataSet, 40) != 0 || DataSetFlag(ctx->inputDataSet, 35) != 0) {
    HostPutMessage(MsgGroupSurveyCommon, MsgInputNote);
  }
  // Looks at no more than 63 characters, so the length is bounded even if the name fills the
  // buffer. A name of 6 characters gets a block of 7, capacity 7 and length 6.
  const int32_t nameLength = static_cast<int32_t>(strnlen(name, sizeof name - 1));
  ctx->inputName.text = static_cast<char*>(AllocateZeroed(nameLength + 1));
  if (ctx->inputName.text == nullptr) return JoinCode(ctx, RcNoMemory);
  memcpy(ctx->inputName.text, name, static_cast<size_t>(nameLength));
  ctx->inputName.capacity = static_cast<int16_t>(nameLength + 1);
  ctx->inputName.length = static_cast<int16_t>(nameLength);
  return 0;
}

// The flags, TRUNCATE=, ALPHA= and ORDER= of the PROC statement. 0, or the
// code after the message.
int32_t ReadProcSettings(ProcedureContext* ctx, StatementRecord* proc) {
  ctx->noRateAdjust = StatementFlag(proc, ProcFlagNoRateAdjust);
  ctx->noCollapse = StatementFlag(proc, ProcFlagNoCollapse);
  ctx->strataPooled = 0;
  ctx->strataList = StatementFlag(proc, ProcFlagList);
  ctx->rateAdjust = 0;
  ctx->missingAsLevel = StatementFlag(proc, ProcFlagMissing);
  // The input is used directly unless the clean-data flag is set and MISSING is not: MISSING
  // overrides the flag.
  ctx->directInput = (ctx->missingAsLevel || !StatementFlag(proc, ProcFlagUseCleanData)) ? 1 : 0;
  ctx->noMcar = StatementFlag(proc, ProcFlagNoMcar);

  // From here on -1 means no TRUNCATE, 0 means TRUNCATE without a length and a positive number is
  // the length. KeyWidth and KeyWidthWarnings depend on this coding.
  ctx->truncateLength = -1;
  if (StatementFlag(proc, ProcFlagTruncate)) {
    const OptionEntry& t = proc->options[ProcEntryTruncate];
    ctx->truncateLength = 0;
    if (t.kind == OptionNumber) {
      if (!(t.number >= 1 && t.number <= TruncateMaximum)) {
        HostPutMessage(MsgGroupProcedure, MsgTruncateRange, ArgDouble(t.number));
        return JoinCode(ctx, RcStructureError);
      }
      // A fraction is cut off, so TRUNCATE=8.9 gives 8. The range test before it keeps NaN and
      // numbers too large for the conversion away from this cast.
      ctx->truncateLength = static_cast<int32_t>(t.number);
    }
  }


  const OptionEntry& alpha = proc->options[ProcEntryAlpha];
  ctx->alpha = 0.05;
  if (alpha.kind == OptionNumber) {
    // ALPHA=0 ends as AlphaFloor and ALPHA=1 as AlphaCeiling, both with a warning. The messages
    // show the bound that is used, not the number that was given.
    ctx->alpha = alpha.number;
    // A NaN is taken as too small.
    if (!(ctx->alpha >= AlphaFloor)) {
      ctx->alpha = AlphaFloor;
      HostPutMessage(MsgGroupProcedure, MsgAlphaLow, ArgDouble(AlphaFloor));
      JoinCode(ctx, RcWarning);
    }
    if (ctx->alpha > AlphaCeiling) {
      ctx->alpha = AlphaCeiling;
      HostPutMessage(MsgGroupProcedure, MsgAlphaHigh, ArgDouble(AlphaCeiling));
      JoinCode(ctx, RcWarning);
    }
  }

  const OptionEntry& order = proc->options[ProcEntryOrder];
  // 'M' is the order without ORDER= and also for any choice number that has no case of its own.
  ctx->orderCode = 'M';
  if (order.kind == OptionChoice) {
    switch (static_cast<int32_t>(order.number)) {
      case 1: ctx->orderCode = 'D'; break;
      case 2: ctx->orderCode = 'F'; break;
      case 4: ctx->orderCode = 'I'; break;
      default: ctx->orderCode = 'M'; break;
    }
  }

  return 0;
}

// Steps 5 to 11: the record scan, the input and the PROC options.
int32_t ReadProcOptions(ProcedureContext* ctx, StatementRecord* proc) {
  // Warnings that a helper passes on its way remain in ctx->returnCode while the helper itself
  // returns 0, so a return other than 0 here means that the helper stopped early.
  if (ScanStatementRecords(ctx, proc) != 0) return ctx->returnCode;
  if (ReadInputName(ctx, proc) != 0) return ctx->returnCode;
  if (ReadProcSettings(ctx, proc) != 0) return ctx->returnCode;

  ctx->totalGiven = StatementFlag(proc, ProcFlagTotal);
  ctx->rateGiven = StatementFlag(proc, ProcFlagRate);
  ctx->totalDataSet = nullptr;
  ctx->rateDataSet = nullptr;
  if (ctx->totalGiven && ctx->rateGiven) return FailWith(ctx, RcStructureError, MsgTotalAndRate);
  if (!ctx->totalGiven && !ctx->rateGiven) {
    ctx->fpcApplied = 0;
    return 0;
  }
  // Must come before ReadRateOrTotal, which sets it back to 0 when the number asks for no
  // correction.
  ctx->fpcApplied = 1;
  ctx->rateAdjust = !ctx->noRateAdjust;
  if (ctx->rateGiven && ReadRateOrTotal(ctx, proc, true) != 0) return ctx->returnCode;
  if (ctx->totalGiven && ReadRateOrTotal(ctx, proc, false) != 0) return ctx->returnCode;
  return 0;
}

// Steps 12 to 20: the copy, the replication design, BY, CLASS, the strata,
// the secondary data sets' match, WEIGHT, DOMAIN and CLUSTER.
int32_t ReadDesign(ProcedureContext* ctx, StatementRecord* proc) {
  if (SetManagerSwitch(ctx, 1) != 0) return JoinCode(ctx, RcOutputFailure);
  JoinCode(ctx, CopyInputToUtilityFile(ctx));
  // Looks at the running code, not just at the copy's own, so that a warning lets the step go on
  // and anything worse ends it.
  if (ctx->returnCode > RcWarning) return ctx->returnCode;
  if (SetManagerSwitch(ctx, 0) != 0) return JoinCode(ctx, RcOutputFailure);

  ctx->replication = static_cast<ReplicationDesign*>(AllocateZeroed(sizeof(ReplicationDesign)));
  if (ctx->replication == nullptr) return JoinCode(ctx, RcNoMemory);
  JoinCode(ctx, InitReplicationDesign(ctx->replication, proc, ctx->groupReader, MainAllocator(), ProcedureTalvorn,
                                   ctx->orderCode, ctx->missingAsLevel));
  if (ctx->returnCode > RcWarning) return ctx->returnCode;
  ctx->varianceMethod = ctx->replication->method;
  if (ctx->varianceMethod != VarianceTaylor) {
    if (ctx->noMcar) {
      const char* method = MethodName(ctx->varianceMethod);
      HostPutMessage(MsgGroupSurveyCommon, MsgNoMcarIgnored, ArgText(method, static_cast<int32_t>(strlen(method))));
      ctx->noMcar = 0;
    }
    ctx->noCollapse = 1;
    // The replicate variance carries no finite-population correction: the
    // set-up has said that TOTAL= and RATE= are ignored, so nothing of the
    // step may read them (their strata matched, their totals checked
    // against the units, their BY groups required, a sampling fraction).
    ctx->totalGiven = ctx->rateGiven = ctx->fpcApplied = ctx->rateAdjust = 0;
    ctx->totalDataSet = ctx->rateDataSet = nullptr;
  }

  const OptionEntry& by = proc->options[ProcEntryBy];
  if (ListCount(by) > 0) {
    ctx->byVariables = static_cast<ByVariables*>(AllocateZeroed(sizeof(ByVariables)));
    if (ctx->byVariables == nullptr) return JoinCode(ctx, RcNoMemory);
    ctx->byVariables->count = ListCount(by);
    // Points into the host's own list, not at a copy, so the PROC record has to outlive
    // byVariables.
    ctx->byVariables->numbers = static_cast<int32_t*>(by.data);
    // Only the first BY variable gets its format loaded and its descriptor copied; the others are
    // known by number alone.
    const int32_t loaded = LoadListFormats(ctx, by, 1);
    if (loaded != RcSuccess) return JoinCode(ctx, loaded);
    ctx->byVariables->firstDescriptor = CopyDescriptor(AnalysisData(ctx), ListNumbers(by)[0]);
    if (ctx->byVariables->firstDescriptor == nullptr) return DescriptionFailure(ctx, ListNumbers(by), 1, MsgByVariables);
    HostPutMessage(MsgGroupSurveyCommon, MsgByNote);
  }

  const OptionEntry& classes = proc->options[ProcEntryClass];
  if (ListCount(classes) > 0) {
    // The block is only a mark: ReadModelOptions tests the pointer for null to learn whether there
    // are CLASS variables.
    ctx->classGiven = AllocateZeroed(8);
    if (ctx->classGiven == nullptr) return JoinCode(ctx, RcNoMemory);
    const int32_t loaded = LoadListFormats(ctx, classes, ListCount(classes));
    if (loaded != RcSuccess) return JoinCode(ctx, loaded);
  }

  if (BuildStrata(ctx, proc) != 0) return ctx->returnCode;

  if (ctx->totalDataSet != nullptr) {
    // The variable names are padded with blanks to eight characters, here and for RATE= below.
    static const char kTotal[] = "_TOTAL_ ";
    JoinCode(ctx, PrepareRateTotalMatch(ctx, ctx->totalReader, kTotal));
    if (ctx->returnCode > RcWarning) return ctx->returnCode;
  }
  if (ctx->rateDataSet != nullptr) {
    static const char kRate[] = "_RATE_  ";
    JoinCode(ctx, PrepareRateTotalMatch(ctx, ctx->rateReader, kRate));
    if (ctx->returnCode > RcWarning) return ctx->returnCode;
  }

  const OptionEntry& weight = proc->options[ProcEntryWeight];
  if (ListCount(weight) > 0) {
    // Only the first variable of the WEIGHT list is taken.
    ctx->weightVariable = VariableRecords(AnalysisData(ctx), ListNumbers(weight), 1);
    if (ctx->weightVariable == nullptr) return DescriptionFailure(ctx, ListNumbers(weight), 1, MsgWeightVariable);
  }

  const OptionEntry& domain = proc->options[ProcEntryDomain];
  if (ListCount(domain) > 0 && BuildDomainDesign(ctx, &domain) != 0) return ctx->returnCode;

  // With replicate weights no cluster key is built and ctx->clusterDesign stays null, so code that
  // uses it must allow for that.
  if (ListCount(proc->options[ProcEntryCluster]) > 0 && !ctx->replication->repWeights) {
    if (BuildCluster(ctx, proc) != 0) return ctx->returnCode;
  }
  return 0;
}

// Steps 21 to 31: MODEL, the bridge, the model description, the
// responses, VADJUST=, OUTPUT, the secondary match, REPWEIGHTS, the note
// text and CLPARM.
int32_t ReadModel(ProcedureContext* ctx, StatementRecord* proc) {
  if (ctx->modelStatement == nullptr) return FailWith(ctx, RcStructureError, MsgNoModel);
  if (ReadModelOptions(ctx) != 0) return ctx->returnCode;

  if (BridgeLoaded(ctx->bridge)) {
    ObjectAttribute query = AttrFlag(AttributeManagerFlag, 0);
    const int32_t asked = HostCallCode(ObjectQuery(ctx->outputManager, &query), kQuietOutputFailure);
    if (asked != RcSuccess) return JoinCode(ctx, asked);
    // The answer is turned round: a flag of 0 from the manager becomes 1 for the naming. This
    // needs the design that ReadModelOptions has just made.
    SetBridgeNaming(ctx, ctx->modelOptions->design, static_cast<uint8_t>(query.value.small.flag == 0));
  }

  if (BuildModel(ctx) != 0) return ctx->returnCode;
  ReadVarianceAdjust(ctx);
  if (ctx->outputRequest != nullptr && DefineOutputDataSet(ctx) != 0) return ctx->returnCode;
  if (MatchSecondaryData(ctx, ctx->totalDataSet, ctx->totalName) != 0) return ctx->returnCode;
  if (MatchSecondaryData(ctx, ctx->rateDataSet, ctx->rateName) != 0) return ctx->returnCode;

  const OptionEntry& repWeights = proc->options[ProcEntryRepWeights];
  DesignContext* design = ctx->modelOptions->design;
  // BuildModel sets weightVars only when WEIGHT was given, so this must follow it. Without WEIGHT
  // the replicate weights serve as the design's weight variables, and ctx->weightVariable then
  // points at the first of them.
  if (ListCount(repWeights) > 0 && design->weightVars == nullptr) {
    VariableRecord* weights = VariableRecords(AnalysisData(ctx), ListNumbers(repWeights), ListCount(repWeights));
    if (weights == nullptr) return JoinCode(ctx, RcNoMemory);
    ctx->weightVariable = weights;
    design->weightVars = weights;
    design->weightVarCount = ListCount(repWeights);
  }

  // Chosen only now because the REPWEIGHTS block above may have set weightVariable; earlier, a
  // step with replicate weights alone would get the unweighted note.
  ctx->estimatesNoteText =
      HostStrFromMsg(MsgGroupProcedure, ctx->weightVariable != nullptr ? MsgWeightedNote : MsgUnweightedNote);

  // CLPARM on the MODEL statement is handed on to the post-fit statements by setting flag 2 on
  // their records, as if it had been set on each of them.
  if (ctx->modelOptions->clparm) {
    for (StatementRecord* r = proc->next; r != nullptr; r = r->next) {
      if (NameIs(r, "ESTIMATE", 8) || NameIs(r, "LSMEANS", 7) || NameIs(r, "LSMESTIMATE", 11) || NameIs(r, "SLICE", 5)) {
        SetStatementFlag(r, 2);
      }
    }
  }
  return 0;
}

}  // namespace

// First hook of table entry 1. It only clears the mark that the effect parse is set up for a
// statement, and does nothing when no effect parse is current.
int32_t ResetEffectParseStatement(void*, ParserToken*) {
  EffectParseState* state = CurrentEffectParse();
  if (state != nullptr) state->statementSetUp = 0;
  return 0;
}

// Second hook of table entry 1. It gives 0 for an accepted statement, 1 for a repeated MODEL or
// WEIGHT after a warning, and 2 once an error is pending, so later statements are not examined
// after a failure.
int32_t CheckStatementOrder(void*, ParserToken* token) {
  ProcedureState* state = CurrentProcedureState();
  if (state->status != 0) return 2;
  // Hooks get no context argument, so it is fetched from the procedure instance, where
  // ParseStatements puts it before the parse starts.
  auto* ctx = static_cast<ProcedureContext*>(MainProcInstance()->procedureContext);
  if (TokenIs(token, "CLASS") && ctx->modelState != 0) {
    HostPutMessage(MsgGroupProcedure, MsgClassAfterModel);
    // The step ends once the parse has released its hooks.
    state->status = RcStatementError;
    return 2;
  }
  if (TokenIs(token, "MODEL")) {
    if (ctx->modelState == 0) {
      ctx->modelState = 1;
    } else {
      HostPutMessage(MsgGroupProcedure, MsgSecondModel);
      // 2 marks a repeat only until the end of this call, where it falls back to 1. A third MODEL
      // therefore meets state 1 again and is warned about like the second.
      ctx->modelState = 2;
      JoinCode(ctx, RcWarning);
    }
  }
  if (TokenIs(token, "WEIGHT") || TokenIs(token, "WGT")) {
    if (ctx->weightState == 0) {
      ctx->weightState = 1;
    } else {
      HostPutMessage(MsgGroupProcedure, MsgSecondWeight);
      JoinCode(ctx, RcWarning);
      ctx->weightState = 1;
      return 1;
    }
  }
  if (ctx->modelState == 2) {
    ctx->modelState = 1;
    return 1;
  }
  return 0;
}

// Fills `md` with one effect that crosses the listed variables. The caller must have set
// truncateLength and orderCode, which are read here. `md` is changed only after every variable has
// succeeded, so a failure leaves it as it was.
int32_t BuildStrataClusterKey(ModelDescription* md, void* dataSet, const OptionEntry* list, int32_t kind) {
  const int32_t n = ListCount(*list);
  auto* vars = static_cast<VariableRecord*>(AllocateZeroed(static_cast<int64_t>(sizeof(VariableRecord)) * (n > 0 ? n : 1)));
  auto* effect = static_cast<ModelEffect*>(AllocateZeroed(sizeof(ModelEffect)));
  // One block for two arrays: the first n numbers are the positions of the crossed variables, the
  // next n the multipliers, which stay 0 here. An empty list still asks for room for one variable.
  auto* crossed = static_cast<int32_t*>(AllocateZeroed(static_cast<int64_t>(sizeof(int32_t)) * 2 * (n > 0 ? n : 1)));
  auto* name = static_cast<char*>(AllocateZeroed(9));
  auto* state = static_cast<EffectRowState*>(AllocateZeroed(sizeof(EffectRowState)));
  if (vars == nullptr || effect == nullptr || crossed == nullptr || name == nullptr || state == nullptr) {
    return RcNoMemory;
  }
  uint32_t offset = 0;
  uint32_t widest = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Asked before the copy is made, so that a variable the data set does not describe gives
    // RcDataError and a null from CopyDescriptor can only mean a shortage.
    const HostVariableDescriptor* info = DataSetLib()->GetVarInfo(dataSet, ListNumbers(*list)[i]);
    if (info == nullptr) return RcDataError;
    HostVariableDescriptor* d = CopyDescriptor(dataSet, ListNumbers(*list)[i]);
    if (d == nullptr) return RcNoMemory;
    vars[i].descriptor = d;
    const uint32_t width = KeyWidth(d, md->truncateLength);
    vars[i].formattedWidth = width;
    // The values lie side by side in the key. Widths 12, 8 and 5 give the offsets 0, 12 and 20, a
    // key length of 25 and a widest width of 12.
    vars[i].keyOffset = offset;
    vars[i].orderLetter = md->orderCode;
    offset += width;
    if (width > widest) widest = width;
    crossed[i] = i;
  }
  md->classVars = vars;
  md->classVarCount = static_cast<uint32_t>(n);
  md->levelKeyLength = offset;
  md->widestFormattedWidth = widest;
  memcpy(name, kind == KeyStrata ? "STRATA  " : "CLUSTERS", 8);
  effect->name = name;
  effect->parsedName = name;
  effect->crossedCount = static_cast<uint32_t>(n);
  effect->crossedVars = crossed;
  effect->classVarTotal = static_cast<uint32_t>(n);
  effect->classVarList = crossed;
  // Points into the middle of the block that crossedVars and classVarList share; only the start of
  // that block may be given back to the allocator.
  effect->multipliers = crossed + n;
  effect->owner = md;
  md->modelEffects = effect;
  md->modelEffectCount = 1;
  md->effectState = state;
  return 0;
}

// The context's pointer is cleared first, so a second call finds null and does nothing. Only entry
// 1 is released, because ParseStatements makes hooks for no other entry.
void ReleaseParseHooks(ProcedureContext* ctx) {
  auto* table = static_cast<StatementHandlerTable*>(ctx->parseHooks);
  ctx->parseHooks = nullptr;
  if (table == nullptr) return;
  StatementHandlerEntry& entry = table->entries[1];
  if (entry.firstHook != nullptr) HostFreeCallback(entry.firstHook);
  if (entry.secondHook != nullptr) HostFreeCallback(entry.secondHook);
  entry.firstHook = nullptr;
  entry.secondHook = nullptr;
}

// There are two results: *endCode is not 0 when the step must end with that code, and the return
// value is the running code. The caller has to look at both, since a pending parse error may leave
// the running code at 0.
int32_t ParseStatements(ProcedureContext* ctx, int32_t* endCode) {
  *endCode = 0;
  ctx->returnCode = 0;
  ctx->maxReturnCode = 0;
  StatementHandlerTable table;
  memset(&table, 0, sizeof table);
  // The table is a local variable, so the context may keep this pointer only until
  // ReleaseParseHooks, which runs on both ways out of the parse.
  ctx->parseHooks = &table;
  BeginEffectParse(40, 1);
  table.entries[1].firstHook = MakeHook(&ResetEffectParseStatement);
  table.entries[1].secondHook = MakeHook(&CheckStatementOrder);
  if (table.entries[1].firstHook == nullptr || table.entries[1].secondHook == nullptr) {
    ReleaseParseHooks(ctx);  // the table dies with this frame
    return JoinCode(ctx, RcOutputFailure);
  }
  MainProcInstance()->procedureContext = ctx;

  // No flag cell is passed, so an error raised during the parse stays in the procedure state,
  // where it is read right after.
  ctx->bridge = RunStatementsWithBridge(ctx, BuildGrammarDescriptor(), &table, nullptr);
  ReleaseParseHooks(ctx);  // the table dies with this frame
  ProcedureState* state = CurrentProcedureState();
  if (state->status != 0) {
    *endCode = state->status;
    return ctx->returnCode;
  }
  // The parse itself was accepted, but loading the post-fit bridge can still have raised the
  // running code.
  if (ctx->returnCode > RcWarning) return ctx->returnCode;

  if (HostCallCode(ZeroStatus(ObjectLib()->ObjCreateRoot(&ctx->rootObject, 0)), kQuietOutputFailure) != RcSuccess ||
      state->status != 0) {
    *endCode = state->status != 0 ? static_cast<int32_t>(state->status) : static_cast<int32_t>(RcOutputFailure);
    return ctx->returnCode;
  }
  zmsgsav(-1, -1, nullptr, 0);
  if (MakeOutputManager(ctx) != 0) return JoinCode(ctx, RcOutputFailure);

  auto* proc = state->firstStatement;
  ctx->statementList = proc;
  // The order is fixed: ReadDesign uses the truncate length, order and missing rule read here, and
  // ReadModel uses the replication design, CLASS mark and weights that ReadDesign makes. Warnings
  // let the sequence go on.
  if (ReadProcOptions(ctx, proc) > RcWarning) return ctx->returnCode;
  if (ReadDesign(ctx, proc) > RcWarning) return ctx->returnCode;
  if (ReadModel(ctx, proc) > RcWarning) return ctx->returnCode;
  return ctx->returnCode;
}
