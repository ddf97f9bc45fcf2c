// The constructed-effect data pass.
//
// Every block it makes for the records comes from the pass allocator, so
// that the next levelization starts from fresh values. Loops over user
// data are bounded: knot boundaries need finite ranges, and every size is
// checked before the block for it is taken.
#include "design/effect_data_pass.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/return_codes.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "design/data_access.h"
#include "design/level_tables.h"
#include "design/observation_fetch.h"
#include "host/module_access.h"
#include "host/sort_services.h"
#include "host/utility_files.h"
#include "model/constructed_effects.h"
#include "model/effects.h"
#include "model/model_description.h"
#include "numerics/level_tree.h"
#include "numerics/missing_values.h"

namespace {

// Works out, from the data, the sizes and numbers that constructed effects need before a design
// row can be built: column counts, labels, knots, centers and scales, and lagged-level tables.
// ComputeEffectDataStatistics drives it. Lag subjects and lag tables are made first, then one pass
// over the observations the fit counts gathers ranges, moment sums and percentile values, and then
// the remaining effects get their columns from those. Results stay on the ModelDescription and its
// effect records, while a ValueSpool carries percentile values from the pass to the knot
// computation. A failure comes back as an EffectData code, or ends the procedure when the spool's
// files fail.
constexpr double kKnotEpsilon = 1.110223024625157e-13;
constexpr double kSmallestNormal = 2.225073858507202e-308;
constexpr double kLargestDouble = 1.7976931348623157e308;
constexpr int64_t kSortRecordsInMemory = 10000;


// Blocks from this pool are not released here, so effect records may keep pointers into them.
// Scratch that should go early needs its own pool, as in MultimemberColumns.
HostAllocator* PassPool(DesignContext* dc) { return dc->environment->passAllocator; }

HostArg GroupArg(const ConstructedEffect* ce) {
  return ArgText(ce->groupName, static_cast<int32_t>(ce->groupNameLength));
}

// A null record or descriptor gives an empty text, so messages can name a variable without testing
// it first. The stored length is held to 0 through 32 before trimming: a length of 40 reads 32
// bytes and a negative one reads none.
HostArg VariableArg(const VariableRecord* v) {
  if (v == nullptr || v->descriptor == nullptr) return ArgText("", 0);
  const int32_t n = v->descriptor->nameLength < 0 ? 0 : v->descriptor->nameLength > 32 ? 32 : v->descriptor->nameLength;
  return ArgText(v->descriptor->name, static_cast<int32_t>(GetTrimmedLength(v->descriptor->name, n)));
}

// The range of covariate p: false when it is not a finite pair.
bool RangeOf(const ModelDescription* md, int32_t p, double* minimum, double* maximum) {
  // The record keeps a range as midpoint and half width, so center 5 and scale 3 stand for 2 to 8.
  // Both outputs are written even when the result is false, so callers must go by the result.
  const VariableRecord* v = &md->covariates[p];
  *minimum = v->center - v->scale;
  *maximum = v->center + v->scale;
  // The width must be finite too: knots are placed at fractions of it.
  return v->levelCount != 0 && std::isfinite(*minimum) && std::isfinite(*maximum) && *minimum <= *maximum &&
         std::isfinite(*maximum - *minimum);
}

// The pass over the data: rewind, then each observation fetched. The
// visitor gets the fetch's mask; a negative mask ends the pass.
template <typename Visit>
bool EachObservation(DesignContext* dc, double* responses, double* weight, double* frequency, Visit visit) {
  if (CallbackFunction<DesignRewindFn>(dc->rewindCallback)(dc) != 0) {
    // A rewind that fails without leaving a status gets a general one, so that callers testing
    // accessStatus see the failure. A status already set is kept.
    if (dc->accessStatus == 0) dc->accessStatus = HostStatusFailure;
    return false;
  }
  auto next = CallbackFunction<DesignNextFn>(dc->nextCallback);
  while (next(dc) != 0) {
    const int32_t mask = FetchDesignObservation(dc, responses, weight, frequency);
    if (mask < 0) return false;
    // A visitor that stops the pass makes the result false, just as a failed read does. Visitors
    // that stop on purpose therefore record their own reason, such as failure in LagRecord or
    // spoolCode in PassOverFitObservations.
    if (!visit(mask)) return false;
  }
  // A zero from next can mean the end of the data or a failed read; the status tells the two
  // apart.
  return dc->accessStatus == 0;
}

// A buffer for the current observation's responses, so that the fetch
// sees a missing response and reports the observation unusable; null when
// the design has no response. *ok false after a failed allocation.
double* ResponseBuffer(DesignContext* dc, bool* ok) {
  if (dc->analysisVarCount == 0) return nullptr;
  return static_cast<double*>(TakeBlock(PassPool(dc), 8 * int64_t{dc->analysisVarCount}, ok));
}

// The weight and frequency of an observation the pass over the fit's
// observations counts: false when it is not counted. The fetch's mask must
// come from a fetch with a response buffer: an observation whose response
// is missing is not used by the fit and shapes no effect; nor is one that
// a design the fit reads beside this one cannot use.
bool CountedObservation(const DesignContext* dc, int32_t mask, double weight, double frequency, double* f) {
  if ((mask & (ObsBadWeight | ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) != 0) return false;
  // The negated comparison rejects NaN along with zero and negative weights. Without a weight
  // variable the weight is not looked at.
  if (dc->weightVars != nullptr && (IsMissingValue(weight) || !(weight > 0))) return false;
  // Companions are fetched only after this design's own tests have passed, and any nonzero mask
  // from one of them leaves the observation out.
  for (DesignContext* companion : dc->fitCompanions) {
    if (companion != nullptr && FetchDesignObservation(companion, nullptr, nullptr, nullptr) != 0) return false;
  }
  *f = 1;
  if (dc->frequencyVar != nullptr) {
    if (IsMissingValue(frequency)) return false;
    *f = std::floor(frequency);
    // The test comes after the floor, so a frequency of 0.9 drops the observation while 2.7 counts
    // as 2.
    if (!(*f >= 1)) return false;
  }
  return true;
}

// A failed call on the spool's files ends the step (1020), once the spool
// is closed.
constexpr CallFailure kSpoolFailed = {RcUtilityFile};

// The files are closed first because HostEndProcedure does not return, so no caller could close
// them afterwards.
[[noreturn]] void EndSpoolStep(ValueSpool* spool, int32_t code) {
  CloseValueSpool(spool);
  HostEndProcedure(code, 0);
}

// Returns only when the call succeeded, so code after it can use the file without a further test.
void RequireSpoolCall(ValueSpool* spool, int32_t status) {
  const int32_t code = HostCallCode(status, kSpoolFailed);
  if (code != RcSuccess) EndSpoolStep(spool, code);
}

// ---- lag subjects -------------------------------------------------------------------

LagSubjectNode* NewSubjectNode(HostAllocator* pool, int32_t withinCount, bool* ok) {
  // The node ends in an array of int32 keys that starts at LagSubjectKeyOffset: three within
  // variables take that offset plus 12 bytes.
  return static_cast<LagSubjectNode*>(TakeBlock(pool, LagSubjectKeyOffset + int64_t{4} * withinCount, ok));
}

// Collects the distinct subjects of each lag table in three stages: empty trees are set up, one
// pass links a node per distinct key, and a walk over the finished trees numbers the nodes.
// LagRecord uses those numbers as table rows, so this must run before it. False means a failed
// allocation, read or tree operation.
bool BuildLagSubjects(DesignContext* dc, ModelDescription* md) {
  HostAllocator* pool = PassPool(dc);
  bool ok = true;
  for (uint32_t t = 0; t < md->lagTableCount; ++t) {
    auto* ld = static_cast<LagDetails*>(md->lagTables[t]);
    if (ld == nullptr) continue;
    // LagRecord fills this node's keys to look up a subject, so it is kept apart from the nodes
    // linked into the trees.
    ld->subjectKey = &NewSubjectNode(pool, ld->withinCount, &ok)->head;
    ld->subjects = {};
    ld->roleSubjects = {};
    if (ld->designRoleVar >= 0) {
      md->covariates[ld->designRoleVar].center = 0;
      md->covariates[ld->designRoleVar].scale = 1;
    }
  }
  if (!ok) return false;
  LagSubjectNode* spare = nullptr;
  // No response buffer is passed and the mask is ignored, so an observation with a missing
  // response still adds its subject. Its level can then serve as the lagged value of another
  // period.
  const bool passed = EachObservation(dc, nullptr, nullptr, nullptr, [&](int32_t) {
    for (uint32_t t = 0; t < md->lagTableCount && ok; ++t) {
      auto* ld = static_cast<LagDetails*>(md->lagTables[t]);
      if (ld == nullptr) continue;
      // With shared subjects the role variable is not consulted. Otherwise a role of 0 goes to
      // roleSubjects and any other nonmissing role to subjects; LagRecord must pick the table by
      // the same rule or its lookups would miss.
      LagSubjectTable* table = ld->sharedSubjects != nullptr ? ld->sharedSubjects : &ld->subjects;
      if (ld->sharedSubjects == nullptr && ld->designRoleVar >= 0) {
        const double role = dc->covariateValues[ld->designRoleVar];
        if (IsMissingValue(role)) continue;
        table = role == 0 ? &ld->roleSubjects : &ld->subjects;
      }
      if (spare == nullptr) spare = NewSubjectNode(pool, ld->withinCount, &ok);
      if (!ok) return false;
      bool negative = false;
      for (int32_t i = 0; i < ld->withinCount; ++i) {
        spare->keys[i] = dc->levelIndexes[ld->withinVars[i]];
        negative = negative || spare->keys[i] < 0;
      }
      // A negative level index in any within variable means the observation belongs to no subject,
      // so nothing is linked for this table.
      if (negative) continue;
      LevelNode* linked = ztrebld(&table->tree, &spare->head, 4 * ld->withinCount, LagSubjectKeyOffset, CompareIntKeys);
      if (linked == nullptr) return false;
      // Getting the same node back means the key was new and the tree now holds the node, so it
      // must not be reused. Any other node is an earlier match, and the unlinked one can take the
      // next key.
      if (linked == &spare->head) {
        ++table->subjectCount;
        spare = nullptr;
      }
    }
    return ok;
  });
  if (!passed || !ok) return false;
  for (uint32_t t = 0; t < md->lagTableCount; ++t) {
    auto* ld = static_cast<LagDetails*>(md->lagTables[t]);
    if (ld == nullptr) continue;
    LagSubjectTable* tables[2] = {&ld->subjects, &ld->roleSubjects};
    for (LagSubjectTable* table : tables) {
      int32_t number = 0;
      // Numbering waits until the trees are complete, so the numbers run from 0 to subjectCount -
      // 1 without gaps. The two tables of a lag record are numbered separately, each from 0.
      if (!VisitTreeNodes(table->tree, [&](LevelNode* n) { reinterpret_cast<LagSubjectNode*>(n)->number = number++; })) {
        return false;
      }
    }
  }
  return true;
}

// ---- per type -----------------------------------------------------------------------

struct MemberText {
  const char* text;  // widest-member-width bytes, blank-padded
  // Position of the variable in the effect's class list, not its index in the model; with level it
  // addresses memberColumns[member][level].
  int32_t member;
  int32_t level;
};

// Compares bytes over the full padded width, so equal level texts match even when their variables
// have different formatted widths.
int32_t CompareMemberTexts(const MemberText& a, const MemberText& b, int32_t width) {
  return std::memcmp(a.text, b.text, static_cast<size_t>(width));
}

// Gives the effect one column per distinct level text across its member variables, by gathering
// the texts, sorting them and numbering the runs of equal ones. Members with levels A, B and B, C
// sort to A, B, B, C and get columns 0, 1, 1, 2, so the first member maps to {0, 1} and the second
// to {1, 2}. False means a failed allocation.
bool MultimemberColumns(DesignContext* dc, ModelDescription* md, ConstructedEffect* ce) {
  HostAllocator* pool = PassPool(dc);
  bool ok = true;
  int64_t total = 0;
  int32_t width = 1;
  for (uint32_t m = 0; m < ce->classVarCount; ++m) {
    const VariableRecord* v = &md->classVars[ce->classVarIndexes[m]];
    total += v->levelCount;
    if (static_cast<int32_t>(v->formattedWidth) > width) width = static_cast<int32_t>(v->formattedWidth);
  }
  // Texts and sort arrays live in a pool of their own that is destroyed before returning; what the
  // effect keeps comes from the pass pool.
  HostAllocator* work = CreateBlockPool(1024, AllocRealloc);
  if (work == nullptr) return false;
  auto* entries =
      static_cast<MemberText*>(TakeBlock(work, int64_t{sizeof(MemberText)} * (total > 0 ? total : 1), &ok));
  auto* scratch =
      static_cast<MemberText*>(TakeBlock(work, int64_t{sizeof(MemberText)} * (total > 0 ? total : 1), &ok));
  int64_t n = 0;
  for (uint32_t m = 0; m < ce->classVarCount && ok; ++m) {
    const VariableRecord* v = &md->classVars[ce->classVarIndexes[m]];
    const auto* tables = static_cast<const LevelTables*>(v->levels);
    ce->memberColumns[m] =
        static_cast<int32_t*>(TakeBlock(pool, int64_t{4} * (v->levelCount > 0 ? v->levelCount : 1), &ok));
    // A variable without level tables keeps its map but adds no texts.
    if (tables == nullptr) continue;
    for (uint32_t l = 0; l < tables->levelCount && ok; ++l) {
      char* text = static_cast<char*>(TakeBlock(work, width, &ok));
      if (!ok) break;
      std::memset(text, ' ', static_cast<size_t>(width));
      std::memcpy(text, tables->texts[l], tables->width < static_cast<uint32_t>(width) ? tables->width : width);
      entries[n++] = {text, static_cast<int32_t>(m), static_cast<int32_t>(l)};
    }
  }
  if (!ok) {
    HostPoolDestroy(work);
    return false;
  }
  // A stable merge sort by bytes, so equal texts stay in member order.
  for (int64_t run = 1; run < n; run *= 2) {
    for (int64_t lo = 0; lo < n; lo += 2 * run) {
      // Both bounds are clipped to n, so a short tail is merged or simply copied: with 5 entries
      // and runs of 2, lo 4 gives mid 5 and hi 5. In the merge below, the right entry goes first
      // only when it is strictly smaller, which is what keeps ties in order.
      const int64_t mid = lo + run < n ? lo + run : n;
      const int64_t hi = lo + 2 * run < n ? lo + 2 * run : n;
      int64_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) scratch[o++] = CompareMemberTexts(entries[b], entries[a], width) < 0 ? entries[b++] : entries[a++];
      while (a < mid) scratch[o++] = entries[a++];
      while (b < hi) scratch[o++] = entries[b++];
    }
    std::memcpy(entries, scratch, sizeof(MemberText) * static_cast<size_t>(n));
  }
  // The distinct texts are counted before anything is stored, because the label and value arrays
  // need their size first.
  int64_t columns = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (i == 0 || CompareMemberTexts(entries[i], entries[i - 1], width) != 0) ++columns;
  }
  ce->columnCount = static_cast<uint32_t>(columns);
  ce->valueCount = ce->columnCount;
  ce->labels = static_cast<char**>(TakeBlock(pool, 8 * (columns > 0 ? columns : 1), &ok));
  ce->labelLengths = static_cast<uint32_t*>(TakeBlock(pool, 4 * (columns > 0 ? columns : 1), &ok));
  ce->columnValues = static_cast<double*>(TakeBlock(pool, 8 * (columns > 0 ? columns : 1), &ok));
  ce->maxLabelLength = 0;
  int64_t column = -1;
  // Uses the same comparison as the count above, so column runs from 0 to columns - 1 and stays
  // inside the arrays just taken. Changing one test without the other would break that.
  for (int64_t i = 0; i < n && ok; ++i) {
    if (i == 0 || CompareMemberTexts(entries[i], entries[i - 1], width) != 0) {
      ++column;
      const auto length = static_cast<uint32_t>(GetTrimmedLength(entries[i].text, width));
      ce->labels[column] = static_cast<char*>(TakeBlock(pool, length + 1, &ok));
      if (!ok) break;
      std::memcpy(ce->labels[column], entries[i].text, length);
      ce->labels[column][length] = '\0';
      ce->labelLengths[column] = length;
      if (length > ce->maxLabelLength) ce->maxLabelLength = length;
    }
    ce->memberColumns[entries[i].member][entries[i].level] = static_cast<int32_t>(column);
  }
  // The loop leaves by break when a label cannot be taken, so the scratch pool is released on that
  // path too. The labels were copied out of it and stay valid.
  HostPoolDestroy(work);
  return ok;
}

