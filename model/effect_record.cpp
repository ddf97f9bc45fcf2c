// The EFFECT statement's record read (its options by entry, its name) and
// the size of the records one statement makes, formed before any is made.
#include "model/effect_record.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "host/name_list.h"
#include "model/constructed_effects.h"
#include "model/effects.h"
#include "numerics/missing_values.h"
#include "numerics/sorting.h"

// A record without an option block, an entry outside the block and an entry marked absent all come
// back as null. The look-ups below reach the options through this function, so they do no bounds
// checks of their own.
const OptionEntry* EffectOption(const StatementRecord* r, int32_t entry) {
  if (r->options == nullptr || entry < 0 || entry >= OptionBlockEntries) return nullptr;
  const OptionEntry* e = &r->options[entry];
  return e->kind == OptionAbsent ? nullptr : e;
}

bool EffectOptionGiven(const StatementRecord* r, int32_t entry) { return EffectOption(r, entry) != nullptr; }

// An option of another kind gives the fallback just as an absent one does, so the caller cannot
// tell the two apart; EffectOptionGiven answers that question.
double EffectNumber(const StatementRecord* r, int32_t entry, double fallback) {
  const OptionEntry* e = EffectOption(r, entry);
  if (e == nullptr || (e->kind != OptionNumber && e->kind != OptionChoice)) return fallback;
  return e->number;
}

// The numbers stay in the statement's record: *numbers points into the option's data, which the
// caller must not free. Go by the returned count, because a list with a count of zero or less
// returns 0 while *numbers is already set.
int32_t EffectIntList(const StatementRecord* r, int32_t entry, const int32_t** numbers) {
  *numbers = nullptr;
  const OptionEntry* e = EffectOption(r, entry);
  if (e == nullptr || (e->kind != OptionVariableList && e->kind != OptionIntegerList) || e->data == nullptr) return 0;
  *numbers = static_cast<const int32_t*>(e->data);
  return e->list.count > 0 ? e->list.count : 0;
}

int32_t EffectNumberList(const StatementRecord* r, int32_t entry, const double** values) {
  *values = nullptr;
  const OptionEntry* e = EffectOption(r, entry);
  if (e == nullptr || e->kind != OptionNumberList || e->data == nullptr) return 0;
  *values = static_cast<const double*>(e->data);
  return e->list.count > 0 ? e->list.count : 0;
}

// A text option without data still returns true, with an empty text of length 0, so a given but
// empty option differs from one that is absent or of another kind.
bool EffectText(const StatementRecord* r, int32_t entry, const char** text, int32_t* length) {
  const OptionEntry* e = EffectOption(r, entry);
  *text = "";
  *length = 0;
  if (e == nullptr || e->kind != OptionText) return false;
  if (e->data != nullptr) {
    *text = static_cast<const char*>(e->data);
    *length = e->list.count > 0 ? e->list.count : 0;
  }
  return true;
}

// The blank after EFFECT is one of the seven characters compared, so a longer name that merely
// starts with EFFECT does not match.
bool IsEffectStatement(const StatementRecord* r) { return CompareNamesNoCase(r->name, 7, "EFFECT ", 7, 0) == 0; }

// Takes the first string of the name list. Without a name list the result is an empty text of
// length 0, which the messages can still print.
EffectNameText EffectNameOf(const StatementRecord* r) {
  EffectNameText n{"", 0};
  const OptionEntry* e = EffectOption(r, EntryName);
  if (e != nullptr && e->kind == OptionNameList) {
    GetNthListString(static_cast<const HostNameListBlock*>(e->data), 0, &n.text, &n.length);
  }
  if (n.length < 0) n.length = 0;
  return n;
}

HostArg EffectNameArg(const EffectNameText& n) { return ArgText(n.text, n.length); }

namespace {

// An option value outside what this implementation can hold: message and
// a rejection with 1012.
bool CheckRange(ModelDescription* md, const EffectNameText& name, const char* option, double value, double lowest,
                double highest) {
  // The test asks whether the value is inside the range, not outside it, so a NaN, which fails
  // both comparisons, is rejected too.
  if (value >= lowest && value <= highest) return true;
  HostPutMessage(MsgGroupEffects, MsgEffectOptionRange, EffectNameArg(name),
                 ArgText(option, static_cast<int32_t>(std::strlen(option))), ArgDouble(value), ArgDouble(lowest),
                 ArgDouble(highest));
  JoinReturnCode(&md->returnCode, RcOutputFailure);
  return false;
}

}  // namespace

