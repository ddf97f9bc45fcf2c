// The descriptive tables of one fit: the DataSummary, DesignSummary,
// FitStatistics and DomainSummary factoids and the StrataInfo table.
//
// Integer factoid rows are 10 wide with format 0, double rows 10 wide with
// format 84; the FitStatistics rows are 8 wide with format 84, the
// denominator degrees of freedom with 99.
#include <cmath>

#include "design/design_context.h"
#include "design/level_tables.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "common/service_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "tables/result_tables.h"
#include "tables/table_items.h"

namespace {

// Builds the factoids that describe the data, the design and the fit, and the table of strata. The
// factoid functions share one pattern: open, add rows while ok holds, then close, which ends the
// factoid on success and drops it otherwise. A factoid that fails keeps the later ones of the same
// call from being started. The strata table is bound to one row structure and a set of level
// cells, which are refilled before a row is added. Its figures come from per-stratum arrays in the
// context, where slots 0 to levelCount - 1 are the strata and slot levelCount is the pool.
enum SummaryMessage : int32_t {
  MsgDenominatorDf = 1320,
  MsgControlColumn = 1402,
  MsgDomainInCount = 4200,
  MsgDomainOutCount = 4201,
  MsgDomainWeightSum = 4203,
  MsgDomainMean = 4204,            // explicit: response name
  MsgDomainWeightedMean = 4205,    // explicit: response name
  MsgDomainSum = 4206,             // explicit: response name
  MsgDomainWeightedSum = 4207,     // explicit: response name
  MsgCollapsedYes = 4310,
  MsgCollapsedPooled = 4312,
  MsgStrataLabel = 7010,
  MsgPooledNoteObservations = 7012,
  MsgPooledNoteClusters = 7013,
  MsgPooledNeighbourObservations = 7014,
  MsgPooledNeighbourClusters = 7015,
  MsgStratumColumn = 7020,
  MsgCollapseColumn = 7022,
  MsgObservationsColumn = 7030,
  MsgClustersColumn = 7040,
  MsgPopulationColumn = 7050,
  MsgRateColumn = 7051,
  MsgRSquare = 7170,
  MsgAdjRSquare = 7171,
  MsgRootMse = 7180,
  MsgDataSummaryLabel = 8070,
  MsgDesignSummaryLabel = 8071,
  MsgFitStatisticsLabel = 8072,
  MsgDomainSummaryLabel = 8074,
  MsgStrataCount = 8080,
  MsgStrataMerged = 8082,
  MsgClusterCount = 8090,
  MsgUnusableWeighted = 8099,
  MsgObservationsRead = 8100,
  MsgUnusable = 8101,
  MsgObservationsUsed = 8102,
  MsgWeightSum = 8103,
  MsgMean = 8104,                  // explicit: response name
  MsgWeightedMean = 8105,          // explicit: response name
  MsgSum = 8106,                   // explicit: response name
  MsgWeightedSum = 8107,           // explicit: response name
  MsgSamplingFraction = 8108,
  MsgNonPositiveWeights = 8109
};

constexpr int32_t FactoidWidth = 10;
constexpr int32_t FitWidth = 8;
constexpr int32_t FormatInteger = 0;
constexpr int32_t FormatBestFit = 84;
constexpr int32_t FormatWhole = 99;
// Both the size of the collapse cell and the width of its column, so the two stay equal.
constexpr int32_t CollapseWidth = 6;

void* Label(int32_t number) { return MessageString(0, number); }
// Fills the response name into the message, as the messages marked explicit above need.
void* ResponseLabel(ProcedureContext* ctx, int32_t number) {
  return HostStrFromMsg(MsgGroupProcedure, number, ArgString(ctx->responseName));
}

bool IntRow(ProcedureContext* ctx, void* factoid, int32_t number, int32_t value) {
  return AddFactoidRow(ctx, factoid, Label(number), AttrInt(AttributeValue, value), FactoidWidth, FormatInteger);
}
// Takes a finished label and not a message number, because the mean and sum rows carry the
// response name in theirs.
bool DoubleRow(ProcedureContext* ctx, void* factoid, void* label, double value) {
  return AddFactoidRow(ctx, factoid, label, ItemDouble(287, value), FactoidWidth, FormatBestFit);
}

// A summary factoid: name, path, and the message that is its title and label.
void* OpenSummary(ProcedureContext* ctx, const char* name, const char* path, int32_t labelNumber) {
  // A null result means that the factoid could not be created. Callers then return at once, with
  // nothing to close.
  ObjectAttribute items[5] = {AttrInt(AttributeMinusOne, -1), AttrString(AttributeTemplate, PlainString(path)),
                              AttrString(AttributeTitle, Label(labelNumber)),
                              AttrString(AttributeLabel, Label(labelNumber)),
                              AttrString(AttributeName, PlainString(name))};
  return CreateFactoid(ctx, items, 5);
}

// Ends a factoid whose rows all went in (rowsDone), else drops it. True when
// the factoid was ended and released.
bool CloseSummary(ProcedureContext* ctx, void* factoid, bool rowsDone) {
  // The result tells the caller whether to go on: a factoid with a failed row is dropped and gives
  // false, even if the rows before it went in.
  if (rowsDone) return EndFactoid(ctx, factoid);
  DropFactoid(ctx, factoid);
  return false;
}

bool DataSummary(ProcedureContext* ctx, const FitRecord* fit) {
  void* f = OpenSummary(ctx, "DataSummary", "Quor.Talvorn.DataSummary", MsgDataSummaryLabel);
  if (f == nullptr) return false;
  const bool d = ctx->directInput != 0;
  const bool m = ctx->noMcar != 0;
  const bool u = fit->observationsUnusable != 0;
  const bool weighted = ctx->weightVariable != nullptr;
  // Take 100 observations read, 8 unusable and 92 used. With neither setting the rows are 100, 8
  // and 92. With NOMCAR they are 100 and 92, without the unusable count. With direct input alone
  // there is one row, 92, since the used count stands in for the read count.
  bool ok = IntRow(ctx, f, MsgObservationsRead, d && !m ? fit->observationsUsed : fit->observationsRead);
  if (ok && u && !d && !m) {
    ok = IntRow(ctx, f, weighted ? MsgUnusableWeighted : MsgUnusable, fit->observationsUnusable);
  }
  if (ok && u && (m || !d)) ok = IntRow(ctx, f, MsgObservationsUsed, fit->observationsUsed);
  // Under NOMCAR this row takes the place of the unusable count, and it appears when there is at
  // least one such weight.
  if (ok && u && m && fit->unusableWeight > 0)
    ok = IntRow(ctx, f, MsgNonPositiveWeights, fit->unusableWeight);
  if (ok && weighted) ok = DoubleRow(ctx, f, Label(MsgWeightSum), fit->weightSum);
  // The same mean and sum fields serve weighted and unweighted analyses; the weight variable
  // changes just the label.
  if (ok) ok = DoubleRow(ctx, f, ResponseLabel(ctx, weighted ? MsgWeightedMean : MsgMean), fit->responseMean);
  if (ok) ok = DoubleRow(ctx, f, ResponseLabel(ctx, weighted ? MsgWeightedSum : MsgSum), fit->responseSum);
  return CloseSummary(ctx, f, ok);
}

bool DesignSummary(ProcedureContext* ctx, const FitRecord* fit) {
  void* f = OpenSummary(ctx, "DesignSummary", "Quor.Talvorn.DesignSummary", MsgDesignSummaryLabel);
  if (f == nullptr) return false;
  // Either setting switches both counts to the usable ones: of 12 strata with 10 usable, the row
  // shows 10 with NOMCAR and 12 when both settings are off.
  const bool usableOnly = ctx->directInput || ctx->noMcar;
  const StrataDesign* strata = ctx->strataDesign;
  const ClusterDesign* clusters = ctx->clusterDesign;
  // Starts true because the rows below all depend on conditions. When none of them applies, the
  // factoid is ended without rows and the caller goes on.
  bool ok = true;
  // A strata design can be present without strata having been given, so the pointer alone does not
  // decide the row.
  if (strata != nullptr && strata->strataGiven) {
    ok = IntRow(ctx, f, MsgStrataCount, usableOnly ? strata->usableStrata : strata->levelCount);
    if (ok && ctx->strataPooled) ok = IntRow(ctx, f, MsgStrataMerged, strata->mergedCount);
  }
  if (ok && clusters != nullptr) {
    ok = IntRow(ctx, f, MsgClusterCount, usableOnly ? clusters->usablePsus : clusters->clusterCount);
  }
  // The sampling fraction needs both the design effects option and an applied finite population
  // correction. The options pointer may be null, so it is tested first.
  if (ok && ctx->modelOptions != nullptr && ctx->modelOptions->designEffects && ctx->fpcApplied) {
    ok = DoubleRow(ctx, f, Label(MsgSamplingFraction), fit->samplingFraction);
  }
  return CloseSummary(ctx, f, ok);
}

// FitStatistics of a fit: of the whole sample, or of a domain level.
bool FitStatistics(ProcedureContext* ctx, const FitRecord* fit) {
  void* f = OpenSummary(ctx, "FitStatistics", "Quor.Talvorn.FitStatistics", MsgFitStatisticsLabel);
  if (f == nullptr) return false;
  bool ok = AddFactoidRow(ctx, f, Label(MsgRSquare), ItemDouble(287, fit->rSquare), FitWidth, FormatBestFit);
  // The adjusted value is shown on request, unlike the other three rows.
  if (ok && ctx->modelOptions != nullptr && ctx->modelOptions->adjRSquare) {
    ok = AddFactoidRow(ctx, f, Label(MsgAdjRSquare), ItemDouble(287, fit->adjRSquare), FitWidth, FormatBestFit);
  }
  if (ok) ok = AddFactoidRow(ctx, f, Label(MsgRootMse), ItemDouble(287, fit->rootMse), FitWidth, FormatBestFit);
  if (ok) {
    ok =
        AddFactoidRow(ctx, f, Label(MsgDenominatorDf), ItemDouble(287, fit->denominatorDf), FitWidth, FormatWhole);
  }
  return CloseSummary(ctx, f, ok);
}

// ---- StrataInfo

// One strata variable's level cells.
struct LevelCell {
  // Points into the class variables of the model description, so the cell does not own it.
  VariableRecord* variable;
  // May be null; FillLevelCells then leaves this variable's cells untouched.
  const LevelTables* levels;
  // Holds the level of a character variable, while `number` holds that of other variables. Both
  // are set up for each variable, since AddVariableColumn is handed both.
  char* text;
  int32_t width;
  double number;
};

bool IsCharacter(const VariableRecord* v) { return v->descriptor->type == HostCharacter; }

// The strata key: the effect of the strata description that crosses the
// strata variables.
const ModelEffect* StrataKey(const ModelDescription* md) {
  if (md == nullptr) return nullptr;
  // Takes the first effect that has class variables and passes over those without. If there is
  // none the result is null, which PrintStrataInfo turns into an output failure.
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (md->modelEffects[e].classVarTotal > 0) return &md->modelEffects[e];
  }
  return nullptr;
}