// The K interior knots of covariate p by the record's knot method (EQUAL
// and MULTISCALE: equally spaced). 0, or 1 after a message (a listed knot
// outside the data, or no observation for the percentiles).
int32_t InteriorKnots(ModelDescription* md, const ConstructedEffect* ce, const ValueSpool* spool, int32_t p, int32_t k,
                      double minimum, double maximum, double* knots, HostAllocator* allocator) {
  const SplineDetails* sd = ce->splineDetails;
  switch (sd->knotMethod) {
    case KnotList:
      for (int32_t i = 0; i < k; ++i) {
        knots[i] = sd->knotList[i];
        // The first knot outside the data ends the work, so later entries of knots are left unset
        // after a return of 1.
        if (knots[i] < minimum || knots[i] > maximum) {
          HostPutMessage(MsgGroupEffects, MsgKnotOutsideData, VariableArg(&md->covariates[p]));
          JoinReturnCode(&md->returnCode, RcEstimableCount);
          return 1;
        }
      }
      return 0;
    case KnotRangeFractions:
      // A fraction of 0.25 over a range from 10 to 50 gives a knot at 20.
      for (int32_t i = 0; i < k; ++i) knots[i] = minimum + sd->knotList[i] * (maximum - minimum);
      return 0;
    case KnotPercentiles:
      // spoolOf holds the spool position plus 1, with 0 for a covariate that was not spooled.
      // Taking off 1 turns that 0 into -1, which ComputePercentileKnots rejects.
      if (spool == nullptr || ComputePercentileKnots(spool, spool->spoolOf[p] - 1, k, knots, allocator) != 0) {
        HostPutMessage(MsgGroupEffects, MsgEffectNoData, GroupArg(ce));
        return 1;
      }
      return 0;
    default:
      // Both ends of the range are left out: 4 knots over 0 to 10 fall at 2, 4, 6 and 8.
      for (int32_t i = 0; i < k; ++i) knots[i] = minimum + (i + 1) * (maximum - minimum) / (k + 1);
      return 0;
  }
}

