// Layout, binding and decoding of the observation record.
#include "design/observation_record.h"

#include <cstdarg>
#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "design/data_access.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

// Group 172: the formatted values of a variable are cut to the width its
// record keeps (variable name, width).
constexpr int32_t kMsgValuesCut = 14;

// Gives 0 for an absent variable or one without a descriptor; Bind takes a number of 0 or less as
// nothing to bind, so callers pass optional variables without testing them first.
int32_t VariableNumber(const VariableRecord* v) {
  return v != nullptr && v->descriptor != nullptr ? v->descriptor->number : 0;
}

// Adds up the byte offsets in one pass, so the order here is the record's layout, and BindSlots
// and DecodeRecordFields must walk it the same way. An absent carried variable takes no room and
// its offset equals that of the next field, so test the variable before using the offset. With two
// covariates, one response and nothing else, responses start at 16, weights at 24, the frequency
// at 32, and the size is 40.
ObservationRecordPlan PlanRecord(const DesignContext* dc, bool classMode) {
  const ModelDescription* md = dc->modelDescription;
  ObservationRecordPlan p{};
  int64_t at = 0;
  p.covariates = at;
  at += 8 * static_cast<int64_t>(md->covariateCount);
  p.carriedB = at;
  if (dc->carriedVarB != nullptr) at += 8;
  p.analysis = at;
  at += 8 * static_cast<int64_t>(dc->analysisVarCount);
  p.carriedA = at;
  if (dc->carriedVarA != nullptr) at += 8;
  p.carriedC = at;
  if (dc->carriedVarC != nullptr) at += 8;
  p.formatted = at;
  if (classMode) {
    // Class variables without a descriptor take no room here or in the raw part; each later walk
    // has to skip the same ones or the following values shift.
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      if (md->classVars[k].descriptor != nullptr) at += md->classVars[k].formattedWidth;
    }
  }
  p.weights = at;
  // One weight slot is reserved even without weight variables, and the frequency slot below is
  // reserved unconditionally.
  at += 8 * (dc->weightVarCount > 0 ? dc->weightVarCount : 1);
  p.frequency = at;
  at += 8;
  p.raw = at;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    if (md->classVars[k].descriptor != nullptr) at += RawValueLength(&md->classVars[k]);
  }
  p.size = at;
  return p;
}

// Copies the bytes because formatted texts and raw values of any width can leave a double at an
// unaligned offset.
double ReadDouble(const uint8_t* at) {
  double v;
  std::memcpy(&v, at, 8);
  return v;
}

// Binds one slot; false after recording the failure.
bool Bind(DesignContext* dc, void* binding, int32_t number, int64_t offset, int32_t length, int32_t mode) {
  // An unbound slot counts as success; its bytes stay reserved in the record.
  if (number <= 0) return true;
  return AccessSucceeded(dc, DataSetLib()->DsBindVar(binding, number, static_cast<int32_t>(offset), length, mode));
}

void WarnWidth(VariableRecord* v) {
  // The record's second reserved word remembers that the warning was given.
  if (v->widthWarned || v->descriptor == nullptr) return;
  // A format width of 0 falls back to the variable's own length. A width of 20 against 16 kept
  // bytes gives the message; 16 against 16 does not.
  const int32_t natural = v->descriptor->formatWidth > 0 ? v->descriptor->formatWidth : v->descriptor->length;
  if (natural > static_cast<int32_t>(v->formattedWidth)) {
    const HostArg name = ArgText(v->descriptor->name, v->descriptor->nameLength);
    const HostArg width = ArgInt(v->formattedWidth);
    // A variable can carry its own message group and number; both must be nonzero to replace the
    // general message.
    if (v->noteGroup != 0 && v->noteNumber != 0) {
      HostPutMessage(static_cast<int32_t>(v->noteGroup), static_cast<int32_t>(v->noteNumber), name, width);
    } else {
      HostPutMessage(MsgGroupAnalysis, kMsgValuesCut, name, width);
    }
  }
  // Set even when nothing was cut, so the widths are compared once per variable although both
  // layouts call this.
  v->widthWarned = 1;
}

// An upper bound on the slots BindSlots binds: variables are counted whether or not they have a
// number, and the final 2 covers carriedVarC and the frequency. One response, one weight, two
// covariates and three class variables without carried ones give 9, or 12 in class mode, where
// each class variable is bound both formatted and raw.
int32_t SlotCount(const DesignContext* dc, bool classMode) {
  const ModelDescription* md = dc->modelDescription;
  return static_cast<int32_t>(dc->analysisVarCount) + dc->weightVarCount + static_cast<int32_t>(md->covariateCount) +
         static_cast<int32_t>(md->classVarCount) * (classMode ? 2 : 1) + (dc->carriedVarA != nullptr) +
         (dc->carriedVarB != nullptr) + 2;
}