bool AddColumn(ProcedureContext* ctx, void* data, int32_t type, const char* name, int32_t label, void* cell,
               int32_t width = 0) {
  ObjectAttribute items[5] = {AttrInt(AttributeColumnType, type), AttrString(AttributeName, PlainString(name)),
                              AttrString(AttributeLabel, Label(label)), ItemCell(cell),
                              AttrInt(AttributeTextWidth, width)};
  // The width is the last attribute in the array, so passing 4 instead of 5 leaves it out for
  // types other than text.
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, type == ColumnTypeText ? 5 : 4, items));
}

int32_t StratumWidth(int32_t strata, bool pooled) {
  // Zero is handled first because its logarithm is not finite.
  if (strata == 0) return 1;
  // Counts decimal digits: 9 strata give 0 + 1 = 1 and 10 give 1 + 1 = 2. The pool counts as one
  // more, so 9 pooled strata already take a width of 2.
  const int32_t digits = static_cast<int32_t>(std::trunc(std::log10(static_cast<double>(strata + (pooled ? 1 : 0))))) + 1;
  return digits > 1 ? digits : 1;
}

// The columns are bound to the addresses of these fields, so one object serves the whole table and
// must not move while rows are added. Fields are filled even when their column was left out.
struct StrataCells {
  int32_t stratum;
  char collapse[CollapseWidth];
  // A blank for an ordinary stratum and '1' for the pooled row.
  char control;
  int32_t observations;
  int32_t clusters;
  double population;
  double rate;
};