// The constant false lets SizeEffectStatement return the call directly: it converts to 0 records,
// the mark of a rejected statement.
bool EffectTooLarge(ModelDescription* md, const EffectNameText& name) {
  HostPutMessage(MsgGroupEffects, MsgEffectTooLarge, EffectNameArg(name));
  JoinReturnCode(&md->returnCode, RcNoMemory);
  return false;
}

// With degree 1 the list 5, 2, 2, 2 is sorted to 2, 2, 2, 5; a run may hold two values, so the
// third 2 goes and the result is 2, 2, 5 with *dropped true. Missing and infinite values left out
// do not set *dropped.
int32_t CleanKnotList(const double* list, int32_t n, int32_t degree, double* out, bool* dropped) {
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (IsMissingValue(list[i]) || !std::isfinite(list[i])) continue;
    out[kept++] = list[i];
  }
  // Sorting has to come before the run count, which sees equal values only when they are
  // neighbours.
  SortAscending(out, kept);
  int32_t length = 0;
  int32_t run = 0;
  *dropped = false;
  for (int32_t i = 0; i < kept; ++i) {
    // The list is compacted in place. The write position is never beyond i, so out[i - 1] still
    // holds its sorted value here, even after earlier values were dropped.
    run = i > 0 && out[i] == out[i - 1] ? run + 1 : 1;
    // The sum is formed in 64 bits because the degree comes from the statement and
    // SizeEffectStatement checks its range only after this count.
    if (run > int64_t{degree} + 1) {
      *dropped = true;
      continue;
    }
    out[length++] = out[i];
  }
  for (int32_t i = 1; i < length; ++i) CHECK_INVARIANT(out[i - 1] <= out[i]);
  return length;
}

// The steps depend on their order: NATURAL settles the basis, the basis settles which knot methods
// remain, and the final degree and method are needed before a knot list is cleaned. No range is
// checked here; SizeEffectStatement does that with the result.
bool ResolveSplineChoice(ModelDescription* md, const StatementRecord* r, SplineChoice* choice) {
  SplineChoice& c = *choice;
  c = SplineChoice{};
  c.natural = StatementFlag(r, FlagNatural) ? 1 : 0;
  c.degree = static_cast<int32_t>(EffectNumber(r, EntryDegree, 3));
  const int32_t given = static_cast<int32_t>(EffectNumber(r, EntryBasis, 3));
  // Choice 1 is the B-spline basis and 2 the truncated power basis; any other value, including the
  // fallback 3, picks the default, which depends on NATURAL.
  c.basis = given == 1 ? SplineBasisBSpline : given == 2 ? SplineBasisTpf : (c.natural ? SplineBasisTpf : SplineBasisBSpline);
  // NATURAL also overrides a B-spline basis that was asked for explicitly.
  if (c.natural) c.basis = SplineBasisTpf;
  c.method = static_cast<uint8_t>(EffectNumber(r, EntryKnotMethod, KnotEqual));
  // The truncated power basis has no multiscale or boundary-list form, so these become equal knots
  // and a plain list. A multiscale request changed this way then reads its knot count below, 3
  // when none is given.
  if (c.basis == SplineBasisTpf && c.method == KnotMultiscale) c.method = KnotEqual;
  if (c.basis == SplineBasisTpf && c.method == KnotListWithBoundary) c.method = KnotList;
  if (c.natural) c.degree = 3;
  // The value counts what is kept: 0 no power columns, 1 the powers without the intercept, 2 both.
  // NOPOWERS wins when NOINT is given as well.
  c.powers = StatementFlag(r, FlagNoPowers) ? 0 : StatementFlag(r, FlagNoInt) ? 1 : 2;
  c.startScale = static_cast<int32_t>(EffectNumber(r, EntryStartScale, 0));
  c.endScale = static_cast<int32_t>(EffectNumber(r, EntryEndScale, 7));
  const double* list = nullptr;
  if (c.method == KnotEqual || c.method == KnotPercentiles) {
    c.knotCount = static_cast<int32_t>(EffectNumber(r, EntryKnotCount, 3));
  } else if (c.method == KnotMultiscale) {
    c.knotCount = 0;
  } else {
    const int32_t n = EffectNumberList(r, EntryKnotList, &list);
    if (n > 0) {
      const int64_t bytes = int64_t{8} * n;
      // The cleaned values are needed just for their number; the block is released at once and the
      // knots themselves are not kept in the choice.
      auto* cleaned = static_cast<double*>(TakeBlock(MainAllocator(), bytes, &md->returnCode));
      if (cleaned == nullptr) return false;
      bool dropped = false;
      c.knotCount = CleanKnotList(list, n, c.degree, cleaned, &dropped);
      ReleaseBlock(MainAllocator(), cleaned, bytes);
    }
  }
  return true;
}

