// The builder of the MODEL statement's model description and the small
// look-ups over model descriptions.
//
// Blocks come zero-filled from the host's main allocator and stay with the
// model description; a grown variable array replaces the old one, which is
// released. Failures are reported when they happen and raise the model
// description's return code, which only grows.
#include "model/model_description.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "host/statement_records.h"
#include "model/constructed_effects.h"
#include "model/effect_parser.h"
#include "model/effects.h"

namespace {

// Turns the parsed variable lists and effects of a MODEL statement into the arrays of a
// ModelDescription. BuildModelDescription drives the work in a fixed order: covariates,
// classification variables, EFFECT statements, checking of the effect codes, counting of the
// expansions, filling of the effect records, and union lists last. Later steps rely on earlier
// ones, because an effect's codes are positions in the variable arrays or, from
// FirstConstructedCode downward, references into md's table of EFFECT statements. The functions
// after it name effects, append variables to a finished md, and find variables or effects again by
// host number or by parsed form.
constexpr uint32_t kDefaultNameLimit = 20;
constexpr uint32_t kNumericLevelWidth = 12;
constexpr uint32_t kTruncateDefaultWidth = 16;
constexpr char kInterceptName[] = "Intercept";
constexpr int32_t kInterceptNameLength = 9;

// Constructed codes count downward: FirstConstructedCode itself is the first name, one less is the
// second, and so on without a lower end. The special codes therefore have to lie above it, which
// is why IsSpecial tests both ends of its range.
bool IsConstructed(int32_t code) { return code <= FirstConstructedCode; }
bool IsSpecial(int32_t code) { return code <= FirstSpecialCode && code > FirstConstructedCode; }

// The 32-bit variable list of a statement record's entry: its count and
// numbers (0 and null when the entry is absent).
int32_t ListOf(const StatementRecord* record, int32_t entry, const int32_t** numbers) {
  *numbers = nullptr;
  // The entry number is checked against the block size before it is used as an index, so a caller
  // may pass an out-of-range entry for a list that is absent.
  if (record == nullptr || record->options == nullptr || entry < 0 || entry >= OptionBlockEntries) return 0;
  const OptionEntry& e = record->options[entry];
  if ((e.kind != OptionVariableList && e.kind != OptionIntegerList) || e.list.count < 1 || e.data == nullptr) return 0;
  *numbers = static_cast<const int32_t*>(e.data);
  return e.list.count;
}

// Follows the same contract as ListOf, but for a list of effect pointers. Single entries may still
// be null here; ModelEffectsAreValid looks for such holes before anything dereferences them.
int32_t EffectListOf(const StatementRecord* record, int32_t entry, Effect* const** effects) {
  *effects = nullptr;
  if (record == nullptr || record->options == nullptr || entry < 0 || entry >= OptionBlockEntries) return 0;
  const OptionEntry& e = record->options[entry];
  if (e.kind != OptionEffectList || e.list.count < 1 || e.data == nullptr) return 0;
  *effects = static_cast<Effect* const*>(e.data);
  return e.list.count;
}

// The model description's own copy of the host's descriptor of `number`,
// with the number written in: into `into` when given, else a block of its
// own. Null after a failure (message issued or memory reported, md's code
// raised).
HostVariableDescriptor* CopyDescriptor(ModelDescription* md, void* dataSet, int32_t number,
                                       HostVariableDescriptor* into = nullptr) {
  const HostVariableDescriptor* host = DataSetLib()->GetVarInfo(dataSet, number);
  if (host == nullptr) {
    HostPutMessage(MsgGroupProcedure, MsgModelVariableMissing, ArgInt(number));
    JoinReturnCode(&md->returnCode, RcDataError);
    return nullptr;
  }
  auto* copy = into != nullptr ? into : TakeArray<HostVariableDescriptor>(MainAllocator(), 1, &md->returnCode);
  if (copy == nullptr) return nullptr;
  *copy = *host;
  // The look-ups by number compare against this field, so it has to hold the number that was asked
  // for, whatever the host's descriptor carried there.
  copy->number = number;
  return copy;
}

// Width of a formatted level. A TRUNCATE= length below 0 is taken as absent:
// a negative width would run the key offsets backwards.
uint32_t FormattedWidthOf(int32_t truncateLength, const HostVariableDescriptor* d) {
  // The order of the tests is the priority: a truncation length first, then the format's width,
  // then the type's default. With truncateLength -1 and no format width, a character variable of
  // length 8 gets 8 and a numeric one gets 12; truncateLength 0 gives 16 for both.
  if (truncateLength == 0) return kTruncateDefaultWidth;
  if (truncateLength > 0) return static_cast<uint32_t>(truncateLength);
  if (d->formatWidth > 0) return static_cast<uint32_t>(d->formatWidth);
  if (d->type == HostCharacter) return d->length > 0 ? static_cast<uint32_t>(d->length) : 0;
  return kNumericLevelWidth;
}

// Gives the variable its slot in the level key, where the slots lie end to end. Starting from
// length 0, widths 8, 12 and 16 give offsets 0, 8 and 20 and leave levelKeyLength at 36. The
// descriptor must already be set, and a second call for the same variable would reserve a second
// slot.
void PlaceClassVar(ModelDescription* md, VariableRecord* v) {
  v->formattedWidth = FormattedWidthOf(md->truncateLength, v->descriptor);
  v->keyOffset = md->levelKeyLength;
  md->levelKeyLength += v->formattedWidth;
  if (v->formattedWidth > md->widestFormattedWidth) md->widestFormattedWidth = v->formattedWidth;
}

// The descriptors of a list of `listLength` variables, in one block (null
// for an empty list); false after a failure (reported, md's code raised).
bool NewDescriptors(ModelDescription* md, int32_t listLength, HostVariableDescriptor** descriptors) {
  *descriptors = nullptr;
  // An empty list is a success with a null block. DescribeVariable then takes no address inside
  // it, since no index is below the list length.
  if (listLength <= 0) return true;
  *descriptors = TakeArray<HostVariableDescriptor>(MainAllocator(), listLength, &md->returnCode);
  return *descriptors != nullptr;
}

// Gives record i of a variable array its descriptor: list entry i (copied
// into descriptors[i]), or after the list the provider's next extra
// record. False after a failure (reported, md's code raised).
bool DescribeVariable(ModelDescription* md, void* dataSet, const int32_t* numbers, int32_t listLength, uint32_t i,
                      VariableRecord* v, void* argument, int32_t* state, HostVariableDescriptor* descriptors) {
  if (i < static_cast<uint32_t>(listLength)) {
    v->descriptor = CopyDescriptor(md, dataSet, numbers[i], &descriptors[i]);
    return v->descriptor != nullptr;
  }
  // An index past the list occurs just when the provider added to the total, so the provider is
  // not null here. Its fill has to leave a descriptor in the record; the message for a missing one
  // carries 0, as there is no host number to name.
  md->extraVariableProvider->fill(argument, dataSet, v, state);
  if (v->descriptor != nullptr) return true;
  HostPutMessage(MsgGroupProcedure, MsgModelVariableMissing, ArgInt(0));
  JoinReturnCode(&md->returnCode, RcDataError);
  return false;
}

// The covariates: the list's variables, then the provider's extra ones.
int32_t BuildCovariates(ModelDescription* md, void* dataSet, const int32_t* numbers, int32_t listLength) {
  const ExtraVariableProvider* provider = md->extraVariableProvider;
  const uint32_t total = static_cast<uint32_t>(listLength) + (provider != nullptr ? provider->extraCovariates : 0);
  if (total == 0) return 0;
  md->covariates = TakeArray<VariableRecord>(MainAllocator(), total, &md->returnCode);
  if (md->covariates == nullptr) return 1;
  HostVariableDescriptor* descriptors = nullptr;
  if (!NewDescriptors(md, listLength, &descriptors)) return 1;
  // The count is set before the records are described, so after a failure halfway the array can
  // hold records with a null descriptor. The look-ups by number and the name builder test for
  // that.
  md->covariateCount = total;
  for (uint32_t i = 0; i < total; ++i) {
    void* argument = provider != nullptr ? provider->covariateArgument : nullptr;
    if (!DescribeVariable(md, dataSet, numbers, listLength, i, &md->covariates[i], argument, nullptr, descriptors)) {
      return 1;
    }
  }
  return 0;
}

// The classification variables: the list's variables with their formats
// prepared, then the provider's extra ones; widths and key offsets.
int32_t BuildClassVariables(ModelDescription* md, void* dataSet, const int32_t* numbers, int32_t listLength) {
  // The call to the host is skipped for an empty list, which counts as loaded; the provider's
  // extra variables can still follow.
  const int32_t loaded = listLength > 0 ? HostCallCode(DataSetLib()->LoadVarFormats(dataSet, 'F', numbers, listLength),
                                                        {RcDataError, ReportQuiet, MsgModelFormatsFailed})
                                         : RcSuccess;
  if (loaded != RcSuccess) {
    JoinReturnCode(&md->returnCode, loaded);
    return 1;
  }
  const ExtraVariableProvider* provider = md->extraVariableProvider;
  const uint32_t total = static_cast<uint32_t>(listLength) + (provider != nullptr ? provider->extraClassVars : 0);
  if (total == 0) return 0;
  md->classVars = TakeArray<VariableRecord>(MainAllocator(), total, &md->returnCode);
  if (md->classVars == nullptr) return 1;
  HostVariableDescriptor* descriptors = nullptr;
  if (!NewDescriptors(md, listLength, &descriptors)) return 1;
  md->classVarCount = total;
  // One state variable serves the whole loop, so the provider's fill can carry its progress from
  // one extra record to the next. Covariates are filled with a null state instead.
  int32_t fillState = 0;
  for (uint32_t i = 0; i < total; ++i) {
    VariableRecord* v = &md->classVars[i];
    // The defaults go in before DescribeVariable, so a provider's fill sees them and what it
    // writes stays. Setting them afterwards would overwrite the provider's values.
    v->orderLetter = 'U';
    v->paramCode = md->defaultParamCode;
    v->missingIsLevel = md->missingIsLevel;
    v->referenceIndex = md->defaultReferenceIndex;
    v->reservedA = -1;
    v->reservedB = -1;
    void* argument = provider != nullptr ? provider->classArgument : nullptr;
    if (!DescribeVariable(md, dataSet, numbers, listLength, i, v, argument, &fillState, descriptors)) return 1;
    // The width comes from the descriptor, so placing has to follow describing. Placing in array
    // order also makes the key offsets follow the array order.
    PlaceClassVar(md, v);
  }
  return 0;
}

// Grows one of md's variable arrays by one record: the new array holds the
// old records, and the old array is released. The new record, or null.
VariableRecord* AppendVariable(ModelDescription* md, VariableRecord** array, uint32_t* count) {
  // With 3 old records the new array has room for 4, the result points at record 3 and the count
  // becomes 4. Pointers into the old array are dead after a success, while positions and the
  // separately allocated descriptors stay valid. When no memory is available, the old array and
  // its count are left as they were.
  const int64_t oldBytes = static_cast<int64_t>(*count) * static_cast<int64_t>(sizeof(VariableRecord));
  auto* grown = static_cast<VariableRecord*>(
      TakeBlock(MainAllocator(), oldBytes + static_cast<int64_t>(sizeof(VariableRecord)), &md->returnCode));
  if (grown == nullptr) return nullptr;
  if (*count > 0) {
    std::memcpy(grown, *array, static_cast<size_t>(oldBytes));
    ReleaseBlock(MainAllocator(), *array, oldBytes);
  }
  *array = grown;
  return &grown[(*count)++];
}

// An effect with all four code lists empty has no variables, which is how a written intercept
// appears after parsing.
bool IsInterceptTerm(const Effect* e) {
  return e->continuous.count == 0 && e->crossed.count == 0 && e->nesting.count == 0 && e->valueNesting.count == 0;
}

// Looks at the crossed list alone, because CodesAreValid accepts constructed codes in no other
// list it checks.
int32_t ConstructedCodeCount(const Effect* e) {
  int32_t n = 0;
  for (int32_t i = 0; i < e->crossed.count; ++i) n += IsConstructed(e->crossed.codes[i]) ? 1 : 0;
  return n;
}

// Searches all four lists, unlike ConstructedCodeCount, because it runs before the codes have been
// checked and a constructed code may still stand anywhere.
bool UsesConstructedEffect(const Effect* e) {
  const CodeList* lists[] = {&e->continuous, &e->crossed, &e->nesting, &e->valueNesting};
  for (const CodeList* list : lists) {
    for (int32_t i = 0; i < list->count; ++i) {
      if (IsConstructed(list->codes[i])) return true;
    }
  }
  return false;
}

void PutEffectMessage(int32_t number, const Effect* e) {
  const int32_t length = e->name != nullptr ? e->nameLength : 0;
  HostPutMessage(MsgGroupProcedure, number, ArgText(e->name, length));
}

// The constructed effects that component code `code` stands for: the span
// of its EFFECT statement, or false when the statement is not known.
bool StatementSpanOf(const ModelDescription* md, int32_t code, EffectStatementSpan* span) {
  const EffectParseState* parser = CurrentEffectParse();
  // The distance below FirstConstructedCode is the table index: code FirstConstructedCode - 2
  // gives k = 2, the third entry. The subtraction is done in 64 bits so that an extreme code
  // cannot overflow, and codes above the first one give a negative k and are refused.
  const int64_t k = static_cast<int64_t>(FirstConstructedCode) - code;
  if (md->effectStatementTable == nullptr || parser == nullptr || k < 0 || k >= parser->constructedNameCount) {
    return false;
  }
  *span = md->effectStatementTable[k];
  // A statement that made no constructed effects counts as unknown, so a true result guarantees a
  // count of at least 1. The end of the span is summed in 64 bits, so it cannot wrap and pass the
  // bound by mistake.
  return span->count > 0 && int64_t{span->first} + span->count <= md->constructedCount;
}

// Checks that every code of e names a variable of the lists (continuous
// positions below covariateLimit, special names within the provider's extra
// covariates, classification positions below classLimit, constructed codes
// with a known EFFECT statement).
bool CodesAreValid(const ModelDescription* md, const Effect* e, int32_t covariateLimit, int32_t classLimit) {
  const uint32_t extra = md->extraVariableProvider != nullptr ? md->extraVariableProvider->extraCovariates : 0;
  for (int32_t i = 0; i < e->continuous.count; ++i) {
    const int32_t c = e->continuous.codes[i];
    if (c >= 0 && c < covariateLimit) continue;
    // Special codes count downward as well: with two extra covariates, FirstSpecialCode and
    // FirstSpecialCode - 1 pass and the next one fails.
    if (IsSpecial(c) && static_cast<uint32_t>(FirstSpecialCode - c) < extra) continue;
    return false;
  }
  const CodeList* classLists[] = {&e->crossed, &e->nesting};
  for (const CodeList* list : classLists) {
    for (int32_t i = 0; i < list->count; ++i) {
      const int32_t c = list->codes[i];
      EffectStatementSpan span{};
      if (c >= 0 && c < classLimit) continue;
      // A constructed code is accepted in the crossed list but refused in the nesting list.
      // FillModelEffect depends on this, since it copies nesting codes unchanged as classification
      // positions.
      if (list == &e->crossed && IsConstructed(c) && StatementSpanOf(md, c, &span)) continue;
      return false;
    }
  }
  return true;
}

// How many model effects e becomes: the product of the constructed-effect
// counts of its components' EFFECT statements. 64-bit so that an oversized
// product is seen.
int64_t ExpansionCountOf(const ModelDescription* md, const Effect* e) {
  // Two components whose statements made 3 and 4 constructed effects give 12; an effect without
  // components gives 1. The result is at least 1, which leaves 0 free for CountModelEffects to
  // mark the intercept.
  int64_t n = 1;
  for (int32_t i = 0; i < e->crossed.count; ++i) {
    EffectStatementSpan span{};
    if (!IsConstructed(e->crossed.codes[i]) || !StatementSpanOf(md, e->crossed.codes[i], &span)) continue;
    n *= span.count;
    // Stopping at the first excess keeps n within 32 bits before the next multiplication, so the
    // 64-bit product itself cannot overflow. The value returned is large enough to trip the
    // caller's limit.
    if (n > INT32_MAX) return INT32_MAX + int64_t{1};
  }
  return n;
}

// Makes a terminated copy; the extra byte is the terminator and is already zero. A null text or
// negative length gives an empty name, so a null result means that memory ran out.
char* CopyName(ModelDescription* md, const char* text, int32_t length) {
  if (text == nullptr || length < 0) length = 0;
  char* copy = static_cast<char*>(TakeBlock(MainAllocator(), length + 1, &md->returnCode));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
  // An intercept name in any letter case gets one spelling, so INTERCEPT becomes Intercept. A name
  // with trailing blanks qualifies by its trimmed length, and its blanks stay in place.
  if (length == kInterceptNameLength || GetTrimmedLength(copy, length) == kInterceptNameLength) {
    if (CompareNamesNoCase(copy, kInterceptNameLength, kInterceptName, kInterceptNameLength, 0) == 0) {
      std::memcpy(copy, kInterceptName, kInterceptNameLength);
    }
  }
  return copy;
}

// Fills model effect `me` from parse-time effect e: codes, lists, names.
// 0, or 1 after a failure (md's code raised).
int32_t FillModelEffect(ModelDescription* md, ModelEffect* me, const Effect* e, int32_t covariateListLength) {
  me->owner = md;
  me->parsedEffect = e;
  if (e->continuous.count > 0) {
    me->covariateCodes = TakeArray<int32_t>(MainAllocator(), e->continuous.count, &md->returnCode);
    if (me->covariateCodes == nullptr) return 1;
    for (int32_t i = 0; i < e->continuous.count; ++i) {
      const int32_t c = e->continuous.codes[i];
      // The provider's covariates follow the list in md->covariates, so a special code becomes a
      // position after it. With 4 listed covariates, FirstSpecialCode maps to 4 and
      // FirstSpecialCode - 1 to 5.
      me->covariateCodes[i] = IsSpecial(c) ? covariateListLength + (FirstSpecialCode - c) : c;
    }
    me->covariateCount = static_cast<uint32_t>(e->continuous.count);
  }
  const int32_t components = ConstructedCodeCount(e);
  const int32_t crossed = e->crossed.count - components;
  const int32_t total = crossed + e->nesting.count;
  if (total > 0) {
    // One block holds two arrays of `total` 32-bit values: the codes, crossed before nested, and
    // then the multipliers. Two crossed and one nested variable take 24 bytes, with nestedVars at
    // element 2 and multipliers at element 3. The three pointers set below lead into this block
    // and are not allocations of their own.
    me->classVarList = static_cast<int32_t*>(TakeBlock(MainAllocator(), int64_t{8} * total, &md->returnCode));
    if (me->classVarList == nullptr) return 1;
    int32_t k = 0;
    for (int32_t i = 0; i < e->crossed.count; ++i) {
      if (!IsConstructed(e->crossed.codes[i])) me->classVarList[k++] = e->crossed.codes[i];
    }
    for (int32_t i = 0; i < e->nesting.count; ++i) me->classVarList[k++] = e->nesting.codes[i];
    me->crossedVars = me->classVarList;
    me->nestedVars = me->classVarList + crossed;
    me->multipliers = me->classVarList + total;
  }
  me->crossedCount = static_cast<uint32_t>(crossed);
  me->nestedCount = static_cast<uint32_t>(e->nesting.count);
  me->classVarTotal = static_cast<uint32_t>(total);
  if (components > 0) {
    // Every component starts at the first constructed effect of its statement. That is the right
    // index for a single record, and it is the base from which ExpandModelEffect counts. The
    // earlier code check ensures that all components find their span and the array is filled.
    me->constructedIndexes = TakeArray<int32_t>(MainAllocator(), components, &md->returnCode);
    if (me->constructedIndexes == nullptr) return 1;
    int32_t k = 0;
    for (int32_t i = 0; i < e->crossed.count; ++i) {
      EffectStatementSpan span{};
      if (IsConstructed(e->crossed.codes[i]) && StatementSpanOf(md, e->crossed.codes[i], &span)) {
        me->constructedIndexes[k++] = static_cast<int32_t>(span.first);
      }
    }
    me->constructedCount = static_cast<uint32_t>(components);
    me->constructedTable = md;
  }
  me->name = CopyName(md, e->name, e->nameLength);
  if (me->name == nullptr) return 1;
  // The name as written stays reachable here after BuildModelEffectName has put a generated one
  // into name.
  me->parsedName = me->name;
  return 0;
}

// The number of constructed effects that the EFFECT statement of e's
// component j made (at least 1).
int64_t ComponentRadix(const ModelDescription* md, const Effect* e, uint32_t j) {
  // Here k numbers just the constructed codes of the crossed list, in the order in which
  // FillModelEffect stored constructedIndexes, so j means the same component in both.
  for (int32_t i = 0, k = 0; i < e->crossed.count; ++i) {
    if (!IsConstructed(e->crossed.codes[i])) continue;
    EffectStatementSpan span{};
    if (static_cast<uint32_t>(k++) == j) return StatementSpanOf(md, e->crossed.codes[i], &span) ? span.count : 1;
  }
  return 1;
}

// Copies first (an expanded effect's first record) into the n - 1 records
// after it, each with its own component indexes and lists, the last
// component varying fastest, and names every record of the run.
int32_t ExpandModelEffect(ModelDescription* md, ModelEffect* first, int64_t n) {
  const uint32_t components = first->constructedCount;
  const int32_t* base = first->constructedIndexes;
  for (int64_t t = 1; t < n; ++t) {
    ModelEffect* copy = first + t;
    *copy = *first;
    // Marks the record as belonging to the run before it. The first record keeps 0, and
    // FindModelEffectByName uses that to tell where a run starts.
    copy->continuation = 1;
    copy->constructedIndexes = TakeArray<int32_t>(MainAllocator(), components, &md->returnCode);
    if (copy->constructedIndexes == nullptr) return 1;
    // The plain copy still points at the first record's lists, so the block is replaced and the
    // three inner pointers are set again. Four bytes per variable copy just the codes; the
    // multipliers half stays zero. The covariate codes, the parsed effect and the parsed name
    // remain shared by the whole run.
    if (first->classVarTotal > 0) {
      copy->classVarList =
          static_cast<int32_t*>(TakeBlock(MainAllocator(), int64_t{8} * first->classVarTotal, &md->returnCode));
      if (copy->classVarList == nullptr) return 1;
      std::memcpy(copy->classVarList, first->classVarList, size_t{4} * first->classVarTotal);
      copy->crossedVars = copy->classVarList;
      copy->nestedVars = copy->classVarList + first->crossedCount;
      copy->multipliers = copy->classVarList + first->classVarTotal;
    }
    // Treats t as a number whose digits are the component offsets. With counts 3 and 4 and bases 5
    // and 10, t = 6 gives 6 % 4 = 2 for the last component, index 12, and then 6 / 4 % 3 = 1 for
    // the first, index 6.
    int64_t multiplier = 1;
    for (uint32_t j = components; j-- > 0;) {
      const int64_t radix = ComponentRadix(md, first->parsedEffect, j);
      copy->constructedIndexes[j] = base[j] + static_cast<int32_t>((t / multiplier) % radix);
      multiplier *= radix;
    }
  }
  for (int64_t t = 0; t < n; ++t) {
    if (BuildModelEffectName(md, first + t) != 0) return 1;
  }
  return 0;
}

// The union list of an effect: the classification variables of its
// components that the effect does not have itself (first occurrence, in
// component order), then classVarList.
int32_t BuildUnionList(ModelDescription* md, ModelEffect* me) {
  // Without anything to add, the union list is classVarList itself and not a copy. Code that
  // releases or changes one of them has to allow for both pointers being equal.
  me->unionClassVars = me->classVarList;
  me->unionCount = me->classVarTotal;
  if (me->constructedCount == 0) return 0;
  int64_t added = 0;
  for (uint32_t j = 0; j < me->constructedCount; ++j) {
    // The first pass adds up the components' variables, duplicates included, as an upper bound for
    // the block size. The second pass then removes the duplicates.
    ConstructedEffectFacts facts{};
    if (ReadConstructedEffectFacts(md, me->constructedIndexes[j], &facts) == 0) added += facts.classVarCount;
  }
  if (added == 0) return 0;
  auto* list = static_cast<int32_t*>(TakeBlock(MainAllocator(), 4 * (added + me->classVarTotal), &md->returnCode));
  if (list == nullptr) return 1;
  uint32_t n = 0;
  for (uint32_t j = 0; j < me->constructedCount; ++j) {
    ConstructedEffectFacts facts{};
    if (ReadConstructedEffectFacts(md, me->constructedIndexes[j], &facts) != 0) continue;
    for (uint32_t v = 0; v < facts.classVarCount; ++v) {
      const int32_t code = facts.classVarIndexes[v];
      bool present = false;
      // A code is skipped if the effect has it or if an earlier component added it. For an effect
      // with variable 2 and components with {2, 5} and {5, 1}, the list becomes 5, 1, 2 and
      // unionCount is 3.
      for (uint32_t i = 0; i < me->classVarTotal && !present; ++i) present = me->classVarList[i] == code;
      for (uint32_t i = 0; i < n && !present; ++i) present = list[i] == code;
      if (!present) list[n++] = code;
    }
  }
  if (n == 0) return 0;
  for (uint32_t i = 0; i < me->classVarTotal; ++i) list[n + i] = me->classVarList[i];
  me->unionClassVars = list;
  me->unionCount = n + me->classVarTotal;
  return 0;
}

// Appends up to the room left of `text` to the name being built.
void AppendPiece(char* name, uint32_t limit, uint32_t* length, const char* text, int64_t textLength) {
  // Text beyond the limit is dropped silently. The name block has one byte more than the limit, so
  // even a cut name keeps its zero terminator.
  for (int64_t i = 0; i < textLength && *length < limit; ++i) name[(*length)++] = text[i];
}

void AppendVariableName(char* name, uint32_t limit, uint32_t* length, const VariableRecord* array, uint32_t count,
                        int32_t position) {
  // A position outside the array, or a record without a descriptor, adds nothing to the name and
  // is not an error.
  if (position < 0 || static_cast<uint32_t>(position) >= count || array[position].descriptor == nullptr) return;
  const HostVariableDescriptor* d = array[position].descriptor;
  const int32_t nameLength = d->nameLength < 0 ? 0 : d->nameLength > 32 ? 32 : d->nameLength;
  AppendPiece(name, limit, length, d->name, GetTrimmedLength(d->name, nameLength));
}

}  // namespace