// Binds the slots of a record laid out by `p` into `binding`, `base` bytes
// into the row: false after recording a failure.
bool BindSlots(DesignContext* dc, void* binding, const ObservationRecordPlan& p, bool classMode, int64_t base) {
  const ModelDescription* md = dc->modelDescription;
  bool ok = true;
  for (uint32_t k = 0; ok && k < md->covariateCount; ++k) {
    ok = Bind(dc, binding, VariableNumber(&md->covariates[k]), base + p.covariates + 8 * k, 8, BindInternal);
  }
  if (ok) ok = Bind(dc, binding, VariableNumber(dc->carriedVarB), base + p.carriedB, 8, BindInternal);
  for (uint32_t k = 0; ok && k < dc->analysisVarCount; ++k) {
    const VariableRecord* v = &dc->analysisVars[k];
    // Only numeric responses are bound as doubles. The others keep their 8 bytes, so response k
    // stays at offset 8 * k.
    if (v->descriptor != nullptr && v->descriptor->type == HostNumeric) {
      ok = Bind(dc, binding, VariableNumber(v), base + p.analysis + 8 * k, 8, BindInternal);
    }
  }
  if (ok) ok = Bind(dc, binding, VariableNumber(dc->carriedVarA), base + p.carriedA, 8, BindInternal);
  if (ok) ok = Bind(dc, binding, VariableNumber(dc->carriedVarC), base + p.carriedC, 8, BindInternal);
  if (classMode) {
    int64_t at = base + p.formatted;
    for (uint32_t k = 0; ok && k < md->classVarCount; ++k) {
      VariableRecord* v = &md->classVars[k];
      if (v->descriptor == nullptr) continue;
      const int32_t number = v->descriptor->number;
      if (number > 0) {
        // The variable's format is loaded before its formatted slot is bound; a failure leaves the
        // loop with ok false, which skips all later binds.
        ok = AccessSucceeded(dc, DataSetLib()->LoadVarFormats(dc->environment->inputData, 'F', &number, 1));
        if (!ok) break;
      }
      ok = Bind(dc, binding, number, at, static_cast<int32_t>(v->formattedWidth), BindFormatted);
      at += v->formattedWidth;
    }
    // The walk must end where the plan puts the weights. After a failure it stops early, so the
    // check applies only to success.
    CHECK_INVARIANT(!ok || at == base + p.weights);
  }
  for (int32_t k = 0; ok && k < dc->weightVarCount; ++k) {
    ok = Bind(dc, binding, VariableNumber(&dc->weightVars[k]), base + p.weights + 8 * k, 8, BindInternal);
  }
  if (ok) ok = Bind(dc, binding, VariableNumber(dc->frequencyVar), base + p.frequency, 8, BindInternal);
  int64_t at = base + p.raw;
  for (uint32_t k = 0; ok && k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) continue;
    ok = Bind(dc, binding, v->descriptor->number, at, RawValueLength(v), BindRaw);
    at += RawValueLength(v);
  }
  // The slots bound are the record PlanRecord laid out.
  CHECK_INVARIANT(!ok || at == base + p.size);
  return ok;
}

// Builds plan, row buffer and binding for one mode and returns 0 or a nonzero status. The binding
// pointer is overwritten without being released, so call it only while that mode has no binding.
int32_t LayoutMode(DesignContext* dc, bool classMode) {
  DesignEnvironment* env = dc->environment;
  ModelDescription* md = dc->modelDescription;
  const ObservationRecordPlan p = PlanRecord(dc, classMode);
  (classMode ? env->classPlan : env->plainPlan) = p;
  uint8_t** buffer = classMode ? &env->classRowBuffer : &env->plainRowBuffer;
  void** binding = classMode ? &env->classBinding : &env->plainBinding;
  // A buffer can be left from an earlier attempt whose binding failed; it is released because the
  // new plan may need another size.
  if (*buffer != nullptr) AllocatorFree(MainAllocator(), *buffer, -1);
  *buffer = static_cast<uint8_t*>(TakeBlock(MainAllocator(), p.size));
  if (*buffer == nullptr) {
    RecordAccessFailure(dc, AccessStatusNoMemory);
    return RcNoMemory;
  }
  const int32_t status = DataSetLib()->DsBindInit(env->inputData, SlotCount(dc, classMode), binding);
  if (!AccessSucceeded(dc, status)) {
    *binding = nullptr;
    return status;
  }
  bool ok = BindSlots(dc, *binding, p, classMode, 0);
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    VariableRecord* v = &md->classVars[k];
    // Formatted widths matter for every class variable in class mode, but only numeric ones are
    // checked for the plain record.
    if (classMode || IsNumericVar(v)) WarnWidth(v);
  }
  ok = ok && AccessSucceeded(dc, DataSetLib()->DsBindDone(*binding));
  if (!ok) {
    // A binding that is not complete is never fetched from.
    DataSetLib()->DsBindFree(*binding);
    *binding = nullptr;
    // Callers test for nonzero, so a recorded status that is not negative is replaced by the
    // general failure.
    return dc->accessStatus < 0 ? dc->accessStatus : HostStatusFailure;
  }
  return 0;
}

}  // namespace

