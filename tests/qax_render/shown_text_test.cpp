// How the host shows texts it did not write: the one rule for control
// characters and bytes that are not UTF-8, and the listing, the HTML page
// and the results JSON that follow it for every text of the results.
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qax/html_report.h"
#include "qax/listing.h"
#include "qax/program.h"
#include "qax/results_json.h"
#include "qax/shown_text.h"
#include "render_fixture.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(ShownText, ControlCharactersAndInvalidBytesAreShownAsEscapes) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "E H M", "E H M"},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"no-break space, the first character after C1", "\xC2\xA0", "\xC2\xA0"},
      {"U+10FFFF, the last character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a text that looks like an escape", "a\\x1Bb", "a\\x1Bb"},
      {"ESC sequence", "\x1B[2Jgone", "\\x1B[2Jgone"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"tab", "a\tb", "a\\x09b"},
      {"CR LF", "x\r\n", "x\\x0D\\x0A"},
      {"DEL", "\x7F", "\\x7F"},
      {"C1 CSI", "\xC2\x9B" "31m", "\\u009B31m"},
      {"C1 next line", "\xC2\x85", "\\u0085"},
      {"Latin-1 byte", "caf\xE9", "caf\\xE9"},
      {"lone continuation byte", "\x80", "\\x80"},
      {"UTF-16 byte-order mark", "\xFF\xFE", "\\xFF\\xFE"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong of three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
      {"cut at the end", "ab\xE2\x82", "ab\\xE2\\x82"},
      {"cut before ASCII", "\xE2\x82z", "\\xE2\\x82z"},
      {"right-to-left override", "a\xE2\x80\xAE" "b", "a\\u202Eb"},
      {"left-to-right embedding, the first bidirectional control", "\xE2\x80\xAA", "\\u202A"},
      {"pop directional isolate, the last", "\xE2\x81\xA9", "\\u2069"},
      {"zero width joiner beside them is printable", "\xE2\x80\x8D", "\xE2\x80\x8D"},
      {"word joiner, just below the isolates", "\xE2\x81\xA0", "\xE2\x81\xA0"},
      {"narrow no-break space, just above the overrides", "\xE2\x80\xAF", "\xE2\x80\xAF"},
  };
  for (const auto& c : cases) EXPECT_EQ(qax::VisibleText(c.text), c.shown) << c.what;
  EXPECT_EQ(qax::VisibleText("a\tb\x1B", true), "a\tb\\x1B") << "tabs kept";
}

// The log's form of a message argument: the same rule with tabs kept, and
// a long text cut between characters.
TEST(ShownText, MessageArgumentsKeepTabsAndAreCutBetweenCharacters) {
  EXPECT_EQ(qax::ShownText("a\tb\x1B\xC2\x9B\xE9"), "a\tb\\x1B\\u009B\\xE9");
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
  // 80 bytes, cut after byte 40: the twentieth character ends there.
  EXPECT_EQ(qax::ShownText(accents), accents.substr(0, 40) + "... (80 characters)");
  // Cut after byte 41: the character that begins at byte 40 is kept whole.
  EXPECT_EQ(qax::ShownText("x" + accents), "x" + accents.substr(0, 40) + "... (81 characters)");
}

// What the run writes to stderr passes through the log's buffer: each line
// shown by the rule, tabs and line breaks kept, and a failed write of the
// stream below fails the stream above.
TEST(ShownText, TheLogBufferShowsEveryLineByTheRule) {
  std::ostringstream below;
  {
    qax::VisibleTextBuffer buffer(below.rdbuf());
    std::ostream log(&buffer);
    log << "ERROR: The program file a\x1B[2Jb.qax cannot be read.\n" << "x\ty\xE9\xE2\x80\xAE" << std::flush;
    log << "\nlast";
  }
  EXPECT_EQ(below.str(), "ERROR: The program file a\\x1B[2Jb.qax cannot be read.\nx\ty\\xE9\\u202E\nlast");
  struct Refusing : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
  } full;
  qax::VisibleTextBuffer buffer(&full);
  std::ostream log(&buffer);
  log << "a line\n" << std::flush;
  EXPECT_FALSE(log.good());
}

class ShownResults : public render_test::RenderFixture {
 protected:
  std::string Listing() {
    std::ostringstream out;
    qax::WriteListing(out, {Step()});
    return out.str();
  }
  std::string Page() {
    std::ostringstream out;
    qax::WriteHtmlReport(out, {Step()});
    return out.str();
  }
  std::string Json() {
    std::ostringstream out;
    qax::WriteResultsJson(out, {Step()});
    return out.str();
  }
};

// The bytes a terminal or a page would act on or could not show: C0
// controls but the listing's line ends, DEL, C1 controls (as UTF-8), and
// bytes of no UTF-8 character of the cases below.
std::string RawControls(std::string_view text) {
  std::string found;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1 || c == 0xE9 || c == 0xED) found += std::to_string(c) + " ";
  }
  return found;
}