// Returns 1 and leaves `facts` untouched when the index is out of range, so callers start from
// zeroed facts. The name and index pointers handed out belong to the constructed effect and are
// not copies.
int32_t ReadConstructedEffectFacts(const ModelDescription* table, int32_t index, ConstructedEffectFacts* facts) {
  if (table == nullptr || table->constructedEffects == nullptr || index < 0 ||
      static_cast<uint32_t>(index) >= table->constructedCount) {
    return 1;
  }
  const ConstructedEffect* ce = &table->constructedEffects[index];
  facts->name = ce->name;
  facts->nameLength = ce->nameLength;
  facts->effectType = ce->effectType;
  facts->covariateCount = ce->covariateCount;
  facts->covariateIndexes = ce->covariateIndexes;
  facts->classVarCount = ce->classVarCount;
  facts->classVarIndexes = ce->classVarIndexes;
  facts->basis = ce->splineDetails != nullptr ? ce->splineDetails->basis : 0;
  return 0;
}

namespace {

// Every entry must be an effect whose codes name variables of the lists.
// Until the EFFECT statements have been turned into constructed effects, a
// model effect that uses one cannot be built and is refused by name. False
// after the messages.
bool ModelEffectsAreValid(ModelDescription* md, Effect* const* effects, int32_t effectCount,
                          int32_t covariateListLength, int32_t classListLength) {
  // The loop goes on after a refused effect so that each bad one gets its message in a single run.
  // A null entry ends it at once.
  bool refused = false;
  for (int32_t i = 0; i < effectCount; ++i) {
    const Effect* e = effects[i];
    if (e == nullptr) {
      HostPutMessage(MsgGroupProcedure, MsgModelEffectListHole);
      JoinReturnCode(&md->returnCode, RcOutputFailure);
      return false;
    }
    if (!md->effectStatementsDone && UsesConstructedEffect(e)) {
      PutEffectMessage(MsgConstructedNotAvailable, e);
      JoinReturnCode(&md->returnCode, RcStructureError);
      refused = true;
    } else if (!CodesAreValid(md, e, covariateListLength, classListLength)) {
      PutEffectMessage(MsgModelEffectBadCode, e);
      JoinReturnCode(&md->returnCode, RcOutputFailure);
      refused = true;
    }
  }
  return !refused;
}

// The records each MODEL effect expands into (md->expansionCounts); with an
// intercept, a MODEL effect without variables is that intercept and becomes
// no record of its own. Their total, or -1 after a reported failure.
int64_t CountModelEffects(ModelDescription* md, Effect* const* effects, int32_t effectCount, int32_t noIntercept) {
  if (effectCount > 0) {
    md->expansionCounts = TakeArray<uint32_t>(MainAllocator(), effectCount, &md->returnCode);
    if (md->expansionCounts == nullptr) return -1;
  }
  int64_t total = 0;
  for (int32_t i = 0; i < effectCount; ++i) {
    // Zero is the mark for an effect that gets no record, and the fill loop skips it. With
    // noIntercept set, an effect without variables is counted as an ordinary one.
    const int64_t n = !noIntercept && IsInterceptTerm(effects[i]) ? 0 : ExpansionCountOf(md, effects[i]);
    total += n;
    // Checked after every addition, so the stored counts fit 32 bits and total + 1, with the
    // intercept slot, does too. The size that would have been needed is passed to the memory
    // report.
    if (total >= INT32_MAX) {
      JoinReturnCode(&md->returnCode, ReportNoMemory((total + 1) * int64_t{sizeof(ModelEffect)}));
      return -1;
    }
    md->expansionCounts[i] = static_cast<uint32_t>(n);
  }
  return total;
}

}  // namespace

