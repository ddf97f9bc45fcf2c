// The EFFECT statements of a step turned into constructed-effect records.
//
// Two walks over the statements: the first sizes every statement (the
// records it makes), the second fills them. Sizes come from user options,
// so they are formed in 64 bits and bounded before anything is allocated;
// the option fix-ups that change a spline's sizes (basis, knot method and
// the cleaned knot list) come from the same routines in both walks, so the
// records made are the records counted.
#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "host/statement_records.h"
#include "model/constructed_effects.h"
#include "model/effect_record.h"
#include "model/effects.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

// The statement's variables without repetitions, in a block of md's.
int32_t StatementVariables(ModelDescription* md, const StatementRecord* r, int32_t** out) {
  // Three outcomes: 0 with *out null for an empty list, -1 after a shortage of memory, otherwise
  // the number of distinct variables. Both walks call this, so they work from the same count.
  const int32_t* numbers = nullptr;
  const int32_t n = EffectIntList(r, EntryVariables, &numbers);
  *out = nullptr;
  if (n == 0) return 0;
  *out = TakeArray<int32_t>(MainAllocator(), n, &md->returnCode);
  if (*out == nullptr) return -1;
  // The duplicates are removed in a private copy, because the list found by EffectIntList belongs
  // to the statement and is read again in the second walk.
  std::memcpy(*out, numbers, size_t{4} * n);
  return RemoveDuplicateIndices(*out, n);
}