// TPF knots of one variable. 0, or 1 after 174/63 (or an unusable range).
int32_t TpfKnots(DesignContext* dc, ModelDescription* md, ConstructedEffect* ce, const ValueSpool* spool, uint32_t v,
                 bool* ok) {
  SplineDetails* sd = ce->splineDetails;
  const int32_t p = ce->covariateIndexes[v];
  double minimum = 0, maximum = 0;
  if (!RangeOf(md, p, &minimum, &maximum)) {
    HostPutMessage(MsgGroupEffects, MsgEffectNoRange, GroupArg(ce), VariableArg(&md->covariates[p]));
    return 1;
  }
  const int32_t k = sd->knotCount;
  double* knots = static_cast<double*>(TakeBlock(PassPool(dc), 8 * int64_t{k > 0 ? k : 1}, ok));
  if (!*ok) return 1;
  sd->knots[v] = knots;
  sd->knotsPerVariable[v] = k;
  sd->totalKnots += k;
  return InteriorKnots(md, ce, spool, p, k, minimum, maximum, knots, PassPool(dc));
}

// Sets up knots, column counts and value storage of one spline effect. The B-spline basis gets its
// knots and counts from ComputeSplineKnots; the other basis places its knots per variable and
// counts its columns here. Returns 0, EffectDataSplineFailed for a failed knot step, or -1 for a
// failed allocation, which the caller turns into a memory return code.
int32_t SplineRecord(DesignContext* dc, ModelDescription* md, ConstructedEffect* ce, const ValueSpool* spool) {
  SplineDetails* sd = ce->splineDetails;
  bool ok = true;
  sd->totalKnots = 0;
  if (sd->basis == SplineBasisBSpline) {
    if (ComputeSplineKnots(ce, md, PassPool(dc), spool) != 0) return EffectDataSplineFailed;
  } else {
    for (uint32_t v = 0; v < ce->covariateCount; ++v) {
      // Both kinds of failure come back as 1, and ok tells them apart: it is false only when the
      // block for the knots could not be taken.
      if (TpfKnots(dc, md, ce, spool, v, &ok) != 0) return ok ? EffectDataSplineFailed : -1;
    }
    const int32_t k = sd->knotCount;
    // A natural spline with 5 knots has 3 columns here, and 5 in all when powers is 2. Without
    // natural, 5 knots, degree 3 and powers 2 give 5 + 3 + 1 = 9.
    int32_t columns = sd->natural ? (k >= 3 ? k - 2 : 0) : k;
    if (sd->powers >= 1) columns += sd->natural ? 1 : sd->degree;
    if (sd->powers == 2) columns += 1;
    sd->columnsPerVariable = columns;
    // With fewer than 3 knots a natural spline has no knot columns, so equal knots do not matter.
    // Only neighbours are compared, which finds duplicates as long as equal knots stand next to
    // each other, as in an ascending list.
    if (sd->natural && k > 2) {
      for (uint32_t v = 0; v < ce->covariateCount; ++v) {
        for (int32_t i = 1; i < k; ++i) {
          if (sd->knots[v][i] != sd->knots[v][i - 1]) continue;
          HostPutMessage(MsgGroupEffects, MsgNaturalEqualKnots, GroupArg(ce));
          return EffectDataSplineFailed;
        }
      }
    }
    sd->basisWork = static_cast<double*>(TakeBlock(PassPool(dc), 8 * int64_t{columns > 0 ? columns : 1}, &ok));
  }
  const int64_t columns = int64_t{sd->columnsPerVariable} * ce->covariateCount;
  ce->columnCount = static_cast<uint32_t>(columns);
  ce->valueCount = ce->columnCount;
  ce->columnValues = static_cast<double*>(TakeBlock(PassPool(dc), 8 * (columns > 0 ? columns : 1), &ok));
  // This must follow the lines that size the value block. A split effect shows a single column of
  // its own but keeps values for the full set, and the effects that share its columns point into
  // that block by slotIndex.
  if (sd->split) ce->columnCount = 1;
  return ok ? 0 : -1;
}