// Returns 0, or 1 with the cause in md->returnCode. covariateList and classList are entry numbers
// in the step's first statement, while effectList is an entry of modelStatement. After a failure
// md stays partly built.
int32_t BuildModelDescription(ModelDescription* md, void* dataSet, int32_t covariateList, int32_t classList,
                              StatementRecord* modelStatement, int32_t effectList, int32_t noIntercept,
                              int32_t fullRank) {
  ProcedureState* state = CurrentProcedureState();
  const StatementRecord* stepRecord = state != nullptr ? state->firstStatement : nullptr;
  const EffectParseState* parser = state != nullptr ? state->effectParse : nullptr;

  md->nameLengthLimit = parser != nullptr && parser->maxNameLength > 0 ? static_cast<uint32_t>(parser->maxNameLength)
                                                                        : kDefaultNameLimit;
  md->orderCode = 'M';
  md->returnCode = 0;
  // These defaults have to be in place before BuildClassVariables, which copies them into each
  // classification variable.
  md->defaultReferenceIndex = -2;
  md->defaultParamCode = 0;
  md->missingIsLevel = 0;

  const int32_t* covariateNumbers = nullptr;
  const int32_t covariateListLength = ListOf(stepRecord, covariateList, &covariateNumbers);
  if (BuildCovariates(md, dataSet, covariateNumbers, covariateListLength) != 0) return 1;
  const int32_t* classNumbers = nullptr;
  const int32_t classListLength = ListOf(stepRecord, classList, &classNumbers);
  if (BuildClassVariables(md, dataSet, classNumbers, classListLength) != 0) return 1;

  // Has to come before the effects are checked and counted, since both steps read
  // effectStatementTable. The variable arrays are built first, so they are available to it.
  if (!md->effectStatementsDone && stepRecord != nullptr &&
      ProcessEffectStatements(md, dataSet, stepRecord->next) != 0) {
    return 1;
  }

  Effect* const* effects = nullptr;
  const int32_t effectCount = EffectListOf(modelStatement, effectList, &effects);
  md->parsedEffectCount = static_cast<uint32_t>(effectCount);

  // The limits are the lengths of the lists, not md's counts, which include the provider's extra
  // variables. Those extra covariates are reached through special codes instead.
  if (!ModelEffectsAreValid(md, effects, effectCount, covariateListLength, classListLength)) return 1;


  const int64_t total = CountModelEffects(md, effects, effectCount, noIntercept);
  if (total < 0) return 1;

  // One record per model effect plus the intercept slot in front.
  auto* block = TakeArray<ModelEffect>(MainAllocator(), total + 1, &md->returnCode);
  if (block == nullptr) return 1;
  // Filling starts behind the intercept slot. Without an intercept modelEffects stays at block +
  // 1, so it is then not the start of the allocated block.
  md->modelEffects = block + 1;
  md->modelEffectCount = static_cast<uint32_t>(total);
  int64_t slot = 0;
  for (int32_t i = 0; i < effectCount; ++i) {
    const int64_t n = md->expansionCounts[i];
    if (n == 0) continue;
    ModelEffect* me = &md->modelEffects[slot];
    if (FillModelEffect(md, me, effects[i], covariateListLength) != 0) return 1;
    // A run gets generated names from ExpandModelEffect, and a single record with a component gets
    // one here. A plain effect keeps the name it was written with.
    if (n > 1) {
      if (ExpandModelEffect(md, me, n) != 0) {
        JoinReturnCode(&md->returnCode, RcNoMemory);
        return 1;
      }
    } else if (me->constructedCount > 0 && BuildModelEffectName(md, me) != 0) {
      return 1;
    }
    // An effect's records lie next to each other. Expansion counts 0, 3 and 1 put the second
    // effect in slots 0 to 2 and the third in slot 3; an intercept in front then shifts these
    // indexes up by one.
    slot += n;
  }

  if (!noIntercept) {
    md->modelEffects = block;
    ModelEffect* intercept = &block[0];
    // The intercept record has no parsed effect and no parsed name, so NamesEffect falls back to
    // comparing this text.
    intercept->name = CopyName(md, kInterceptName, kInterceptNameLength);
    if (intercept->name == nullptr) return 1;
    intercept->owner = md;
    md->modelEffectCount += 1;
  }
  if (noIntercept) md->modelFlags |= ModelNoIntercept;
  if (fullRank) md->modelFlags |= ModelFullRank;

  // Sized after the intercept has been added to the count, so that it has an entry too.
  if (md->modelEffectCount > 0) {
    md->effectState = TakeArray<EffectRowState>(MainAllocator(), md->modelEffectCount, &md->returnCode);
    if (md->effectState == nullptr) return 1;
  }
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (BuildUnionList(md, &md->modelEffects[e]) != 0) return 1;
  }
  return 0;
}

