// Degrees of freedom, ANOVA fit statistics and, for the Taylor method, the
// linearization covariance with its tests and design effects.
#pragma once

#include <cstdint>

#include "estimation/effect_hypotheses.h"
#include "host/host_root.h"

struct ProcedureContext;
struct FitRecord;

struct EffectTestRecord {
  double fValue;
  double pValue;
  int32_t numDf;
  HypothesisResult* hypothesis;
};

// The degrees of freedom and the ANOVA part of `fit` and, under Taylor
// linearization, its variance from S (the record's scoreSscp, see
// taylor_variance.h), statistics and tests. Returns the running return
// code (possibly 4), or 1016.
int32_t ComputeTaylorStatistics(ProcedureContext* ctx, FitRecord* fit);
// The factor of every stratum's SSCP in S that ComputeTaylorStatistics(ctx,
// fit) will apply: (n - 1)/error df with n its observation count (the
// whole sample's, also for a DOMAIN level), unless VADJUST=NONE; 1 where
// the fit leaves no error df (no variance is formed then).
double TaylorVarianceAdjustment(const ProcedureContext* ctx, const FitRecord* fit);

// ---- pieces shared by the Taylor and the replicate statistics ----------------

// P(F > f) with df1 and df2 degrees of freedom, or the standard missing
// value when f is missing or the upper tail fails.
double UpperFProbability(double f, double df1, double df2);
// They read the fit's b, covariance V, generator copy, pivot flags and
// denominator df, as its fit and the variance method leave them, and the
// context's p.

// The work blocks of the Wald tests, from the context's work pool.
struct WaldTestWork {
  HypothesisRequest request;  // fresh copies of the generator and flags per effect
  double* rows;               // the model test's hypothesis rows, p x p
};

// 0, or 1016 after the report.
int32_t TakeWaldTestWork(ProcedureContext* ctx, WaldTestWork* work);
// Gives the blocks of TakeWaldTestWork back to the work pool once the
// tests are taken.
void ReleaseWaldTestWork(ProcedureContext* ctx, WaldTestWork* work);
// The Wald F tests of every model effect (each with its hypothesis, built
// from fresh copies of the generator and pivot flags, which keeps its row
// count once the test is taken and gives its rows back) and, in the record
// after them, of the model (rows from the Cholesky factor of the X'WX copy
// in its hypothesis, factored in place), with V and the denominator df.
// The running code, or 1016.
int32_t ComputeEffectTests(ProcedureContext* ctx, FitRecord* fit, WaldTestWork* work);
// What a Wald test tests, for ReportPartialRankTest.
enum PartialTestKind : int32_t { PartialModelTest, PartialEffectTest, PartialContrast };
// The NOTE of a test whose variance matrix has rank `rank` for `tested`
// parameters (independent rows of L), when 0 < rank < tested: its Num DF
// is the rank, and the generalized inverse of the sweep has tested a subset
// of the parameters chosen by their order. `name` is the effect's name or
// the contrast's label (unused for the model test); the note names the
// domain level when the fit is a level's.
void ReportPartialRankTest(const ProcedureContext* ctx, const FitRecord* fit, PartialTestKind kind, const char* name,
                           int32_t nameLength, int32_t rank, int32_t tested);
// Design effects are 1 by definition without clusters and without strata
// that survived the pooling.
bool UnitDesignEffects(const ProcedureContext* ctx);
// Whether the variance of parameter i counts as 0: below 1e-37 once its
// column and the response are scaled to reference diagonals of 1 (the
// fit's referenceDiagonals; on the units as they are without them).
bool VarianceIsZero(const ProcedureContext* ctx, const FitRecord* fit, int32_t i, double variance);
// Standard error, t, p-value, limits (CLPARM), SRS variance and design
// effect of every parameter from b, the diagonal of V (a variance below
// 1e-37 is set to 0) and the denominator df. p-values only when `tested`;
// design effects 1 when `unitEffects`, else V_ii over the SRS variance with
// the average sampling fraction (which may raise the code to 4). An exact
// fit (error df >= 1, error SS 0) zeroes V and leaves every t, p and design
// effect missing; so does a variance that ZeroSingularVariances declared
// singular; each gives its note. A variance that is NaN or infinite (an
// overflow) is an ERROR that raises the code to 1008.
void ComputeParameterStatistics(ProcedureContext* ctx, FitRecord* fit, bool tested, bool unitEffects);
