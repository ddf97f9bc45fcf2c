// The program reader: comments, OPTIONS, LIBNAME and procedure steps from
// PROC to RUN; or QUIT; or the next step.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qax {

struct Statement {
  std::string text;  // without the ";", comments removed
  std::string name;  // first word, upper-cased
  int line = 0;
  int column = 0;
};

struct Step {
  std::string procedure;  // upper-cased
  int line = 0;
  std::vector<Statement> statements;  // the PROC statement first; RUN/QUIT not included
  Statement terminator;               // the RUN or QUIT that ended the step; empty name when none
};

struct ProgramIssue {
  int line = 0;
  int column = 0;
  std::string message;
};

struct Program {
  std::vector<std::pair<std::string, std::string>> options;
  std::map<std::string, std::string> libraries;  // upper-cased name -> folder
  std::vector<Step> steps;
  std::vector<ProgramIssue> errors;
  std::vector<ProgramIssue> warnings;  // e.g. an OPTIONS name no one reads
};

// The words of the program reader's own statements that bound a step: PROC
// begins one, RUN and QUIT end it (case-blind).
bool BeginsStep(const std::string& word);
bool EndsStep(const std::string& word);

// Splits the text into statements and groups them. `folder` is the folder
// that relative LIBNAME paths are taken from.
Program ReadProgram(const std::string& text, const std::string& folder);

// A library or member name: a letter or underscore, then up to 31 letters,
// digits or underscores.
bool IsValidName(const std::string& name);

std::string Upper(std::string text);
std::string Lower(std::string text);

// A text as a message shows it: a control character other than tab, or a
// byte that is not part of valid UTF-8, in its visible form (\x1B, \xE9,
// \u009B: see VisibleText); a text longer than `limit` bytes cut to
// about 40 characters, with its length: "abc... (100000 characters)".
std::string ShownText(std::string_view text, size_t limit = 64);

// Whether the host or the module reads a system option of that name
// (case-blind): THREADS, NOTHREADS, CPUCOUNT, VALIDVARNAME, DEBUG, _LAST_.
bool IsSystemOption(const std::string& name);

}  // namespace qax