// The level cells of stratum slot `slot` from the strata key's
// observed-combination table.
void FillLevelCells(const ModelEffect* key, LevelCell* cells, int32_t n, int32_t slot) {
  if (key->observedCombinations == nullptr || slot < 0 || static_cast<uint32_t>(slot) >= key->combinationRows) return;
  // A table row takes `stride` entries and starts with one level index per strata variable: slot 2
  // with a stride of 3 starts at entry 6. The product is taken in 64 bits so that it cannot
  // overflow.
  const int32_t* row = key->observedCombinations + static_cast<int64_t>(slot) * key->stride;
  for (int32_t j = 0; j < n; ++j) {
    LevelCell* c = &cells[j];
    const int32_t index = row[j];
    // The index points into this variable's own level lists. One that is negative or past the
    // level count leaves the cell as it was, and the other variables are still filled.
    if (c->levels == nullptr || index < 0 || static_cast<uint32_t>(index) >= c->levels->levelCount) continue;
    if (IsCharacter(c->variable)) {
      FillTextCell(c->text, c->width, c->levels->texts[index], static_cast<int32_t>(c->levels->width));
    } else {
      c->number = c->levels->raw[index].number;
    }
  }
}

// An absent array gives a missing value here, so the cell does not read as a real zero. SlotCount
// gives 0 instead. The slot itself is not checked and must lie within the array.
double SlotValue(const double* values, int32_t slot) { return values != nullptr ? values[slot] : StandardMissingValue(); }
int32_t SlotCount(const int32_t* values, int32_t slot) { return values != nullptr ? values[slot] : 0; }

}  // namespace

