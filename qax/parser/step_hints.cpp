// The parser's hints: what a message adds when the words look like a
// slip (a semicolon left out, an unquoted name, a habit of other software).

#include "qax/parser/step_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "host/close_names.h"
#include "qax/dataset_services.h"
#include "qax/host.h"
#include "qax/parser/step_parser_shared.h"

namespace qax::parser {

// The keyword of an OPTION = before the token at `pos` ("data="), or empty.
std::string StepParser::optionBefore(size_t pos) const {
  if (pos < 3 || pos > boxes_.size()) return "";
  const ParserToken& equals = boxes_[pos - 2].token;
  const ParserToken& keyword = boxes_[pos - 3].token;
  if (equals.text == nullptr || keyword.text == nullptr || std::string(equals.text) != "=") return "";
  return Lower(keyword.text) + "=";
}

// A LIB.MEMBER name followed at once by ".csv" (data=work.schools.csv) is
// a data set written as its file's name: the name to write in its place,
// after the option when the tokens before it are OPTION =; else empty.
std::string StepParser::threeLevelHint() const {
  if (pos_ < 1 || pos_ >= boxes_.size()) return "";
  const ParserToken& name = boxes_[pos_ - 1].token;
  const ParserToken& dot = peek(0);
  const ParserToken& extension = peek(1);
  auto follows = [](const ParserToken& a, const ParserToken& b) {
    return a.text != nullptr && b.text != nullptr && a.line == b.line && a.column + a.length == b.column;
  };
  if (dot.text == nullptr || std::string(dot.text) != "." || extension.text == nullptr ||
      Upper(extension.text) != "CSV" || !follows(name, dot) || !follows(dot, extension)) {
    return "";
  }
  const std::string written = name.text;
  const size_t period = written.find('.');
  if (period == std::string::npos || !IsValidName(written.substr(0, period)) ||
      !IsValidName(written.substr(period + 1))) {
    return "";
  }
  return "A data set is named without its file's extension .csv: write " + optionBefore(pos_) + written + ".";
}

// Whether the number that `node` reads, or that a branch of it begins
// with, is one of a rule whose name begins with "positive": a number above
// 0. Only the leading elements of sequences are looked at.
bool StepParser::takesPositive(int node) const {
  const Node& n = grammar_->nodes[static_cast<size_t>(node)];
  switch (n.kind) {
    case NodeKind::RuleRef:
      return n.rule >= 0 && grammar_->rules[static_cast<size_t>(n.rule)].name.rfind("positive", 0) == 0;
    case NodeKind::Sequence:
      for (int c : n.children) {
        if (grammar_->nodes[static_cast<size_t>(c)].kind == NodeKind::Action) continue;
        return takesPositive(c);
      }
      return false;
    case NodeKind::Choice:
    case NodeKind::Optional:
    case NodeKind::Repeat:
      for (int c : n.children) {
        if (takesPositive(c)) return true;
      }
      return false;
    case NodeKind::Terminal:
    case NodeKind::Action:
      return false;
  }
  return false;
}

// A "-" directly before a number where OPTION= takes an unsigned number
// ("alpha=-1"): the grammar has no signed number there, and the message
// says what the option takes instead of a syntax error at the "-". A
// number of a rule named "positive..." is above 0, any other one 0 or more.
bool StepParser::negativeNumberError(const std::vector<Sym>& expected, int node) {
  const ParserToken& minus = peek(0);
  const ParserToken& number = peek(1);
  if (minus.kind != SymMinus || !IsNumberToken(number.kind) || number.text == nullptr) return false;
  if (std::none_of(expected.begin(), expected.end(), [](Sym s) { return IsNumberToken(s); })) return false;
  // optionBefore looks at the two tokens before the one before its position.
  const std::string option = optionBefore(pos_ + 1);
  if (option.empty()) return false;
  bool positive = node >= 0 && takesPositive(node);
  for (auto r = ruleStack_.rbegin(); r != ruleStack_.rend() && !positive; ++r) {
    const std::string& name = grammar_->rules[static_cast<size_t>(*r)].name;
    if (name.rfind("positive", 0) == 0) positive = true;
    if (name != "number") break;
  }
  message(positive ? MsgNeedsPositive : MsgNeedsNonNegative,
          {Int(minus.line), Int(minus.column), text(Upper(option)), text(statementName()),
           text(std::string("-") + ShownText(number.text))});
  return true;
}

// A data-set name written in quotes where a data set is expected
// (data='survey.csv'): what to write in its place; else empty.
std::string StepParser::quotedDataSetHint(const std::vector<Sym>& expected) const {
  const ParserToken& t = peek(0);
  if (t.kind != SymQuoted || t.value == nullptr ||
      std::find(expected.begin(), expected.end(), static_cast<Sym>(SymDataSetName)) == expected.end()) {
    return "";
  }
  const std::string written = t.value;
  const std::string option = optionBefore(pos_ + 1);
  std::string file;
  const std::string stem = Host::current().libraries().nameWithoutExtension(written, &file);
  if (!stem.empty()) {
    return file.empty() ? catalogText(NoteUnquotedFileName, {option + stem})
                        : catalogText(NoteUnquotedWorkFile,
                                      {option + stem, std::filesystem::path(file).filename().string()});
  }
  const size_t period = written.find('.');
  if (IsValidName(written) || (period != std::string::npos && IsValidName(written.substr(0, period)) &&
                               IsValidName(written.substr(period + 1)))) {
    return catalogText(NoteUnquotedName, {option + written});
  }
  // A path to a file NAME.csv: its folder is a library.
  const std::filesystem::path path(written);
  const std::string member = path.stem().string();
  if (path.has_parent_path() && SameName(path.extension().string(), ".csv") && IsValidName(member)) {
    return catalogText(NoteFilePath, {written, path.parent_path().string(), option + "lib." + member});
  }
  return "";
}

bool StepParser::syntaxError(const std::vector<Sym>& expected, int node) {
  if (!reported_ && negativeNumberError(expected, node)) reported_ = true;
  if (!reported_) {
    reported_ = true;
    const ParserToken& t = peek(0);
    std::string found;
    if (t.kind == TokenEndKind) {
      found = "the end of the statements";
    } else if (t.kind == SymEndStatement) {
      found = "the end of the statement";
    } else {
      found = std::string("\"") + ShownText(t.text) + "\"";
    }
    const ParserToken& at = t.kind == TokenEndKind ? boxes_[spanEnd_].token : t;
    const std::string wanted = expected.empty() ? std::string("PROC") : expectedText(expected);
    std::string hint = threeLevelHint();
    if (hint.empty()) hint = quotedDataSetHint(expected);
    if (hint.empty() && t.kind == SymName) hint = missingSemicolonNote(t.text);
    if (hint.empty()) hint = confidenceLevelHint();
    if (hint.empty()) hint = domainConditionHint();
    if (hint.empty()) hint = otherSoftwareHint();
    if (hint.empty()) {
      message(MsgSyntax, {text(statementName()), Int(at.line), Int(at.column), text(found), text(wanted)});
    } else {
      message(MsgSyntaxHint,
              {text(statementName()), Int(at.line), Int(at.column), text(found), text(wanted), text(hint)});
    }
  }
  raiseStatus(RcStatementError);
  return false;
}

// TOTAL= or RATE= of the PROC statement given a name that is no data set
// (total=fpc1, as a design that takes the totals from a variable writes
// it): what the option takes, and that a variable of the input is not
// accepted; else empty.
std::string StepParser::stratumValuesHint(const std::string& name) const {
  if (statementName() != "PROC" || pos_ < 1 || &boxes_[pos_ - 1].token != current_) return "";
  const std::string option = Upper(optionBefore(pos_));
  std::string variable;
  if (option == "TOTAL=" || option == "N=") {
    variable = "_TOTAL_";
  } else if (option == "RATE=" || option == "R=") {
    variable = "_RATE_";
  } else {
    return "";
  }
  // The DATA= data set, when it was given before the option.
  StatementRecord* proc = state_->firstStatement;
  if (proc != nullptr && proc->options != nullptr && proc->options[3].kind == OptionDataSet) {
    const std::shared_ptr<DataSet> input = DataSetOfHandle(proc->options[3].dataSet);
    if (input != nullptr && input->find(name) != 0) {
      return catalogText(NoteStratumValuesVariable, {name, input->displayName(), option, variable});
    }
  }
  return catalogText(NoteStratumValues, {option, variable});
}

// A confidence level given in the MODEL statement (alpha=0.1, level=90, as
// other programs take it with the model): where ALPHA= goes, with the value
// to write; else empty.
std::string StepParser::confidenceLevelHint() const {
  const ParserToken& t = peek(0);
  if (statementName() != "MODEL" || t.text == nullptr) return "";
  const std::string word = Upper(t.text);
  if (word != "ALPHA" && word != "LEVEL") return "";
  std::string alpha = "alpha=0.05";
  const ParserToken& equals = peek(1);
  const ParserToken& value = peek(2);
  if (equals.text != nullptr && std::string(equals.text) == "=" && IsNumberToken(value.kind) &&
      std::isfinite(value.number)) {
    double a = value.number;
    if (word == "LEVEL") a = a > 1 ? 1 - a / 100 : 1 - a;
    if (a > 0 && a < 1) {
      char text[32];
      std::snprintf(text, sizeof text, "alpha=%.10g", a);
      alpha = text;
    }
  }
  return catalogText(NoteConfidenceLevel, {alpha});
}

// A condition in a DOMAIN statement (domain sex=2, as a subpopulation is
// picked elsewhere): that DOMAIN analyses every level; else empty.
std::string StepParser::domainConditionHint() const {
  const ParserToken& t = peek(0);
  if (statementName() != "DOMAIN" || t.text == nullptr || std::string(t.text) != "=" || pos_ < 1) return "";
  const ParserToken& variable = boxes_[pos_ - 1].token;
  if (variable.kind != SymName || variable.text == nullptr) return "";
  return catalogText(NoteDomainCondition, {ShownText(variable.text)});
}

// The statement whose first token is boxes_[first], written again from
// its tokens and its ";": each token's text is `replace`'s for it (an empty
// text drops the token, and leaves a blank in its place), after one blank
// unless it followed the token before it at once in the program.
std::string StepParser::rewrittenStatement(size_t first,
                                           const std::function<std::string(const ParserToken&)>& replace) const {
  std::string out;
  const ParserToken* previous = nullptr;
  bool dropped = false;
  for (size_t i = first; i < boxes_.size() && boxes_[i].token.kind != SymEndStatement; ++i) {
    const ParserToken& token = boxes_[i].token;
    const std::string t = replace(token);
    const bool adjoins = !dropped && previous != nullptr && previous->line == token.line &&
                         previous->column + previous->length == token.column;
    previous = &token;
    dropped = t.empty();
    if (t.empty()) continue;
    if (!out.empty() && !adjoins) out += ' ';
    out += t;
  }
  return out + ";";
}

// The first name after the statement's first word, or `otherwise`.
std::string StepParser::nameAfter(size_t first, const std::string& otherwise) const {
  for (size_t i = first + 1; i < boxes_.size() && boxes_[i].token.kind != SymEndStatement; ++i) {
    if (boxes_[i].token.kind == SymName) return boxes_[i].text;
  }
  return otherwise;
}

// A statement that another survey package's habit begins with a word of
// its own (weights, ids, subpop, svyset): the statement to write; else
// empty.
std::string StepParser::otherStatementHint(size_t first) const {
  const std::string word = Upper(boxes_[first].text);
  if (word == "WEIGHTS" || word == "PWEIGHT") return catalogText(NoteWeightStatement, {nameAfter(first, "w")});
  if (word == "IDS" || word == "PSU") return catalogText(NoteClusterStatement, {nameAfter(first, "psu")});
  if (word == "SUBPOP" || word == "WHERE") return catalogText(NoteDomainStatement, {nameAfter(first, "x")});
  if (word == "SVYSET") return catalogText(NoteDesignStatements, {});
  return "";
}

// A word of another survey package's habit where this grammar expects
// something else: a formula's '~' or '+' in MODEL, a factor prefix (i.stype),
// a reference level in CLASS, VCE=, JK1, RHO=, TYPE= of REPWEIGHTS, SE= and
// PREDICT= of OUTPUT, or a column named as the file writes it (sch.wide):
// what to write; else empty.
std::string StepParser::otherSoftwareHint() const {
  const ParserToken& t = peek(0);
  if (t.text == nullptr || t.kind == TokenEndKind || t.kind == SymEndStatement || statementToken_ == nullptr) {
    return "";
  }
  const auto at = index_.find(statementToken_);
  if (at == index_.end()) return "";
  const size_t first = at->second;
  const std::string statement = statementName();
  const std::string word = Upper(t.text);
  const auto same = [](const ParserToken& token) { return std::string(token.text); };
  if (t.kind == SymDataSetName) {
    const std::shared_ptr<DataSet> ds =
        state_ != nullptr && state_->lookupDataSet != nullptr ? DataSetOfHandle(state_->lookupDataSet) : nullptr;
    if (ds != nullptr) {
      for (const Variable& v : ds->variables) {
        if (!v.written.empty() && Upper(v.written) == word) return catalogText(NoteRenamedColumn, {t.text, v.name});
      }
    }
    const std::string variable = std::string(t.text).substr(2);
    if (statement == "MODEL" && word.rfind("I.", 0) == 0) return catalogText(NoteClassPrefix, {variable, t.text});
    if (statement == "MODEL" && word.rfind("C.", 0) == 0) return catalogText(NoteContinuousPrefix, {variable, t.text});
  }
  if (statement == "MODEL" && (word == "~" || word == "+")) {
    const std::string fixed = rewrittenStatement(first, [](const ParserToken& token) {
      const std::string s = token.text;
      return s == "~" ? std::string("=") : s == "+" ? std::string() : s;
    });
    return catalogText(word == "~" ? NoteFormulaTilde : NoteFormulaPlus, {fixed});
  }
  if (statement == "CLASS" && t.kind == SymLeftParen && pos_ >= 1 && boxes_[pos_ - 1].token.kind == SymName) {
    std::string level = "the level";
    for (size_t i = pos_ + 1; i <= spanEnd_ && boxes_[i].token.kind != SymRightParen; ++i) {
      const ParserToken& v = boxes_[i].token;
      if (v.kind == SymQuoted || IsNumberToken(v.kind)) {
        level = v.kind == SymQuoted ? std::string(v.value) : std::string(v.text);
        break;
      }
    }
    const std::string fixed = rewrittenStatement(first, [&, depth = 0](const ParserToken& token) mutable {
      if (token.kind == SymLeftParen) ++depth;
      const bool inside = depth > 0;
      if (token.kind == SymRightParen && depth > 0) --depth;
      return inside ? std::string() : same(token);
    });
    return catalogText(NoteReferenceLevel, {boxes_[pos_ - 1].text, level, fixed});
  }
  // The number after "=" that follows the token at pos_, or `otherwise`.
  const auto valueAfter = [&](const std::string& otherwise) {
    const ParserToken& equals = peek(1);
    const ParserToken& value = peek(2);
    if (equals.kind == SymEquals && value.text != nullptr && (IsNumberToken(value.kind) || value.kind == SymName)) {
      return std::string(value.text);
    }
    return otherwise;
  };
  if (statement == "PROC") {
    if (word == "VCE") {
      const std::string value = Upper(valueAfter(""));
      const std::string method = value == "BRR" ? "brr" : value == "LINEARIZED" || value == "TAYLOR" ? "taylor"
                                                                                                    : "jackknife";
      return catalogText(NoteVarianceMethod, {"varmethod=" + method});
    }
    if (word == "JK1" || word == "JKN" || word == "JK") return catalogText(NoteJackknifeKind, {});
    if (word == "RHO" || word == "FAY.RHO") return catalogText(NoteFayCoefficient, {valueAfter("0.5")});
  }
  if (statement == "REPWEIGHTS" && word == "TYPE") {
    // The statement without TYPE= and its value (and without a "/" that
    // is left with nothing after it).
    size_t skip = pos_;
    const size_t valueAt = peek(1).kind == SymEquals ? pos_ + 2 : pos_;
    const bool slashLeft = valueAt + 1 <= spanEnd_ && boxes_[valueAt + 1].token.kind == SymEndStatement &&
                           pos_ >= 1 && boxes_[pos_ - 1].token.kind == SymSlash;
    if (slashLeft) skip = pos_ - 1;
    size_t index = first;
    const std::string fixed = rewrittenStatement(first, [&](const ParserToken& token) {
      const size_t i = index++;
      return i >= skip && i <= valueAt ? std::string() : same(token);
    });
    return catalogText(NoteReplicateKind, {fixed});
  }
  if (statement == "OUTPUT" && (word == "SE" || word == "PREDICT" || word == "FITTED")) {
    const std::string option = word == "SE" ? "stdp" : "p";
    const std::string name = valueAfter("");
    return catalogText(NoteOutputStatistic, {name.empty() ? option + "=" : option + "=" + name,
                                             name.empty() ? Lower(t.text) + "=" : Lower(t.text) + "=" + name});
  }
  return "";
}

// For a data set that does not exist: the data sets of its library whose
// names are closest to it; else empty.
std::string StepParser::closeDataSetsNote(const std::string& name) const {
  const size_t dot = name.find('.');
  const std::string library = dot == std::string::npos ? "WORK" : name.substr(0, dot);
  const std::string member = dot == std::string::npos ? name : name.substr(dot + 1);
  const std::string folder = Host::current().libraries().folder(library);
  if (folder.empty() || !IsValidName(member)) return "";
  std::error_code ec;
  std::vector<std::string> members;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!SameName(path.extension().string(), ".csv") || !it->is_regular_file(ec)) continue;
    const std::string stem = path.stem().string();
    if (SameName(stem, member)) return "";
    if (IsValidName(stem)) members.push_back(stem);
  }
  std::sort(members.begin(), members.end());
  CloseNames offers{};
  for (size_t k = 0; k < members.size(); ++k) {
    OfferCloseName(&offers, member.data(), static_cast<int32_t>(member.size()), members[k].data(),
                   static_cast<int32_t>(members[k].size()), static_cast<int32_t>(k));
  }
  if (offers.count == 0) return "";
  std::string list;
  for (int32_t k = 0; k < offers.count; ++k) {
    if (k > 0) list += ", ";
    list += (dot == std::string::npos ? "" : name.substr(0, dot + 1)) + members[static_cast<size_t>(offers.numbers[k])];
  }
  return catalogText(NoteCloseDataSets, {list});
}