// The block is one byte longer than the text and that byte is not written here: the terminator
// relies on the block coming zero filled. An empty text still takes one byte, so null means a
// shortage of memory and nothing else.
char* CopyText(ModelDescription* md, const char* text, int64_t length) {
  char* copy = static_cast<char*>(TakeBlock(MainAllocator(), length + 1, &md->returnCode));
  if (copy != nullptr && length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
  return copy;
}

// Covariate positions of the variables (numbers are variable numbers).
// False after a failure; *character set when one of them is character,
// *first then the position of the first such one.
bool MapCovariates(ModelDescription* md, void* dataSet, int32_t n, const int32_t* numbers, int32_t* positions,
                   bool* character, int32_t* first = nullptr) {
  // MapEffectVariables gets a copy because it writes into the list it is given: after the call a
  // nonzero entry marks a character variable, which the loop below reads.
  auto* work = TakeArray<int32_t>(MainAllocator(), n, &md->returnCode);
  if (work == nullptr) return false;
  std::memcpy(work, numbers, size_t{4} * n);
  // Code 1 means that the mapping worked but met a character variable. It counts as success here,
  // and the caller decides whether such a variable is acceptable.
  const int32_t rc = MapEffectVariables(dataSet, md, n, work, positions);
  *character = rc == 1;
  for (int32_t i = 0; first != nullptr && i < n; ++i) {
    if (work[i] != 0) {
      *first = positions[i];
      break;
    }
  }
  return rc == 0 || rc == 1;
}

// The result points into the descriptor and is not a copy, and it need not end where the name
// ends, so callers must use *length. That is held to 0 through 32 before trailing blanks are
// trimmed.
const char* VariableName(const VariableRecord* v, int32_t* length) {
  *length = 0;
  if (v == nullptr || v->descriptor == nullptr) return "";
  const int32_t n = v->descriptor->nameLength < 0 ? 0 : v->descriptor->nameLength > 32 ? 32 : v->descriptor->nameLength;
  *length = static_cast<int32_t>(GetTrimmedLength(v->descriptor->name, n));
  return v->descriptor->name;
}

// One statement being turned into records. The statement owns the slice first[0] to first[count -
// 1] of md->constructedEffects, with count fixed by the sizing walk; vars holds its k distinct
// variable numbers. Each Build routine returns 0 when its records are complete and 1 when the step
// must stop.
struct Builder {
  ModelDescription* md;
  void* dataSet;
  const StatementRecord* r;
  EffectNameText name;
  int32_t* vars;
  int32_t k;
  ConstructedEffect* first;
  int64_t count;
};

// Issues no message: where the user needs one, the caller puts it first. The fixed result 1 lets a
// builder end with "return Reject(b)".
int32_t Reject(Builder* b) {
  JoinReturnCode(&b->md->returnCode, RcOutputFailure);
  return 1;
}

// Makes a single record: the members become classification variable positions and the optional
// weights become covariates.
int32_t BuildMultimember(Builder* b) {
  ModelDescription* md = b->md;
  ConstructedEffect* ce = b->first;
  ce->noEffect = StatementFlag(b->r, FlagNoEffect) ? 1 : 0;
  ce->rowStandardize = StatementFlag(b->r, FlagStdize) ? 1 : 0;
  const int32_t* weights = nullptr;
  const int32_t w = EffectIntList(b->r, EntryWeights, &weights);
  // Weights may be left out, but when given there must be one for each distinct member: 3 members
  // with 2 weights are rejected, with 0 or 3 accepted.
  if (w != 0 && w != b->k) {
    HostPutMessage(MsgGroupEffects, MsgMmWeightCount, EffectNameArg(b->name));
    return Reject(b);
  }
  ce->classVarIndexes = TakeArray<int32_t>(MainAllocator(), b->k, &md->returnCode);
  if (ce->classVarIndexes == nullptr) return 1;
  // A wrong member does not end the loop, so the user gets a message for each of them in one run;
  // the rejection follows after the last.
  bool bad = false;
  for (int32_t m = 0; m < b->k; ++m) {
    const int32_t position = FindClassVarByNumber(md, b->vars[m]);
    if (position < 0) {
      const HostVariableDescriptor* d = DataSetLib()->GetVarInfo(b->dataSet, b->vars[m]);
      const int32_t length = d != nullptr ? static_cast<int32_t>(GetTrimmedLength(d->name, d->nameLength)) : 0;
      HostPutMessage(MsgGroupEffects, MsgMmMemberNotClass, ArgText(d != nullptr ? d->name : "", length),
                     EffectNameArg(b->name));
      bad = true;
      continue;
    }
    md->classVars[position].multimemberUse = 1;
    ce->classVarIndexes[m] = position;
  }
  if (bad) return Reject(b);
  // Set only now that every slot of classVarIndexes is filled; a rejected member would have left a
  // gap in the array.
  ce->classVarCount = static_cast<uint32_t>(b->k);
  if (w > 0) {
    ce->covariateIndexes = TakeArray<int32_t>(MainAllocator(), w, &md->returnCode);
    bool character = false;
    if (ce->covariateIndexes == nullptr || !MapCovariates(md, b->dataSet, w, weights, ce->covariateIndexes, &character)) {
      return 1;
    }
    ce->covariateCount = static_cast<uint32_t>(w);
  }
  // Only the k pointers are made here; the member columns themselves are not filled by this
  // routine.
  ce->memberColumns = TakeArray<int32_t*>(MainAllocator(), b->k, &md->returnCode);
  return ce->memberColumns == nullptr ? 1 : 0;
}

// Sorts the variables into two lists, classification positions and covariate positions, each in
// statement order. How they divide is not known beforehand, so both arrays have room for all k:
// three variables of which one is a classification variable end with counts 1 and 2.
int32_t BuildCollection(Builder* b) {
  ModelDescription* md = b->md;
  ConstructedEffect* ce = b->first;
  ce->classVarIndexes = TakeArray<int32_t>(MainAllocator(), b->k, &md->returnCode);
  ce->covariateIndexes = TakeArray<int32_t>(MainAllocator(), b->k, &md->returnCode);
  if (ce->classVarIndexes == nullptr || ce->covariateIndexes == nullptr) return 1;
  bool bad = false;
  for (int32_t i = 0; i < b->k; ++i) {
    // The classification lookup must come first: a character variable is welcome as a
    // classification variable, and only one that is not in that table is refused below.
    const int32_t position = FindClassVarByNumber(md, b->vars[i]);
    if (position >= 0) {
      ce->classVarIndexes[ce->classVarCount++] = position;
      continue;
    }
    bool character = false;
    int32_t covariate = -1;
    if (!MapCovariates(md, b->dataSet, 1, &b->vars[i], &covariate, &character)) return 1;
    if (character) {
      int32_t length = 0;
      const char* text = VariableName(&md->covariates[covariate], &length);
      HostPutMessage(MsgGroupEffects, MsgCollectionCharacter, ArgText(text, length), EffectNameArg(b->name));
      bad = true;
      continue;
    }
    ce->covariateIndexes[ce->covariateCount++] = covariate;
  }
  return bad ? Reject(b) : 0;
}

// Appends text to a name being made in a block of `room` bytes.
void Append(char* out, int32_t room, int32_t* length, const char* text, int64_t n) {
  // Text that does not fit is cut without notice: at most room - 1 characters are kept and the
  // terminator is always written. The block needs at least one byte, and *length must be below
  // room on entry.
  for (int64_t i = 0; i < n && *length < room - 1; ++i) out[(*length)++] = text[i];
  out[*length] = '\0';
}

// The statement's variables as covariates, all numeric: their positions,
// or null after a failure or a rejection (message issued).
int32_t* NumericCovariates(Builder* b) {
  ModelDescription* md = b->md;
  auto* positions = TakeArray<int32_t>(MainAllocator(), b->k, &md->returnCode);
  bool character = false;
  // Stays -1 when no entry was marked as character; the message then shows an empty name instead
  // of indexing md->covariates with it.
  int32_t first = -1;
  if (positions == nullptr || !MapCovariates(md, b->dataSet, b->k, b->vars, positions, &character, &first)) {
    return nullptr;
  }
  if (!character) return positions;
  int32_t length = 0;
  const char* text = first >= 0 ? VariableName(&md->covariates[first], &length) : "";
  HostPutMessage(MsgGroupEffects, MsgEffectCharacterVariable, ArgText(text, length), EffectNameArg(b->name));
  Reject(b);
  return nullptr;
}

// A record's own copy of a group's spline options. The knot arrays are
// the record's own: the data pass places each record's knots on its own
// variable and scale, so no two records may share the slots it writes.
// The sorted knot list is read only and stays shared. Null after a
// reported shortage of memory.
SplineDetails* CopySplineDetails(ModelDescription* md, const SplineDetails* sd) {
  // The struct copy carries over every option and the pointer to the shared knot list. The members
  // replaced afterwards are those that may not be shared.
  auto* own = TakeArray<SplineDetails>(MainAllocator(), 1, &md->returnCode);
  if (own == nullptr) return nullptr;
  *own = *sd;
  own->knotsPerVariable = TakeArray<int32_t>(MainAllocator(), sd->variableCount, &md->returnCode);
  own->knots = TakeArray<double*>(MainAllocator(), sd->variableCount, &md->returnCode);
  // The totals and work pointers copied from the source would describe the source's knots and
  // blocks, so the new record starts without them.
  own->totalKnots = 0;
  own->columnsPerVariable = 0;
  own->basisWork = nullptr;
  own->basisWork2 = nullptr;
  return own->knotsPerVariable != nullptr && own->knots != nullptr ? own : nullptr;
}

// Produces one of two shapes. Without separation a single record carries all k variables.
// Otherwise there is a record for each variable and scale, and with splitting one for each column
// of those, in the order variable, scale, column.
int32_t BuildSpline(Builder* b) {
  ModelDescription* md = b->md;
  int32_t* positions = NumericCovariates(b);
  if (positions == nullptr) return 1;
  auto* sd = TakeArray<SplineDetails>(MainAllocator(), 1, &md->returnCode);
  if (sd == nullptr) return 1;
  if (SetUpSplineEffect(md, sd, b->k, b->r, b->name.text, b->name.length) != 0) return 1;
  if (!sd->separate) {
    ConstructedEffect* ce = b->first;
    ce->covariateIndexes = positions;
    ce->covariateCount = static_cast<uint32_t>(b->k);
    ce->variableCount = static_cast<uint32_t>(b->k);
    ce->splineDetails = sd;
    return 0;
  }
  SplineChoice c{};
  if (!ResolveSplineChoice(md, b->r, &c)) return 1;
  // Any knot method but multiscale gives the range 0 to 0, so the scale loops run exactly once and
  // the knot count comes from sd->knotCount.
  const int32_t firstScale = sd->knotMethod == KnotMultiscale ? sd->startScale : 0;
  const int32_t lastScale = sd->knotMethod == KnotMultiscale ? sd->endScale : 0;
  int64_t allColumns = 0;
  for (int32_t s = firstScale; s <= lastScale; ++s) {
    // Scale s has 2 to the power s knots: scales 0 to 2 have 1, 2 and 4. The shift is done in 64
    // bits, as the sum is.
    allColumns += SplineColumnsOf(c, sd->knotMethod == KnotMultiscale ? int64_t{1} << s : sd->knotCount);
  }
  int64_t at = 0;
  for (int32_t v = 0; v < b->k; ++v) {
    for (int32_t s = firstScale; s <= lastScale; ++s) {
      const int64_t cols = SplineColumnsOf(c, sd->knotMethod == KnotMultiscale ? int64_t{1} << s : sd->knotCount);
      const int64_t parts = sd->split ? cols : 1;
      // The first record of this variable and scale owns the columns of the records split from it.
      // With two variables, one scale and 7 split columns, records 0 to 6 have owner 0 and records
      // 7 to 13 have owner 7, with slots 0 to 6 in both groups.
      const int64_t owner = at;
      for (int64_t j = 0; j < parts; ++j, ++at) {
        // The slice holds only the records that were counted; going on would write into the
        // records of the next statement or past the array.
        if (at >= b->count) return Reject(b);
        ConstructedEffect* ce = b->first + at;
        SplineDetails* own = sd;
        // The statement's first record keeps sd itself and later ones take copies. Only that first
        // record keeps computesData set, whatever the number of variables or scales.
        if (at > 0) {
          own = CopySplineDetails(md, sd);
          if (own == nullptr) return 1;
          ce->computesData = 0;
        }
        own->scaleOfRecord = s;
        ce->splineDetails = own;
        ce->grouped = 1;
        // The column total of the whole statement, over all variables and scales, so it is the
        // same on each of its records.
        ce->levelCount = static_cast<uint32_t>(allColumns * b->k);
        // Points into the shared positions array, one element for each variable. The array must
        // live as long as the records, and no record may release it alone.
        ce->covariateIndexes = positions + v;
        ce->covariateCount = 1;
        ce->variableCount = 1;
        // Owners are indexes into md->constructedEffects, while `owner` counts from the
        // statement's first record, so the start of the slice is added.
        ce->ownerIndex = static_cast<uint32_t>((b->first - md->constructedEffects) + owner);
        ce->sharesColumns = j > 0 ? 1 : 0;
        ce->slotIndex = static_cast<uint32_t>(j);
        char text[256];
        int32_t length = 0;
        text[0] = '\0';
        Append(text, sizeof text, &length, b->name.text, b->name.length);
        // Each part of the name appears only when it tells records apart: the variable with
        // several variables, the scale with several scales, the column with splitting. An effect
        // "spl" may give "spl_x_S2:3". The column number starts at 1 although slotIndex starts at
        // 0.
        if (b->k > 1) {
          int32_t n = 0;
          const char* vn = VariableName(&md->covariates[positions[v]], &n);
          Append(text, sizeof text, &length, "_", 1);
          Append(text, sizeof text, &length, vn, n);
        }
        char number[24];
        if (lastScale > firstScale) {
          Append(text, sizeof text, &length, "_S", 2);
          Append(text, sizeof text, &length, number, FormatDecimal(s, number));
        }
        if (parts > 1) {
          Append(text, sizeof text, &length, ":", 1);
          Append(text, sizeof text, &length, number, FormatDecimal(j + 1, number));
        }
        ce->name = CopyText(md, text, length);
        if (ce->name == nullptr) return 1;
        ce->nameLength = static_cast<uint32_t>(length);
      }
    }
  }
  // Too few records is as wrong as too many: the rest of the slice would stay without spline
  // details.
  return at == b->count ? 0 : Reject(b);
}

// Monomials degree by degree (the enumeration order of the columns).
int32_t EnumerateMonomials(ModelDescription* md, PolynomialDetails* pd, const int32_t* positions) {
  // Degree j is made by putting each variable i in front of the degree j - 1 monomials whose
  // leading variable is not below i. The factors of a monomial are therefore in ascending order
  // and each product comes up once. Variables x, y and degree 2 give x, y, x*x, x*y, y*y.
  const int32_t k = pd->variableCount;
  const int32_t d = pd->degree;
  const int32_t n = pd->monomialCount;
  int64_t factorTotal = 0;
  // Degree-d monomials are at most n; factors at most n x d.
  pd->factors = TakeArray<int32_t>(MainAllocator(), int64_t{n} * d, &md->returnCode);
  // One entry more than there are monomials, so that the factors of monomial m are always those
  // from factorStarts[m] up to factorStarts[m + 1], the last one included.
  pd->factorStarts = TakeArray<int32_t>(MainAllocator(), n + 1, &md->returnCode);
  pd->monomialVariable = TakeArray<int32_t>(MainAllocator(), n, &md->returnCode);
  pd->perDegreeCounts = TakeArray<int32_t>(MainAllocator(), d, &md->returnCode);
  pd->degreeStarts = TakeArray<int32_t>(MainAllocator(), d, &md->returnCode);
  pd->startsByVariable = TakeArray<int32_t>(MainAllocator(), int64_t{d} * k, &md->returnCode);
  // The enumeration compares variables by their place in the statement. Covariate positions need
  // not follow that order, so the factors are collected as indexes here and translated into
  // pd->factors at the end.
  auto* indexes =
      TakeArray<int32_t>(MainAllocator(), int64_t{n} * d, &md->returnCode);  // variable indexes, like factors
  if (pd->factors == nullptr || pd->factorStarts == nullptr || pd->monomialVariable == nullptr ||
      pd->perDegreeCounts == nullptr || pd->degreeStarts == nullptr || pd->startsByVariable == nullptr ||
      indexes == nullptr) {
    return 1;
  }
  int32_t made = 0;
  auto add = [&](int32_t leading, const int32_t* rest, int32_t restLength) {
    // Drop a monomial with a variable repeated more than maxPower times.
    int32_t run = 1;
    // The run starts at 1 for the leading variable. With maxPower 2, x in front of x*x reaches 3
    // and is dropped. Anything later built on a dropped monomial would keep its long run, so
    // leaving it out loses nothing at higher degrees.
    for (int32_t i = 0; i < restLength; ++i) {
      run = rest[i] == (i == 0 ? leading : rest[i - 1]) ? run + 1 : 1;
      if (run > pd->maxPower) return;
    }
    // The arrays have room for n monomials; this keeps the writes below inside them.
    if (made >= n) return;
    const int64_t start = factorTotal;
    indexes[factorTotal++] = leading;
    // `rest` lies in an earlier part of this same array. Reading it while appending is sound
    // because the array has its full size from the start and does not move.
    for (int32_t i = 0; i < restLength; ++i) indexes[factorTotal++] = rest[i];
    pd->factorStarts[made] = static_cast<int32_t>(start);
    pd->monomialVariable[made] = leading;
    ++made;
  };
  for (int32_t j = 1; j <= d; ++j) {
    pd->degreeStarts[j - 1] = made;
    // The range of the previous degree is fixed before anything of degree j is added, so the loop
    // over m does not run into the monomials it is making. For two variables and j = 2 it is 0 to
    // 2.
    const int32_t previousStart = j > 1 ? pd->degreeStarts[j - 2] : 0;
    const int32_t previousEnd = j > 1 ? pd->degreeStarts[j - 1] : 0;
    for (int32_t i = 0; i < k; ++i) {
      // Row j - 1 holds where the degree j monomials led by each variable begin. For two variables
      // and degree 2 the rows are 0, 1 and 2, 4.
      pd->startsByVariable[(j - 1) * k + i] = made;
      if (j == 1) {
        add(i, nullptr, 0);
        continue;
      }
      for (int32_t m = previousStart; m < previousEnd; ++m) {
        // A smaller leading variable would repeat a product already made: y in front of x is the
        // x*y that came from x.
        if (pd->monomialVariable[m] < i) continue;
        add(i, indexes + pd->factorStarts[m], j - 1);
      }
    }
    pd->perDegreeCounts[j - 1] = made - pd->degreeStarts[j - 1];
  }
  // The sizing walk counted the monomials this walk makes.
  CHECK_INVARIANT(made == n && factorTotal <= int64_t{n} * d);
  // Closes the list of starts. Two variables at degree 2 give 0, 1, 2, 4, 6, 8.
  pd->factorStarts[made] = static_cast<int32_t>(factorTotal);
  for (int64_t f = 0; f < factorTotal; ++f) pd->factors[f] = positions[indexes[f]];
  pd->monomialCount = made;
  return made == n ? 0 : 1;
}

// Makes one PolynomialDetails for the statement, shared by all its records, and then either a
// single record with all monomials as columns or one record for each monomial.
int32_t BuildPolynomial(Builder* b) {
  ModelDescription* md = b->md;
  const StatementRecord* r = b->r;
  // Tested before the variables are mapped, so a classification variable gets its own message and
  // not the one for character variables.
  if (HasClassVarInList(md, b->k, b->vars)) {
    HostPutMessage(MsgGroupEffects, MsgPolyClassVariable, EffectNameArg(b->name));
    return Reject(b);
  }
  int32_t* positions = NumericCovariates(b);
  if (positions == nullptr) return 1;
  auto* pd = TakeArray<PolynomialDetails>(MainAllocator(), 1, &md->returnCode);
  if (pd == nullptr) return 1;
  pd->variableCount = b->k;
  pd->variablePositions = positions;
  pd->degree = static_cast<int32_t>(EffectNumber(r, EntryDegree, 1));
  // The default equals the degree, which no run of equal factors can exceed, so without the option
  // no monomial is dropped.
  pd->maxPower = static_cast<int32_t>(EffectNumber(r, EntryMaxPower, pd->degree));
  pd->noSeparate = StatementFlag(r, FlagNoSeparate) ? 1 : 0;
  const int64_t monomials = CountMonomials(b->k, pd->degree, pd->maxPower, kMaxConstructedColumns);
  pd->monomialCount = static_cast<int32_t>(monomials);
  // A shortage of memory is already in the return code; a mismatch of the count is not, so Reject
  // records it.
  if (EnumerateMonomials(md, pd, positions) != 0) return md->returnCode >= RcNoMemory ? 1 : Reject(b);
  const bool standardize = StatementFlag(r, FlagStandardize);
  if (standardize) {
    pd->standardizeKind = static_cast<uint8_t>(EffectNumber(r, EntryStdKind, StandardizeCenterScale));
    pd->standardizeMethod = static_cast<uint8_t>(EffectNumber(r, EntryStdMethod, StandardizeRange));
  }
  // Centers and scales are made only for the kinds that use them: centering alone has no scales,
  // scaling alone no centers, and the combined kind has both.
  if (pd->standardizeKind == StandardizeCenter || pd->standardizeKind == StandardizeCenterScale) {
    pd->centers = TakeArray<double>(MainAllocator(), b->k, &md->returnCode);
    if (pd->centers == nullptr) return 1;
  }
  if (pd->standardizeKind == StandardizeScale || pd->standardizeKind == StandardizeCenterScale) {
    pd->scales = TakeArray<double>(MainAllocator(), b->k, &md->returnCode);
    if (pd->scales == nullptr) return 1;
  }
  pd->standardWork = TakeArray<double>(MainAllocator(), b->k, &md->returnCode);
  if (pd->standardWork == nullptr) return 1;
  const char* text = nullptr;
  int32_t length = 0;
  if (pd->standardizeKind != StandardizeNone) {
    // The default applies only when the option is absent; a prefix given as empty stays empty.
    // Without standardizing, prefix stays unset with length 0, and Append then does not read it.
    if (!EffectText(r, EntryPrefix, &text, &length)) {
      text = "s_";
      length = 2;
    }
    pd->prefix = CopyText(md, text, length);
    pd->prefixLength = length;
  }
  if (!EffectText(r, EntryExponent, &text, &length)) {
    text = "^";
    length = 1;
  }
  pd->exponentSymbol = CopyText(md, text, length);
  pd->exponentLength = length;
  if (!EffectText(r, EntryProduct, &text, &length)) {
    text = "*";
    length = 1;
  }
  pd->productSymbol = CopyText(md, text, length);
  pd->productLength = length;
  pd->expand = StatementFlag(r, FlagExpand) ? 1 : 0;
  // Writing a power out as repeated factors leaves no place for an exponent symbol. The symbol
  // wins: the user is warned and the expansion is turned off before any name is made.
  if (pd->expand && StatementFlag(r, FlagExponent)) {
    HostPutMessage(MsgGroupEffects, MsgPolyExponentExpand, EffectNameArg(b->name));
    JoinReturnCode(&md->returnCode, RcWarning);
    pd->expand = 0;
  }
  // Has a meaning only for separate records, whose names are made from monomials; the single
  // record already carries the effect's name.
  pd->includeName = StatementFlag(r, FlagIncludeName) && !pd->noSeparate ? 1 : 0;
  if (pd->exponentSymbol == nullptr || pd->productSymbol == nullptr) return 1;
  if (pd->noSeparate) {
    ConstructedEffect* ce = b->first;
    ce->polyDetails = pd;
    ce->covariateIndexes = positions;
    ce->covariateCount = static_cast<uint32_t>(b->k);
    ce->variableCount = static_cast<uint32_t>(b->k);
    ce->columnCount = static_cast<uint32_t>(pd->monomialCount);
    return NamePolynomialColumns(md, ce, b->name.text, b->name.length) != 0 ? 1 : 0;
  }
  // One record for each monomial, so the enumeration and the sizing walk must agree before the
  // slice is written.
  if (pd->monomialCount != b->count) return Reject(b);
  for (int32_t m = 0; m < pd->monomialCount; ++m) {
    ConstructedEffect* ce = b->first + m;
    ce->polyDetails = pd;
    ce->grouped = 1;
    ce->ownerIndex = static_cast<uint32_t>(b->first - md->constructedEffects);
    ce->levelCount = static_cast<uint32_t>(pd->monomialCount);
    // A slice of the shared factor list in which a power repeats its position. For x, y, x*x,
    // record 2 takes factors 2 and 3, both x, so covariateCount is 2 while variableCount stays the
    // number of variables in the statement.
    ce->covariateIndexes = pd->factors + pd->factorStarts[m];
    ce->covariateCount = static_cast<uint32_t>(pd->factorStarts[m + 1] - pd->factorStarts[m]);
    ce->variableCount = static_cast<uint32_t>(b->k);
    ce->columnCount = 1;
    ce->sharesColumns = m > 0 ? 1 : 0;
    ce->slotIndex = static_cast<uint32_t>(m);
    // The first record computes the data for the whole group; the others refer to it through
    // ownerIndex and find their column by slotIndex.
    if (m > 0) ce->computesData = 0;
    if (NamePolynomialColumns(md, ce, b->name.text, b->name.length) != 0) return 1;
  }
  return 0;
}

// Makes a single record and may enlarge the table of classification variables on the way. The
// variables are held as positions in the tables of md, not as addresses.
int32_t BuildLag(Builder* b) {
  ModelDescription* md = b->md;
  const StatementRecord* r = b->r;
  ConstructedEffect* ce = b->first;
  auto* ld = TakeArray<LagDetails>(MainAllocator(), 1, &md->returnCode);
  if (ld == nullptr) return 1;
  ld->lagCount = static_cast<int32_t>(EffectNumber(r, EntryLagCount, 1));
  // -1 stands for none: no ROLE variable, and no row reached yet.
  ld->designRoleVar = -1;
  ld->currentRow = -1;
  ld->showLevels = StatementFlag(r, FlagLevels) ? 1 : 0;
  const int32_t* period = nullptr;
  const int32_t* within = nullptr;
  if (EffectIntList(r, EntryPeriod, &period) == 0) {
    HostPutMessage(MsgGroupEffects, MsgLagNoPeriod, EffectNameArg(b->name));
    return Reject(b);
  }
  const int32_t withinCount = EffectIntList(r, EntryWithin, &within);
  if (withinCount == 0) {
    HostPutMessage(MsgGroupEffects, MsgLagNoWithin, EffectNameArg(b->name));
    return Reject(b);
  }
  // The PERIOD and WITHIN variables become classification variables
  // first: the lagged variable may be one of them.
  auto addClass = [&](int32_t number) -> int32_t {
    // A variable already in the table keeps its own parameterization; only one added here gets
    // paramCode 2. The result is its position, or -1 when it could not be added.
    if (FindClassVarByNumber(md, number) >= 0) return FindClassVarByNumber(md, number);
    if (AddClassVariables(b->dataSet, md, nullptr, &number) != 0) return -1;
    const int32_t position = FindClassVarByNumber(md, number);
    if (position >= 0) md->classVars[position].paramCode = 2;
    return position;
  };
  ld->periodVar = addClass(period[0]);
  ld->withinVars = TakeArray<int32_t>(MainAllocator(), withinCount, &md->returnCode);
  if (ld->periodVar < 0 || ld->withinVars == nullptr) return 1;
  for (int32_t i = 0; i < withinCount; ++i) {
    ld->withinVars[i] = addClass(within[i]);
    if (ld->withinVars[i] < 0) return 1;
  }
  ld->withinCount = withinCount;
  // Looked up only after the additions above, and not added itself: a lagged variable that is
  // neither declared as classification nor named in PERIOD or WITHIN is rejected.
  const int32_t lagged = FindClassVarByNumber(md, b->vars[0]);
  if (lagged < 0) {
    const HostVariableDescriptor* d = DataSetLib()->GetVarInfo(b->dataSet, b->vars[0]);
    const int32_t length = d != nullptr ? static_cast<int32_t>(GetTrimmedLength(d->name, d->nameLength)) : 0;
    HostPutMessage(MsgGroupEffects, MsgLagNotClass, ArgText(d != nullptr ? d->name : "", length), EffectNameArg(b->name));
    return Reject(b);
  }
  ld->laggedVar = lagged;
  const int32_t* role = nullptr;
  // The role is optional. When present, its covariate is recorded twice: in the lag details, and
  // as the record's only covariate, where code that goes through covariateIndexes finds it.
  if (EffectIntList(r, EntryRole, &role) > 0) {
    int32_t position = -1;
    bool character = false;
    if (!MapCovariates(md, b->dataSet, 1, role, &position, &character)) return 1;
    ld->designRoleVar = position;
    ce->covariateIndexes = static_cast<int32_t*>(TakeBlock(MainAllocator(), 4, &md->returnCode));
    if (ce->covariateIndexes == nullptr) return 1;
    ce->covariateIndexes[0] = position;
    ce->covariateCount = 1;
  }
  // One WITHIN variable and no role gives 0; a second WITHIN variable or a role gives 1.
  ld->listed = withinCount > 1 || ld->designRoleVar >= 0 ? 1 : 0;
  ce->classVarIndexes = static_cast<int32_t*>(TakeBlock(MainAllocator(), 4, &md->returnCode));
  if (ce->classVarIndexes == nullptr) return 1;
  ce->classVarIndexes[0] = lagged;
  ce->classVarCount = 1;
  ce->lagDetails = ld;
  if (ld->listed) {
    // Takes the first empty slot. The table was sized in the first walk from the count kept by
    // SizeEffectStatement, so both must hold the same view of which lags are listed.
    for (uint32_t t = 0; t < md->lagTableCount; ++t) {
      if (md->lagTables[t] == nullptr) {
        md->lagTables[t] = ld;
        break;
      }
    }
  }
  return 0;
}

// The EFFECT statement's delimiter and the names of its records.
void FinishStatement(Builder* b) {
  // Runs only after the builder has succeeded, and fills what the builders leave open: the
  // delimiter, missing names and the group name.
  ModelDescription* md = b->md;
  char delimiter = ' ';
  // Without DETAILS the delimiter option is not even read and the blank stays. With it, "--" gives
  // '-' and a warning, and an empty text keeps the blank, also with a warning.
  if (StatementFlag(b->r, FlagDetails)) {
    const char* text = nullptr;
    int32_t length = 0;
    if (EffectText(b->r, EntryDelimiter, &text, &length)) {
      if (length == 0) {
        HostPutMessage(MsgGroupEffects, MsgDelimiterEmpty, EffectNameArg(b->name));
        JoinReturnCode(&md->returnCode, RcWarning);
      } else {
        if (length > 1) {
          HostPutMessage(MsgGroupEffects, MsgDelimiterLong, EffectNameArg(b->name));
          JoinReturnCode(&md->returnCode, RcWarning);
        }
        delimiter = text[0];
      }
    }
  }
  // The copied group name is one block shared by all records of the statement. In the other case
  // groupName is the same pointer as the record's name. Neither may be released record by record.
  const bool copyGroupName = b->count >= 2 || b->first->effectType == ConstructedPolynomial;
  char* groupName = copyGroupName ? CopyText(md, b->name.text, b->name.length) : nullptr;
  for (int64_t i = 0; i < b->count; ++i) {
    ConstructedEffect* ce = b->first + i;
    ce->delimiter = delimiter;
    // Separate spline records and polynomial records were named by their builders; overwriting
    // those names would lose the variable, scale or monomial in them.
    if (ce->name == nullptr) {
      ce->name = CopyText(md, b->name.text, b->name.length);
      ce->nameLength = static_cast<uint32_t>(b->name.length);
    }
    ce->groupName = copyGroupName ? groupName : ce->name;
    ce->groupNameLength = static_cast<uint32_t>(copyGroupName ? b->name.length : ce->nameLength);
  }
  // Only the first record carries the group size; the others keep what they had.
  b->first->groupSize = static_cast<uint32_t>(b->count);
}

// The moment-sum records a polynomial asked for, over every covariate that
// a constructed effect uses.
int32_t MakeMomentSums(ModelDescription* md) {
  bool plain = false;
  bool weighted = false;
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    const PolynomialDetails* pd = md->constructedEffects[i].polyDetails;
    // Records of one polynomial share their details and are looked at repeatedly, which does no
    // harm because the two flags can only go from false to true.
    if (pd == nullptr || pd->standardizeKind == StandardizeNone) continue;
    plain = plain || pd->standardizeMethod == StandardizeMoments;
    weighted = weighted || pd->standardizeMethod == StandardizeWeightedMoments;
  }
  if (!plain && !weighted) return 0;
  // One mark for each covariate, so that a covariate used by several effects, or several times in
  // one monomial, enters the list once and n counts distinct covariates.
  auto* used = static_cast<uint8_t*>(TakeBlock(MainAllocator(), md->covariateCount, &md->returnCode));
  if (used == nullptr) return 1;
  int32_t n = 0;
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    const ConstructedEffect* ce = &md->constructedEffects[i];
    for (uint32_t c = 0; c < ce->covariateCount; ++c) {
      const int32_t p = ce->covariateIndexes[c];
      if (p >= 0 && static_cast<uint32_t>(p) < md->covariateCount && !used[p]) {
        used[p] = 1;
        ++n;
      }
    }
  }
  // Pass 0 makes the plain sums and pass 1 the weighted ones, each with its own arrays, and only
  // when some polynomial asked for that method.
  for (int32_t pass = 0; pass < 2; ++pass) {
    if ((pass == 0 && !plain) || (pass == 1 && !weighted)) continue;
    auto* s = TakeArray<StandardizationSums>(MainAllocator(), 1, &md->returnCode);
    if (s == nullptr) return 1;
    s->sums = TakeArray<double>(MainAllocator(), md->covariateCount, &md->returnCode);
    s->squares = TakeArray<double>(MainAllocator(), md->covariateCount, &md->returnCode);
    s->covariateList = TakeArray<int32_t>(MainAllocator(), n, &md->returnCode);
    if (s->sums == nullptr || s->squares == nullptr || s->covariateList == nullptr) return 1;
    // The list comes out ascending whatever the order of use: uses of 4, 1, 4 give the list 1, 4.
    // The sums have room for all covariates, the list only for the n used.
    for (uint32_t p = 0; p < md->covariateCount; ++p) {
      if (used[p]) s->covariateList[s->covariateListCount++] = static_cast<int32_t>(p);
    }
    (pass == 0 ? md->momentSums : md->weightedMomentSums) = s;
  }
  return 0;
}

}  // namespace