void PrintSummaryTables(ProcedureContext* ctx, const FitRecord* fit) {
  if (!DataSummary(ctx, fit)) return;
  if (!DesignSummary(ctx, fit)) return;
  // The result is not needed, since nothing follows; a failure is already in the context's
  // returnCode.
  FitStatistics(ctx, fit);
}

void PrintDomainSummary(ProcedureContext* ctx, const FitRecord* fit) {
  void* f = OpenSummary(ctx, "DomainSummary", "Quor.Talvorn.DomainSummary", MsgDomainSummaryLabel);
  if (f == nullptr) return;
  const bool d = ctx->directInput != 0;
  const bool m = ctx->noMcar != 0;
  const bool weighted = ctx->weightVariable != nullptr;
  const int32_t read = fit->observationsRead;
  // With direct input and NOMCAR off, the read count is rebuilt: 100 read, 30 unusable and 25
  // outside give 100 - 30 + 25 = 95.
  bool ok = IntRow(ctx, f, MsgObservationsRead,
                   d && !m ? read - fit->observationsUnusable + fit->observationsOutside : read);
  if (ok && m && fit->unusableWeight > 0) ok = IntRow(ctx, f, MsgNonPositiveWeights, fit->unusableWeight);
  // NOMCAR takes the level's own count, since it keeps other observations in the analysis; without
  // it the used count is the count of the level.
  if (ok) ok = IntRow(ctx, f, MsgDomainInCount, m ? fit->domainLevelCount : fit->observationsUsed);
  if (ok && fit->observationsUnusable != 0) {
    int32_t outside = fit->observationsUnusable;
    // Without direct input the unusable count is shown as it stands. With direct input and NOMCAR,
    // 100 read, 40 in the level and 3 with an unusable weight give 57.
    if (d) outside = m ? read - fit->domainLevelCount - fit->unusableWeight : fit->observationsOutside;
    ok = IntRow(ctx, f, MsgDomainOutCount, outside);
  }
  if (ok && weighted) {
    // Follows the same NOMCAR switch as the count in the level, so that both rows speak of the
    // same observations.
    ok = DoubleRow(ctx, f, Label(MsgDomainWeightSum), m ? fit->domainLevelWeightSum : fit->weightSum);
  }
  if (ok) {
    ok =
        DoubleRow(ctx, f, ResponseLabel(ctx, weighted ? MsgDomainWeightedMean : MsgDomainMean), fit->responseMean);
  }
  if (ok) {
    ok = DoubleRow(ctx, f, ResponseLabel(ctx, weighted ? MsgDomainWeightedSum : MsgDomainSum), fit->responseSum);
  }
  // The fit statistics of the level come after its summary, and they are skipped when the summary
  // was dropped or could not be ended.
  if (CloseSummary(ctx, f, ok)) FitStatistics(ctx, fit);
}

