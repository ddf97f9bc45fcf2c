// The statement tokenizer of the host's parser.
//
// Token classes: names (letters, digits and underscores, not starting with
// a digit, at most 32 characters), name literals 'a b'n, quoted strings
// with doubled quotes, integers and numbers, date, time and datetime
// literals ('01jan2020'd, '13:30't, '01jan2020:13:30'dt), missing values
// (".", ".A" to ".Z", "._"), two-level data-set names (lib.member), format
// names (best12.), the punctuation ( ) * + , - / : = @ [ ] |, and
// operators such as "--" as COMPOUND tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qax::parser {

struct LexToken {
  int32_t kind = 0;   // ParserSymbol
  std::string text;   // as written
  std::string value;  // QS and VLITERAL: the string; otherwise the text
  double number = 0;  // INT, NBR, DATE, TIME, DATETIME, MISSING
  int32_t line = 0;
  int32_t column = 0;
};

struct LexError {
  int32_t line = 0;
  int32_t column = 0;
  std::string message;
  // A name longer than 32 characters: the name, and the number of tokens
  // of the statement before it.
  std::string longName;
  size_t tokensBefore = 0;
};

// Tokenizes one statement's text (without its ";"), which starts at
// (line, column) of the program. Appends the tokens; problems go to
// `errors`, and the text that caused one is skipped.
void TokenizeStatement(const std::string& text, int32_t line, int32_t column, std::vector<LexToken>* tokens,
                       std::vector<LexError>* errors);

// Days from 1 January 1960 to the given civil date.
int64_t DaysFrom1960(int64_t year, int month, int day);

}  // namespace qax::parser