// For a data-set name written as its file's name (schools.csv): the name
// to write in its place, after the option it was given to when the tokens
// before it are OPTION =; else empty.
std::string StepParser::extensionHint(const std::string& name) const {
  std::string file;
  const std::string stem = Host::current().libraries().nameWithoutExtension(name, &file);
  if (stem.empty()) return "";
  const std::string option = pos_ >= 1 && &boxes_[pos_ - 1].token == current_ ? optionBefore(pos_) : "";
  return "A data set is named without its file's extension .csv: write " + option + stem +
         (file.empty() ? "" : " for the file " + std::filesystem::path(file).filename().string() + " of WORK's folder") +
         ".";
}

std::string StepParser::closeNamesNote(const DataSet& ds, const std::string& name) const {
  CloseNames offers{};
  for (const Variable& v : ds.variables) {
    OfferCloseName(&offers, name.data(), static_cast<int32_t>(name.size()), v.name.data(),
                   static_cast<int32_t>(v.name.size()), v.number);
  }
  if (offers.count == 0) return "";
  std::string list;
  for (int32_t k = 0; k < offers.count; ++k) {
    if (k > 0) list += ", ";
    list += ds.variables[static_cast<size_t>(offers.numbers[k] - 1)].name;
  }
  return catalogText(NoteCloseNames, {list});
}

}  // namespace qax::parser