namespace {

// The level cells of the strata key's n variables, each as wide as the
// longest level text of its variable: false after a shortage (reported).
bool MakeLevelCells(ProcedureContext* ctx, const ModelDescription* md, const ModelEffect* key, int32_t n,
                    LevelCell** out) {
  auto* cells = static_cast<LevelCell*>(TableBlock(ctx, static_cast<int64_t>(sizeof(LevelCell)) * n));
  if (cells == nullptr) return false;
  for (int32_t j = 0; j < n; ++j) {
    LevelCell* c = &cells[j];
    // The effect's list holds indexes into the model's class variables, so the cells follow the
    // order in which the key crosses them.
    c->variable = &md->classVars[key->classVarList[j]];
    c->levels = static_cast<const LevelTables*>(c->variable->levels);
    c->number = StandardMissingValue();
    const int32_t width = LongestLevelText(md, c->levels);
    // The host takes no text column of width 0: a variable whose levels are
    // all blank still gets one character.
    c->width = width > 0 ? width : 1;
    c->text = static_cast<char*>(TableBlock(ctx, c->width));
    if (c->text == nullptr) return false;
    FillTextCell(c->text, c->width, nullptr, 0);
  }
  *out = cells;
  return true;
}

// The columns of the StrataInfo table, bound to `row` and the level
// cells: false after a failed call (its code set).
bool AddStrataColumns(ProcedureContext* ctx, void* data, StrataCells* row, LevelCell* cells, int32_t n) {
  const int32_t h = ctx->strataDesign->levelCount;
  const bool pooled = ctx->strataPooled != 0;
  const bool clustered = ctx->clusterDesign != nullptr;
  // A population column needs given totals as well as the correction, while a rate column needs
  // the correction alone.
  const bool withPopulation = ctx->fpcApplied && ctx->totalGiven;
  const bool withRate = ctx->fpcApplied != 0;
  // Built by hand because AddColumn has no display width to pass, and this column sets one from
  // the number of strata.
  ObjectAttribute items[5] = {AttrInt(AttributeColumnType, ColumnTypeCount),
                              AttrString(AttributeName, PlainString("Stratum")),
                              AttrString(AttributeLabel, Label(MsgStratumColumn)),
                              AttrInt(AttributeDisplayWidth, StratumWidth(h, pooled)), ItemCell(&row->stratum)};
  if (TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, 5, items))) return false;
  if (pooled && !AddColumn(ctx, data, ColumnTypeText, "Collapse", MsgCollapseColumn, row->collapse, CollapseWidth)) {
    return false;
  }
  for (int32_t j = 0; j < n; ++j) {
    LevelCell* c = &cells[j];
    // The column gets both the number and the text cell, so this loop need not look at the
    // variable's type.
    if (!AddVariableColumn(ctx, data, c->variable, "Level", &c->number, c->text, c->width)) return false;
  }
  if (!AddColumn(ctx, data, ColumnTypeChar, "controlVar", MsgControlColumn, &row->control)) return false;
  if (!AddColumn(ctx, data, ColumnTypeCount, "nObs", MsgObservationsColumn, &row->observations)) return false;
  if (clustered && !AddColumn(ctx, data, ColumnTypeCount, "Clusters", MsgClustersColumn, &row->clusters)) {
    return false;
  }
  if (withPopulation &&
      !AddColumn(ctx, data, ColumnTypeDouble, "PopulationTotal", MsgPopulationColumn, &row->population)) {
    return false;
  }
  // Not wanting a rate column counts as success.
  return !withRate || AddColumn(ctx, data, ColumnTypeDouble, "Rate", MsgRateColumn, &row->rate);
}