// Takes one value per monomial and fixes the center and scale of each variable. They come from the
// covariate's range record, or from moment sums when the method asks for them, so
// PassOverFitObservations must have finished, including its shift of the sums to the final
// centers. Returns 0, a failure code after a message, or -1 for a failed allocation.
int32_t PolynomialRecord(DesignContext* dc, ModelDescription* md, ConstructedEffect* ce) {
  PolynomialDetails* pd = ce->polyDetails;
  bool ok = true;
  ce->valueCount = static_cast<uint32_t>(pd->monomialCount);
  ce->columnValues = static_cast<double*>(TakeBlock(PassPool(dc), 8 * int64_t{pd->monomialCount}, &ok));
  if (!ok) return -1;
  // A grouped effect keeps the column count it came with; only its value count follows the
  // monomials.
  if (!ce->grouped) ce->columnCount = static_cast<uint32_t>(pd->monomialCount);
  const StandardizationSums* s = pd->standardizeMethod == StandardizeMoments           ? md->momentSums
                                 : pd->standardizeMethod == StandardizeWeightedMoments ? md->weightedMomentSums
                                                                                       : nullptr;
  for (int32_t i = 0; i < pd->variableCount; ++i) {
    const int32_t c = pd->variablePositions[i];
    const VariableRecord* v = &md->covariates[c];
    double center = v->center;
    double scale = v->scale;
    if (s != nullptr) {
      // A weight sum of 0 divides nothing: the center and the scale both
      // need it.
      if (!(s->weightSum > 0)) {
        HostPutMessage(MsgGroupEffects, MsgPolyNoWeight, GroupArg(ce));
        return EffectDataPolynomialFailed;
      }
      // The sums are of deviations from v->center, so the center is added back to get the mean:
      // center 10, a deviation sum of 6 and a weight sum of 3 give 12.
      center = s->sums[c] / s->weightSum + v->center;
      if (pd->scales != nullptr) {
        // The variance divides by frequencySum - 1, for weighted moments too, so it needs a
        // frequency total of at least 2. The test applies only when scales are wanted; a center
        // alone can come from one observation.
        if (s->frequencySum < 2) {
          HostPutMessage(MsgGroupEffects, MsgPolyTooFewObservations, GroupArg(ce));
          return EffectDataPolynomialFailed;
        }
        // Rounding can leave the radicand a little below 0 for a constant
        // variable; that is a scale of 0.
        double radicand = (s->squares[c] - s->sums[c] * s->sums[c] / s->weightSum) / (s->frequencySum - 1);
        if (!(radicand > 0)) radicand = 0;
        scale = std::sqrt(radicand);
      }
    }
    if (!std::isfinite(center)) center = 0;
    // A constant variable ends up with scale 1, so dividing by the scale leaves its centered value
    // as it is instead of dividing by 0.
    if (!std::isfinite(scale) || scale == 0) scale = 1;
    if (pd->centers != nullptr) pd->centers[i] = center;
    if (pd->scales != nullptr) pd->scales[i] = scale;
  }
  return 0;
}

// LagRecord installs this as the effect's level reader. A level outside the tables returns false
// and leaves facts untouched. A character level gets its raw bytes and a missing number, a numeric
// one its number and null bytes. The bytes are not copied, so they are usable only while the level
// tables exist.
bool ReadLevelFacts(const VariableRecord* v, int32_t level, LevelFacts* facts) {
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  if (tables == nullptr || level < 0 || static_cast<uint32_t>(level) >= tables->levelCount) return false;
  facts->text = tables->texts[level];
  facts->textWidth = static_cast<int32_t>(tables->width);
  const bool character = v->descriptor != nullptr && v->descriptor->type == HostCharacter;
  facts->number = character || tables->raw == nullptr ? StandardMissingValue() : tables->raw[level].number;
  facts->bytes = character && tables->raw != nullptr ? tables->raw[level].bytes : nullptr;
  facts->byteLength = character && tables->raw != nullptr ? static_cast<int32_t>(tables->raw[level].length) : 0;
  return true;
}

// Fills a table of subjects by periods with the lagged variable's level, which fixes the
// previous-period lookup before the fit pass runs. BuildLagSubjects must have numbered the
// subjects. Returns 0, EffectDataLagFailed after a message, or -1 for a failed allocation or read.
int32_t LagRecord(DesignContext* dc, ModelDescription* md, ConstructedEffect* ce) {
  LagDetails* ld = ce->lagDetails;
  ld->levelReader = &ReadLevelFacts;
  const VariableRecord* lagged = &md->classVars[ld->laggedVar];
  ce->columnCount = lagged->levelCount;
  ce->valueCount = ce->columnCount;
  ld->periodLevels = static_cast<int32_t>(md->classVars[ld->periodVar].levelCount);
  bool ok = true;
  ce->columnValues =
      static_cast<double*>(TakeBlock(PassPool(dc), 8 * int64_t{ce->valueCount > 0 ? ce->valueCount : 1}, &ok));
  if (!ok) return -1;
  ld->currentRow = -1;
  // In this mode the column and value counts are enough, so neither the tables nor the pass over
  // the data is made.
  if ((md->modelFlags & ModelDataView) != 0) return 0;
  LagSubjectTable* main = ld->sharedSubjects != nullptr ? ld->sharedSubjects : &ld->subjects;
  // Without a list or shared subjects, the level index of the first within variable is itself the
  // subject number. The count must then be the number of its levels, not the number of nodes in
  // the tree, because the indexes need not be consecutive among the rows seen.
  if (!ld->listed && ld->sharedSubjects == nullptr) {
    main->subjectCount = static_cast<int32_t>(md->classVars[ld->withinVars[0]].levelCount);
  }
  const VariableRecord* role = ld->designRoleVar >= 0 ? &md->covariates[ld->designRoleVar] : nullptr;
  if (main->subjectCount == 0) {
    if (role == nullptr) {
      HostPutMessage(MsgGroupEffects, MsgLagNoSubjects, GroupArg(ce));
    } else {
      HostPutMessage(MsgGroupEffects, MsgLagNoRoleSubjects, GroupArg(ce), VariableArg(role));
    }
    return EffectDataLagFailed;
  }
  LagSubjectTable* tables[2] = {main, role != nullptr ? &ld->roleSubjects : nullptr};
  for (LagSubjectTable* t : tables) {
    if (t == nullptr) continue;
    // The product is formed in 64 bits before the limit test: 100000 subjects by 100000 periods is
    // 10^10 cells, which would wrap in 32 bits and could pass the test.
    const int64_t cells = int64_t{t->subjectCount} * ld->periodLevels;
    if (cells > kMaxLagCells) {
      HostPutMessage(MsgGroupEffects, MsgEffectTooLarge, GroupArg(ce));
      return EffectDataLagFailed;
    }
    // Cells are tested for nonzero before this function writes them, so the block has to arrive
    // filled with zeros.
    t->table = static_cast<int32_t*>(TakeBlock(PassPool(dc), 4 * (cells > 0 ? cells : 1), &ok));
    if (!ok) return -1;
  }
  double* responses = ResponseBuffer(dc, &ok);
  if (!ok) return -1;
  // A stop by the visitor and a failed read both make the pass return false. This keeps the
  // visitor's reason, and is therefore tested before passed.
  int32_t failure = 0;
  const bool passed = EachObservation(dc, responses, nullptr, nullptr, [&](int32_t) {
    const int32_t period = dc->levelIndexes[ld->periodVar];
    if (period < 0) return true;
    LagSubjectTable* t = main;
    double roleValue = 1;
    if (ld->sharedSubjects == nullptr && role != nullptr) {
      roleValue = dc->covariateValues[ld->designRoleVar];
      if (IsMissingValue(roleValue)) return true;
      // Rows with role 0 supply lagged levels only: the first one that carries a nonmissing
      // response ends the pass with a message.
      if (roleValue == 0) {
        t = &ld->roleSubjects;
        for (uint32_t a = 0; a < dc->analysisVarCount; ++a) {
          if (IsMissingValue(responses[a])) continue;
          HostPutMessage(MsgGroupEffects, MsgLagRoleResponse, GroupArg(ce), VariableArg(role));
          failure = EffectDataLagFailed;
          return false;
        }
      }
    }
    int32_t subject = -1;
    if (!ld->listed && ld->sharedSubjects == nullptr) {
      subject = dc->levelIndexes[ld->withinVars[0]];
    } else {
      auto* key = reinterpret_cast<LagSubjectNode*>(ld->subjectKey);
      // Negative indexes need no test here. BuildLagSubjects linked no such key, so the search
      // finds nothing and subject stays -1.
      for (int32_t i = 0; i < ld->withinCount; ++i) key->keys[i] = dc->levelIndexes[ld->withinVars[i]];
      const LevelNode* node = FindTreeNode(&t->tree, key, 4 * ld->withinCount, LagSubjectKeyOffset, CompareIntKeys);
      if (node != nullptr) subject = reinterpret_cast<const LagSubjectNode*>(node)->number;
    }
    const int32_t level = dc->levelIndexes[ld->laggedVar];
    // These tests keep the cell index inside the table. A row without a subject or a lagged level
    // is skipped and is not an error.
    if (subject < 0 || subject >= t->subjectCount || period >= ld->periodLevels || level < 0) return true;
    // Cells run period by period within a subject: with 4 periods, subject 2 at period 1 is cell
    // 9.
    int32_t& cell = t->table[static_cast<int64_t>(subject) * ld->periodLevels + period];
    // A second row for the same subject and period would leave the lagged level ambiguous, so it
    // fails the effect rather than overwriting the first.
    if (cell != 0) {
      if (role == nullptr) {
        HostPutMessage(MsgGroupEffects, MsgLagDuplicate, GroupArg(ce));
      } else {
        HostPutMessage(MsgGroupEffects, roleValue == 0 ? MsgLagDuplicateRoleZero : MsgLagDuplicateRole, GroupArg(ce),
                       VariableArg(role));
      }
      failure = EffectDataLagFailed;
      return false;
    }
    // Storing the level plus 1 keeps level 0 apart from an empty cell, which is 0; readers of the
    // table must take the 1 off.
    cell = level + 1;
    return true;
  });
  if (failure != 0) return failure;
  return passed ? 0 : -1;
}

