// Statement text -> the statement records the host's parser builds with
// the module's grammar: the record names, their option flags and the kind
// and value of every option-block entry.
//
// Dump: the record name, "fN" for each flag set, then "eN=" for each entry
// that is present: a number, "choiceN", "[numbers]", "ds:LIB.MEMBER",
// 'text', vars(names, "|" for -1), names(texts), effects (an effect list),
// opts(options), ints(integers); "mark" is the post-fit mark of entry 1.
#include <gtest/gtest.h>

#include "tests/statements/statement_harness.h"

namespace {

using statements_test::Harness;
using statements_test::ParseRun;

// The text is appended directly after "data=d", so a case begins with a blank to add a PROC option
// or with ";" to add a statement. The records are compared as a whole list, so an extra record
// fails as much as a missing one.
struct RecordCase {
  const char* statements;  // after "proc talvorn data=d"
  std::vector<std::string> records;
};

// The PROC record of a step whose PROC statement only names the data.
const char* const kProc = "TALVORN e3=ds:WORK.D";

class Records : public ::testing::Test {
 protected:
  // One harness parses the cases in turn, so a case must not depend on what an earlier one left
  // behind. The checks do not stop at a mismatch: the remaining cases still run, and the statement
  // text in the message tells which one failed.
  void check(const std::vector<RecordCase>& cases) {
    for (const RecordCase& c : cases) {
      const ParseRun run = harness_.parse(std::string("proc talvorn data=d") + c.statements);
      EXPECT_EQ(run.status, 0) << c.statements;
      // The first error is read only when the list has one, because the message is also built from
      // runs that had none.
      EXPECT_TRUE(run.errors.empty()) << c.statements << ": " << (run.errors.empty() ? "" : run.errors[0].text);
      EXPECT_EQ(run.records, c.records) << c.statements;
    }
  }
  Harness harness_;
};

// A number and a data set for the same option share a flag but use different entries: TOTAL=100
// fills entry 4 and N=RATES entry 35, both with flag 1. RATE= and R= do the same with flag 2 and
// entries 5 and 34. TRUNCATE sets flag 8 with or without a value, and only a value fills entry 15.
TEST_F(Records, ProcOptions) {
  check({
      {";", {kProc}},
      {" total=100;", {"TALVORN f1 e3=ds:WORK.D e4=100"}},
      {" n=rates;", {"TALVORN f1 e3=ds:WORK.D e35=ds:WORK.RATES"}},
      {" rate=0.05;", {"TALVORN f2 e3=ds:WORK.D e5=0.05"}},
      {" r=rates;", {"TALVORN f2 e3=ds:WORK.D e34=ds:WORK.RATES"}},
      {" norateadj;", {"TALVORN f4 e3=ds:WORK.D"}},
      {" alpha=0.1;", {"TALVORN e3=ds:WORK.D e6=0.1"}},
      {" truncate;", {"TALVORN f8 e3=ds:WORK.D"}},
      {" truncate=10;", {"TALVORN f8 e3=ds:WORK.D e15=10"}},
      {" debugbrr missing usecleandata nomcar;", {"TALVORN f11 f13 f16 f17 e3=ds:WORK.D"}},
      // DATA= may come after other options.
      {" ; ", {kProc}},
  });
  // This bypasses check(), which writes DATA= first in every case. The dump lists entries by
  // number, so entry 3 still comes before entry 6 although ALPHA= was written first.
  const ParseRun late = harness_.parse("proc talvorn alpha=0.2 data=d;");
  EXPECT_EQ(late.records, statements_test::Lines({"TALVORN e3=ds:WORK.D e6=0.2"}));
}

// Ten spellings reduce to four choices, so code that reads the record needs to handle only the
// numbers 1 to 4. For example FMT, EXTERNAL and the one-t FORMATED all give choice 3, the same as
// FORMATTED. No flag is set for ORDER=.
TEST_F(Records, OrderChoicesAndTheirAliases) {
  check({
      {" order=data;", {"TALVORN e3=ds:WORK.D e27=choice1"}},
      {" order=freq;", {"TALVORN e3=ds:WORK.D e27=choice2"}},
      {" order=formatted;", {"TALVORN e3=ds:WORK.D e27=choice3"}},
      {" order=formated;", {"TALVORN e3=ds:WORK.D e27=choice3"}},
      {" order=external;", {"TALVORN e3=ds:WORK.D e27=choice3"}},
      {" order=fmt;", {"TALVORN e3=ds:WORK.D e27=choice3"}},
      {" order=internal;", {"TALVORN e3=ds:WORK.D e27=choice4"}},
      {" order=raw;", {"TALVORN e3=ds:WORK.D e27=choice4"}},
      {" order=unformatted;", {"TALVORN e3=ds:WORK.D e27=choice4"}},
      {" order=unfmt;", {"TALVORN e3=ds:WORK.D e27=choice4"}},
  });
}

// Every method sets flag 15 and puts its choice in entry 25: 1 for TAYLOR, 2 for the jackknife and
// 6 for BRR. The output weights go to entry 29 under both replication methods, so their many
// spellings must end in one place. In "brr(fay, h=rates, reps=4)" flag 10 is set but entry 21
// stays absent, while FAY=0.25 sets both.
TEST_F(Records, VarianceMethodsAndTheirOptions) {
  check({
      {" varmethod=taylor;", {"TALVORN f15 e3=ds:WORK.D e25=choice1"}},
      {" method=jk;", {"TALVORN f15 e3=ds:WORK.D e25=choice2"}},
      {" m=jackknife(outjkcoefs=jk outweights=wts);",
       {"TALVORN f15 e3=ds:WORK.D e25=choice2 e29=ds:WORK.WTS e31=ds:WORK.JK"}},
      {" m=jk(outjkcoef=j1);", {"TALVORN f15 e3=ds:WORK.D e25=choice2 e31=ds:WORK.J1"}},
      {" m=jk(outjkcoeffs=j1 outweight=w1);", {"TALVORN f15 e3=ds:WORK.D e25=choice2 e29=ds:WORK.W1 e31=ds:WORK.J1"}},
      {" m=jk(outjkcoeff=j1, outwts=w1);", {"TALVORN f15 e3=ds:WORK.D e25=choice2 e29=ds:WORK.W1 e31=ds:WORK.J1"}},
      {" m=jk(outjkmult=j1 outwt=w1);", {"TALVORN f15 e3=ds:WORK.D e25=choice2 e29=ds:WORK.W1 e31=ds:WORK.J1"}},
      {" m=jk(outjackmult=j1 outwgts=w1);", {"TALVORN f15 e3=ds:WORK.D e25=choice2 e29=ds:WORK.W1 e31=ds:WORK.J1"}},
      {" m=jk(outwgt=w1);", {"TALVORN f15 e3=ds:WORK.D e25=choice2 e29=ds:WORK.W1"}},
      {" varmethod=brr(reps=8 hadamard=rates fay=0.25 printh outweights=w2);",
       {"TALVORN f10 f14 f15 e3=ds:WORK.D e19=8 e20=ds:WORK.RATES e21=0.25 e25=choice6 e29=ds:WORK.W2"}},
      // FAY without a value sets only its flag; H is HADAMARD; commas may separate.
      {" varmethod=brr(fay, h=rates, reps=4);",
       {"TALVORN f10 f15 e3=ds:WORK.D e19=4 e20=ds:WORK.RATES e25=choice6"}},
      {" varmethod=brr;", {"TALVORN f15 e3=ds:WORK.D e25=choice6"}},
  });
}

// These statements add no record, so each case expects a single line. BY shows only its variables
// here; the order is kept elsewhere. A variable range is expanded, so x1-x3 becomes three names.
// Coefficients may be a plain list, a list with commas or a range that includes its end: (0 to 1
// by 0.25) gives 0, 0.25, 0.5, 0.75 and 1. A data set name instead of numbers goes to entry 33
// rather than 30.
TEST_F(Records, StatementsThatWriteIntoTheProcRecord) {
  check({
      {"; by a;", {"TALVORN e0=vars(a) e3=ds:WORK.D"}},
      {"; by descending a b notsorted;", {"TALVORN e0=vars(a b) e3=ds:WORK.D"}},
      {"; strata a b / nocollapse list;", {"TALVORN f6 f7 e3=ds:WORK.D e10=vars(a b)"}},
      {"; stratum a;", {"TALVORN e3=ds:WORK.D e10=vars(a)"}},
      {"; cluster c;", {"TALVORN e3=ds:WORK.D e11=vars(c)"}},
      {"; clusters c a;", {"TALVORN e3=ds:WORK.D e11=vars(c a)"}},
      {"; class a s;", {"TALVORN e2=vars(a s) e3=ds:WORK.D"}},
      {"; classes b;", {"TALVORN e2=vars(b) e3=ds:WORK.D"}},
      {"; weight w;", {"TALVORN e3=ds:WORK.D e12=vars(w)"}},
      {"; wgt w;", {"TALVORN e3=ds:WORK.D e12=vars(w)"}},
      // Two DOMAIN terms: A, then B*C; -1 opens each term.
      {"; domain a b*c;", {"TALVORN e3=ds:WORK.D e16=vars(| a | b c)"}},
      {"; subgroup s;", {"TALVORN e3=ds:WORK.D e16=vars(| s)"}},
      {"; repweights x1-x3 / df=10 jkcoefs=0.5 0.5 0.5;",
       {"TALVORN e3=ds:WORK.D e22=vars(x1 x2 x3) e28=10 e30=[0.5 0.5 0.5]"}},
      {"; repweight x1 / jkcoef=(1 to 3);", {"TALVORN e3=ds:WORK.D e22=vars(x1) e30=[1 2 3]"}},
      {"; repwgt x1 / jkcoeffs=(0 to 1 by 0.25);", {"TALVORN e3=ds:WORK.D e22=vars(x1) e30=[0 0.25 0.5 0.75 1]"}},
      {"; repwgts x1 / jkcoeff=1, 2;", {"TALVORN e3=ds:WORK.D e22=vars(x1) e30=[1 2]"}},
      {"; repwt x1 / jkmult=rates;", {"TALVORN e3=ds:WORK.D e22=vars(x1) e33=ds:WORK.RATES"}},
      {"; repwts x1 x2 / jackmult=(-1 1);", {"TALVORN e3=ds:WORK.D e22=vars(x1 x2) e30=[-1 1]"}},
  });
  // A CLUSTER statement has no record of its own.
  EXPECT_EQ(harness_.parse("proc talvorn data=d; cluster c;").records.size(), 1u);
}

// The record keeps only the BY names, so direction and NOTSORTED can be checked only through this
// request. DESCENDING applies to the one variable after it: a is descending and b is not, while
// NOTSORTED holds for the whole statement.
TEST_F(Records, ByHandsItsOrderToTheDataSetLayer) {
  const ParseRun run = harness_.parse("proc talvorn data=d; by descending a b notsorted;");
  const qax::ByRequest& by = run.by;
  // The size is asserted, not just expected, because the lines below index both elements.
  ASSERT_EQ(by.variables.size(), 2u);
  EXPECT_EQ(by.variables[0].name, "a");
  EXPECT_TRUE(by.variables[0].descending);
  EXPECT_EQ(by.variables[1].name, "b");
  EXPECT_FALSE(by.variables[1].descending);
  EXPECT_TRUE(by.notSorted);
}

TEST_F(Records, ModelAndItsOptions) {
  check({
      {"; model y = a;", {kProc, "MODEL e1=effects e2=vars(y)"}},
      // The effect list may be empty.
      {"; model y = ;", {kProc, "MODEL e1=effects e2=vars(y)"}},
      {"; model y x1 = a / noint covb deff xpx solution inverse clparm anova adjrsq parmlabel stb;",
       {kProc, "MODEL f1 f2 f10 f12 f13 f18 f19 f20 f21 f22 f23 e1=effects e2=vars(y x1)"}},
      {"; model y = a / x i labelb;", {kProc, "MODEL f12 f18 f22 e1=effects e2=vars(y)"}},
      {"; model y = a / df=5 singular=1e-6;", {kProc, "MODEL f3 e1=effects e2=vars(y) e3=1e-06 e4=5"}},
      {"; model y = a / epsilon=0.001;", {kProc, "MODEL e1=effects e2=vars(y) e3=0.001"}},
      {"; model y = a / vadjust=none;", {kProc, "MODEL e1=effects e2=vars(y) e5=choice3"}},
      {"; model y = a / varadj=df;", {kProc, "MODEL e1=effects e2=vars(y) e5=choice1"}},
      {"; model y = a / adjvar=none;", {kProc, "MODEL e1=effects e2=vars(y) e5=choice3"}},
      {"; model y = a / adjustvar=none;", {kProc, "MODEL e1=effects e2=vars(y) e5=choice3"}},
      {"; model y = a / varadjust=none;", {kProc, "MODEL e1=effects e2=vars(y) e5=choice3"}},
  });
}

// Each statistic has one number for both its flag and its entry. The bare word sets only the flag,
// and "=name" fills the entry as well: P=PH gives flag 3 and entry 3, while L alone gives just
// flag 4. The last case has no OUT=, so entry 1 is absent and the names are still stored.
TEST_F(Records, OutputAndItsAliases) {
  check({
      {"; output out=o p lclm uclm residual stdp;", {kProc, "OUTPUT f3 f4 f5 f6 f7 e1=ds:WORK.O"}},
      {"; output out=o predicted=ph l u=hi r std=se / alpha=0.1;",
       {kProc, "OUTPUT f3 f4 f5 f6 f7 e1=ds:WORK.O e2=0.1 e3=names(ph) e5=names(hi) e7=names(se)"}},
      {"; output pred=a1 lclm=a2 uclm=a3 residual=a4 stdp=a5;",
       {kProc, "OUTPUT f3 f4 f5 f6 f7 e3=names(a1) e4=names(a2) e5=names(a3) e6=names(a4) e7=names(a5)"}},
  });
}

// The counts let a reader cut the flat value list back into effects and rows. In the second case
// one row holds two effects with one value each, giving ends 1 and 2 in entry 2, the row's effect
// count 2 in entry 4 and one row in entry 5. A signed +1 is stored as plain 1, and SINGULAR= and
// EPSILON= share entry 8.
TEST_F(Records, ContrastRowsAndOptions) {
  check({
      // Values counted cumulatively per effect (2, 4, 5), effects per row (1, 2), rows (2).
      {"; contrast 'a vs b' a 1 -1, b 1 -1 c 2 / e singular=1e-4 nofill;",
       {kProc, "CONTRAST f1 f10 e0='a vs b' e1=effects e2=ints(2 4 5) e3=[1 -1 1 -1 2] e4=ints(1 2) e5=2 e8=0.0001"}},
      {"; contrast 'i' intercept 1 a +1 / epsilon=0.01;",
       {kProc, "CONTRAST e0='i' e1=effects e2=ints(1 2) e3=[1 1] e4=ints(2) e5=1 e8=0.01"}},
  });
}

// Entry 1 holds the kind of effect: 1 multimember, 2 collection, 3 spline, 4 polynomial, 5 lag. A
// repeated option replaces the choice but does not clear what the earlier one stored:
// LISTWITHBOUNDARY(1 to 5) followed by MULTISCALE leaves choice 2 in entry 5, yet the five knots
// stay in entry 9. Code that reads the knots therefore has to look at entry 5 first. STARTSCALE
// and STARTLEVEL both fill entry 7.
TEST_F(Records, EffectStatements) {
  check({
      {"; effect sp = spline(x1 x2 / knotmethod=equal(5) degree=2 basis=tpf(noint nopowers) naturalcubic separate "
       "split details databoundary knotmin=0 knotmax=10);",
       {kProc, "EFFECT f1 f4 f5 f6 f7 f10 f11 e0=names(sp) e1=choice3 e2=vars(x1 x2) e5=choice1 e6=5 e10=2 e11=choice2 "
               "e12=0 e13=10"}},
      {"; effect sp = spl(x1 / knotmethod=multiscale(startscale=1 endlevel=3) basis=bspline natural);",
       {kProc, "EFFECT f4 e0=names(sp) e1=choice3 e2=vars(x1) e5=choice2 e7=1 e8=3 e11=choice1"}},
      {"; effect sp = spline(x1 / knotmethod=list(1 2 2 5) restricted);",
       {kProc, "EFFECT f4 e0=names(sp) e1=choice3 e2=vars(x1) e5=choice3 e9=[1 2 2 5]"}},
      {"; effect sp = spline(x1 / knotmethod=rangefractions(0.25 0.5));",
       {kProc, "EFFECT e0=names(sp) e1=choice3 e2=vars(x1) e5=choice4 e9=[0.25 0.5]"}},
      {"; effect sp = spline(x1 / knotmethod=percentiles(4));",
       {kProc, "EFFECT e0=names(sp) e1=choice3 e2=vars(x1) e5=choice5 e6=4"}},
      {"; effect sp = spline(x1 / knotmethod=listwithboundary(1 to 5) knotmethod=multiscale(startlevel=2));",
       {kProc, "EFFECT e0=names(sp) e1=choice3 e2=vars(x1) e5=choice2 e7=2 e9=[1 2 3 4 5]"}},
      {"; effect m = mm(a b / weight=(x1 x2) details(delimiter=',') noeffect stdize);",
       {kProc, "EFFECT f1 f2 f3 e0=names(m) e1=choice1 e2=vars(a b) e3=vars(x1 x2) e4=','"}},
      {"; effect m = multimember(a b / weight=x1 rowstd);",
       {kProc, "EFFECT f3 e0=names(m) e1=choice1 e2=vars(a b) e3=vars(x1)"}},
      {"; effect c1 = collection(x1 s);", {kProc, "EFFECT e0=names(c1) e1=choice2 e2=vars(x1 s)"}},
      {"; effect c1 = variables(x1 / details);", {kProc, "EFFECT f1 e0=names(c1) e1=choice2 e2=vars(x1)"}},
      {"; effect c1 = vars(x1);", {kProc, "EFFECT e0=names(c1) e1=choice2 e2=vars(x1)"}},
      {"; effect p = poly(x1 x2 / degree=3 mdegree=2 noseparate standardize(prefix='z_' method=wmoments)=center "
       "labelstyle=(exponent='**' expand includename productsymbol=none));",
       {kProc, "EFFECT f8 f12 f13 f15 f16 e0=names(p) e1=choice4 e2=vars(x1 x2) e10=3 e14=2 e15='z_' e16=choice2 "
               "e17=choice1 e18='**' e19=''"}},
      {"; effect p = polynomial(x1 / monomialdegree=1 standardize(method=moments prefix=none)=none "
       "labelstyle=productsymbol='.');",
       {kProc, "EFFECT f15 e0=names(p) e1=choice4 e2=vars(x1) e14=1 e15='' e16=choice1 e17=choice0 e19='.'"}},
      {"; effect p = poly(x1 / standardize=scale details);",
       {kProc, "EFFECT f1 f15 e0=names(p) e1=choice4 e2=vars(x1) e17=choice2"}},
      {"; effect l = lag(a / nlag=2 within=(b c) period=t designrole=w details(levels));",
       {kProc, "EFFECT f1 f14 e0=names(l) e1=choice5 e2=vars(a) e20=2 e21=vars(b c) e22=vars(t) e23=vars(w)"}},
      {"; effect l = lag(a / within=b period=t);",
       {kProc, "EFFECT e0=names(l) e1=choice5 e2=vars(a) e21=vars(b) e22=vars(t)"}},
  });
}

// Entry 4 counts values cumulatively, and entry 5 of ESTIMATE counts effects per row: 'e1' has
// values 1 and 1 -1, 'e2' has 1, giving 1 3 4 and 2 1. An LSMESTIMATE row without a label keeps an
// empty name, so 'b row' still lines up with the second row. Bracketed coefficients put the value
// in entry 3 and the levels in entry 9, where [1, 1 2] becomes 2 1 2. E and CL set flags and also
// stay in the option list. STORE keeps its name as text, without adding a library.
TEST_F(Records, PostFitStatementsCarryTheMarkAndTheirOptions) {
  check({
      {"; lsmeans a b / diff=control('1') adjust=tukey cl;",
       {kProc, "LSMEANS f2 mark e2=effects e6=opts(DIFF(CONTROL '1') ADJUST(TUKEY) CL)"}},
      {"; lsmean a;", {kProc, "LSMEANS mark e2=effects"}},
      {"; test a / e3 htype=1,3 chisq;", {kProc, "TEST mark e2=effects e6=opts(E3 HTYPE(1 3) CHISQ)"}},
      {"; slice a*b / sliceby=a plots=meanplot(cl join);",
       {kProc, "SLICE mark e2=effects e6=opts(SLICEBY PLOTS(MEAN(CL CONNECT))) e7=effects"}},
      {"; lsmestimate a 'x' 1 -1, 'y' [1, 1 2] [-1, 2 1] / e;",
       {kProc, "LSMESTIMATE f1 mark e0=names(x y) e2=effects e3=[1 -1 1 -1] e4=ints(2 4) e6=opts(E) e9=ints(2 1 2 2 2 1)"}},
      {"; lsmestimate a 1 -1, 'b row' b 1;",
       {kProc, "LSMESTIMATE mark e0=names( b row) e2=effects e3=[1 -1 1] e4=ints(2 3) e10=effects"}},
      {"; estimate 'e1' intercept 1 a 1 -1, 'e2' b 1 / e cl alpha=0.1;",
       {kProc, "ESTIMATE f1 f2 mark e0=names(e1 e2) e2=effects e3=[1 1 -1 1] e4=ints(1 3 4) e5=ints(2 1) "
               "e6=opts(E CL ALPHA(0.1))"}},
      {"; store out=st / label='my fit';", {kProc, "STORE mark e0=names(st) e3='my fit'"}},
      {"; store outstore=st;", {kProc, "STORE mark e0=names(st)"}},
      {"; itemstore work.st2;", {kProc, "STORE mark e0=names(work.st2)"}},
  });
}

// Options stay in the order written and repeats are kept, so PDIFF=ALL followed by DIFF gives two
// DIFF entries and a reader must decide between them. An option that takes effects leaves just its
// word in the list, while the effects go to entry 7 for SLICEBY and 8 for PLOTBY. The canonical
// word depends on the place: EPSILON= on the statement becomes SINGULAR, but EPS= inside SIMULATE
// stays EPS. The two forms of AT also differ: "x1=1" gives X1(1), and the list form puts the names
// first and then the values.
TEST_F(Records, PostFitOptionsAreKeptWithTheirCanonicalWords) {
  check({
      {"; lsmeans a / at(x1 x2)=(1 2) om=rates adjust=sim(seed=5 acc=0.01 report) stepdown(type=logical(2) "
       "maxtime=10) joint(chisq) lines or upper lowertailed bycat oneway twoway nof e1 eii e3 elsm nofill ilink exp "
       "cov corr divisor=2 testvalue=3 seed=9 df=4 epsilon=1e-5 intercept bylevel means nomeans "
       "plots=(diffplot(center) boxplot) adjdfe=row;",
       {kProc,
        "LSMEANS mark e2=effects e6=opts(AT(X1 X2 1 2) OBSMARGINS(rates) ADJUST(SIMULATE SEED(5) ACC(0.01) REPORT) "
        "STEPDOWN(TYPE(LOGICAL 2) MAXTIME(10)) JOINT(CHISQ) LINES ODDSRATIO UPPER LOWER BYCATEGORY ONEWAY TWOWAY NOF "
        "E1 E2 E3 ELSM NOFILL ILINK EXP COV CORR DIVISOR(2) TESTVALUE(3) SEED(9) DF(4) SINGULAR(1e-05) INTERCEPT "
        "BYLEVEL MEANS NOMEANS PLOTS(DIFF(CENTER) BOX) ADJDFE(ROW))"}},
      {"; lsmeans a / at x1=1 pdiff=all est plot=all diff simple=b;",
       {kProc, "LSMEANS f1 mark e2=effects e6=opts(AT(X1(1)) DIFF(ALL) E PLOTS(ALL) DIFF SLICEBY) e7=effects"}},
      {"; lsmeans a / adjust=bon at means ftest(all label='j') int testmean=1 uppertailed lower bycategory e2 ei "
       "eiii ddf=3 om;",
       {kProc, "LSMEANS mark e2=effects e6=opts(ADJUST(BON) AT(MEANS) JOINT(ALL LABEL('j')) INTERCEPT TESTVALUE(1) "
               "UPPER LOWER BYCATEGORY E2 E1 E3 DF(3) OBSMARGINS)"}},
      {"; lsmeans a / plots=meanplot(sliceby=b plotby=c cl) adjust=simulate(cvadjust(report) threads nothread "
       "eps=0.1 nsamp=100 maxtime=5) adjust=dunnett;",
       {kProc, "LSMEANS mark e2=effects e6=opts(PLOTS(MEAN(SLICEBY PLOTBY CL)) ADJUST(SIMULATE CVADJUST(REPORT) THREADS "
               "NOTHREADS EPS(0.1) NSAMP(100) MAXTIME(5)) ADJUST(DUNNETT)) e7=effects e8=effects"}},
  });
}

TEST_F(Records, RecordsAreChainedInStatementOrder) {
  // Seven statements follow one another here and six records come out, because CLASS fills entry 2
  // of the PROC record instead of adding one. The kinds are mixed on purpose: marked post-fit
  // records must keep their place among the others.
  const ParseRun run = harness_.parse(
      "proc talvorn data=d; class a; model y = a; contrast 'c' a 1; output out=o; estimate 'e' a 1; store st;");
  EXPECT_EQ(run.records,
            statements_test::Lines({"TALVORN e2=vars(a) e3=ds:WORK.D", "MODEL e1=effects e2=vars(y)",
                                    "CONTRAST e0='c' e1=effects e2=ints(1) e3=[1] e4=ints(1) e5=1",
                                    "OUTPUT e1=ds:WORK.O", "ESTIMATE mark e0=names(e) e2=effects e3=[1] e4=ints(1) e5=ints(1)",
                                    "STORE mark e0=names(st)"}));
}

// The same word has two roles within one step: "cl" is a class variable and a model effect before
// it is an ESTIMATE option after the slash. Reserving such words everywhere would break steps with
// variables of these names.
TEST_F(Records, KeywordsAreKeywordsOnlyWhereTheGrammarExpectsThem) {
  // Variables called CL and E, and DATA as a name in an effect list.
  const ParseRun run = harness_.parse("proc talvorn data=d; class cl; model y = cl e / clparm; estimate 'e' e 1 / cl;");
  EXPECT_EQ(run.status, 0);
  // Flag 2 and the CL in the option list come only from the word after the slash in ESTIMATE.
  // MODEL gets flag 19 from CLPARM alone, so its effects cl and e must not set a flag.
  EXPECT_EQ(run.records, statements_test::Lines({"TALVORN e2=vars(CL) e3=ds:WORK.D", "MODEL f19 e1=effects e2=vars(y)",
                                                 "ESTIMATE f2 mark e0=names(e) e2=effects e3=[1] e4=ints(1) e5=ints(1) "
                                                 "e6=opts(CL)"}));
  // The records print an effect list only as "effects", so the actions are needed to prove that cl
  // and e arrived as names. Code 11 is from CLASS, 8/0 7/0 opens the MODEL list and 8/0 7/1 the
  // ESTIMATE list.
  EXPECT_EQ(run.actions, statements_test::Lines({"11", "8/0", "7/0", "0", "1@cl", "5", "6", "0", "1@e", "5", "6", "8/0",
                                                 "7/1", "0", "1@e", "4"}));
}

// Dates count days and times count seconds, both from the start of 1960 or of the day:
// '02jan1960'd is 1, '01:00:30't is 3600 + 30 = 3630, and one minute past midnight on the first
// day is 60 as a datetime. Earlier dates are negative, so '31dec59'd is -1, which also shows that
// the two-digit year is read as 1959. The three missing values stay distinct and must not collapse
// into one.
TEST_F(Records, DatesTimesAndMissingValuesAreNumbers) {
  check({
      {"; repweights x1 / jkcoefs='02jan1960'd '01:00:30't '01jan1960:00:01'dt . .A ._;",
       {"TALVORN e3=ds:WORK.D e22=vars(x1) e30=[1 3630 60 . .A ._]"}},
      {"; repweights x1 / jkcoefs='01mar2000'd '31dec59'd;", {"TALVORN e3=ds:WORK.D e22=vars(x1) e30=[14670 -1]"}},
  });
}

}  // namespace