// One value of each kind in a text column: the listing and the page show
// it by the rule, the JSON holds the value itself in JSON's escapes (a byte
// that is not UTF-8 as U+FFFD).
TEST_F(ShownResults, EachWriterShowsAValueByTheSameRule) {
  const struct {
    std::string_view value;
    const char* shown;       // in the listing and the page
    std::string json;        // the string the JSON reads back as
    const char* jsonText;    // as the JSON file writes it
  } cases[] = {
      {"E H M", "E H M", "E H M", "\"E H M\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\x1B[2Jgone", "\\x1B[2Jgone", "\x1B[2Jgone", "\"\\u001b[2Jgone\""},
      {"a\0b"sv, "a\\x00b", "a\0b"s, "\"a\\u0000b\""},
      {"a\tb", "a\\x09b", "a\tb", "\"a\\tb\""},
      {"two\nlines", "two\\x0Alines", "two\nlines", "\"two\\nlines\""},
      {"del\x7F", "del\\x7F", "del\x7F", "\"del\\u007f\""},
      {"\xC2\x9B" "31mred", "\\u009B31mred", "\xC2\x9B" "31mred", "\"\\u009b31mred\""},
      {"caf\xE9", "caf\\xE9", "caf\xEF\xBF\xBD", "\"caf\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a\\x1Bb", "a\\x1Bb", "a\\x1Bb", "\"a\\\\x1Bb\""},
  };
  std::vector<std::vector<render_test::Value>> rows;
  for (const auto& c : cases) rows.push_back({c.value});
  Table("ClassVarInfo", Str("Class Level Information"), {{"Level", 6, Str("Level"), 16}}, rows);

  const std::string listing = Listing();
  const std::string page = Page();
  const std::string json = Json();
  EXPECT_EQ(RawControls(listing), "") << listing;
  EXPECT_EQ(RawControls(page), "") << page;
  EXPECT_EQ(RawControls(json), "") << json;
  std::istringstream lines(listing);
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  const auto doc = nlohmann::json::parse(json);
  const auto& cells = doc["steps"][0]["output"][0]["rows"];
  ASSERT_EQ(cells.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string what = "case " + std::to_string(i) + ": " + c.shown;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "  " + std::string(c.shown)), 1) << what << "\n" << listing;
    EXPECT_NE(page.find("<td>" + std::string(c.shown) + "</td>"), std::string::npos) << what << "\n" << page;
    EXPECT_EQ(cells[i]["Level"], c.json) << what;
    EXPECT_NE(json.find(c.jsonText), std::string::npos) << what << "\n" << json;
  }
}

// Every text of the results, not only the cells: titles, BY values, group
// labels, headings, column labels, notes, factoid rows, matrix labels; and
// the log's lines in the page, whose tabs stay.
TEST_F(ShownResults, EveryTextOfTheResultsFollowsTheRule) {
  const std::string esc = "\x1B[31m";
  const std::string shown = "\\x1B[31m";
  Title(1, "The TALVORN Procedure \x1B[31m");
  qax::Cell level;
  level.kind = qax::Cell::Text;
  level.text = "E" + esc;
  host_.output().setBy({{"stype", level}});
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable y" + esc));
  Table("ParameterEstimates", Str("Estimates" + esc), {{"Parameter", 6, Str("Parameter" + esc), 12}},
        {{"Intercept"}}, Str("A note" + esc));
  const std::string method = "Taylor" + esc;
  Factoid("VarianceEstimation", Str("Variance" + esc), {{Str("Method" + esc), std::string_view(method), true, false, 10, 0}});
  Matrix("CovB", ("Covariance" + esc).c_str(), {"ell" + esc}, {4});
  CloseGroup(response);
  host_.log("", 0, 0, "\tmodel y = x; " + esc);

  const std::string listing = Listing();
  EXPECT_EQ(RawControls(listing), "") << listing;
  for (const std::string& line :
       {"  The TALVORN Procedure " + shown, "  ---------- stype=E" + shown + " ----------",
        "  Dependent Variable y" + shown, "  Estimates" + shown, "  Parameter" + shown, "  A note" + shown,
        "  Variance" + shown, "  Method" + shown + "  Taylor" + shown, "  Covariance" + shown}) {
    EXPECT_NE(listing.find("\n" + line + "\n"), std::string::npos) << line << "\n" << listing;
  }
  EXPECT_NE(listing.find("\n  ell" + shown + "  "), std::string::npos) << listing;

  const std::string page = Page();
  std::string untabbed = page;
  std::erase(untabbed, '\t');
  EXPECT_EQ(RawControls(untabbed), "") << page;
  EXPECT_NE(page.find("\tmodel y = x; " + shown + "</span>"), std::string::npos) << "the log keeps its tabs\n" << page;
  size_t escapes = 0;
  for (size_t at = page.find(shown); at != std::string::npos; at = page.find(shown, at + 1)) ++escapes;
  EXPECT_EQ(escapes, 13u) << "twelve texts of the results and the log's line\n" << page;

  const std::string json = Json();
  EXPECT_EQ(json.find('\x1B'), std::string::npos) << json;
  const auto doc = nlohmann::json::parse(json);
  const auto& output = doc["steps"][0]["output"];
  EXPECT_EQ(output[0]["titles"][0], "The TALVORN Procedure " + esc);
  EXPECT_EQ(output[0]["by"]["stype"], "E" + esc);
  EXPECT_EQ(output[0]["note"], "A note" + esc);
  EXPECT_EQ(output[1]["rows"][0]["value"], "Taylor" + esc);
  EXPECT_EQ(output[2]["rowLabels"][0], "ell" + esc);
}

}  // namespace