// The options are read first and then reconciled, and the order matters: the basis decides which
// knot methods remain, the method decides on separate records, and those decide the array sizes.
// Conflicts that can be settled give a warning and go on; a result of 1 means a shortage of memory
// or a knot list that cannot be used.
int32_t SetUpSplineEffect(ModelDescription* md, SplineDetails* sd, int32_t variables, const StatementRecord* r,
                          const char* nameText, int32_t nameLength) {
  auto warn = [&](int32_t number) {
    HostPutMessage(MsgGroupEffects, number, ArgText(nameText, nameLength));
    JoinReturnCode(&md->returnCode, RcWarning);
  };
  sd->natural = StatementFlag(r, FlagNatural) ? 1 : 0;
  sd->split = StatementFlag(r, FlagSplit) || (md->dataFlags & DataSplitSplines) != 0 ? 1 : 0;
  sd->degree = static_cast<int32_t>(EffectNumber(r, EntryDegree, 3));
  const int32_t givenBasis = static_cast<int32_t>(EffectNumber(r, EntryBasis, 3));
  // Zero is a legitimate limit, so the missing value is what marks a limit that was not given.
  sd->knotMin = EffectOptionGiven(r, EntryKnotMin) ? EffectNumber(r, EntryKnotMin, 0) : StandardMissingValue();
  sd->knotMax = EffectOptionGiven(r, EntryKnotMax) ? EffectNumber(r, EntryKnotMax, 0) : StandardMissingValue();
  sd->knotMethod = static_cast<uint8_t>(EffectNumber(r, EntryKnotMethod, KnotEqual));
  sd->powers = StatementFlag(r, FlagNoPowers) ? 0 : StatementFlag(r, FlagNoInt) ? 1 : 2;
  sd->dataBoundary = StatementFlag(r, FlagDataBoundary) ? 1 : 0;
  if (givenBasis == 1 && sd->natural) warn(MsgNaturalBspline);
  // Choice 1 is the B-spline and 2 the truncated power basis; any other value follows the natural
  // option. The next statement then forces the truncated power basis for natural splines, also
  // over an explicit 1, which is why that pair was warned about.
  sd->basis = givenBasis == 1 ? SplineBasisBSpline : givenBasis == 2 ? SplineBasisTpf
                                                                      : (sd->natural ? SplineBasisTpf : SplineBasisBSpline);
  if (sd->natural) sd->basis = SplineBasisTpf;
  const bool limits = !IsMissingValue(sd->knotMin) || !IsMissingValue(sd->knotMax);
  if (sd->basis == SplineBasisTpf) {
    // Replaced before sd->separate is worked out below, so a multiscale request that falls back to
    // equal knots does not cause separate records by itself.
    if (sd->knotMethod == KnotMultiscale) {
      warn(MsgTpfMultiscale);
      sd->knotMethod = KnotEqual;
    }
    if (limits) warn(MsgTpfKnotLimits);
    if (sd->dataBoundary) warn(MsgTpfDataBoundary);
    if (sd->knotMethod == KnotListWithBoundary) {
      warn(MsgTpfListWithBoundary);
      sd->knotMethod = KnotList;
    }
  } else if (limits && (sd->dataBoundary || sd->knotMethod == KnotListWithBoundary)) {
    warn(sd->dataBoundary ? MsgBsplineBoundaryLimits : MsgBoundaryListLimits);
    // A boundary taken from the data or from the knot list wins over explicit limits; both limits
    // go, even if only one was given.
    sd->knotMin = StandardMissingValue();
    sd->knotMax = StandardMissingValue();
  }
  // Must come before the knot list is cleaned, because the degree governs how many repeats of a
  // knot are kept.
  if (sd->natural && sd->degree != 3) {
    warn(MsgNaturalDegree);
    sd->degree = 3;
  }
  // Splitting and multiscale knots imply separate records even when SEPARATE is not given.
  sd->separate = sd->split || StatementFlag(r, FlagSeparate) || sd->knotMethod == KnotMultiscale ? 1 : 0;
  // A separate record holds a single variable, so the knot arrays need one slot; otherwise they
  // need one for each variable.
  sd->variableCount = sd->separate ? 1 : variables;
  sd->knotsPerVariable = TakeArray<int32_t>(MainAllocator(), sd->variableCount, &md->returnCode);
  sd->knots = TakeArray<double*>(MainAllocator(), sd->variableCount, &md->returnCode);
  if (sd->knotsPerVariable == nullptr || sd->knots == nullptr) return 1;
  sd->startScale = static_cast<int32_t>(EffectNumber(r, EntryStartScale, 0));
  sd->endScale = static_cast<int32_t>(EffectNumber(r, EntryEndScale, 7));
  if (sd->knotMethod == KnotEqual || sd->knotMethod == KnotPercentiles) {
    sd->knotCount = static_cast<int32_t>(EffectNumber(r, EntryKnotCount, 3));
  } else if (sd->knotMethod == KnotList || sd->knotMethod == KnotRangeFractions ||
             sd->knotMethod == KnotListWithBoundary) {
    const double* list = nullptr;
    const int32_t n = EffectNumberList(r, EntryKnotList, &list);
    // Room for at least one knot, so an empty list does not ask for a block of no size.
    sd->knotList = TakeArray<double>(MainAllocator(), n > 0 ? n : 1, &md->returnCode);
    if (sd->knotList == nullptr) return 1;
    bool dropped = false;
    const int32_t out = CleanKnotList(list, n, sd->degree, sd->knotList, &dropped);
    if (dropped) {
      HostPutMessage(MsgGroupEffects, MsgRepeatedKnotsDropped, ArgText(nameText, nameLength), ArgInt(sd->degree + 1));
      JoinReturnCode(&md->returnCode, RcWarning);
    }
    // The number left after cleaning, not the number the user listed; the column counts follow
    // from it.
    sd->knotCount = out;
    // The list has to supply the boundary knots as well: at degree 3 it needs at least 6 knots
    // after cleaning, and 5 are refused.
    if (sd->knotMethod == KnotListWithBoundary && sd->basis == SplineBasisBSpline && out < 2 * sd->degree) {
      HostPutMessage(MsgGroupEffects, MsgBoundaryListShort, ArgInt(sd->degree), ArgInt(2 * sd->degree));
      JoinReturnCode(&md->returnCode, RcOutputFailure);
      return 1;
    }
    // The list is sorted, so equal knots are neighbors and one comparison with the previous knot
    // finds them.
    if (sd->natural) {
      for (int32_t i = 1; i < out; ++i) {
        if (sd->knotList[i] != sd->knotList[i - 1]) continue;
        HostPutMessage(MsgGroupEffects, MsgNaturalListRepeats, ArgText(nameText, nameLength));
        JoinReturnCode(&md->returnCode, RcOutputFailure);
        return 1;
      }
    }
  }
  return 0;
}

