// The statement grammar of the procedure: the productions in the host
// parser's grammar dialect, the keyword table and the action table.
//
// The keyword table fixes the symbol numbers: 1 to 19 are token classes,
// 20 to 29 punctuation, 30 to 364 the words, then [ ] _ALL_ _CHARACTER_
// _CHAR_ _NUMERIC_ | and the end symbol. A trailing "$" marks a quiet word,
// which the parser leaves out of its lists of expected words.
//
// The action table gives each #n of the productions its meaning. The flag
// actions keep one flag position in every statement (74 is always flag 1);
// the entry actions name entries of the statement's option block; the
// effect actions carry the effect parser's action code and argument.
#include "frame/grammar.h"

#include <cstring>

#include "common/allocation.h"
#include "host/module_access.h"

namespace {

// The text goes to the parser whole, its own // lines included. Each #n fires where it stands, so
// position matters: #509 names the list's target before varlist fills it, and #379 follows the
// number it stores. Statements beginning with #10 write into the PROC record and open none, so
// their flags and entries must not clash with PROC's: STRATA's #93 and #77 set flags 6 and 7,
// which no PROC option uses. One number may serve several words: #142 is DEBUGBRR in PROC,
// SOLUTION in MODEL and INCLUDENAME in EFFECT, flag 13 each time, kept apart by the record that is
// open.
const char kProductions[] = R"grammar(
// The statements of the TALVORN procedure.
//
// #n is semantic action n of the action table below the text. Entry
// numbers are those of the statement records' option blocks.

// ---- PROC TALVORN

procedure TALVORN : #332 "TALVORN" { procopt } #334 #62 ;

rule procopt
  : "DATA" "=" ds #336 #337
  | <"TOTAL" "N"> "=" #74 ( ds #338 | number #339 )
  | <"RATE" "R"> "=" #75 ( ds #340 | number #341 )
  | "NORATEADJ" #65
  | "ALPHA" "=" positive #72
  | "TRUNCATE" #66 [ "=" positiveint #168 ]
  | "ORDER" "=" ( "DATA" #350 | "FREQ" #351
                | <"FORMATTED" "FORMATED" "EXTERNAL" "FMT"> #352
                | <"INTERNAL" "RAW" "UNFORMATTED" "UNFMT"> #353 )
  | <"VARMETHOD" "METHOD" "M"> "=" varmethod #145
  | "DEBUGBRR" #142
  | "MISSING" #146
  | "USECLEANDATA" #162
  | "NOMCAR" #139 ;

rule varmethod
  : "TAYLOR" #191
  | <"JACKKNIFE" "JK"> #192 [ "(" { jkopt [ "," ] } ")" ]
  | "BRR" #342 [ "(" { brropt [ "," ] } ")" ] ;

rule jkopt
  : <"OUTJKCOEFS" "OUTJKCOEF" "OUTJKCOEFFS" "OUTJKCOEFF" "OUTJKMULT" "OUTJACKMULT"> "=" ds #349
  | outweights "=" ds #348 ;

rule brropt
  : "REPS" "=" positiveint #309
  | <"HADAMARD" "H"> "=" ds #347
  | "FAY" #137 [ "=" number #96 ]
  | "PRINTH" #144
  | outweights "=" ds #348 ;

rule outweights : <"OUTWEIGHTS" "OUTWEIGHT" "OUTWTS" "OUTWT" "OUTWGTS" "OUTWGT"> ;

// ---- statements whose settings go into the PROC record

statement BY : #10 "BY" #11 byitem { byitem } ;
rule byitem : "NOTSORTED" #13 | [ "DESCENDING" #15 ] varitem ;

statement STRATA : #10 #356 <"STRATA" "STRATUM"> varlist [ "/" { "NOCOLLAPSE" #93 | "LIST" #77 } ] ;

statement CLUSTER : #10 #357 <"CLUSTER" "CLUSTERS"> varlist ;

statement CLASS : #10 #354 #355 <"CLASS" "CLASSES"> varlist ;

statement WEIGHT : #10 #358 <"WEIGHT" "WGT"> varitem ;

statement DOMAIN : #10 #359 <"DOMAIN" "SUBGROUP"> domainterm { domainterm } ;
rule domainterm : #147 NAMEX #410 #419 { "*" NAMEX #410 #419 } ;

statement REPWEIGHTS : #10 #360 <"REPWEIGHTS" "REPWEIGHT" "REPWGT" "REPWGTS" "REPWT" "REPWTS"> varlist
                       [ "/" { repweightsopt } ] ;
rule repweightsopt
  : "DF" "=" positive #361
  | <"JKCOEFS" "JKCOEF" "JKCOEFFS" "JKCOEFF" "JKMULT" "JACKMULT"> "="
      ( "(" #246 numberlist ")" | #246 numberlist | ds #362 ) ;

// ---- variable lists in the host's syntax

rule varlist : varitem { varitem } ;
rule varitem
  : NAMEX #410 [ "-" ( "NUMERIC" "-" NAMEX #413
                     | <"CHARACTER" "CHAR"> "-" NAMEX #414
                     | NAMEX #411 )
               | "--" NAMEX #412
               | ":" #415 ] #419
  | "_ALL_" #418 #419
  | "_NUMERIC_" #416 #419
  | <"_CHARACTER_" "_CHAR_"> #417 #419 ;

// ---- numbers

rule ds : NAMEX | QAXDS ;
rule number : INT | NBR | DATE | TIME | DATETIME | MISSING ;
rule signednumber : [ "-" #404 | "+" ] number ;
// Where only a number above 0 makes sense: a "-" before it gets a message
// that says so (the host parser knows these rules by their names).
rule positive : number ;
rule positiveint : INT ;
rule numberlist : numberitem { [ "," ] numberitem } ;
rule numberitem : signednumber #400 [ "TO" signednumber #401 [ "BY" signednumber #402 ] ] #403 ;

// ---- MODEL and its effects

statement MODEL : #363 "MODEL" #364 varlist "=" #365 #50 #52 { effectgroup } [ "/" { modelopt } ] #62 ;

rule modelopt
  : "NOINT" #74 | "COVB" #75 | "DEFF" #137 | <"XPX" "X"> #141 | "SOLUTION" #142 | <"INVERSE" "I"> #163
  | "CLPARM" #166 | "ANOVA" #97 | "ADJRSQ" #98 | <"PARMLABEL" "LABELB"> #105 | "STB" #99
  | "DF" #76 "=" positive #133
  | <"SINGULAR" "EPSILON"> "=" number #132
  | <"VADJUST" "VARADJ" "ADJVAR" "ADJUSTVAR" "VARADJUST"> "=" ( "DF" #366 | "NONE" #367 ) ;

// A group of an effect list: one term, terms joined by bars or one range
// operator, a name prefix, or a list keyword. The effect actions fall at
// the start and end of each term, at each name and operator, and at the
// end of the group.
rule effectgroup
  : "_NUMERIC_" #45 #118
  | <"_CHARACTER_" "_CHAR_"> #46 #118
  | "INTERCEPT" #41 #42
  | effectterm { effectop effectterm } [ "@" number #49 ] #118 ;

rule effectterm
  : #41 NAMEX #43 ( ":" #48 #47
                  | { "*" NAMEX #43 [ ":" ] } [ nesting ] #48 ) ;

rule nesting : "(" NAMEX #124 { [ "*" ] NAMEX #124 } ")" ;

rule effectop
  : "|" #119
  | "-" ( "NUMERIC" "-" #120 | <"CHARACTER" "CHAR"> "-" #121 | #123 )
  | "--" #122 ;

// A one-term effect: of a CONTRAST or ESTIMATE row, of LSMESTIMATE and
// SLICE.
rule oneeffect
  : "INTERCEPT" #41 #42
  | #41 NAMEX #43 { "*" NAMEX #43 } [ nesting ] #42 ;

// ---- OUTPUT

statement OUTPUT : #328 "OUTPUT" { outputitem } #373 [ "/" "ALPHA" "=" positive #379 ] #62 ;

rule outputitem
  : "OUT" "=" ds #374
  | <"P" "PRED" "PREDICTED"> #76 [ "=" NAMEX #375 ]
  | <"LCLM" "L"> #65 [ "=" NAMEX #376 ]
  | <"UCLM" "U"> #92 [ "=" NAMEX #377 ]
  | <"RESIDUAL" "R"> #93 [ "=" NAMEX #378 ]
  | <"STDP" "STD"> #77 [ "=" NAMEX #135 ] ;

// ---- CONTRAST

statement CONTRAST : #368 "CONTRAST" #430 QS #331 #129 contrastrow { "," contrastrow } #130
                     [ "/" { contrastopt } ] #62 ;
rule contrastrow : contrasteffect { contrasteffect } #369 ;
rule contrasteffect : #50 #51 oneeffect { signednumber #431 } #432 ;
rule contrastopt : "E" #74 | <"SINGULAR" "EPSILON"> "=" number #79 | "NOFILL" #137 ;

// ---- EFFECT

statement EFFECT : #500 "EFFECT" #55 NAMEX #501 "=" constructed #62 ;

rule constructed
  : <"MULTIMEMBER" "MM"> #502 "(" #509 varlist [ "/" { multimemberopt } ] ")"
  | <"COLLECTION" "VARIABLES" "VARS"> #503 "(" #509 varlist [ "/" { details } ] ")"
  | <"SPLINE" "SPL"> #504 "(" #509 varlist [ "/" { splineopt } ] ")"
  | <"POLY" "POLYNOMIAL"> #505 "(" #509 varlist [ "/" { polyopt } ] ")"
  | "LAG" #506 "(" #509 varlist [ "/" { lagopt } ] ")" ;

rule details : "DETAILS" #74 [ "(" ( "DELIMITER" "=" QS #511 | "LEVELS" #144 ) ")" ] ;

rule multimemberopt
  : "WEIGHT" "=" ( "(" #510 varlist ")" | #510 varitem )
  | details
  | "NOEFFECT" #75
  | <"STDIZE" "ROWSTD"> #76 ;

rule splineopt
  : "KNOTMETHOD" "=" knotmethod
  | "DEGREE" "=" INT #520
  | "BASIS" "=" ( "BSPLINE" #521 | "TPF" #522 [ "(" { "NOINT" #137 | "NOPOWERS" #139 } ")" ] )
  | "KNOTMIN" "=" signednumber #523
  | "KNOTMAX" "=" signednumber #524
  | <"NATURALCUBIC" "NATURAL" "RESTRICTED"> #65
  | "SEPARATE" #92
  | "SPLIT" #93
  | details
  | "DATABOUNDARY" #77 ;

rule knotmethod
  : "EQUAL" #530 [ "(" INT #531 ")" ]
  | "MULTISCALE" #532 [ "(" { <"STARTLEVEL" "STARTSCALE"> "=" INT #533
                            | <"ENDSCALE" "ENDLEVEL"> "=" INT #534 } ")" ]
  | "LIST" #535 "(" #536 numberlist ")"
  | "RANGEFRACTIONS" #537 "(" #536 numberlist ")"
  | "PERCENTILES" #538 "(" INT #531 ")"
  | "LISTWITHBOUNDARY" #539 "(" #536 numberlist ")" ;

rule polyopt
  : "DEGREE" "=" INT #520
  | <"MDEGREE" "MONOMIALDEGREE"> "=" INT #540
  | "NOSEPARATE" #66
  | "STANDARDIZE" #145 [ "(" { standardizeopt } ")" ]
      [ "=" ( "NONE" #546 | "CENTER" #547 | "SCALE" #548 | "CENTERSCALE" #549 ) ]
  | details
  | "LABELSTYLE" "=" ( "(" { labelstyle } ")" | labelstyle ) ;

rule standardizeopt
  : "PREFIX" "=" ( "NONE" #541 | QS #542 )
  | "METHOD" "=" ( "MOMENTS" #543 | "WMOMENTS" #544 | "RANGE" #545 ) ;

rule labelstyle
  : "EXPONENT" #146 [ "=" QS #550 ]
  | "EXPAND" #141
  | "INCLUDENAME" #142
  | "PRODUCTSYMBOL" "=" ( "NONE" #551 | QS #552 ) ;

rule lagopt
  : "NLAG" "=" INT #560
  | "WITHIN" "=" ( "(" #561 varlist ")" | #561 varitem )
  | "PERIOD" "=" #562 varitem
  | details
  | "DESIGNROLE" "=" #563 varitem ;

// ---- post-fit statements: their effects go to entry 2, their options to
// the generic list of entry 6.

statement LSMEANS : #600 <"LSMEANS" "LSMEAN"> #601 #602 #53 #51 { effectgroup } [ "/" { postfitopt } ] #62 ;

statement TEST : #610 "TEST" #601 #602 #50 #51 { effectgroup } [ "/" { postfitopt } ] #62 ;

statement SLICE : #620 "SLICE" #601 #602 #53 #51 oneeffect [ "/" { postfitopt } ] #62 ;

statement LSMESTIMATE : #630 "LSMESTIMATE" #601 #602 #53 #51 oneeffect lsmrow { "," lsmrow }
                        [ "/" { postfitopt } ] #62 ;
rule lsmrow : [ QS #640 ] [ #642 #53 #52 oneeffect #602 ] lsmvalue { lsmvalue } #645 #641 ;
rule lsmvalue
  : signednumber #652
  | "[" signednumber #652 "," #643 INT #644 { INT #644 } "]" ;

statement ESTIMATE : #650 "ESTIMATE" #601 #602 estimaterow { "," estimaterow } [ "/" { postfitopt } ] #62 ;
rule estimaterow : [ QS #640 ] estimateeffect { estimateeffect } #651 ;
rule estimateeffect : #50 #51 oneeffect { signednumber #652 } #653 ;

statement STORE : #660 <"STORE" "ITEMSTORE"> #601 [ <"OUT" "OUTSTORE"> "=" ] ds #661
                  [ "/" "LABEL" "=" QS #662 ] #62 ;

rule postfitopt
  : <"E" "EST"> #74 #700
  | "CL" #75 #700
  | "COV" #700
  | "CORR" #700
  | "EXP" #700
  | <"ILINK" "ILNK"> #700
  | <"SINGULAR" "EPSILON"> #700 "=" signednumber #701
  | <"DF" "DDF"> #700 "=" signednumber #701
  | "ALPHA" #700 "=" signednumber #701
  | "SEED" #700 "=" signednumber #701
  | "DIVISOR" #700 "=" signednumber #701
  | <"TESTVALUE" "TESTMEAN"> #700 "=" signednumber #701
  | "AT" #700 #702 atspec #703
  | "BYLEVEL" #700
  | <"OBSMARGINS" "OM"> #700 [ "=" ds #701 ]
  | <"DIFF" "DIFFS" "PDIFF" "TDIFF"> #700 [ "=" diffkind ]
  | "ADJDFE" #700 "=" ( "SOURCE" #701 | "ROW" #701 )
  | <"ADJUST" "ADJ" "ADJUSTMENT"> #700 "=" adjustment
  | "LINES" #700
  | <"ODDSRATIO" "ODDSRATIOS" "OR"> #700
  | "STEPDOWN" #700 [ "(" #702 { stepdownopt } #703 ")" ]
  | <"PLOTS" "PLOT"> #700 [ "=" #702 plotspec #703 ]
  | "MEANS" #700
  | "NOMEANS" #700
  | <"JOINT" "FTEST"> #700 [ "(" #702 { jointopt } #703 ")" ]
  | "CHISQ" #700
  | <"UPPER" "UPPERTAILED"> #700
  | <"LOWER" "LOWERTAILED"> #700
  | <"BYCATEGORY" "BYCAT"> #700
  | <"SLICEBY" "SIMPLE"> #700 "=" #704 #53 #52 effectgroup #602
  | "NOF" #700
  | "ONEWAY" #700
  | "TWOWAY" #700
  | "HTYPE" #700 "=" INT #701 { "," INT #701 }
  | <"INTERCEPT" "INT"> #700
  | <"E1" "EI"> #700
  | <"E2" "EII"> #700
  | <"E3" "EIII"> #700
  | "ELSM" #700
  | "NOFILL" #700 ;

rule atspec
  : "MEANS" #700
  | NAMEX #700 "=" signednumber #701
  | "(" NAMEX #700 { NAMEX #700 } ")" "=" "(" signednumber #706 { signednumber #706 } ")" ;

rule diffkind
  : ( "ALL" | "ANOM" | "CONTROL" | "CONTROLL" | "CONTROLU" ) #701
    [ "(" { QS #701 | signednumber #701 } ")" ] ;

rule adjustment
  : ( "BON" | "BONFERRONI" | "SIDAK" | "SID" | "GT2" | "SMM" | "SCHEFFE" | "T" | "TUKEY" | "DUNNETT"
    | "NELSON" ) #701
  | <"SIMULATE" "SIM"> #701 [ "(" #702 { simulateopt } #703 ")" ] ;

rule simulateopt
  : "ACC" #700 "=" signednumber #701
  | <"EPS" "EPSILON"> #700 "=" signednumber #701
  | "NSAMP" #700 "=" INT #701
  | "SEED" #700 "=" signednumber #701
  | "REPORT" #700
  | "CVADJUST" #700 [ "(" #702 { simulateopt } #703 ")" ]
  | <"THREADS" "THREAD"> #700
  | <"NOTHREADS" "NOTHREAD"> #700
  | "MAXTIME" #700 "=" signednumber #701 ;

rule stepdownopt
  : "TYPE" #700 "=" ( "FREE" | "LOGICAL" ) #701 [ "(" INT #701 ")" ]
  | "MAXTIME" #700 "=" signednumber #701
  | "REPORT" #700 ;

rule jointopt : "ALL" #700 | "CHISQ" #700 | "LABEL" #700 "=" QS #701 ;

rule plotspec : plotrequest | "(" plotrequest { plotrequest } ")" ;

rule plotrequest
  : ( "ALL" | "NONE" | <"ANOM" "ANOMPLOT"> | <"BOX" "BOXPLOT"> | <"CONTROL" "CONTROLPLOT" "CTRLPLOT">
    | <"DIFF" "DIFFPLOT" "DIFFOGRAM"> | <"DIST" "DISTPLOT"> | <"MEAN" "MEANPLOT" "LSMEANPLOT"> )
    #700 [ "(" #702 { plotopt } #703 ")" ] ;

rule plotopt
  : ( "ABS" | "NOABS" | "CENTER" | "CL" | "CLBAND" | <"CONNECT" "JOIN"> | "ILINK" | "NOBOX" | "BOX"
    | <"HIST" "HISTOGRAM"> | <"NOHIST" "NOHISTOGRAM"> | "KERNEL" | "NOKERNEL" | "NORMAL" | "NONORMAL"
    | "LINES" | "NOLINES" | "ONLY" | <"ASCENDING" "ASC"> | <"DESCENDING" "DESC"> | <"UNPACK" "UNPACKPANEL"> )
    #700
  | <"ORIENT" "ORIENTATION"> #700 "=" ( <"HORIZ" "HORIZONTAL"> | <"VERT" "VERTICAL"> ) #701
  | ( "NPANEL" | "NPANELPOS" | "NROWS" | "NCOLS" | "ROWS" | "COLS" ) #700 "=" INT #701
  | "SLICEBY" #700 "=" #704 #53 #52 effectgroup #602
  | "PLOTBY" #700 "=" #707 #53 #52 effectgroup #602 ;
)grammar";

// A symbol's number is its array index plus one: "ENDJB" at index 0 is 1, "(" at index 19 is 20
// and "ABS" at index 29 is 30. An insertion therefore renumbers everything after it. The words are
// only roughly alphabetical (TALVORN stands before T), so do not search them as a sorted list.
// FMT, INT and MISSING occur twice, first as a token class and later as a word; the productions
// write the class bare and the word in quotes. The "$" of a quiet word belongs to this table
// alone: the productions quote "RATE" for the entry "RATE$".
const char* const kKeywords[] = {
    "ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE", "TIME", "DATETIME", "MISSING", "VLITERAL",
    "CATNAME", "QAXDS", "RESERVED1", "RESERVED2", "RESERVED3", "RESERVED4", "RESERVED5",
    "(", ")", "*", "+", ",", "-", "/", ":", "=", "@",
    "ABS", "ACC", "ADJ", "ADJDFE", "ADJRSQ", "ADJUST", "ADJUSTMENT", "ADJUSTVAR$", "ADJVAR$", "ALL", "ALPHA",
    "ALT", "ANOM", "ANOMPLOT", "ANOVA", "ASC", "ASCENDING", "AT", "BASIS", "BON", "BONFERRONI", "BOUNDS",
    "BOX", "BOXPLOT", "BRR", "BSPLINE", "BY", "BYCAT", "BYCATEGORY", "BYLEVEL", "C", "CATEGORY", "CENTER",
    "CENTERSCALE", "CHAR", "CHARACTER", "CHISQ", "CHISQUARE", "CL", "CLASS", "CLASSES$", "CLBAND", "CLPARM",
    "CLUSTER", "CLUSTERS$", "COLLECTION", "COLS", "CONNECT", "CONTRAST", "CONTROL", "CONTROLL", "CONTROLPLOT",
    "CONTROLU", "CORR", "COV", "COVB", "CTRLPLOT", "CVADJUST", "DATA", "DATABOUNDARY", "DDF", "DEBUGBRR$",
    "DEFF", "DEGREE", "DELIMITER", "DESC", "DESCENDING", "DESIGNROLE", "DETAILS", "DF", "DIFF", "DIFFOGRAM",
    "DIFFPLOT", "DIFFS", "DIST", "DISTPLOT", "DIVISOR", "DOMAIN", "DUNNETT", "E", "E1", "E2", "E3", "EFFECT",
    "EI", "EII", "EIII", "ELSM", "ENDLEVEL$", "ENDSCALE", "EPS", "EPSILON", "EQUAL", "EST", "ESTIMATE", "EXP",
    "EXPAND", "EXPONENT", "EXTERNAL", "FAY", "FMT", "FORMATED$", "FORMATTED", "FREE", "FREQ", "FTEST$", "GT2",
    "H", "HADAMARD", "HIST", "HISTOGRAM", "HORIZ", "HORIZONTAL", "HTYPE", "I", "ILINK", "ILNK$",
    "INCLUDENAME", "INT$", "INTERCEPT", "INTERNAL", "INVERSE$", "ITEMSTORE$", "JACKKNIFE", "JACKMULT$", "JK",
    "JKCOEF$", "JKCOEFF$", "JKCOEFFS$", "JKCOEFS", "JKMULT$", "JOIN", "JOINT", "KERNEL", "KNOTMAX",
    "KNOTMETHOD", "KNOTMIN", "L", "LABEL", "LABELB$", "LABELSTYLE", "LAG", "LCLM", "LEVEL", "LEVELS", "LINES",
    "LIST", "LISTWITHBOUNDARY", "LOGICAL", "LOWER", "LOWERTAILED", "LSMEAN$", "LSMEANPLOT", "LSMEANS",
    "LSMESTIMATE", "M$", "MAXTIME", "MDEGREE", "MEAN", "MEANPLOT", "MEANS", "METHOD", "MISSING", "MM",
    "MODEL", "MOMENTS", "MONOMIALDEGREE", "MULTIMEMBER", "MULTISCALE", "N", "NATURAL", "NATURALCUBIC",
    "NCOLS", "NELSON", "NLAG", "NOABS", "NOBOX", "NOCOLLAPSE", "NOEFFECT", "NOEST", "NOF", "NOFILL", "NOHIST",
    "NOHISTOGRAM", "NOINT", "NOKERNEL", "NOLINES", "NOMCAR", "NOMEANS", "NONE", "NONORMAL", "NOPOWERS",
    "NORATEADJ$", "NORMAL", "NOSEPARATE", "NOTHREAD$", "NOTHREADS", "NOTSORTED", "NPANEL", "NPANELPOS",
    "NROWS", "NSAMP", "NUMERIC", "OBSMARGINS", "ODDSRATIO", "ODDSRATIOS", "OM$", "ONEWAY$", "ONLY", "OR",
    "ORDER", "ORIENT", "ORIENTATION", "OUT", "OUTJACKMULT$", "OUTJKCOEF$", "OUTJKCOEFF$", "OUTJKCOEFFS$",
    "OUTJKCOEFS", "OUTJKMULT$", "OUTPUT", "OUTSTORE", "OUTWEIGHT$", "OUTWEIGHTS", "OUTWGT$", "OUTWGTS$",
    "OUTWT$", "OUTWTS$", "P", "PAIR", "PANELBY$", "PARMLABEL", "PDIFF", "PERCENTILES", "PERIOD", "PLOT",
    "PLOTBY", "PLOTS", "POLY", "POLYNOMIAL", "PRED", "PREDICTED", "PREFIX", "PRINTH", "PRODUCTSYMBOL",
    "PVAL$", "PVALUE", "R", "RANGE", "RANGEFRACTIONS", "RATE$", "RAW", "REPORT", "REPS", "REPWEIGHT$",
    "REPWEIGHTS", "REPWGT$", "REPWGTS$", "REPWT$", "REPWTS$", "RESIDUAL", "RESTRICTED", "ROW", "ROWS",
    "ROWSTD", "SCALE", "SCHEFFE", "SEED", "SEPARATE", "SID", "SIDAK", "SIM", "SIMPLE", "SIMULATE", "SINGULAR",
    "SLICE", "SLICEBY", "SMM", "SOLUTION", "SOURCE", "SPL", "SPLINE", "SPLIT", "STANDARDIZE", "STARTLEVEL",
    "STARTSCALE$", "STB", "STD", "STDIZE", "STDP", "STEPDOWN", "STORE", "STRATA$", "STRATUM", "SUBGROUP$",
    "TALVORN", "T", "TAYLOR", "TDIFF", "TEST", "TESTMEAN", "TESTVALUE", "THREAD$", "THREADS", "TIMEINC", "TO",
    "TOTAL$", "TPF", "TRUNCATE", "TUKEY", "TWOWAY$", "TYPE", "U", "UCLM", "UNFMT", "UNFORMATTED", "UNPACK",
    "UNPACKPANEL", "UPPER", "UPPERTAILED", "USECLEANDATA$", "VADJUST", "VARADJ$", "VARADJUST$", "VARIABLES$",
    "VARMETHOD", "VARS$", "VERT", "VERTICAL", "WEIGHT", "WGT", "WITHIN", "WMOMENTS", "X", "XPX",
    "[", "]", "_ALL_", "_CHARACTER_", "_CHAR_", "_NUMERIC_", "|", "$$$",
};
// Stops the build when an entry is added or dropped without changing SymKeywordCount, which
// kTemplate also hands over as the table's length. It catches a forgotten comma too, because C++
// joins neighbouring string literals and "ABS" "ACC" would become the single entry "ABSACC". Two
// entries that changed places keep the count and pass unnoticed, so the order has to be checked by
// eye.
static_assert(sizeof kKeywords / sizeof kKeywords[0] == SymKeywordCount, "symbol number = position");

// These four shorthands spell out the six fields of a GrammarAction in declaration order: the #n,
// the kind, three integer arguments and a record name. FLAG(74, 1) gives {74, ActFlag, 1, 0, 0,
// nullptr}, EFFECT(51, 7, 1) gives {51, ActEffect, 7, 1, 0, nullptr}, and only RECORD fills the
// name. A change to the field order of GrammarAction has to be made here as well, since the
// integer fields would otherwise swap without a compile error. The names are undefined after the
// table so that such short macros do not reach later code.
#define FLAG(n, flag) {n, ActFlag, flag, 0, 0, nullptr}
#define EFFECT(n, code, argument) {n, ActEffect, code, argument, 0, nullptr}
#define RECORD(n, name) {n, ActOpenRecord, 0, 0, 0, name}
#define ACT(n, kind, a, b, c) {n, kind, a, b, c, nullptr}

// Rows are grouped by statement, not sorted, and each carries its own #n, so a row's position
// means nothing; each number stands here once. Entry numbers count within one record: entry 3
// takes DATA= in PROC, SINGULAR= in MODEL and the values in CONTRAST. For the CONTRAST row "A 1 -1
// B 1 0 -1", #431 appends five values to entry 3, and #432, fired after each effect, puts the
// running counts 2 and 5 in entry 2. #369 then closes the row, for the two effects that entry 4
// counts. An option with an optional value has both a flag and an entry: TRUNCATE sets flag 8, and
// "=" adds entry 15.
const GrammarAction kActions[] = {
    // Option flags.
    FLAG(65, 4), FLAG(66, 8), FLAG(74, 1), FLAG(75, 2), FLAG(76, 3), FLAG(77, 7), FLAG(92, 5), FLAG(93, 6),
    FLAG(97, 20), FLAG(98, 21), FLAG(99, 23), FLAG(105, 22), FLAG(137, 10), FLAG(139, 11), FLAG(141, 12),
    FLAG(142, 13), FLAG(144, 14), FLAG(145, 15), FLAG(146, 16), FLAG(162, 17), FLAG(163, 18), FLAG(166, 19),

    // Effect-term actions: code, argument.
    EFFECT(41, 0, 0), EFFECT(42, 4, 0), EFFECT(43, 1, 0), EFFECT(45, 10, 6), EFFECT(46, 10, 7), EFFECT(47, 10, 5),
    EFFECT(48, 5, 0), EFFECT(49, 12, 0), EFFECT(50, 8, 0), EFFECT(51, 7, 1), EFFECT(52, 7, 0), EFFECT(53, 8, 1),
    EFFECT(55, 14, 0), EFFECT(118, 6, 0), EFFECT(119, 10, 0), EFFECT(120, 10, 3), EFFECT(121, 10, 4),
    EFFECT(122, 10, 2), EFFECT(123, 10, 1), EFFECT(124, 2, 0), EFFECT(125, 7, 2), EFFECT(355, 11, 0),

    // Statement control.
    ACT(10, ActUseProcRecord, 0, 0, 0), ACT(62, ActEndStatement, 0, 0, 0),

    // PROC TALVORN.
    RECORD(332, "TALVORN"), ACT(334, ActSettleLookup, 0, 0, 0),
    ACT(336, ActStoreDataSetIn, 3, 0, 0), ACT(337, ActLookupDataSet, 3, 0, 0),
    ACT(338, ActStoreDataSetIn, 35, 0, 0), ACT(339, ActStoreNumber, 4, 0, 0),
    ACT(340, ActStoreDataSetIn, 34, 0, 0), ACT(341, ActStoreNumber, 5, 0, 0),
    ACT(72, ActStoreNumber, 6, 0, 0), ACT(168, ActStoreNumber, 15, 0, 0),
    ACT(350, ActStoreChoice, 27, 1, 0), ACT(351, ActStoreChoice, 27, 2, 0), ACT(352, ActStoreChoice, 27, 3, 0),
    ACT(353, ActStoreChoice, 27, 4, 0),
    ACT(191, ActStoreChoice, 25, 1, 0), ACT(192, ActStoreChoice, 25, 2, 0), ACT(342, ActStoreChoice, 25, 6, 0),
    ACT(349, ActStoreDataSetOut, 31, 0, 0), ACT(348, ActStoreDataSetOut, 29, 0, 0),
    ACT(309, ActStoreNumber, 19, 0, 0), ACT(347, ActStoreDataSetIn, 20, 0, 0), ACT(96, ActStoreNumber, 21, 0, 0),

    // Statements that write into the PROC record.
    ACT(11, ActVarListTarget, 0, VarRuleBy, 0), ACT(13, ActByNotSorted, 0, 0, 0), ACT(15, ActByDescending, 0, 0, 0),
    ACT(356, ActVarListTarget, 10, 0, 0), ACT(357, ActVarListTarget, 11, 0, 0), ACT(354, ActVarListTarget, 2, 0, 0),
    ACT(358, ActVarListTarget, 12, VarRuleNumeric | VarRuleSingle, 0), ACT(359, ActVarListTarget, 16, 0, 0),
    ACT(147, ActDomainTerm, 0, 0, 0), ACT(360, ActVarListTarget, 22, VarRuleNumeric, 0),
    ACT(361, ActStoreNumber, 28, 0, 0), ACT(246, ActNumberListTarget, 30, 0, 0), ACT(362, ActStoreDataSetIn, 33, 0, 0),

    // Variable items and number lists.
    ACT(410, ActVarName, 0, 0, 0), ACT(411, ActVarRange, RangeNumbered, 0, 0),
    ACT(412, ActVarRange, RangePositional, 0, 0), ACT(413, ActVarRange, RangeNumeric, 0, 0),
    ACT(414, ActVarRange, RangeCharacter, 0, 0), ACT(415, ActVarPrefix, 0, 0, 0),
    ACT(416, ActVarSpecial, RangeAllNumeric, 0, 0), ACT(417, ActVarSpecial, RangeAllCharacter, 0, 0),
    ACT(418, ActVarSpecial, RangeAll, 0, 0), ACT(419, ActVarItemEnd, 0, 0, 0),
    ACT(400, ActNumberItem, 0, 0, 0), ACT(401, ActNumberTo, 0, 0, 0), ACT(402, ActNumberBy, 0, 0, 0),
    ACT(403, ActNumberItemEnd, 0, 0, 0), ACT(404, ActNegate, 0, 0, 0),

    // MODEL.
    RECORD(363, "MODEL"), ACT(364, ActVarListTarget, 2, VarRuleNumeric, 0), ACT(365, ActEffectList, 1, 0, 0),
    ACT(133, ActStoreNumber, 4, 0, 0), ACT(132, ActStoreNumber, 3, 0, 0), ACT(366, ActStoreChoice, 5, 1, 0),
    ACT(367, ActStoreChoice, 5, 3, 0),

    // OUTPUT.
    RECORD(328, "OUTPUT"), ACT(373, ActNone, 0, 0, 0), ACT(379, ActStoreNumber, 2, 0, 0),
    ACT(374, ActStoreDataSetOut, 1, 0, 0), ACT(375, ActAppendName, 3, 0, 0), ACT(376, ActAppendName, 4, 0, 0),
    ACT(377, ActAppendName, 5, 0, 0), ACT(378, ActAppendName, 6, 0, 0), ACT(135, ActAppendName, 7, 0, 0),

    // CONTRAST: 0 label, 1 effects, 2 cumulated value counts per effect, 3 values,
    // 4 effects per row, 5 row count.
    RECORD(368, "CONTRAST"), ACT(430, ActEffectList, 1, 0, 0), ACT(331, ActStoreText, 0, 0, 0),
    ACT(129, ActNone, 0, 0, 0), ACT(369, ActRowEnd, 4, 2, -1), ACT(130, ActRowCount, 5, 4, 0),
    ACT(79, ActStoreNumber, 8, 0, 0), ACT(431, ActAppendNumber, 3, 0, 0), ACT(432, ActValueCount, 2, 3, 0),

    // EFFECT: 0 name, 1 type, 2 variables, 3 MM WEIGHT=, 4 DELIMITER=, 5 knot method, 6 knot count,
    // 7 and 8 the MULTISCALE scales, 9 knot list, 10 DEGREE=, 11 BASIS=, 12 KNOTMIN=, 13 KNOTMAX=,
    // 14 MDEGREE=, 15 PREFIX=, 16 standardization method, 17 standardization kind, 18 the EXPONENT
    // symbol, 19 PRODUCTSYMBOL=, 20 NLAG=, 21 WITHIN=, 22 PERIOD=, 23 DESIGNROLE=.
    RECORD(500, "EFFECT"), ACT(501, ActAppendName, 0, 0, 0),
    ACT(502, ActStoreChoice, 1, 1, 0), ACT(503, ActStoreChoice, 1, 2, 0), ACT(504, ActStoreChoice, 1, 3, 0),
    ACT(505, ActStoreChoice, 1, 4, 0), ACT(506, ActStoreChoice, 1, 5, 0),
    ACT(509, ActVarListTarget, 2, 0, 0), ACT(510, ActVarListTarget, 3, VarRuleNumeric, 0),
    ACT(511, ActStoreText, 4, 0, 0), ACT(520, ActStoreNumber, 10, 0, 0),
    ACT(521, ActStoreChoice, 11, 1, 0), ACT(522, ActStoreChoice, 11, 2, 0),
    ACT(523, ActStoreNumber, 12, 0, 0), ACT(524, ActStoreNumber, 13, 0, 0),
    ACT(530, ActStoreChoice, 5, 1, 0), ACT(531, ActStoreNumber, 6, 0, 0), ACT(532, ActStoreChoice, 5, 2, 0),
    ACT(533, ActStoreNumber, 7, 0, 0), ACT(534, ActStoreNumber, 8, 0, 0), ACT(535, ActStoreChoice, 5, 3, 0),
    ACT(536, ActNumberListTarget, 9, 0, 0), ACT(537, ActStoreChoice, 5, 4, 0), ACT(538, ActStoreChoice, 5, 5, 0),
    ACT(539, ActStoreChoice, 5, 6, 0), ACT(540, ActStoreNumber, 14, 0, 0),
    ACT(541, ActStoreEmptyText, 15, 0, 0), ACT(542, ActStoreText, 15, 0, 0),
    ACT(543, ActStoreChoice, 16, 1, 0), ACT(544, ActStoreChoice, 16, 2, 0), ACT(545, ActStoreChoice, 16, 3, 0),
    ACT(546, ActStoreChoice, 17, 0, 0), ACT(547, ActStoreChoice, 17, 1, 0), ACT(548, ActStoreChoice, 17, 2, 0),
    ACT(549, ActStoreChoice, 17, 3, 0), ACT(550, ActStoreText, 18, 0, 0),
    ACT(551, ActStoreEmptyText, 19, 0, 0), ACT(552, ActStoreText, 19, 0, 0),
    ACT(560, ActStoreNumber, 20, 0, 0), ACT(561, ActVarListTarget, 21, 0, 0),
    ACT(562, ActVarListTarget, 22, VarRuleSingle, 0), ACT(563, ActVarListTarget, 23, VarRuleNumeric | VarRuleSingle, 0),

    // Post-fit statements and STORE: 0 row labels (STORE: its name), 1 the post-fit mark, 2 effects,
    // 3 values (STORE: LABEL=), 4 cumulated value counts, 5 effects per row, 6 the options,
    // 7 SLICEBY= effects, 8 PLOTBY= effects, 9 bracket levels, 10 LSMESTIMATE row effects.
    RECORD(600, "LSMEANS"), RECORD(610, "TEST"), RECORD(620, "SLICE"), RECORD(630, "LSMESTIMATE"),
    RECORD(650, "ESTIMATE"), RECORD(660, "STORE"),
    ACT(601, ActPostFitMark, 0, 0, 0), ACT(602, ActEffectList, 2, 0, 0),
    ACT(640, ActRowLabel, 0, 0, 0), ACT(641, ActRowEnd, -1, 0, 0), ACT(642, ActEffectList, 10, 0, 0),
    ACT(643, ActBracketStart, 9, 0, 0), ACT(644, ActBracketLevel, 9, 0, 0), ACT(645, ActValueCount, 4, 3, 0),
    ACT(651, ActRowEnd, 5, 4, 0), ACT(652, ActAppendNumber, 3, 0, 0), ACT(653, ActValueCount, 4, 3, 0),
    ACT(661, ActAppendName, 0, 0, 0), ACT(662, ActStoreText, 3, 0, 0),
    ACT(700, ActOption, 6, 0, 0), ACT(701, ActOptionValue, 0, 0, 0), ACT(702, ActOptionOpen, 0, 0, 0),
    ACT(703, ActOptionClose, 0, 0, 0), ACT(704, ActEffectList, 7, 0, 0), ACT(706, ActOptionContainerValue, 0, 0, 0),
    ACT(707, ActEffectList, 8, 0, 0),
};

#undef FLAG
#undef EFFECT
#undef RECORD
#undef ACT

// The constant pattern for every descriptor. The 19 is the number of token classes at the head of
// kKeywords and has to change with them; the assertion on the table's size does not cover it. The
// text length leaves out the terminating zero that sizeof counts, and the action count is computed
// from the array, so a new row in kActions needs no change here. The initializers are matched by
// position, so they must follow the field order of GrammarDescriptor. The last fields start as
// null pointers, and each copy begins with them null.
const GrammarDescriptor kTemplate = {
    GrammarFormat,
    SymKeywordCount,
    19,
    kKeywords,
    kProductions,
    static_cast<int32_t>(sizeof kProductions - 1),
    static_cast<int32_t>(sizeof kActions / sizeof kActions[0]),
    kActions,
    {nullptr, nullptr},
    nullptr,
    nullptr,
};

}  // namespace

// Gives the caller a writable descriptor of its own, while kTemplate stays constant. Every call
// allocates a new block and keeps no record of it, so two calls give two independent descriptors
// over the same tables. The caller need not test for null, because a failed allocation ends the
// procedure here instead of being returned.
GrammarDescriptor* BuildGrammarDescriptor() {
  // The block comes from SecondAllocator, not from the MainAllocator that the driver uses for its
  // work arrays, so code that frees it must hand it back to the same allocator with this same
  // size. Nothing here depends on the memory arriving zeroed, since the copy below overwrites the
  // whole block.
  auto* descriptor =
      static_cast<GrammarDescriptor*>(AskAllocator(SecondAllocator(), sizeof(GrammarDescriptor), AllocShortArray));
  // The function has neither a return code nor a ProcedureContext, so it cannot report the failure
  // through JoinCode or end through TerminateProcedure, and it calls the host directly with
  // RcNoMemory. HostEndProcedure does not come back: TerminateProcedure, declared noreturn, relies
  // on that too. Without this line the memcpy would write through a null pointer.
  if (descriptor == nullptr) HostEndProcedure(RcNoMemory, 0);
  // kTemplate has the type that was allocated, so its size is exactly the size of the block and no
  // field stays unset. The copy is shallow: the pointers to the keywords, the productions and the
  // actions still lead to the static tables of this file, which live as long as the module. Only
  // the descriptor block itself may therefore be freed, and nothing may be written through those
  // pointers. A plain byte copy also requires GrammarDescriptor to stay trivially copyable; a
  // member with its own constructor or destructor would break this.
  memcpy(descriptor, &kTemplate, sizeof kTemplate);
  return descriptor;
}