int64_t ReadAll(void* file, void* data, int64_t bytes) {
  // A failed seek reads as a short read: the caller names the effect whose
  // values it could not have.
  if (UtilFileLib()->UtilSeek(file, 0) < 0) return -1;
  return UtilFileLib()->UtilRead(file, data, bytes);
}

// ---- the pass over the observations the fit uses ------------------------------------
//
// Every data-dependent quantity of a spline or a polynomial comes from the
// observations that the fit of the response uses (the fetch with a
// response buffer, and CountedObservation): the range behind EQUAL and
// RANGEFRACTIONS knots, the boundary knots and RANGE standardization, the
// values behind percentile knots and the moment sums. One pass takes them
// all.

// The covariates whose range shapes an effect: a spline's variables and a
// standardized polynomial's.
bool MarkRangedCovariates(const ModelDescription* md, uint8_t* ranged) {
  // Writes only ones, so the caller must pass an array of zeros with an entry per covariate.
  // Effects that share another's columns are passed over, since their owner's record is in the
  // same list.
  bool any = false;
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    const ConstructedEffect* ce = &md->constructedEffects[i];
    if (ce->sharesColumns) continue;
    if (ce->effectType == ConstructedSpline) {
      for (uint32_t v = 0; v < ce->covariateCount; ++v) ranged[ce->covariateIndexes[v]] = 1;
      any = any || ce->covariateCount > 0;
    } else if (ce->effectType == ConstructedPolynomial && ce->polyDetails->standardizeKind != 0) {
      const PolynomialDetails* pd = ce->polyDetails;
      for (int32_t v = 0; v < pd->variableCount; ++v) ranged[pd->variablePositions[v]] = 1;
      any = any || pd->variableCount > 0;
    }
  }
  return any;
}

// The spooled variables (the covariates of the spline records with
// percentile knots) and their files. A failed open ends the procedure.
void OpenValueSpool(DesignContext* dc, ValueSpool* spool) {
  ModelDescription* md = dc->modelDescription;
  *spool = {};
  // This first scan avoids taking blocks or opening files when no spline uses percentile knots.
  // variableCount then stays 0, which later steps read as no spool.
  bool any = false;
  for (uint32_t i = 0; i < md->constructedCount && !any; ++i) {
    const ConstructedEffect* ce = &md->constructedEffects[i];
    any = ce->effectType == ConstructedSpline && !ce->sharesColumns && ce->covariateCount > 0 &&
          ce->splineDetails->knotMethod == KnotPercentiles;
  }
  if (!any) return;
  HostAllocator* pool = PassPool(dc);
  bool ok = true;
  spool->spoolOf = static_cast<int32_t*>(TakeBlock(pool, 4 * int64_t{md->covariateCount}, &ok));
  spool->variables = static_cast<int32_t*>(TakeBlock(pool, 4 * int64_t{md->covariateCount}, &ok));
  spool->unsorted = static_cast<void**>(TakeBlock(pool, 8 * int64_t{md->covariateCount}, &ok));
  spool->sorted = static_cast<void**>(TakeBlock(pool, 8 * int64_t{md->covariateCount}, &ok));
  if (!ok) HostEndProcedure(RcNoMemory, 0);
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    const ConstructedEffect* ce = &md->constructedEffects[i];
    if (ce->effectType != ConstructedSpline || ce->sharesColumns || ce->splineDetails->knotMethod != KnotPercentiles) {
      continue;
    }
    for (uint32_t v = 0; v < ce->covariateCount; ++v) {
      const int32_t p = ce->covariateIndexes[v];
      // A covariate used by several splines is spooled once. Covariates 4 and then 2 give
      // variables {4, 2}, with spoolOf[4] = 1 and spoolOf[2] = 2; the offset of 1 leaves 0 to mean
      // not spooled, so the array must start as zeros.
      if (spool->spoolOf[p] != 0) continue;
      spool->variables[spool->variableCount] = p;
      spool->spoolOf[p] = ++spool->variableCount;
    }
  }
  spool->withFrequency = dc->frequencyVar != nullptr ? 1 : 0;
  for (int32_t i = 0; i < spool->variableCount; ++i) {
    // The second open is tried only after the first succeeds, so status still holds the first
    // failure when it is checked. CloseValueSpool skips null handles, which lets it clean up a
    // half-opened set.
    int32_t status = UtilFileLib()->UtilOpen(&spool->unsorted[i], "UTILITY", 7, HostUtilRecordFile);
    if (status >= 0) status = UtilFileLib()->UtilOpen(&spool->sorted[i], "UTILITY", 7, HostUtilRecordFile);
    RequireSpoolCall(spool, status);
  }
}