// A cubic B-spline with 3 knots has 3 + 3 + 1 = 7 columns. A natural spline with 3 knots has one
// knot column, x and the intercept, so 3. With a boundary list the result can be negative when
// there are few knots for the degree, and the caller must allow for that.
int64_t SplineColumnsOf(const SplineChoice& c, int64_t knots) {
  const int64_t d = c.degree;
  if (c.basis == SplineBasisBSpline) {
    if (c.method == KnotListWithBoundary) return d == 0 ? knots : knots - d + 1;
    return knots + d + 1;
  }
  int64_t n = c.natural ? (knots >= 3 ? knots - 2 : 0) : knots;
  if (c.powers >= 1) n += c.natural ? 1 : d;
  if (c.powers == 2) n += 1;
  return n;
}

// Each pass adds one variable, giving it every exponent from 0 to m. For k = 2, d = 2, m = 2 the
// ways become 1, 1, 1 and then 1, 2, 3, so the total is 2 + 3 = 5; with m = 1 they end as 1, 2, 1
// and the total is 3. The arrays require d to be at most kMaxPolynomialDegree, which the caller
// has checked.
int64_t CountMonomials(int64_t k, int64_t d, int64_t m, int64_t limit) {
  // ways[t] = exponent vectors over the variables so far with total t.
  int64_t ways[kMaxPolynomialDegree + 1] = {1};
  for (int64_t v = 0; v < k; ++v) {
    int64_t next[kMaxPolynomialDegree + 1] = {};
    for (int64_t t = 0; t <= d; ++t) {
      for (int64_t e = 0; e <= m && e <= t; ++e) {
        next[t] += ways[t - e];
        // Holding the count at limit + 1 prevents overflow and still makes the total below exceed
        // the limit.
        if (next[t] > limit) next[t] = limit + 1;
      }
    }
    std::memcpy(ways, next, sizeof ways);
  }
  // Total degree 0, the constant, is not counted as a monomial.
  int64_t total = 0;
  for (int64_t t = 1; t <= d; ++t) {
    total += ways[t];
    if (total > limit) return -1;
  }
  return total;
}