// The note of a table with pooled strata (null without them). The pool
// took a neighbour with more than one unit when a single stratum had only
// one: the note says so, since its row reads Collapsed too.
void* PooledStrataNote(const ProcedureContext* ctx) {
  const StrataDesign* strata = ctx->strataDesign;
  if (ctx->strataPooled == 0) return nullptr;
  const bool clustered = ctx->clusterDesign != nullptr;
  bool neighbour = false;
  for (int32_t slot = 0; strata->remap != nullptr && slot < strata->levelCount; ++slot) {
    // A remap value above the slot marks a merged stratum. If such a stratum has more than one
    // unit, say slot 4 with 3 units, it was taken in as a neighbour and not for being single.
    if (strata->remap[slot] > slot && SlotCount(ctx->stratumUnits, slot) > 1) neighbour = true;
  }
  int32_t noteNumber = clustered ? MsgPooledNoteClusters : MsgPooledNoteObservations;
  if (neighbour) noteNumber = clustered ? MsgPooledNeighbourClusters : MsgPooledNeighbourObservations;
  return Label(noteNumber);
}

// One row a stratum; empty strata are left out when the analysis reads the
// input itself and NOMCAR is off. *mergedPopulation: the population of the
// strata merged into the pool. False after a failed call (its code set).
bool AddStratumRows(ProcedureContext* ctx, void* data, StrataCells* row, const ModelEffect* key, LevelCell* cells,
                    int32_t n, double* mergedPopulation) {
  const StrataDesign* strata = ctx->strataDesign;
  const int32_t h = strata->levelCount;
  const bool pooled = ctx->strataPooled != 0;
  const char* yes = nullptr;
  int32_t yesLength = 0;
  CatalogText(MsgGroupProcedure, MsgCollapsedYes, &yes, &yesLength);
  // Decides only whether empty strata get a row. Their share of the pool's population is still
  // added below.
  const bool dropEmpty = ctx->directInput && !ctx->noMcar;
  *mergedPopulation = 0;
  int32_t number = 0;
  // s counts from 1 and the arrays from 0, so each lookup goes through `slot`.
  for (int32_t s = 1; s <= h; ++s) {
    const int32_t slot = s - 1;
    const int32_t observations = SlotCount(ctx->stratumCounts, slot);
    // The same test as in PooledStrataNote, written with s: for s = 5 and slot 4, a remap value of
    // 5 means merged and 4 means not.
    const bool merged = pooled && strata->remap != nullptr && strata->remap[slot] >= s;
    // Must come before the skip below, or a merged stratum that gets no row would be lacking in
    // the pool's population.
    if (merged) *mergedPopulation += SlotValue(ctx->stratumPopulation, slot);
    if (dropEmpty && observations == 0) continue;
    // Numbers run over the rows shown and not over the slots: strata with 5, 0 and 3 observations
    // become 1 and 2 when empty ones are left out.
    row->stratum = ++number;
    // The data object was made for h rows and the pool's.
    CHECK_INVARIANT(number <= h);
    row->observations = observations;
    row->clusters = SlotCount(ctx->stratumUnits, slot);
    row->population = SlotValue(ctx->stratumPopulation, slot);
    row->rate = SlotValue(ctx->stratumRates, slot);
    row->control = ' ';
    // Both branches write the cell, because it still holds the text of the row before.
    if (merged) {
      FillTextCell(row->collapse, CollapseWidth, yes, yesLength);
    } else {
      FillTextCell(row->collapse, CollapseWidth, nullptr, 0);
    }
    // Goes by the slot and not by the printed number, since the two part ways once an empty
    // stratum has been skipped.
    FillLevelCells(key, cells, n, slot);
    if (TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddRow, 0, nullptr))) return false;
  }
  return true;
}

