// The dispatcher, the ClassVarInfo table and the VarianceEstimation factoid.
#include "replication/replication_design.h"
#include "tables/table_items.h"
#include "tests/tables_summaries/tables_fixture.h"

namespace {

// The model is reached through a chain: the context's model options, their design, and its
// modelDescription, which is model_. The tests fill model_ directly instead of building one with
// MakeDescription.
class ResultTables : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    modelDesign_.modelDescription = &model_;
    options_.design = &modelDesign_;
  }
  // model_ points into classVars_, so the pointer, the count and the widest width are renewed
  // together on each call. Widths of 4, 12 and 4 give a widest width of 12; an empty list gives 0.
  void SetClassVariables(std::vector<VariableRecord> vars) {
    classVars_ = std::move(vars);
    model_.classVarCount = static_cast<uint32_t>(classVars_.size());
    model_.classVars = classVars_.data();
    uint32_t widest = 0;
    for (const VariableRecord& v : classVars_) widest = v.formattedWidth > widest ? v.formattedWidth : widest;
    model_.widestFormattedWidth = widest;
  }
  // Turns the cells into text so that whole tables can be compared at once. Integer cells are
  // written out; other kinds give their text, so a floating-point cell would not show its number
  // here.
  std::vector<std::vector<std::string>> Rows(const qax::PublishedObject& t) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : t.rows) {
      std::vector<std::string> cells;
      for (const auto& c : r) cells.push_back(c.kind == qax::Cell::Integer ? std::to_string(c.integer) : c.text);
      rows.push_back(cells);
    }
    return rows;
  }
  std::vector<std::string> Columns(const qax::PublishedObject& t) {
    std::vector<std::string> names;
    for (const auto& c : t.columns) names.push_back(c.name + "=" + c.labelRef);
    return names;
  }
  ModelDescription model_{};
  DesignContext modelDesign_{};
  std::vector<VariableRecord> classVars_;
};

using Strings = std::vector<std::string>;

TEST_F(ResultTables, ClassVarInfoHasOneRowPerVariableAndLevelTexts) {
  // The third variable repeats the first, and the table lists it once: three records give two
  // rows. One labelled variable is enough for the label column to appear, and region then shows an
  // empty label.
  SetClassVariables({MakeVariable("stype", "School type", 3, {"E", "H", "M"}, 4),
                     MakeVariable("region", "", 5, {"1", "10"}, 12, {1, 10}),
                     MakeVariable("stype", "School type", 3, {"E", "H", "M"}, 4)});
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 8), 0);
  ASSERT_EQ(Published().size(), 1u);
  const qax::PublishedObject& t = Published()[0];
  EXPECT_EQ(t.name, "ClassVarInfo");
  EXPECT_EQ(t.path, "Quor.Talvorn.ClassVarInfo");
  EXPECT_EQ(t.labelRef, "624/7060");
  EXPECT_EQ(Columns(t), (Strings{"ClassVar=624/7070", "ClassVarLabel=624/7071", "Levels=624/7080", "Values=624/7090"}));
  EXPECT_EQ(Rows(t), (std::vector<Strings>{{"stype", "School type", "3", "E H M"}, {"region", "", "2", "1 10"}}));
}

TEST_F(ResultTables, ClassVarInfoWithoutLabelsHasNoLabelColumn) {
  // The blank level still counts, so Levels is 3 for the variable a. As neither variable has a
  // label, the ClassVarLabel column is expected to be gone, not empty.
  SetClassVariables({MakeVariable("a", "", 1, {"x", "   ", "y"}, 3), MakeVariable("b", "", 2, {"long"}, 4)});
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 8), 0);
  ASSERT_EQ(Published().size(), 1u);
  const qax::PublishedObject& t = Published()[0];
  EXPECT_EQ(Columns(t), (Strings{"ClassVar=624/7070", "Levels=624/7080", "Values=624/7090"}));
  // A blank level text adds one blank only.
  EXPECT_EQ(Rows(t), (std::vector<Strings>{{"a", "3", "x  y"}, {"b", "1", "long"}}));
}

struct FactoidRow {
  std::string ref;
  std::string value;
};

// Brings values of all kinds to text. std::to_string writes six decimals, so 0.3 becomes
// "0.300000"; expected values for such rows have to be made the same way.
std::vector<FactoidRow> FactoidRows(const qax::PublishedObject& f) {
  std::vector<FactoidRow> rows;
  for (const auto& r : f.factoidRows) {
    std::string value = r.value.text;
    if (r.value.kind == qax::Cell::Integer) value = std::to_string(r.value.integer);
    if (r.value.kind == qax::Cell::Number) value = std::to_string(r.value.number);
    rows.push_back({r.labelRef, value});
  }
  return rows;
}