// The layout, the slot count and the averaging all use weightVarCount, so it is settled before
// them: 0 without weight variables, otherwise at least 1.
void NormalizeWeightCount(DesignContext* dc) {
  if (dc->weightVars == nullptr) {
    dc->weightVarCount = 0;
  } else if (dc->weightVarCount < 1) {
    dc->weightVarCount = 1;
  }
}

// Modes that are already bound are left as they are, so repeated calls are cheap. Class mode lays
// out the plain record as well.
int32_t LayoutObservationRecord(DesignContext* dc, int32_t classMode) {
  DesignEnvironment* env = dc->environment;
  if (classMode && env->classBinding == nullptr) {
    const int32_t status = LayoutMode(dc, true);
    if (status != 0) return status;
  }
  if (env->plainBinding == nullptr) return LayoutMode(dc, false);
  return 0;
}

// Each known letter takes one pointer from args, so the pointers must follow the order of the
// letters. An unknown letter takes none, and a repeated letter keeps the last pointer.
int32_t UnpackObservationRecordList(DesignContext* dc, const char* codes, va_list args) {
  ObservationFields fields{};
  for (const char* p = codes; *p != '\0'; ++p) {
    switch (*p) {
      case 'z': fields.z = va_arg(args, double*); break;
      case 'c':
        fields.c = va_arg(args, char**);
        // Naming the texts selects the class record even when the pointer passed is null.
        fields.textsNamed = true;
        break;
      case 'y': fields.y = va_arg(args, double*); break;
      case 'w': fields.w = va_arg(args, double*); break;
      case 'f': fields.f = va_arg(args, double*); break;
      case 'u': fields.u = va_arg(args, double*); break;
      case 'b': fields.b = va_arg(args, RawBytesEntry*); break;
      case 'r': fields.r = va_arg(args, const uint8_t**); break;
      default: break;
    }
  }
  return UnpackObservationFields(dc, fields);
}

int32_t UnpackObservationRecord(DesignContext* dc, const char* codes, ...) {
  va_list args;
  va_start(args, codes);
  const int32_t status = UnpackObservationRecordList(dc, codes, args);
  va_end(args);
  return status;
}

