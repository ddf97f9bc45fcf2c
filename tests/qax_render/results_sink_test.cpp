// The results a step at a time: objects handed on as the step makes them
// (each once no later table can still give it a domain level) and the
// listing, JSON and HTML written from them, which must be byte for byte
// the documents written from the whole run's kept objects.
#include <sstream>

#include "qax/html_report.h"
#include "qax/listing.h"
#include "qax/results_json.h"
#include "qax/results_sink.h"
#include "render_fixture.h"

namespace {

class ResultsSinkTest : public render_test::RenderFixture {
 protected:
  // A step with the shapes that decide when an object is final: objects
  // outside groups, a group without a domain, domain groups whose level is
  // read off a later table (the summary factoid before it gets it too),
  // and a domain group inside an outer group.
  void MakeStep() {
    Title(1, "The TALVORN Procedure");
    Factoid("DataSummary", Str("Data Summary"), {{Str("Number of Observations"), 12, false, true, 10, 0}});
    void* response = OpenGroup("DependentVariable", Str("Dependent Variable y"));
    Factoid("FitStatistics", Str("Fit Statistics"), {{Str("R-Square"), 0.5}});
    Table("Effects", Str("Tests"), {{"Effect", 6, Str("Effect"), 9}, {"NumDF", 3, Str("Num DF")}}, {{"Model", 2}});
    void* level = OpenGroup("Domain1", Str("sex=F"));
    Factoid("DomainSummary", Str("Domain Summary"), {{Str("Number of Observations"), 7, false, true, 10, 0}});
    handedBeforeLevel_ = handed_.size();
    Table("Effects", Str("Tests"), {{"Effect", 6, Str("Effect"), 9}, {"sex", 6, Str("sex"), 1, "DomainVar"}},
          {{"Model", "F"}, {"x", "F"}});
    Matrix("CovB", "Covariance", {"Intercept"}, {4});
    CloseGroup(level);
    CloseGroup(response);
    Title(2, "Second title");
    Table("Effects", Str("Tests"), {{"Effect", 6, Str("Effect"), 9}}, {{"x"}});
  }

  std::vector<qax::PublishedObject> handed_;
  size_t handedBeforeLevel_ = 0;
};

TEST_F(ResultsSinkTest, ObjectsAreHandedOnOnceFinalWithTheirDomainLevel) {
  host_.output().setSink([this](qax::PublishedObject&& o) { handed_.push_back(std::move(o)); });
  MakeStep();
  host_.output().handOnAll();
  // Before the level's table, the response group's first two objects (in
  // a group without a domain yet) wait with the factoid of the level.
  EXPECT_EQ(handedBeforeLevel_, 1u) << "only the object outside every group";
  ASSERT_EQ(handed_.size(), 7u);
  EXPECT_TRUE(host_.output().published().empty());
  qax::StepResult streamed = Step();
  streamed.objects = handed_;

  host_.output().setSink(nullptr);
  host_.output().clearEvents();
  MakeStep();
  const qax::StepResult kept = Step();
  ASSERT_EQ(kept.objects.size(), 7u);
  std::ostringstream a, b;
  qax::WriteResultsJson(a, {streamed});
  qax::WriteResultsJson(b, {kept});
  EXPECT_EQ(a.str(), b.str());
  EXPECT_NE(a.str().find(R"("domain": {"sex": "F"})"), std::string::npos);
}

// Steps with no objects, with one, and one whose pieces exceed what the
// spool keeps in memory (a table of 60,000 rows), through the sink and
// through the whole-run writers.
TEST_F(ResultsSinkTest, DocumentsAStepAtATimeAreThoseOfTheWholeRun) {
  std::vector<qax::StepResult> steps;
  auto step = [&](const char* procedure, int line, int32_t code) {
    qax::StepResult s = Step();
    s.procedure = procedure;
    s.line = line;
    s.returnCode = code;
    host_.output().clearEvents();
    host_.clearStepLog();
    steps.push_back(s);
  };
  host_.log("ERROR", 0, 0, "Procedure NOSUCH (line 1) not found.");
  step("NOSUCH", 1, 1012);
  MakeStep();
  host_.log("NOTE", 0, 0, "PROCEDURE TALVORN ended with return code 0.");
  step("TALVORN", 5, 0);
  std::vector<std::vector<render_test::Value>> rows;
  std::vector<std::string> names;
  for (int i = 0; i < 60000; ++i) names.push_back("level <" + std::to_string(i) + ">");
  for (size_t i = 0; i < names.size(); ++i) rows.push_back({names[i].c_str(), 0.25 * static_cast<double>(i)});
  Table("Big", Str("Big & wide"), {{"Level", 6, Str("Level"), 20}, {"Estimate", 5, Str("Estimate")}}, rows);
  step("TALVORN", 9, 4);

  std::ostringstream listing, json, html;
  qax::ResultsSink sink(&listing, &json, &html);
  sink.begin();
  for (const qax::StepResult& s : steps) {
    sink.beginStep();
    for (const qax::PublishedObject& o : s.objects) sink.object(o);
    sink.endStep(s);
  }
  sink.end();

  std::ostringstream wholeListing, wholeJson, wholeHtml;
  qax::WriteListing(wholeListing, steps);
  qax::WriteResultsJson(wholeJson, steps);
  qax::WriteHtmlReport(wholeHtml, steps);
  EXPECT_GT(json.str().size(), size_t{3} << 19) << "the big step's pieces went through the temporary file";
  EXPECT_EQ(listing.str(), wholeListing.str());
  EXPECT_EQ(json.str(), wholeJson.str());
  EXPECT_EQ(html.str(), wholeHtml.str());
  // The layout the document has always had: a step a line, its log lines
  // and objects each on a line of their own.
  EXPECT_EQ(json.str().rfind("{\"steps\": [\n  {\"procedure\": \"NOSUCH\", \"returnCode\": 1012, \"log\": [", 0), 0u);
  EXPECT_NE(json.str().find("\"log\": [\n      {\"level\": \"ERROR\""), std::string::npos);
  EXPECT_NE(json.str().find("\"output\": []}"), std::string::npos);
  EXPECT_EQ(json.str().substr(json.str().size() - 3), "]}\n");
}

}  // namespace