// Joins covariates, components and crossed variables with stars and puts nested variables in
// parentheses: covariate X, crossed A and nested B and C give X*A(B*C). Returns 0 or RcNoMemory.
// Needs the index lists and md's variable arrays to be filled.
int32_t BuildModelEffectName(ModelDescription* md, ModelEffect* effect) {
  const uint32_t limit = md->nameLengthLimit > 0 ? md->nameLengthLimit : kDefaultNameLimit;
  char* name = static_cast<char*>(TakeBlock(MainAllocator(), int64_t{limit} + 1, &md->returnCode));
  if (name == nullptr) return RcNoMemory;
  uint32_t length = 0;
  bool first = true;
  // Puts a star before every piece but the first. It runs before the piece is looked up, so a
  // piece that cannot be read still leaves its star.
  auto separate = [&]() {
    if (!first) AppendPiece(name, limit, &length, "*", 1);
    first = false;
  };
  for (uint32_t i = 0; i < effect->covariateCount; ++i) {
    separate();
    AppendVariableName(name, limit, &length, md->covariates, md->covariateCount, effect->covariateCodes[i]);
  }
  for (uint32_t i = 0; i < effect->constructedCount; ++i) {
    ConstructedEffectFacts facts{};
    separate();
    if (ReadConstructedEffectFacts(effect->constructedTable, effect->constructedIndexes[i], &facts) == 0) {
      AppendPiece(name, limit, &length, facts.name, facts.nameLength);
    }
  }
  for (uint32_t i = 0; i < effect->crossedCount; ++i) {
    separate();
    AppendVariableName(name, limit, &length, md->classVars, md->classVarCount, effect->crossedVars[i]);
  }
  if (effect->nestedCount > 0) {
    AppendPiece(name, limit, &length, "(", 1);
    for (uint32_t i = 0; i < effect->nestedCount; ++i) {
      if (i > 0) AppendPiece(name, limit, &length, "*", 1);
      AppendVariableName(name, limit, &length, md->classVars, md->classVarCount, effect->nestedVars[i]);
    }
    AppendPiece(name, limit, &length, ")", 1);
  }
  // The earlier name is replaced but not released, because parsedName may still point to it.
  effect->name = name;
  return 0;
}