// Each spooled variable's values sorted into its sorted file. A failed sort
// ends the procedure.
void SortValueSpool(ValueSpool* spool) {
  for (int32_t i = 0; i < spool->variableCount; ++i) {
    HostSortRecord sort{};
    sort.input = spool->unsorted[i];
    sort.output = spool->sorted[i];
    // The length must match what the pass writes: the value alone, or the value followed by its
    // frequency. The key starts at the value, so a frequency travels with its value through the
    // sort.
    sort.recordLength = spool->withFrequency ? 16 : 8;
    sort.keyOffset = 0;
    sort.keyLength = -1;
    // The number asked for stays between 1 and the limit: 250 observations ask for 250, an empty
    // spool for 1.
    sort.recordsInMemory = spool->observationCount < kSortRecordsInMemory
                               ? (spool->observationCount > 0 ? static_cast<int64_t>(spool->observationCount) : 1)
                               : kSortRecordsInMemory;
    RequireSpoolCall(spool, SortUtilityRecords(&sort));
  }
  spool->status = 0;
}

// The records belong to the model and the pass only adds to them, so a repeated run would count
// the data twice without this.
void ZeroMomentSums(ModelDescription* md) {
  for (StandardizationSums* s : {md->momentSums, md->weightedMomentSums}) {
    if (s == nullptr) continue;
    std::memset(s->sums, 0, sizeof(double) * md->covariateCount);
    std::memset(s->squares, 0, sizeof(double) * md->covariateCount);
    s->frequencySum = s->observationCount = s->weightSum = 0;
  }
}

// The moment sums are taken about each covariate's value in the first
// counted observation, which lies within the counted data (the center is
// not known until the pass is over), and moved afterwards to be about the
// covariate's center: sum' = sum - W d, squares' = squares - 2 d sum + W d^2
// with d = center - origin and W the record's weight sum.
void CenterMomentSums(ModelDescription* md, const double* origins) {
  for (StandardizationSums* s : {md->momentSums, md->weightedMomentSums}) {
    if (s == nullptr) continue;
    for (int32_t i = 0; i < s->covariateListCount; ++i) {
      const int32_t c = s->covariateList[i];
      const double d = md->covariates[c].center - origins[c];
      if (d == 0) continue;
      // The old sum is saved because the squares need it after sums has been overwritten. Values 3
      // and 5 with origin 3 give sum 2 and squares 4; moving to center 4 makes them 0 and 4 - 4 +
      // 2 = 2.
      const double sum = s->sums[c];
      s->sums[c] = sum - s->weightSum * d;
      s->squares[c] = s->squares[c] - 2 * d * sum + s->weightSum * d * d;
    }
  }
}

// The pass: the ranges of the ranged covariates, the spool's records and
// the moment sums over the counted observations. When some observation
// counts, each ranged covariate's center and scale become the midpoint and
// half width of its range over them; with none, the levelization's range
// stays (the fit then finds nothing to use and says so). False after a
// failed read or allocation without a spool; with one, a failure ends the
// procedure.
bool PassOverFitObservations(DesignContext* dc, ValueSpool* spool) {
  ModelDescription* md = dc->modelDescription;
  *spool = {};
  const bool moments = md->momentSums != nullptr || md->weightedMomentSums != nullptr;
  HostAllocator* pool = PassPool(dc);
  bool ok = true;
  auto* ranged = static_cast<uint8_t*>(TakeBlock(pool, md->covariateCount > 0 ? md->covariateCount : 1, &ok));
  if (!ok) return false;
  const bool ranges = MarkRangedCovariates(md, ranged);
  OpenValueSpool(dc, spool);
  // With no range, moment or percentile to find, the data is not read again.
  if (!ranges && !moments && spool->variableCount == 0) return true;
  const int64_t n = md->covariateCount > 0 ? md->covariateCount : 1;
  auto* minima = static_cast<double*>(TakeBlock(pool, 8 * n, &ok));
  auto* maxima = static_cast<double*>(TakeBlock(pool, 8 * n, &ok));
  auto* origins = static_cast<double*>(TakeBlock(pool, 8 * n, &ok));
  double* responses = ResponseBuffer(dc, &ok);
  if (!ok) {
    if (spool->variableCount > 0) HostEndProcedure(RcNoMemory, 0);
    return false;
  }
  ZeroMomentSums(md);
  StandardizationSums* sums[2] = {md->momentSums, md->weightedMomentSums};
  for (uint32_t c = 0; c < md->covariateCount; ++c) {
    // The limits start crossed, so the first value replaces both. A covariate without any value
    // keeps its minimum above its maximum.
    minima[c] = kLargestDouble;
    maxima[c] = -kLargestDouble;
  }
  double counted = 0;
  double weight = 1;
  double frequency = 1;
  int32_t spoolCode = RcSuccess;
  const bool passed = EachObservation(dc, responses, &weight, &frequency, [&](int32_t mask) {
    double f = 1;
    // An observation that does not count returns true, so the pass goes on; in this visitor only a
    // failed write stops it.
    if (!CountedObservation(dc, mask, weight, frequency, &f)) return true;
    const double* x = dc->covariateValues;
    for (uint32_t c = 0; c < md->covariateCount; ++c) {
      if (IsMissingValue(x[c])) continue;
      if (counted == 0) origins[c] = x[c];
      if (!ranged[c]) continue;
      if (x[c] < minima[c]) minima[c] = x[c];
      if (x[c] > maxima[c]) maxima[c] = x[c];
    }
    // This has to stay below the loop, which recognizes the first counted observation by a count
    // of 0 when it stores the origins.
    counted += 1;
    for (int32_t i = 0; i < spool->variableCount; ++i) {
      // Without a frequency variable only the first 8 bytes, the value, are written.
      const double record[2] = {x[spool->variables[i]], f};
      spoolCode = HostCallCode(UtilFileLib()->UtilWrite(spool->unsorted[i], record, spool->withFrequency ? 16 : 8),
                               kSpoolFailed);
      if (spoolCode != RcSuccess) return false;
    }
    spool->observationCount += 1;
    // The total stays 0 without a frequency variable, and ComputePercentileKnots then uses the
    // observation count instead.
    if (spool->withFrequency) spool->frequencySum += f;
    const double w = dc->weightVars != nullptr ? weight : 1;
    for (int32_t pass = 0; pass < 2; ++pass) {
      StandardizationSums* s = sums[pass];
      if (s == nullptr) continue;
      // The first record is weighted by frequency alone and the second by frequency times weight:
      // f 2 and w 0.5 add 2 to the first weight sum and 1 to the second.
      const double factor = pass == 0 ? f : f * w;
      for (int32_t i = 0; i < s->covariateListCount; ++i) {
        const int32_t c = s->covariateList[i];
        const double u = x[c] - origins[c];
        s->sums[c] += factor * u;
        s->squares[c] += factor * u * u;
      }
      s->frequencySum += f;
      s->observationCount += 1;
      s->weightSum += factor;
    }
    return true;
  });
  if (spool->variableCount > 0) {
    // A failed write also makes passed false, so its more specific code is tested first. Sorting
    // has to wait until these tests show that the files are complete.
    if (spoolCode != RcSuccess) EndSpoolStep(spool, spoolCode);
    // A failed read or binding of the pass has been reported by its door.
    if (!passed) {
      EndSpoolStep(spool, dc->accessStatus != 0 ? RcUtilityFile : HostCallCode(HostStatusFailure, kSpoolFailed));
    }
    SortValueSpool(spool);
  }
  if (!passed) return false;
  if (counted == 0) return true;
  for (uint32_t c = 0; c < md->covariateCount; ++c) {
    if (!ranged[c]) continue;
    VariableRecord* v = &md->covariates[c];
    double center = 0, scale = 0;
    const int32_t range = GetNumericRangeOf(minima[c], maxima[c], &center, &scale);
    // When no range can be formed, the covariate keeps the center, scale and level count it had
    // before the pass.
    if (range == 0) continue;
    v->center = center;
    v->scale = scale;
    v->levelCount = static_cast<uint32_t>(range);
  }
  // This follows the loop above because the sums are moved to the centers just stored, and
  // PolynomialRecord adds those same centers back.
  if (moments) CenterMomentSums(md, origins);
  return true;
}

}  // namespace