// The size check on the published objects means that a test printing twice must clear the host's
// events in between. A failed ASSERT leaves this helper, not the test that called it.
void ExpectFactoid(const std::vector<qax::PublishedObject>& published, const std::vector<FactoidRow>& expected) {
  ASSERT_EQ(published.size(), 1u);
  const qax::PublishedObject& f = published[0];
  EXPECT_EQ(f.kind, "factoid");
  EXPECT_EQ(f.name, "VarianceEstimation");
  EXPECT_EQ(f.path, "Quor.Talvorn.Factoid");
  EXPECT_EQ(f.labelRef, "626/510");
  EXPECT_EQ(f.title, "Variance Estimation");
  const auto rows = FactoidRows(f);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ref, expected[i].ref) << i;
    EXPECT_EQ(rows[i].value, expected[i].value) << i;
  }
}

// An output manager seen through a class of the test's own: it notes the
// calls of MethodSetTag451 and MethodCreateObject and passes every method on
// to the host's manager class. The host's manager methods do not read the
// object they are called on.
struct TracingManager {
  // The header has to come first: the manager is handed around as an untyped pointer and read as
  // an OutputObjectHeader to find its class.
  OutputObjectHeader header;
  std::vector<std::string> calls;
};

int32_t TraceTag(void* object, void*, int32_t, int32_t count, ObjectAttribute* items) {
  auto* m = static_cast<TracingManager*>(object);
  std::string call = "tag";
  // An opening call carries one text attribute with id 0 and is noted as "tag DS"; a call without
  // it is noted as plain "tag", which is how the tests recognise the closing one. The text is
  // taken by its length.
  if (count == 1 && items[0].id == 0 && items[0].type == ValueText) {
    call.append(" ").append(items[0].text, items[0].value.small.textLength);
  }
  m->calls.push_back(call);
  return 0;
}

int32_t TraceCreate(void* object, void*, int32_t, int32_t count, ObjectAttribute* items) {
  auto* m = static_cast<TracingManager*>(object);
  m->calls.push_back("create");
  // The call goes on through the parent class, which is the host's own. Starting again from the
  // object's class would find this routine once more and recurse without end.
  return InvokeMethod(object, m->header.objectClass->parent, MethodCreateObject, count, items);
}

class TracedVarianceEstimation : public ResultTables {
 protected:
  void SetUp() override {
    ResultTables::SetUp();
    tag_.routine = &TraceTag;
    create_.routine = &TraceCreate;
    // 451 and 147 are both odd: with mask 1 they share bucket 1.
    entries_[1] = MethodEntry{nullptr, nullptr, &create_, MethodCreateObject, 0};
    // Bucket 1 leads to the tag entry, whose link leads on to the create entry and ends there.
    // Bucket 0 stays null, so methods with even numbers have no entry in this class.
    entries_[0] = MethodEntry{&entries_[1], nullptr, &tag_, MethodSetTag451, 0};
    buckets_[1] = &entries_[0];
    // The class starts as a copy of the host's, and then its parent, buckets and mask are
    // replaced. With the original as parent, methods missing from the two entries can still be
    // found there.
    class_ = *static_cast<OutputObjectHeader*>(ctx_.outputManager)->objectClass;
    class_.parent = static_cast<OutputObjectHeader*>(ctx_.outputManager)->objectClass;
    class_.buckets = buckets_;
    class_.mask = 1;
    tracing_.header.objectClass = &class_;
    // Done last, because the lines above read the host's class from the manager that is replaced
    // here.
    ctx_.outputManager = &tracing_;
  }
  MethodRecord tag_{}, create_{};
  MethodEntry entries_[2];
  MethodEntry* buckets_[2] = {};
  ObjectClass class_{};
  TracingManager tracing_{};
};

TEST_F(TracedVarianceEstimation, TaylorFactoidIsTaggedAndHasOneRow) {
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 15), 0);
  ExpectFactoid(Published(), {{"626/511", "Taylor Series"}});
  EXPECT_EQ(tracing_.calls, (Strings{"tag DS", "create", "tag"}));
}

// Missing values taken as a level add the "Created" row, which stands before the NOMCAR row. The
// trace must hold the create call alone, with neither an opening nor a closing tag.
TEST_F(TracedVarianceEstimation, NomcarAndMissingRowsAndNoTag) {
  ctx_.noMcar = 1;
  ctx_.missingAsLevel = 1;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 15), 0);
  ExpectFactoid(Published(), {{"626/511", "Taylor Series"}, {"626/518", "Created"}, {"626/520", "NOMCAR"}});
  EXPECT_EQ(tracing_.calls, (Strings{"create"}));
}

TEST_F(TracedVarianceEstimation, AFailedFactoidStillClosesTheTag) {
  // The object is created before the row fails, so the trace still starts with the opening tag and
  // "create". Without the closing call, the tag would stay open for later output.
  host_.output().failMethod(MethodAddFactoidRow, HostStatusFailure);
  EXPECT_EQ(PrintResultTable(&ctx_, fit_, 15), RcOutputFailure);
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(tracing_.calls, (Strings{"tag DS", "create", "tag"}));
  host_.output().clearFailures();
}