// Works in place and keeps first occurrences in order: 3, 1, 3, 2, 1 becomes 3, 1, 2 and returns
// 3. The write position does not pass the read position, so no unread value is lost; entries after
// the returned count are leftovers.
int32_t RemoveDuplicateIndices(int32_t* values, int32_t n) {
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    bool seen = false;
    for (int32_t j = 0; j < kept && !seen; ++j) seen = values[j] == values[i];
    if (!seen) values[kept++] = values[i];
  }
  return kept;
}

// Turns host numbers into covariate positions and appends variables that md does not have yet.
// Numbers of 0 or less are skipped and their positions left untouched. Returns 0, 1 when a
// variable that is not numeric was appended, or a return code after a failure, which may come
// after earlier entries were already mapped.
int32_t MapEffectVariables(void* dataSet, ModelDescription* md, int32_t n, int32_t* numbers, int32_t* positions) {
  int32_t result = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t number = numbers[i];
    if (number <= 0) continue;
    int32_t position = -1;
    for (uint32_t c = 0; c < md->covariateCount && position < 0; ++c) {
      const HostVariableDescriptor* d = md->covariates[c].descriptor;
      if (d != nullptr && d->number == number) position = static_cast<int32_t>(c);
    }
    if (position >= 0) {
      positions[i] = position;
      numbers[i] = 0;
      continue;
    }
    // The descriptor is made before the array grows, so a missing variable does not leave an empty
    // record behind.
    HostVariableDescriptor* descriptor = CopyDescriptor(md, dataSet, number);
    if (descriptor == nullptr) return md->returnCode;
    VariableRecord* v = AppendVariable(md, &md->covariates, &md->covariateCount);
    if (v == nullptr) return RcNoMemory;
    v->descriptor = descriptor;
    positions[i] = static_cast<int32_t>(md->covariateCount - 1);
    // A number set to 0 tells the caller that the entry is settled. An appended variable that is
    // not numeric keeps its number, so the caller can still see which one it was.
    if (descriptor->type == HostNumeric) {
      numbers[i] = 0;
    } else {
      result = 1;
    }
  }
  return result;
}