// Handles are set to null once closed, so a second call does nothing, and an empty spool has no
// variables to visit. The null tests on the arrays cover a spool that was not fully set up.
void CloseValueSpool(ValueSpool* spool) {
  for (int32_t i = 0; i < spool->variableCount; ++i) {
    if (spool->unsorted != nullptr && spool->unsorted[i] != nullptr) UtilFileLib()->UtilClose(spool->unsorted[i], 1);
    if (spool->sorted != nullptr && spool->sorted[i] != nullptr) UtilFileLib()->UtilClose(spool->sorted[i], 1);
    if (spool->unsorted != nullptr) spool->unsorted[i] = nullptr;
    if (spool->sorted != nullptr) spool->sorted[i] = nullptr;
  }
}

// Reads one variable's sorted values back and places count knots at the fractions i / (count + 1)
// of the data. Returns 1 for a variable that was not spooled, for no observations, or for a failed
// allocation or short read; the caller gives the message.
int32_t ComputePercentileKnots(const ValueSpool* spool, int32_t spooled, int32_t count, double* knots,
                               HostAllocator* allocator) {
  if (spooled < 0 || spooled >= spool->variableCount || spool->observationCount < 1) return 1;
  const int64_t records = static_cast<int64_t>(spool->observationCount);
  const int64_t width = spool->withFrequency ? 2 : 1;
  bool ok = true;
  auto* data = static_cast<double*>(TakeBlock(allocator, 8 * records * width, &ok));
  if (!ok || ReadAll(spool->sorted[spooled], data, 8 * records * width) != 8 * records * width) return 1;
  // This total has to agree with the positions that at() understands, which count an observation
  // as often as its frequency.
  const double n = spool->frequencySum != 0 ? spool->frequencySum : spool->observationCount;
  // The value at 1-based position q of the data with every observation
  // repeated by its frequency.
  auto at = [&](double q) {
    if (width == 1) {
      int64_t i = static_cast<int64_t>(q) - 1;
      if (i < 0) i = 0;
      if (i >= records) i = records - 1;
      return data[i];
    }
    double cumulative = 0;
    // With values 10 and 20 and frequencies 2 and 3 the running totals are 2 and 5, so position 2
    // gives 10 and position 3 gives 20. A position beyond the total falls through to the largest
    // value.
    for (int64_t i = 0; i < records; ++i) {
      cumulative += data[2 * i + 1];
      if (cumulative >= q) return data[2 * i];
    }
    return data[2 * (records - 1)];
  };
  for (int32_t i = 1; i <= count; ++i) {
    const double t = static_cast<double>(i) / (count + 1) * n;
    // The small addition lets a product that rounds just below a whole number still count as that
    // number, so the averaging branch is not missed.
    const double j = std::floor(t + kKnotEpsilon);
    const bool exact = std::fabs(t - j) <= kKnotEpsilon;
    if (j < 1) {
      knots[i - 1] = at(1);
    } else {
      // With 10 observations and 3 knots, t is 2.5, 5 and 7.5: the knots are the 3rd value, the
      // mean of the 5th and 6th, and the 8th.
      knots[i - 1] = exact ? (at(j) + at(j + 1)) / 2 : at(j + 1);
    }
  }
  return 0;
}

// Lays out the B-spline knots of each variable in ascending sections: d on the left, k inside, and
// max(d, 1) on the right. Degree 3 with 4 interior knots gives 10 knots and 10 - 3 + 1 = 8
// columns; degree 0 gives 5 knots and 5 columns. SplineRecord takes the value block afterwards.
// Returns 1 on failure.
int32_t ComputeSplineKnots(ConstructedEffect* ce, ModelDescription* md, HostAllocator* allocator,
                           const ValueSpool* spool) {
  SplineDetails* sd = ce->splineDetails;
  const int32_t d = sd->degree;
  const int32_t right = d > 1 ? d : 1;
  // The multiscale method ignores knotCount and doubles its knots with the scale: scale 3 gives 8.
  const int32_t k = sd->knotMethod == KnotMultiscale ? (1 << sd->scaleOfRecord) : sd->knotCount;
  bool ok = true;
  sd->totalKnots = 0;
  int32_t columns = 0;
  for (uint32_t v = 0; v < ce->covariateCount; ++v) {
    const int32_t p = ce->covariateIndexes[v];
    double minimum = 0, maximum = 0;
    if (!RangeOf(md, p, &minimum, &maximum)) {
      HostPutMessage(MsgGroupEffects, MsgEffectNoRange, GroupArg(ce), VariableArg(&md->covariates[p]));
      return 1;
    }
    // The boundary offset is relative to the variable's magnitude, so that
    // the knots, and with them the basis, move with the variable's units:
    // an absolute offset would be nothing beside values in the millions
    // and all of the range of values below 1e-13.
    const double magnitude = std::fmax(std::fabs(minimum), std::fabs(maximum));
    // For values up to 1000 in size the offset is about 1.1e-10. A variable that is 0 throughout
    // has no magnitude to follow and uses the plain constant.
    double eps0 = magnitude > 0 ? kKnotEpsilon * magnitude : kKnotEpsilon;
    if (d > 0) {
      // Raises the offset until its power 2d is no longer below the smallest normal double, so
      // that products of that many such small differences do not underflow. For degree 3 the
      // threshold is near 5e-52.
      for (int32_t guard = 0; guard < 400 && std::log(eps0) < std::log(kSmallestNormal) / (2.0 * d); ++guard) {
        eps0 *= 100;
      }
    }
    // Boundaries strictly outside the data; a finite range ends the loops
    // within a few hundred steps.
    double eps = eps0;
    double lo = minimum - eps;
    // If the offset is lost to rounding beside the minimum, it grows tenfold until the subtraction
    // changes the value. The upper side starts again from eps0, so an enlargement here does not
    // carry over.
    for (int32_t guard = 0; guard < 700 && !(lo < minimum); ++guard) lo = minimum - (eps *= 10);
    eps = eps0;
    double hi = maximum + eps;
    for (int32_t guard = 0; guard < 700 && !(hi > maximum); ++guard) hi = maximum + (eps *= 10);
    if (!(lo < minimum) || !(hi > maximum) || !std::isfinite(lo) || !std::isfinite(hi)) {
      HostPutMessage(MsgGroupEffects, MsgEffectNoRange, GroupArg(ce), VariableArg(&md->covariates[p]));
      return 1;
    }
    // A list with boundary knots already holds the complete set, so its length is used as it is
    // and nothing is added for the two ends.
    const int64_t total = sd->knotMethod == KnotListWithBoundary ? sd->knotCount : int64_t{d} + k + right;
    if (total > kMaxConstructedColumns + 2 * kMaxSplineDegree || total < 1) {
      HostPutMessage(MsgGroupEffects, MsgEffectTooLarge, GroupArg(ce));
      return 1;
    }
    auto* t = static_cast<double*>(TakeBlock(allocator, 8 * total, &ok));
    if (!ok) {
      JoinReturnCode(&md->returnCode, RcNoMemory);
      return 1;
    }
    sd->knots[v] = t;
    sd->knotsPerVariable[v] = static_cast<int32_t>(total);
    sd->totalKnots += static_cast<int32_t>(total);
    if (sd->knotMethod == KnotListWithBoundary) {
      for (int64_t i = 0; i < total; ++i) t[i] = sd->knotList[i];
      // These are the first and last knots left after setting aside d on the left and max(d, 1) on
      // the right: t[3] and t[6] of 10 knots at degree 3. The index tests keep short lists from
      // reading outside the block.
      if ((d < total && t[d] < minimum) || (total - 1 - right >= 0 && t[total - 1 - right] > maximum)) {
        HostPutMessage(MsgGroupEffects, MsgBoundaryListOutside, VariableArg(&md->covariates[p]));
        JoinReturnCode(&md->returnCode, RcEstimableCount);
        return 1;
      }
    } else {
      const double step = (maximum - minimum) / (k + 1);
      const bool equal = sd->knotMethod == KnotEqual || sd->knotMethod == KnotMultiscale;
      // Left d knots.
      if (IsMissingValue(sd->knotMin) || !(sd->knotMin < lo)) {
        for (int32_t i = 0; i < d; ++i) {
          // With equal spacing the outer knots continue the interior step: degree 3, minimum 0 and
          // step 2 give -4, -2 and lo. Otherwise the left knots all sit at lo.
          t[i] = sd->dataBoundary || !equal ? lo : (i == d - 1 ? lo : minimum - (d - 1 - i) * step);
        }
      } else {
        // Spreads the knots evenly from knotMin up to lo: with knotMin -6, lo near 0 and degree 3
        // they are -6, -3 and lo. Degree 1 has one knot and would divide by 0 in that formula.
        for (int32_t i = 0; i < d; ++i) t[i] = d > 1 ? sd->knotMin + i * (lo - sd->knotMin) / (d - 1) : sd->knotMin;
      }
      // Interior knots.
      double* interior = t + d;
      if (sd->knotMethod == KnotMultiscale || sd->knotMethod == KnotEqual) {
        for (int32_t i = 0; i < k; ++i) interior[i] = minimum + (i + 1) * step;
      } else if (InteriorKnots(md, ce, spool, p, k, minimum, maximum, interior, allocator) != 0) {
        return 1;
      }
      // Right max(d, 1) knots.
      double* tail = interior + k;
      if (IsMissingValue(sd->knotMax) || !(sd->knotMax > hi)) {
        // Mirrors the left side, except that the knot nearest the data comes first: hi, then
        // maximum plus one step, plus two steps.
        for (int32_t i = 0; i < right; ++i) tail[i] = sd->dataBoundary || !equal ? hi : (i == 0 ? hi : maximum + i * step);
      } else {
        for (int32_t i = 0; i < right; ++i) {
          tail[i] = d >= 2 ? hi + i * (sd->knotMax - hi) / (d - 1) : sd->knotMax;
        }
      }
    }
    // The knot total depends on the effect's settings and not on the variable, so the value from
    // the last turn of the loop holds for each variable.
    columns = d == 0 ? static_cast<int32_t>(total) : static_cast<int32_t>(total) - d + 1;
  }
  sd->columnsPerVariable = columns;
  sd->basisWork = static_cast<double*>(TakeBlock(allocator, 8 * int64_t{d + 1}, &ok));
  sd->basisWork2 = static_cast<double*>(TakeBlock(allocator, 8 * int64_t{2 * (d > 0 ? d : 1)}, &ok));
  if (!ok) {
    JoinReturnCode(&md->returnCode, RcNoMemory);
    return 1;
  }
  ce->columnCount = static_cast<uint32_t>(int64_t{columns} * ce->covariateCount);
  return 0;
}