int32_t NameMonomial(const ModelDescription* md, const PolynomialDetails* pd, int32_t factorCount,
                     const int32_t* factors, char* out, int32_t room) {
  int32_t length = 0;
  out[0] = '\0';
  // Each turn handles one run of equal factors, so equal factors must be adjacent, as
  // EnumerateMonomials leaves them. With the default symbols x, x, y gives "x^2*y", with expansion
  // "x*x*y", and with the prefix "s_" it gives "s_x^2*s_y".
  for (int32_t i = 0; i < factorCount;) {
    int32_t p = 1;
    while (i + p < factorCount && factors[i + p] == factors[i]) ++p;
    if (i > 0) Append(out, room, &length, pd->productSymbol, pd->productLength);
    int32_t n = 0;
    const char* vn = VariableName(&md->covariates[factors[i]], &n);
    Append(out, room, &length, pd->prefix, pd->prefixLength);
    Append(out, room, &length, vn, n);
    if (p > 1 && pd->expand) {
      for (int32_t t = 1; t < p; ++t) {
        Append(out, room, &length, pd->productSymbol, pd->productLength);
        Append(out, room, &length, pd->prefix, pd->prefixLength);
        Append(out, room, &length, vn, n);
      }
    } else if (p > 1) {
      char number[24];
      const int32_t digits = FormatDecimal(p, number);
      Append(out, room, &length, pd->exponentSymbol, pd->exponentLength);
      Append(out, room, &length, number, digits);
    }
    i += p;
  }
  return length;
}