int32_t HasClassVarInList(const ModelDescription* md, int32_t n, const int32_t* numbers) {
  for (int32_t i = 0; i < n; ++i) {
    if (FindClassVarByNumber(md, numbers[i]) >= 0) return 1;
  }
  return 0;
}

// Adds the one variable that `number` points to. A number below 1 or one already present returns 0
// without a change, so repeated calls are harmless.
int32_t AddClassVariables(void* dataSet, ModelDescription* md, void* unused, const int32_t* number) {
  (void)unused;
  if (*number < 1 || FindClassVarByNumber(md, *number) >= 0) return 0;
  HostVariableDescriptor* descriptor = CopyDescriptor(md, dataSet, *number);
  if (descriptor == nullptr) return md->returnCode;
  VariableRecord* v = AppendVariable(md, &md->classVars, &md->classVarCount);
  if (v == nullptr) return RcNoMemory;
  v->descriptor = descriptor;
  // The new slot goes at the end of the level key, so existing offsets stay valid: with
  // levelKeyLength 20 and width 8, the offset is 20 and the length becomes 28.
  PlaceClassVar(md, v);
  return 0;
}

// Returns the position in classVars, or -1 when the number is absent; 0 is a valid hit, so callers
// have to compare with >= 0.
int32_t FindClassVarByNumber(const ModelDescription* md, int32_t number) {
  for (uint32_t i = 0; i < md->classVarCount; ++i) {
    const HostVariableDescriptor* d = md->classVars[i].descriptor;
    if (d != nullptr && d->number == number) return static_cast<int32_t>(i);
  }
  return -1;
}

