// The HTML page: well formed, self-contained, every text escaped, and the
// same tables and cell texts as the listing.
#include <sstream>

#include "qax/html_report.h"
#include "render_fixture.h"

namespace {

using render_test::Missing;

// Checks that the page's tags nest and close, that no text holds a bare
// '<', '>' or '&' outside an entity, and that attribute values are quoted.
// Returns an empty string when the page is well formed, else what is wrong.
std::string WellFormedness(const std::string& page) {
  // HTML void elements: they have no closing tag, so they are never pushed on the stack of open
  // tags. Left out of this list, a <br> would sit on the stack and make the next closing tag look
  // mismatched.
  const std::vector<std::string> empty = {"meta", "br", "hr", "img", "link", "input", "col"};
  std::vector<std::string> open;
  size_t i = 0;
  // The doctype has no closing tag either, so it is checked on its own and skipped; the scan
  // begins just after its '>'.
  if (page.rfind("<!DOCTYPE html>", 0) != 0) return "no doctype";
  i = page.find('>') + 1;
  while (i < page.size()) {
    const char c = page[i];
    // Reached only in text, since the '>' that ends a tag is skipped together with its tag below.
    if (c == '>') return "bare '>' at " + std::to_string(i);
    if (c == '&') {
      const size_t semi = page.find(';', i);
      // An entity is short: "&mdash;" has its ';' 6 places after the '&'. A ';' more than 8 places
      // on belongs to later text, so the '&' counts as bare.
      if (semi == std::string::npos || semi - i > 8) return "bare '&' at " + std::to_string(i);
      const std::string entity = page.substr(i + 1, semi - i - 1);
      if (entity != "lt" && entity != "gt" && entity != "amp" && entity != "quot" && entity != "#39" && entity != "mdash")
        return "unknown entity &" + entity + ";";
      i = semi + 1;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    const size_t close = page.find('>', i);
    if (close == std::string::npos) return "unclosed tag at " + std::to_string(i);
    std::string tag = page.substr(i + 1, close - i - 1);
    // A '<' before the next '>' means that the first '<' was never closed or that an attribute
    // holds a raw one. Likewise a raw '>' in a quoted value ends the tag early and leaves an odd
    // number of quotes for the next check.
    if (tag.find('<') != std::string::npos) return "'<' inside a tag at " + std::to_string(i);
    // Attribute values are quoted, so a quote count must be even.
    if (std::count(tag.begin(), tag.end(), '"') % 2 != 0) return "unbalanced quotes in <" + tag + ">";
    const bool closing = !tag.empty() && tag[0] == '/';
    // The name runs from after the '/', if there is one, to the first blank. With no blank
    // find_first_of gives npos, and the huge length that results is cut by substr to the rest of
    // the tag: "/td" gives "td", and "th scope=..." gives "th".
    std::string name = tag.substr(closing ? 1 : 0, tag.find_first_of(" \t\n", closing ? 1 : 0) - (closing ? 1 : 0));
    if (closing) {
      // The tag closed must be the one opened last, so "<td>x</tr>" is reported as </tr> closing
      // <td>. The empty test comes first because back() may not be called on an empty vector.
      if (open.empty() || open.back() != name) return "</" + name + "> closes <" + (open.empty() ? "" : open.back()) + ">";
      open.pop_back();
    } else if (std::find(empty.begin(), empty.end(), name) == empty.end()) {
      open.push_back(name);
    }
    i = close + 1;
  }
  // Whatever remains on the stack was opened and never closed; only the innermost such tag is
  // named.
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

// Counts the places where the text occurs. The search resumes one character after each match, so
// overlapping matches count separately.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Renders what the fixture has published and logged so far as a page of one step. Render() takes a
// new snapshot at each call, so a test builds its objects first.
class HtmlReport : public render_test::RenderFixture {
 protected:
  std::string Render() {
    std::ostringstream out;
    qax::WriteHtmlReport(out, {Step()});
    return out.str();
  }
};

// Tests the checker itself, since a checker that passed everything would make the other tests'
// checks worthless. One good page must give an empty string, and a bare '&', a bare '>' and a
// wrong closing tag must each give some message.
TEST(HtmlChecker, FindsTheFaultsItIsThereFor) {
  EXPECT_EQ(WellFormedness("<!DOCTYPE html>\n<html><body><p>a &amp; b</p></body></html>"), "");
  EXPECT_NE(WellFormedness("<!DOCTYPE html>\n<html><body><p>a & b</p></body></html>"), "");
  EXPECT_NE(WellFormedness("<!DOCTYPE html>\n<html><body><p>a > b</p></body></html>"), "");
  EXPECT_NE(WellFormedness("<!DOCTYPE html>\n<html><body><td>x</tr></body></html>"), "");
}

TEST_F(HtmlReport, PageIsWellFormedSelfContainedAndEscapesEveryText) {
  // Markup characters are put into each kind of text the page shows: title, group label, table
  // label, column heading, text cell, note, matrix title, matrix row label and log line. A writer
  // that skips escaping for one of them fails either the checker or the list of escaped texts
  // below.
  Title(1, "The TALVORN Procedure & <friends>");
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable \"api00\""));
  Factoid("FitStatistics", Str("Fit Statistics"), {{Str("R-Square"), 0.5, false, false, 8, 84}});
  Table("ParameterEstimates", Str("Estimates <b>bold</b>"),
        {{"Parameter", 6, Str("Parameter"), 12}, {"Estimate", 5, Str("Estimate")}, {"Probt", 5, Str("Pr > |t|")}},
        {{"stype <E>", 820.5, 1e-20}, {"a&b", Missing('.'), 0.0131}}, Str("Note with 'quotes' & more."));
  Matrix("CovB", "Covariance <of> Estimates", {"Intercept", "x<y"}, {4, 1, 9});
  CloseGroup(response);
  host_.log("WARNING", 624, 1, "A warning about <this> & that.");
  const std::string page = Render();
  EXPECT_EQ(WellFormedness(page), "") << page;
  // Each of these would make a browser fetch something from elsewhere. The whole page is searched,
  // its styles included, so none may appear even in a rule that is never applied.
  for (const char* outside : {"http:", "https:", "src=", "<link", "<script", "url(", "@import"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  for (const char* escaped :
       {"The TALVORN Procedure &amp; &lt;friends&gt;", "Dependent Variable &quot;api00&quot;",
        "Estimates &lt;b&gt;bold&lt;/b&gt;", "<th scope=\"col\">Pr &gt; |t|</th>", "<td>stype &lt;E&gt;</td>",
        "<td>a&amp;b</td>", "Note with &#39;quotes&#39; &amp; more.", "Covariance &lt;of&gt; Estimates",
        "<th scope=\"row\">x&lt;y</th>", "A warning about &lt;this&gt; &amp; that."}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
  // The label's "<b>bold</b>" nests properly, so the checker alone would accept it unescaped; this
  // search catches that.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST_F(HtmlReport, TheStepsErrorsAndWarningsComeBeforeItsTables) {
  // Each ERROR and WARNING of the step, in the log's order, between the
  // step's heading and its first table; its NOTEs only in the log, which
  // still holds every line.
  host_.log("NOTE", 624, 2, "A note.");
  host_.log("WARNING", 624, 1, "The first warning.");
  Table("ParameterEstimates", Str("Estimates"), {{"Parameter", 6, Str("Parameter"), 12}}, {{"x"}});
  // Logged after the table was published, yet expected above it: the list is gathered from the
  // step's whole log and does not follow the order in which objects and messages came.
  host_.log("ERROR", 624, 3, "An error.");
  const std::string page = Render();
  EXPECT_EQ(WellFormedness(page), "") << page;
  const size_t heading = page.find("<h2>");
  const size_t list = page.find("<ul class=\"problems\">");
  const size_t warning = page.find("<li class=\"WARNING\">WARNING: The first warning.</li>");
  const size_t error = page.find("<li class=\"ERROR\">ERROR: An error.</li>");
  const size_t table = page.find("<table");
  ASSERT_NE(list, std::string::npos) << page;
  EXPECT_TRUE(heading < list && list < warning && warning < error && error < table) << page;
  EXPECT_EQ(Count(page, "A note."), 1u);
  // Warnings and errors occur twice, once in the list at the top and once in the log, while the
  // note occurs only in the log.
  EXPECT_EQ(Count(page, "The first warning."), 2u);
  EXPECT_EQ(Count(page, "An error."), 2u);
}

TEST_F(HtmlReport, AStepWithoutErrorsOrWarningsListsNone) {
  host_.log("NOTE", 624, 2, "A note.");
  // The word is sought in the whole page, so an empty list would fail here, and so would a style
  // rule naming the class.
  EXPECT_EQ(Render().find("problems"), std::string::npos);
}

TEST_F(HtmlReport, CellsAsTheListingShowsThemAndLayoutColumnsHidden) {
  // The column of type 1 is a layout column: its "1" in the second row marks that row as the start
  // of a block, and its header and cells are not shown. Missing 'I' reads Infty, missing '-' gives
  // an empty cell, and 1e-20 falls under the smallest probability shown.
  Table("ContrastCoef", Str("Coefficients"),
        {{"controlVar", 1, Str("Control")}, {"Effect", 6, Str("Effect"), 9}, {"Row1", 5, Str("Row 1")},
         {"Probt", 5, Str("Pr > |t|")}},
        {{" ", "Intercept", 1.0, 1e-20}, {"1", "stype", Missing('I'), 0.5}, {" ", "stype", Missing('-'), 0.25}});
  const std::string page = Render();
  EXPECT_EQ(WellFormedness(page), "") << page;
  EXPECT_EQ(page.find("Control"), std::string::npos) << "the layout column has no header";
  EXPECT_EQ(Count(page, "<tr class=\"block\">"), 1u);
  EXPECT_NE(page.find("<tr class=\"block\"><td>stype</td><td class=\"n\">Infty</td><td class=\"n\">0.5000</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td class=\"n\">&lt;.0001</td>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>stype</td><td class=\"n\"></td><td class=\"n\">0.2500</td></tr>"), std::string::npos)
      << "._ is an empty cell";
}

TEST_F(HtmlReport, ConfidenceLimitsShareAHeading) {
  // The Confidence value of 95 supplies the number in the shared heading. Parameter has no such
  // heading, so its cell spans both header rows, while the two limits share a cell two columns
  // wide.
  Table("ParameterEstimates", Str("Estimates"),
        {{"Parameter", 6, Str("Parameter"), 12}, {"LowerCL", 5, Str("Lower CL")}, {"UpperCL", 5, Str("Upper CL")}},
        {{"Intercept", 8.25, 12.75}}, nullptr, {{"Confidence", 95}});
  const std::string page = Render();
  EXPECT_EQ(WellFormedness(page), "") << page;
  EXPECT_NE(page.find("<thead><tr><th scope=\"col\" rowspan=\"2\">Parameter</th>"
                      "<th scope=\"colgroup\" colspan=\"2\">95% Confidence Interval</th></tr>\n"
                      "<tr><th scope=\"col\">Lower CL</th><th scope=\"col\">Upper CL</th></tr></thead>"),
            std::string::npos)
      << page;
}

// A group's label that a title line just above says already is not
// repeated as a heading (the listing leaves it out too); a label that no
// title says stays a heading, under every new set of titles.
TEST_F(HtmlReport, AGroupLabelThatATitleSaysIsNoSecondHeading) {
  // The second title and the response label differ only by a colon, which is enough for the label
  // to be dropped. The domain label "awards=No" is in neither title and must stay as a heading.
  Title(1, "The TALVORN Procedure");
  Title(2, "Dependent Variable: api00");
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable api00"));
  void* level = OpenGroup("Domain", Str("awards=No"));
  Factoid("FitStatistics", Str("Fit Statistics"), {{Str("R-Square"), 0.5, false, false, 8, 84}});
  CloseGroup(level);
  CloseGroup(response);
  const std::string page = Render();
  EXPECT_EQ(WellFormedness(page), "") << page;
  EXPECT_NE(page.find("<p class=\"title\">Dependent Variable: api00</p>"), std::string::npos) << page;
  // The label is sought without the colon, so the title, which has it, cannot match by accident.
  EXPECT_EQ(page.find("Dependent Variable api00"), std::string::npos) << page;
  EXPECT_NE(page.find("<h3 class=\"group\">awards=No</h3>"), std::string::npos) << page;
}

// The column headings of a table stay in view while its rows scroll by.
TEST_F(HtmlReport, ColumnHeadingsStickToTheTopOfTheWindow) {
  // Nothing is published here: the sticky rule belongs to the page's own styles and is there even
  // for a step without tables.
  const std::string page = Render();
  EXPECT_NE(page.find("thead{position:sticky;top:-1px"), std::string::npos) << page.substr(0, 1500);
}

}  // namespace