namespace {

// The fields of a fetched record at `row`, laid out by `p`.
void DecodeRecordFields(DesignContext* dc, const ObservationFields& fields, const uint8_t* row,
                        const ObservationRecordPlan& p, bool classMode) {
  double* z = fields.z;
  char** c = fields.c;
  double* y = fields.y;
  double* w = fields.w;
  double* f = fields.f;
  double* u = fields.u;
  RawBytesEntry* b = fields.b;
  const uint8_t** r = fields.r;
  const ModelDescription* md = dc->modelDescription;
  if (z != nullptr) {
    for (uint32_t k = 0; k < md->covariateCount; ++k) z[k] = ReadDouble(row + p.covariates + 8 * k);
  }
  // Carried values go into the design context whichever fields were asked for. Their indexes are A
  // 0, B 1, C 2, unlike their order in the record.
  if (dc->carriedVarB != nullptr) dc->carriedValues[1] = ReadDouble(row + p.carriedB);
  if (y != nullptr) {
    for (uint32_t k = 0; k < dc->analysisVarCount; ++k) y[k] = ReadDouble(row + p.analysis + 8 * k);
  }
  if (dc->carriedVarA != nullptr) dc->carriedValues[0] = ReadDouble(row + p.carriedA);
  if (dc->carriedVarC != nullptr) dc->carriedValues[2] = ReadDouble(row + p.carriedC);
  if (classMode && c != nullptr) {
    int64_t at = p.formatted;
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      const VariableRecord* v = &md->classVars[k];
      if (v->descriptor == nullptr) continue;
      // Copies exactly formattedWidth bytes and adds no terminator. The offset advances even when
      // this text is not wanted.
      if (c[k] != nullptr) std::memcpy(c[k], row + at, v->formattedWidth);
      at += v->formattedWidth;
    }
  }
  // The weight is the mean of the weight variables: 2 and 4 give 3, while one missing value makes
  // the result missing. Without weight variables *w is left untouched, as *f is without a
  // frequency variable.
  if (dc->weightVarCount >= 1 && w != nullptr) {
    double sum = 0;
    bool missing = false;
    for (int32_t k = 0; k < dc->weightVarCount; ++k) {
      const double v = ReadDouble(row + p.weights + 8 * k);
      if (IsMissingValue(v)) missing = true;
      sum += missing ? 0 : v;
      if (IsMissingValue(sum)) missing = true;
    }
    *w = missing ? StandardMissingValue() : sum / dc->weightVarCount;
  }
  if (f != nullptr && dc->frequencyVar != nullptr) *f = ReadDouble(row + p.frequency);
  if (r != nullptr) {
    int64_t at = p.raw;
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      const VariableRecord* v = &md->classVars[k];
      // These point into the row itself, so they hold only as long as its bytes do. Entries are
      // indexed by class variable, with null for one without a descriptor.
      r[k] = v->descriptor != nullptr ? row + at : nullptr;
      if (v->descriptor != nullptr) at += RawValueLength(v);
    }
  }
  if (u != nullptr || b != nullptr) {
    int64_t at = p.raw;
    // Unlike r, the u and b arrays are packed by type: for numeric, character, numeric class
    // variables the values go to u[0], b[0] and u[1]. The counters advance even when an output is
    // null.
    uint32_t numeric = 0, character = 0;
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      const VariableRecord* v = &md->classVars[k];
      if (v->descriptor == nullptr) continue;
      const int32_t length = RawValueLength(v);
      if (IsNumericVar(v)) {
        if (u != nullptr) u[numeric] = ReadDouble(row + at);
        ++numeric;
      } else {
        if (b != nullptr && b[character].destination != nullptr) {
          // The shorter length wins: a destination of 4 takes 4 bytes of an 8-byte value, and a
          // longer destination keeps its remaining bytes unchanged.
          const uint32_t n = b[character].length < static_cast<uint32_t>(length) ? b[character].length
                                                                                  : static_cast<uint32_t>(length);
          std::memcpy(b[character].destination, row + at, n);
        }
        ++character;
      }
      at += length;
    }
  }
}

}  // namespace

// Returns 1, or 0 when the layout or the fetch fails, in which case no output has been written.
// The record is laid out on first use.
int32_t UnpackObservationFields(DesignContext* dc, const ObservationFields& fields) {
  // Outside an explicit request for texts, a nonzero passMode selects the class record unless raw
  // pointers are wanted, which come from the plain one.
  const bool classMode = fields.textsNamed || (dc->passMode != 0 && fields.r == nullptr);
  NormalizeWeightCount(dc);
  DesignEnvironment* env = dc->environment;
  if ((classMode && env->classBinding == nullptr) || env->plainBinding == nullptr) {
    if (LayoutObservationRecord(dc, classMode ? 1 : 0) != 0) return 0;
  }
  void* binding = classMode ? env->classBinding : env->plainBinding;
  uint8_t* row = classMode ? env->classRowBuffer : env->plainRowBuffer;
  if (!AccessSucceeded(dc, DataSetLib()->DsFetchBound(binding, row))) return 0;
  DecodeRecordFields(dc, fields, row, classMode ? env->classPlan : env->plainPlan, classMode);
  return 1;
}

// Decodes a plain record the caller already holds, without a host call. The plain plan must have
// been laid out before; fields.c is ignored because this record has no formatted texts, and
// pointers returned through r lie in the caller's row.
int32_t DecodeObservationRecord(DesignContext* dc, const ObservationFields& fields, const uint8_t* row) {
  NormalizeWeightCount(dc);
  DecodeRecordFields(dc, fields, row, dc->environment->plainPlan, false);
  return 1;
}

int32_t PlainRecordSlotCount(const DesignContext* dc) { return SlotCount(dc, false); }

// Uses the existing plain plan, so the plain record must be laid out first. Each offset is shifted
// by base: with base 100, the second covariate lands at 108. Completing the binding, or freeing it
// after a failure, is left to the caller.
bool BindPlainRecordAt(DesignContext* dc, void* binding, int64_t base) {
  return BindSlots(dc, binding, dc->environment->plainPlan, false, base);
}