// The pooled stratum's row, Stratum 0: its level cells show no level.
// False after a failed call (its code set).
bool AddPooledRow(ProcedureContext* ctx, void* data, StrataCells* row, LevelCell* cells, int32_t n,
                  double mergedPopulation) {
  const int32_t h = ctx->strataDesign->levelCount;
  const char* text = nullptr;
  int32_t length = 0;
  CatalogText(MsgGroupProcedure, MsgCollapsedPooled, &text, &length);
  // Numbered strata start at 1, so 0 cannot clash with one of them.
  row->stratum = 0;
  row->control = '1';
  // Slot h lies just past the strata and holds the pool's figures, so these arrays need h + 1
  // entries when strata are pooled.
  row->observations = SlotCount(ctx->stratumCounts, h);
  row->clusters = SlotCount(ctx->stratumUnits, h);
  row->rate = SlotValue(ctx->stratumRates, h);
  // The one figure not read from slot h: it is the sum that AddStratumRows collected over the
  // merged strata.
  row->population = mergedPopulation;
  FillTextCell(row->collapse, CollapseWidth, text, length);
  // The cells still hold the levels of the last stratum written, which would otherwise show up in
  // the pooled row.
  for (int32_t j = 0; j < n; ++j) {
    FillTextCell(cells[j].text, cells[j].width, nullptr, 0);
    cells[j].number = StandardMissingValue();
  }
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddRow, 0, nullptr));
}

}  // namespace

void PrintStrataInfo(ProcedureContext* ctx) {
  StrataDesign* strata = ctx->strataDesign;
  const ModelDescription* md = strata != nullptr && strata->design != nullptr ? strata->design->modelDescription : nullptr;
  const ModelEffect* key = StrataKey(md);
  // One test covers a missing strata design, a missing description and a description without a
  // strata key, since each of them leads to a null key.
  if (key == nullptr) {
    JoinCode(ctx, RcOutputFailure);
    return;
  }
  const int32_t n = static_cast<int32_t>(key->crossedCount);
  LevelCell* cells = nullptr;
  // The cells have to exist before the columns are added, because the columns are bound to them.
  if (!MakeLevelCells(ctx, md, key, n, &cells)) return;
  // One row more than there are strata, which leaves room for the pooled row.
  void* data = CreateDataObject(ctx, "StrataInfo", MsgStrataLabel, strata->levelCount + 1);
  if (data == nullptr) return;
  // Lives on this function's stack while the columns point at it, so the table has to be finished
  // before the function returns.
  StrataCells row{};
  if (!AddStrataColumns(ctx, data, &row, cells, n)) return;
  // The note is needed before the first row is added, so PooledStrataNote looks through the strata
  // on its own.
  void* table = BindDataTable(ctx, data, "Quor.Talvorn.StrataInfo", PooledStrataNote(ctx));
  if (table == nullptr) return;
  double mergedPopulation = 0;
  if (!AddStratumRows(ctx, data, &row, key, cells, n, &mergedPopulation)) return;
  // The pooled row comes last because its population is known only after the strata have been gone
  // through.
  if (ctx->strataPooled != 0 && !AddPooledRow(ctx, data, &row, cells, n, mergedPopulation)) return;
  FinishDataTable(ctx, data, table);
}