// Does nothing for records that are not polynomial. A lone record gets the effect's name and a
// label for each column; a grouped record stands for one monomial, which makes its name.
int32_t NamePolynomialColumns(ModelDescription* md, ConstructedEffect* ce, const char* name, int32_t nameLength) {
  const PolynomialDetails* pd = ce->polyDetails;
  if (ce->effectType != ConstructedPolynomial || pd == nullptr) return 0;
  char text[512];
  if (!ce->grouped) {
    ce->name = CopyText(md, name, nameLength);
    ce->nameLength = static_cast<uint32_t>(nameLength);
    ce->labels = TakeArray<char*>(MainAllocator(), pd->monomialCount, &md->returnCode);
    ce->labelLengths = TakeArray<uint32_t>(MainAllocator(), pd->monomialCount, &md->returnCode);
    if (ce->name == nullptr || ce->labels == nullptr || ce->labelLengths == nullptr) return RcNoMemory;
    for (int32_t m = 0; m < pd->monomialCount; ++m) {
      const int32_t n = NameMonomial(md, pd, pd->factorStarts[m + 1] - pd->factorStarts[m],
                                     pd->factors + pd->factorStarts[m], text, sizeof text);
      ce->labels[m] = CopyText(md, text, n);
      if (ce->labels[m] == nullptr) return RcNoMemory;
      ce->labelLengths[m] = static_cast<uint32_t>(n);
      // The widest label is tracked from the zero the record starts with.
      if (static_cast<uint32_t>(n) > ce->maxLabelLength) ce->maxLabelLength = static_cast<uint32_t>(n);
    }
    return 0;
  }
  // A name already set is kept, and its block is not replaced.
  if (ce->name != nullptr) return 0;
  int32_t length = 0;
  text[0] = '\0';
  if (pd->includeName) {
    Append(text, sizeof text, &length, name, nameLength);
    Append(text, sizeof text, &length, "_", 1);
  }
  // NameMonomial counts from 0 at the address it is given, so its result is added to the length so
  // far. The remaining room is at least 1, because Append stops at 511 characters of the 512.
  length += NameMonomial(md, pd, static_cast<int32_t>(ce->covariateCount), ce->covariateIndexes, text + length,
                         static_cast<int32_t>(sizeof text) - length);
  ce->name = CopyText(md, text, length);
  ce->nameLength = static_cast<uint32_t>(length);
  return ce->name == nullptr ? RcNoMemory : 0;
}

