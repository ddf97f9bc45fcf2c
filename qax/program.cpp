/*
 * Turns program text into a Program. Splitter cuts the text at semicolons, blanking comments and
 * tracking positions, and ReadProgram asks it for one statement at a time. Statements from PROC up
 * to RUN, QUIT or the next PROC are stored in a step unread; outside a step, OPTIONS and LIBNAME
 * are carried out at once and other statements are errors. Problems are collected in the Program
 * with their positions, and what was read before them is kept. The small text helpers serve this
 * reader and its callers.
 */
#include "qax/program.h"

#include <cctype>
#include <filesystem>

#include "qax/shown_text.h"
#include "qax/system_options.h"

namespace qax {

std::string Upper(std::string text) {
  // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string ShownText(std::string_view text, size_t limit) {
  const bool cut = text.size() > limit;
  // With the default limit, 64 bytes are shown whole, while 65 are cut near byte 40 and end in
  // "... (65 characters)". The cut comes before VisibleText, so escapes may make the result longer
  // than 40.
  const std::string_view kept = cut ? text.substr(0, CharacterBoundary(text, 40)) : text;
  std::string out = VisibleText(kept, true);
  if (cut) out += "... (" + std::to_string(text.size()) + " characters)";
  return out;
}

bool IsSystemOption(const std::string& name) {
  const std::string key = Upper(name);
  return key == "THREADS" || key == "NOTHREADS" || key == "CPUCOUNT" || key == "VALIDVARNAME" || key == "DEBUG" ||
         key == "MEMBUDGET" ||
         key == "_LAST_";
}

bool BeginsStep(const std::string& word) { return Upper(word) == "PROC"; }

bool EndsStep(const std::string& word) {
  const std::string key = Upper(word);
  return key == "RUN" || key == "QUIT";
}

bool IsValidName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

namespace {

struct Splitter {
  // A reference, so the text must outlive the splitter.
  const std::string& text;
  size_t pos = 0;
  int line = 1;
  int column = 1;
  std::vector<ProgramIssue>* errors;

  // Moves past one character, which must exist. Every move of pos goes through here, as line and
  // column would otherwise drift; a column is one byte, a tab included.
  void advance() {
    if (text[pos] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    ++pos;
  }

  // Next statement; false at the end of the text.
  bool next(Statement* out) {
    std::string body;
    int startLine = 0;
    int startColumn = 0;
    bool comment = false;
    bool blank = true;  // body holds blanks and line ends only
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
        const int l = line;
        const int col = column;
        advance();
        advance();
        body += "  ";
        while (pos < text.size() && !(text[pos] == '*' && pos + 1 < text.size() && text[pos + 1] == '/')) {
          // A comment stands as blanks, its line ends kept, so that the
          // lines and columns of what follows stay true.
          body += text[pos] == '\n' ? '\n' : ' ';
          advance();
        }
        if (pos >= text.size()) {
          errors->push_back({l, col, "A comment that begins here is not closed with */."});
          return false;
        }
        advance();
        advance();
        body += "  ";
        continue;
      }
      // The first character that is not a blank starts the statement (a
      // flag, not a search of the body: a long comment would make every
      // later character scan its blanks again).
      if (blank && !std::isspace(static_cast<unsigned char>(c))) {
        blank = false;
        if (startLine == 0) {
          startLine = line;
          startColumn = column;
          // A star opens a comment only as the statement's first character; in "x = a * b;" it is
          // ordinary text.
          comment = c == '*';
        }
      }
      if (c == '\'' || c == '"') {
        const int l = line;
        const int col = column;
        body += c;
        advance();
        while (pos < text.size() && text[pos] != c) {
          body += text[pos];
          advance();
        }
        if (pos >= text.size()) {
          errors->push_back({l, col, "A quoted text that begins here is not closed."});
          return false;
        }
        body += c;
        advance();
        continue;
      }
      if (c == ';') {
        advance();
        if (comment) {
          // A star comment is dropped whole, and the state is reset so that the next statement
          // finds its own start.
          body.clear();
          blank = true;
          startLine = 0;
          comment = false;
          continue;
        }
        // The text starts at the statement's first character, line and column.
        const size_t first = body.find_first_not_of(" \t\r\n");
        out->text = first == std::string::npos ? std::string() : body.substr(first);
        // A statement with no text has no start, so it gets the position just after its semicolon.
        out->line = startLine != 0 ? startLine : line;
        out->column = startColumn != 0 ? startColumn : column;
        return true;
      }
      body += c;
      advance();
    }
    if (comment) {
      errors->push_back({startLine, startColumn, "A comment that begins here with * is not closed with a semicolon."});
    } else if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
      errors->push_back({startLine, startColumn, "The last statement of the program does not end with a semicolon."});
    }
    return false;
  }
};

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Returns the first word upper-cased and sets *end to the index in s just past it: "  proc sort"
// gives PROC and 6. If the first character after the blanks cannot be in a word, the result is
// empty and *end points at that character.
std::string FirstWord(const std::string& s, size_t* end) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  const size_t start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  *end = i;
  return Upper(s.substr(start, i - start));
}