int64_t SizeEffectStatement(ModelDescription* md, const StatementRecord* r, int32_t variables, const EffectNameText& name,
                            int32_t* lagTables) {
  if (variables == 0) {
    HostPutMessage(MsgGroupEffects, MsgEffectNoVariables, EffectNameArg(name));
    JoinReturnCode(&md->returnCode, RcStructureError);
    return 0;
  }
  const auto type = static_cast<uint32_t>(EffectNumber(r, EntryType, 0));
  switch (type) {
    case ConstructedPolynomial: {
      const double degree = EffectNumber(r, EntryDegree, 1);
      if (!CheckRange(md, name, "DEGREE", degree, 1, kMaxPolynomialDegree)) return 0;
      // Without MDEGREE the bound equals the degree and so excludes nothing.
      const double maxPower = EffectNumber(r, EntryMaxPower, degree);
      if (!CheckRange(md, name, "MDEGREE", maxPower, 1, kMaxPolynomialDegree)) return 0;
      const int64_t n = CountMonomials(variables, static_cast<int64_t>(degree), static_cast<int64_t>(maxPower),
                                       kMaxConstructedColumns);
      if (n < 0) return EffectTooLarge(md, name);
      // NOSEPARATE puts all monomials into one record, but their number has already been held to
      // the column limit.
      return StatementFlag(r, FlagNoSeparate) ? 1 : n;
    }
    case ConstructedLag: {
      const double lags = EffectNumber(r, EntryLagCount, 1);
      if (!CheckRange(md, name, "NLAG", lags, 1, 1e6)) return 0;
      const int32_t* within = nullptr;
      // A lag effect makes one record in either case; the separate counter tells the caller how
      // many statements need a lag table.
      if (EffectIntList(r, EntryWithin, &within) > 1 || EffectOptionGiven(r, EntryRole)) ++*lagTables;
      return 1;
    }
    case ConstructedMultimember:
    case ConstructedCollection:
      return 1;
    case ConstructedSpline: {
      SplineChoice c{};
      if (!ResolveSplineChoice(md, r, &c)) return 0;
      if (!CheckRange(md, name, "DEGREE", c.degree, 0, kMaxSplineDegree)) return 0;
      if ((c.method == KnotEqual || c.method == KnotPercentiles) &&
          !CheckRange(md, name, c.method == KnotEqual ? "EQUAL" : "PERCENTILES", c.knotCount, 0,
                      kMaxConstructedColumns)) {
        return 0;
      }
      int64_t knots = c.knotCount;
      if (c.method == KnotMultiscale) {
        if (!CheckRange(md, name, "STARTSCALE", c.startScale, 0, kMaxSplineScale) ||
            !CheckRange(md, name, "ENDSCALE", c.endScale, 0, kMaxSplineScale)) {
          return 0;
        }
        if (c.startScale > c.endScale) {
          HostPutMessage(MsgGroupEffects, MsgMultiscaleOrder, ArgInt(c.startScale), ArgInt(c.endScale), EffectNameArg(name));
          JoinReturnCode(&md->returnCode, RcOutputFailure);
          return 0;
        }
        // The scales were checked first, so the shift stays in range. The finest scale has the
        // most knots: an end scale of 7 gives 128.
        knots = int64_t{1} << c.endScale;
      }
      // This count serves to reject a spline with nothing left. Three knots in a cubic spline give
      // 7 columns, and NOPOWERS leaves 3; a natural spline with two knots has 2, and NOPOWERS
      // leaves none.
      int64_t columns = c.natural ? knots : c.degree + knots + 1;
      if (c.natural && knots < 3) {
        HostPutMessage(MsgGroupEffects, MsgNaturalFewKnots, EffectNameArg(name));
        JoinReturnCode(&md->returnCode, RcWarning);
        columns = 2;
      }
      // NOPOWERS takes the power columns away: d + 1 of them, but a natural
      // spline has only two (the intercept and x).
      const int64_t powerColumns = c.natural ? 2 : int64_t{c.degree} + 1;
      columns -= c.powers == 0 ? powerColumns : c.powers == 1 ? 1 : 0;
      if (columns < 1) {
        HostPutMessage(MsgGroupEffects, MsgSplineNoColumns, EffectNameArg(name));
        JoinReturnCode(&md->returnCode, RcOutputFailure);
        return 0;
      }
      const bool split = StatementFlag(r, FlagSplit) || (md->dataFlags & DataSplitSplines) != 0;
      // Multiscale splines are always separate, since each scale needs a record of its own.
      const bool separate = split || StatementFlag(r, FlagSeparate) || c.method == KnotMultiscale;
      int64_t perVariable = 0;
      int64_t allColumns = 0;
      const int32_t first = c.method == KnotMultiscale ? c.startScale : 0;
      const int32_t last = c.method == KnotMultiscale ? c.endScale : 0;
      // Other knot methods pass through this loop once. For scales 0 to 2 of a cubic spline the
      // columns are 5, 6 and 8: 3 records per variable, or 19 when split into single columns.
      for (int32_t s = first; s <= last; ++s) {
        const int64_t cols = SplineColumnsOf(c, c.method == KnotMultiscale ? int64_t{1} << s : knots);
        allColumns += cols < 0 ? 0 : cols;
        perVariable += split ? cols : 1;
      }
      // The limit applies to the columns of all variables together, even when they end up in a
      // single record.
      if (allColumns * variables > kMaxConstructedColumns) return EffectTooLarge(md, name);
      return separate ? perVariable * variables : 1;
    }
    default:
      return 1;
  }
}