namespace {

// The order counts as well as the content, so A*B and B*A are different effects here.
bool SameCodes(const CodeList& a, const CodeList& b) {
  if (a.count != b.count) return false;
  for (int32_t i = 0; i < a.count; ++i) {
    if (a.codes[i] != b.codes[i]) return false;
  }
  return true;
}

// Compares codes when the record came from a parsed effect, so spelling does not matter there.
// Otherwise the text has to match exactly, including letter case and length, and the parsed name
// is preferred because name may be a generated one.
bool NamesEffect(const ModelEffect* me, const Effect* e) {
  if (me->parsedEffect != nullptr) {
    const Effect* p = me->parsedEffect;
    return SameCodes(p->continuous, e->continuous) && SameCodes(p->crossed, e->crossed) &&
           SameCodes(p->nesting, e->nesting) && SameCodes(p->valueNesting, e->valueNesting);
  }
  const char* text = me->parsedName != nullptr ? me->parsedName : me->name;
  if (text == nullptr || e->name == nullptr || e->nameLength < 0) return false;
  return GetStringLength(text) == e->nameLength && std::memcmp(text, e->name, static_cast<size_t>(e->nameLength)) == 0;
}

}  // namespace

// Finds the run of records that a parsed effect became: index is its first record and count its
// length, or -1 and 0 when there is none. After an intercept, an effect expanded into three
// records gives index 1 and count 3.
bool FindModelEffectByName(const Effect* effect, const ModelDescription* md, const int32_t* selection,
                           int32_t* index, int32_t* count) {
  *index = -1;
  *count = 0;
  for (uint32_t i = 0; i < md->modelEffectCount; ++i) {
    const ModelEffect* me = &md->modelEffects[i];
    if (!NamesEffect(me, effect)) {
      // The records of a run are neighbours, so the first mismatch after a match ends the search.
      if (*count > 0) break;
      continue;
    }
    // A record that is no continuation starts a run, so a second identical MODEL effect right
    // after the first is not counted in. A positive selection entry also starts one: with
    // selection 0, 1, 0, 2 and a run at records 1 to 3, the search stops at record 3 and returns
    // index 1 and count 2.
    if (!me->continuation || (selection != nullptr && selection[i] > 0)) {
      if (*index >= 0) break;
      *index = static_cast<int32_t>(i);
    }
    ++*count;
  }
  return *index >= 0;
}