void ReadOptions(const std::string& rest, Program* program, const Statement& st) {
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i >= rest.size()) break;
    size_t j = i;
    while (j < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[j])) || rest[j] == '_')) ++j;
    // The rest of the statement is given up here; options already read from it stay recorded.
    if (j == i) {
      program->errors.push_back({st.line, st.column, "The OPTIONS statement has an unexpected character '" +
                                                         std::string(1, rest[i]) + "'."});
      return;
    }
    std::string name = Upper(rest.substr(i, j - i));
    while (j < rest.size() && std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    std::string value;
    if (j < rest.size() && rest[j] == '=') {
      ++j;
      while (j < rest.size() && std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
      if (j < rest.size() && (rest[j] == '\'' || rest[j] == '"')) {
        const char q = rest[j];
        const size_t k = rest.find(q, j + 1);
        value = rest.substr(j + 1, k - j - 1);
        j = k + 1;
      } else {
        size_t k = j;
        while (k < rest.size() && !std::isspace(static_cast<unsigned char>(rest[k]))) ++k;
        value = rest.substr(j, k - j);
        j = k;
      }
    } else if (name == "NOTHREADS") {
      // The bare word becomes a value of THREADS, so both spellings are stored under one name.
      name = "THREADS";
      value = "NOTHREADS";
    } else if (name == "CPUCOUNT") {
      value.clear();  // a count, not a switch: "options cpucount;" gives none
    } else {
      // A bare name is its own value: "options threads;" gives THREADS the value THREADS.
      value = name;
    }
    if (!IsSystemOption(name)) {
      program->warnings.push_back({st.line, st.column, "the OPTIONS statement names " + name +
                                                           ", which is not a system option of this host; nothing reads it."});
    }
    // An unknown name has only been warned about and is still checked and stored. A refused value
    // is left out, and reading goes on with the next option.
    const OptionValueCheck check = CheckSystemOption(name, value);
    if (!check.error.empty()) {
      program->errors.push_back({st.line, st.column, "The OPTIONS statement: " + check.error + "."});
    } else {
      if (!check.warning.empty()) {
        program->warnings.push_back({st.line, st.column, "the OPTIONS statement: " + check.warning + "."});
      }
      // Appended in program order, so a repeated option has several entries.
      program->options.emplace_back(name, check.value);
    }
    i = j;
  }
}

void ReadLibname(const std::string& rest, const std::string& folder, Program* program, const Statement& st) {
  size_t end = 0;
  const std::string name = FirstWord(rest, &end);
  std::string path = Trim(rest.substr(end));
  // The size test comes first: front and back need a character, and a single quote mark must not
  // count as both ends.
  if (!IsValidName(name) || name.size() > 8 || path.size() < 2 || (path.front() != '\'' && path.front() != '"') ||
      path.back() != path.front()) {
    program->errors.push_back({st.line, st.column, "The LIBNAME statement needs a name of up to 8 characters and a "
                                                   "quoted folder: LIBNAME name 'folder';"});
    return;
  }
  path = path.substr(1, path.size() - 2);
  std::filesystem::path p(path);
  // With the folder /a/b, '../data' becomes /a/data. The normalizing works on the text alone and
  // does not look at the disk.
  if (p.is_relative()) p = std::filesystem::path(folder) / p;
  // A later LIBNAME for the same name replaces the folder.
  program->libraries[name] = p.lexically_normal().string();
}

}  // namespace

Program ReadProgram(const std::string& text, const std::string& folder) {
  Program program;
  Splitter splitter{text, 0, 1, 1, &program.errors};
  Statement st;
  // The step that receives statements, or null outside a step.
  Step* open = nullptr;
  while (splitter.next(&st)) {
    size_t end = 0;
    st.name = FirstWord(st.text, &end);
    if (st.name.empty()) {
      // A null statement, a lone semicolon, is dropped even inside a step.
      if (Trim(st.text).empty()) continue;
    }
    if (BeginsStep(st.name)) {
      size_t end2 = 0;
      const std::string proc = FirstWord(st.text.substr(end), &end2);
      program.steps.push_back(Step{proc, st.line, {}, {}});
      // Taken afresh after each push_back, which may move the steps and leave an older pointer
      // dangling. A step still open ends here with an empty terminator.
      open = &program.steps.back();
      open->statements.push_back(st);
      continue;
    }
    if (EndsStep(st.name)) {
      // A RUN or QUIT with no open step is ignored.
      if (open == nullptr) continue;
      open->terminator = st;
      open = nullptr;
      continue;
    }
    // This test precedes the OPTIONS and LIBNAME cases, so inside a step those statements are
    // stored with it and not carried out here.
    if (open != nullptr) {
      open->statements.push_back(st);
      continue;
    }
    if (st.name == "OPTIONS" || st.name == "OPTION") {
      ReadOptions(st.text.substr(end), &program, st);
    } else if (st.name == "LIBNAME") {
      ReadLibname(st.text.substr(end), folder, &program, st);
    } else {
      program.errors.push_back({st.line, st.column, "The statement " + (st.name.empty() ? Trim(st.text) : st.name) +
                                                        " is not valid outside a procedure step."});
    }
  }
  return program;
}

}  // namespace qax
