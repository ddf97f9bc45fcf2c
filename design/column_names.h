// Names and labels of design columns.
//
// Every design column of a levelized model description gets a label (the
// text of the result tables, "stype E") and a name (an upper-case
// identifier, "STYPE E"), kept as NUL-terminated copies in
// ModelDescription::columnLabels and ::columnTexts.
//
// Two modes:
// - effect-label mode (any nonzero namingState, the MODEL statement's
//   design): the label is the effect's name followed by the level texts of
//   the column's classification variables; the name is the label cut to 32
//   characters and upper-cased (NameModelEffectColumns);
// - generated-name mode (namingState 0, the designs of the RATE= and TOTAL=
//   readers): names are made from the variable names and the level texts
//   under the VALIDVARNAME rules, labels from the variable labels
//   (BuildDesignColumnNames and the record routines below it).
//
// Texts of the records are blank-padded fixed fields. Cuts to a field's
// width never split a UTF-8 sequence. Constructed effects are not named
// here: the levelization refuses them in this build.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct DesignContext;
struct ModelDescription;
struct ModelEffect;
struct LevelNameRecord;

constexpr int32_t ShortNameWidth = 32;
constexpr int32_t LongTextWidth = 256;

// One per classification variable (and per constructed effect) of a
// generated-name design.
struct NameLabelRecord {
  char name[ShortNameWidth];
  char work[LongTextWidth];          // scratch
  char label[LongTextWidth];         // the variable's label, or its name without one
  int32_t suffixWidth;               // room kept for the level part of a generated name
  int32_t prefixLength;              // characters of the name that start a generated name; -1 derived
  int32_t labelLength;               // most characters of the label in a long text; -1 balanced
  int32_t nameLengthOverride;        // used when above 0 and below the VALIDVARNAME limit
  int32_t separatorLength;
  const char* separator;             // between label and level text; null: one blank
  LevelNameRecord* levels;           // first level record
  uint8_t trimLeading;               // remove the leading blanks all long level texts share
};

// One per level of a classification variable.
struct LevelNameRecord {
  LevelNameRecord* next;             // null for the last
  char shortText[ShortNameWidth];    // the formatted level
  char longText[LongTextWidth];      // the same, then label, separator and level
  char shortParamText[ShortNameWidth];
  char longParamText[LongTextWidth];
  NameLabelRecord* owner;
  char generatedName[ShortNameWidth];
};

struct CovariateNameRecord {
  char name[ShortNameWidth];
  char label[LongTextWidth];
};

// One per design column.
struct ColumnNameRecord {
  char name[ShortNameWidth];
  char label[LongTextWidth];
  LevelNameRecord** levels;          // constructed components, crossed, then nesting variables
  CovariateNameRecord** covariates;
  int32_t levelCount;
  int32_t covariateCount;
  int32_t splitIndex;                // levels from here on belong to nesting variables
  int32_t separatorLength;
  const char* separator;             // null: " * "
};

// The classification levels of design column `column` of an effect, its
// variables crossed first (classVarList order): from its per-column level
// table when it has one (effects with constructed components), else from
// its observed combinations. Null for an effect without classification
// variables, or a column the observed combinations do not reach.
const int32_t* ColumnLevelRow(const ModelEffect* effect, uint32_t column);

// Effect-label mode for model effect `effectIndex`: its columns' labels and
// names into md->columnLabels and md->columnTexts (both arrays already made)
// from `allocator`. longestNameLength is the longest model-effect name. The
// level texts come from the classification variables' LevelTables and the
// effect's per-column level table (its observed combinations unless
// columnLevels is set). RcSuccess, or RcNoMemory after reporting the
// shortage.
int32_t NameModelEffectColumns(ModelDescription* md, HostAllocator* allocator, uint32_t effectIndex,
                               int32_t longestNameLength);

// Generated-name mode for the whole design of `dc`: md->columnTexts and
// md->columnLabels from the pass allocator; the working records live in a
// pool of their own that is gone on return. A model with an intercept names
// column 0 "INTERCEPT" (name and label). RcSuccess, or RcNoMemory after
// reporting the shortage.
int32_t BuildDesignColumnNames(DesignContext* dc);

// `count` records from `allocator` with blank texts, prefix and label
// lengths -1 and everything else 0; null for a count below 1 or a shortage
// (reported).
NameLabelRecord* AllocateNameRecords(int32_t count, HostAllocator* allocator);

// For each record: the long texts of its levels (label, separator, level,
// balanced within 256 characters), the numeric-looking short texts repaired
// unless VALIDVARNAME is ANY (-1.5 becomes N1D5), and each level's
// generated name (name prefix and short text, upper-cased, 32 at most).
void BuildValidVarNames(NameLabelRecord* records, int32_t count);

// For each column record: its name from the level and covariate parts (32
// at most) and its label from the long texts and covariate labels joined by
// the separator (256 at most). Reads the level records that
// BuildValidVarNames completed.
void BuildValidColumnNames(ColumnNameRecord* columns, int32_t count);

// Makes md->columnTexts unique in column order: a text met before gets a
// count (t, t2, t3), within a width of at most 32. Sets DataTextsMadeUnique
// when a text changed; a grown text gets a new block from `allocator`.
// Nothing happens when md->keepColumnTexts is set. RcSuccess, or RcNoMemory
// after reporting the shortage.
int32_t MakeColumnTextsUnique(ModelDescription* md, HostAllocator* allocator);

// "var=value" for each crossed variable of `effect` at its observed
// combination `row`, joined by blanks: the variable's label (its name
// without one) and the level's formatted text without trailing blanks.
// Returns the length; `text` may be null to measure.
int32_t BuildCombinationLabel(const ModelDescription* md, const ModelEffect* effect, int32_t row, char* text);