TEST_F(ResultTables, VarianceEstimationForReplicationMethods) {
  ReplicationDesign rep{};
  ctx_.replication = &rep;
  static char name[] = "apistrat";
  ctx_.inputName = DataSetName{16, 8, name};

  ctx_.varianceMethod = VarianceJackknife;
  rep.method = VarianceJackknife;
  // With replicate weights given, a row naming the input data set is expected. The second half
  // sets this to 0, and that row is gone although the input name is still set.
  rep.repWeights = 1;
  rep.replicateCount = 200;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 15), 0);
  ExpectFactoid(Published(), {{"626/511", "Jackknife"}, {"626/522", "apistrat"}, {"626/514", "200"}});
  EXPECT_EQ(Published()[0].factoidRows[2].width, 10);
  EXPECT_EQ(Published()[0].factoidRows[2].format, 0);

  // ExpectFactoid wants exactly one published object, so the jackknife factoid has to go before
  // the BRR one is printed.
  host_.output().clearEvents();
  ctx_.varianceMethod = VarianceBrr;
  rep.method = VarianceBrr;
  rep.repWeights = 0;
  rep.replicateCount = 8;
  int hadamard = 0;
  rep.hadamardData = &hadamard;
  rep.hadamardName = ReplicationName{4, "HAD8"};
  rep.fayRequested = 1;
  rep.fayEpsilon = 0.3;
  ctx_.missingAsLevel = 1;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 15), 0);
  ExpectFactoid(Published(), {{"626/511", "BRR"},
                              {"626/514", "8"},
                              {"626/515", "HAD8"},
                              {"626/516", std::to_string(0.3)},
                              {"626/518", "Created"}});
  EXPECT_EQ(Published()[0].factoidRows[3].format, 99);
}

TEST_F(ResultTables, CodesOutsideTheTablesDoNothing) {
  // A nonzero code is put in beforehand to show that an unknown table number returns the context's
  // code as it stands, rather than resetting it to 0. The numbers 16 and -1 lie outside the range
  // on either side.
  ctx_.returnCode = 4;
  for (int32_t code : {0, 16, -1}) {
    EXPECT_EQ(PrintResultTable(&ctx_, fit_, code), 4) << code;
  }
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(host_.output().events().size() == 0);
  EXPECT_EQ(host_.output().liveObjects(), baseObjects_);
}

TEST_F(ResultTables, AFailingMethodGives1012AndLeavesNothingPublished) {
  // Class variables and strata are both set so that tables 8 and 7 have rows to write and get as
  // far as the method that is made to fail.
  SetClassVariables({MakeVariable("stype", "", 3, {"E", "H"}, 4)});
  MakeStrata(2);
  const struct {
    int32_t code;
    int32_t method;
    bool factoid;
  } cases[] = {
      {6, MethodCreateObject, true}, {6, MethodAddFactoidRow, true}, {6, MethodEndData, true},
      {14, MethodAddFactoidRow, true}, {15, MethodAddFactoidRow, true}, {15, MethodEndData, true},
      {8, MethodCreateObject, false}, {8, MethodAddColumn, false}, {8, MethodEndColumns, false},
      {8, MethodBindTemplate, false}, {8, MethodAddRow, false}, {8, MethodEndData, false},
      {8, MethodPublish, false}, {7, MethodAddColumn, false}, {7, MethodAddRow, false},
      {7, MethodEndData, false}, {7, MethodPublish, false},
  };
  for (const auto& c : cases) {
    host_.output().clearEvents();
    host_.output().clearFailures();
    // The step log is emptied for each case, since the check on it below must see a message from
    // this case and not from an earlier one.
    host_.clearStepLog();
    host_.output().failMethod(c.method, HostStatusFailure);
    ctx_.returnCode = 0;
    EXPECT_EQ(PrintResultTable(&ctx_, fit_, c.code), RcOutputFailure) << c.code << " " << c.method;
    EXPECT_TRUE(Published().empty()) << c.code << " " << c.method;
    // A factoid that failed is released by the module; the host drops a
    // data table that was never published.
    if (c.factoid) {
      EXPECT_EQ(host_.output().liveObjects(), baseObjects_) << c.code << " " << c.method;
    }
    // A failing end of the data is reported (the variance factoid reports
    // only a failing release).
    if (c.method == MethodEndData && c.code != 15) {
      EXPECT_FALSE(host_.stepLog().empty()) << c.code;
    }
  }
  host_.output().clearFailures();
}

// Nothing in this fixture's SetUp supplies contrast results. That counts as nothing to print, not
// as an error, so both tables return 0.
TEST_F(ResultTables, ContrastTablesBeforeAnyEvaluationMakeNothing) {
  EXPECT_EQ(PrintResultTable(&ctx_, fit_, 12), 0);
  EXPECT_EQ(PrintResultTable(&ctx_, fit_, 13), 0);
  EXPECT_TRUE(Published().empty());
}

TEST_F(ResultTables, ModelDescriptionOfTheContext) {
  EXPECT_EQ(ModelDescriptionOf(&ctx_), &model_);
  // With the first link of the chain gone, the lookup gives null instead of following it.
  ctx_.modelOptions = nullptr;
  EXPECT_EQ(ModelDescriptionOf(&ctx_), nullptr);
}

}  // namespace