int32_t ProcessEffectStatements(ModelDescription* md, void* dataSet, StatementRecord* first) {
  int32_t statements = 0;
  for (StatementRecord* r = first; r != nullptr; r = r->next) statements += IsEffectStatement(r) ? 1 : 0;
  // Set even when there is no EFFECT statement, and before any step that can fail.
  md->effectStatementsDone = 1;
  if (statements == 0) return 0;

  // Pass 1: the records of every statement.
  auto* counts = TakeArray<int64_t>(MainAllocator(), statements, &md->returnCode);
  if (counts == nullptr) return 1;
  int64_t total = 0;
  int32_t lagTables = 0;
  int32_t s = 0;
  for (StatementRecord* r = first; r != nullptr; r = r->next) {
    if (!IsEffectStatement(r)) continue;
    const int32_t* numbers = nullptr;
    int32_t* vars = nullptr;
    const int32_t listed = EffectIntList(r, EntryVariables, &numbers);
    // An empty list is passed on as k = 0, so it is SizeEffectStatement that deals with a
    // statement without variables.
    const int32_t k = listed > 0 ? StatementVariables(md, r, &vars) : 0;
    if (k < 0) return 1;
    counts[s] = SizeEffectStatement(md, r, k, EffectNameOf(r), &lagTables);
    // A count of 0 means that the statement was refused; an accepted one makes at least one
    // record.
    if (counts[s] == 0) return 1;
    total += counts[s++];
    // Tested after each statement, so the sum cannot grow far past the bound and fits the 32-bit
    // counts stored below.
    if (total > kMaxConstructedColumns) {
      EffectTooLarge(md, EffectNameOf(r));
      return 1;
    }
  }
  // All records are made in one array that does not grow later. The builders rely on this when
  // they hold pointers into it and store owners as indexes.
  md->constructedEffects = TakeArray<ConstructedEffect>(MainAllocator(), total, &md->returnCode);
  md->effectStatementTable =
      static_cast<EffectStatementSpan*>(TakeBlock(MainAllocator(), int64_t{8} * statements, &md->returnCode));
  if (md->constructedEffects == nullptr || md->effectStatementTable == nullptr) return 1;
  md->constructedCount = static_cast<uint32_t>(total);
  if (lagTables > 0) {
    md->lagTables = TakeArray<void*>(MainAllocator(), lagTables, &md->returnCode);
    if (md->lagTables == nullptr) return 1;
    md->lagTableCount = static_cast<uint32_t>(lagTables);
  }

  // Pass 2: fill the records.
  int64_t at = 0;
  s = 0;
  for (StatementRecord* r = first; r != nullptr; r = r->next) {
    if (!IsEffectStatement(r)) continue;
    // A fresh Builder for each statement. The statements are visited in the same order as in the
    // first walk, and s moves only on EFFECT statements, so counts[s] belongs to this one.
    Builder b{};
    b.md = md;
    b.dataSet = dataSet;
    b.r = r;
    b.name = EffectNameOf(r);
    b.k = StatementVariables(md, r, &b.vars);
    b.first = md->constructedEffects + at;
    b.count = counts[s];
    if (b.k < 0) return 1;
    const auto type = static_cast<uint32_t>(EffectNumber(r, EntryType, 0));
    // Defaults for an independent record: it owns itself and computes its own data. The builders
    // of grouped records change both for the records that depend on another.
    for (int64_t i = 0; i < b.count; ++i) {
      b.first[i].effectType = type;
      b.first[i].computesData = 1;
      b.first[i].details = StatementFlag(r, FlagDetails) ? 1 : 0;
      b.first[i].ownerIndex = static_cast<uint32_t>(at + i);
    }
    int32_t rc = 0;
    switch (type) {
      case ConstructedMultimember: rc = BuildMultimember(&b); break;
      case ConstructedCollection: rc = BuildCollection(&b); break;
      case ConstructedSpline: rc = BuildSpline(&b); break;
      case ConstructedPolynomial: rc = BuildPolynomial(&b); break;
      case ConstructedLag: rc = BuildLag(&b); break;
      default:
        rc = Reject(&b);
        break;
    }
    if (rc != 0) {
      // Covers the builder paths that end without setting a failure code of their own.
      JoinReturnCode(&md->returnCode, RcOutputFailure);
      return 1;
    }
    FinishStatement(&b);
    // First record and number of records: counts of 1, 5 and 2 give the spans 0/1, 1/5 and 6/2.
    md->effectStatementTable[s] = {static_cast<uint32_t>(at), static_cast<uint32_t>(b.count)};
    at += b.count;
    ++s;
  }
  // Comes last because the sums range over the covariates of all records, including those of
  // statements that follow the polynomial asking for them.
  return MakeMomentSums(md);
}