int32_t ComputeEffectDataStatistics(DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  int32_t result = EffectDataDone;
  // Turns a record function's result into the step's code. A negative result means it could not
  // finish for want of memory or data: the memory return code is joined and the effect's type
  // picks the code. Other results pass through, their messages already given.
  auto failed = [&](const ConstructedEffect* ce, int32_t rc) -> int32_t {
    if (rc < 0) {
      JoinReturnCode(&md->returnCode, RcNoMemory);
      return ce->effectType == ConstructedLag ? EffectDataLagFailed
             : ce->effectType == ConstructedPolynomial ? EffectDataPolynomialFailed
                                                       : EffectDataSplineFailed;
    }
    return rc;
  };
  // The lag tables come first: an observation without a lagged row is not
  // in the fit, and the pass over the fit's observations leaves it out too.
  if (md->lagTableCount > 0 && !BuildLagSubjects(dc, md)) return EffectDataSplineFailed;
  bool lag = false;
  for (uint32_t i = 0; i < md->constructedCount && result == EffectDataDone; ++i) {
    ConstructedEffect* ce = &md->constructedEffects[i];
    if (ce->effectType != ConstructedLag || ce->sharesColumns) continue;
    lag = true;
    ce->valuesCurrent = 0;
    result = failed(ce, LagRecord(dc, md, ce));
  }
  if (result != EffectDataDone) return result;
  // Set between the two passes, so that the fetches of the fit pass can take the finished lag
  // tables into account. Later failures in this function set it back to 0.
  if (lag) md->lagPassDone = 1;
  ValueSpool spool{};
  if (!PassOverFitObservations(dc, &spool)) {
    CloseValueSpool(&spool);
    md->lagPassDone = 0;
    return EffectDataSplineFailed;
  }
  for (uint32_t i = 0; i < md->constructedCount && result == EffectDataDone; ++i) {
    ConstructedEffect* ce = &md->constructedEffects[i];
    if (ce->effectType == ConstructedLag && !ce->sharesColumns) continue;
    ce->valuesCurrent = 0;
    int32_t rc = 0;
    if (ce->sharesColumns) {
      ConstructedEffect* owner = &md->constructedEffects[ce->ownerIndex];
      // A sharing effect has one column and no storage of its own: it reads its owner's value
      // block at slotIndex. The owner's block must already have been taken, so the owner has to
      // come earlier in the list unless it is a lag effect, which the first loop handled.
      ce->columnCount = 1;
      ce->valueCount = 0;
      ce->columnValues = owner->columnValues != nullptr ? owner->columnValues + ce->slotIndex : nullptr;
      continue;
    }
    switch (ce->effectType) {
      case ConstructedMultimember:
        rc = MultimemberColumns(dc, md, ce) ? 0 : -1;
        break;
      case ConstructedCollection: {
        // A collection has one column per covariate and one per level of its class variables: 2
        // covariates and a variable with 3 levels give 5.
        uint32_t n = ce->covariateCount;
        for (uint32_t v = 0; v < ce->classVarCount; ++v) n += md->classVars[ce->classVarIndexes[v]].levelCount;
        ce->columnCount = n;
        ce->valueCount = n;
        bool ok = true;
        ce->columnValues = static_cast<double*>(TakeBlock(PassPool(dc), 8 * int64_t{n > 0 ? n : 1}, &ok));
        rc = ok ? 0 : -1;
        break;
      }
      case ConstructedSpline: rc = SplineRecord(dc, md, ce, &spool); break;
      case ConstructedPolynomial: rc = PolynomialRecord(dc, md, ce); break;
      default: break;
    }
    result = failed(ce, rc);
  }
  // Closed only after the loop, because percentile knots are read from the sorted files while the
  // spline records are made. A failed effect ends the loop and comes through here as well.
  CloseValueSpool(&spool);
  if (result != EffectDataDone) md->lagPassDone = 0;
  return result;
}
