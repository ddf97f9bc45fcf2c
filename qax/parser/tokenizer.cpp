/*
 * Cuts the text of a statement into tokens that carry their kind, source text, decoded value,
 * number and position, and turns date, time and missing-value literals into doubles. A loop picks
 * a reader by the first character; the reader looks ahead, advances past what it takes, then emits
 * a token or records an error. Advancing must come before emitting, because the token's text is
 * the stretch from its start to the current position. After an error the scan goes on behind the
 * bad piece, so one call can report several.
 */
#include "qax/parser/tokenizer.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/parser_services.h"
#include "qax/program.h"

namespace qax::parser {

// Howard Hinnant's days_from_civil, shifted to the 1960 origin.
int64_t DaysFrom1960(int64_t year, int month, int day) {
  auto civil = [](int64_t y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the year's end.
    y -= m <= 2;
    // Integer division cuts towards zero; the 399 makes it round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  // The constant inside civil cancels out here: 1 January 1960 gives 0, the day before gives -1,
  // and 1 January 1970 gives 3653.
  return civil(year, month, day) - civil(1960, 1, 1);
}

namespace {

// Copies the bits as they are; a plain conversion would give a large number instead of the NaN.
double MissingBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// "." and the special missing values: the complement of the code in bits
// 40 to 47; ._ has the code '-'.
double MissingLiteral(char code) {
  // The point is 0x2E, whose complement is 0xD1; the minus sign used for ._ is 0x2D, which gives
  // 0xD2.
  if (code == '.') return MissingBits(0xFFFFD10000000000ull);
  if (code == '_') return MissingBits(0xFFFFD20000000000ull);
  // The code must be in upper case: A is 0x41, its complement 0xBE, and the result
  // 0xFFFFBE0000000000.
  return MissingBits(0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<uint8_t>(~code)) << 40));
}

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ddMONyy or ddMONyyyy; two-digit years below 40 are in the 2000s.
bool ParseDate(const std::string& s, size_t* pos, double* days) {
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  size_t i = *pos;
  int day = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && digits < 2) {
    day = day * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i + 3 > s.size()) return false;
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && std::toupper(static_cast<unsigned char>(s[i + k])) == kMonths[m][k];
    if (same) month = m + 1;
  }
  if (month == 0) return false;
  i += 3;
  int64_t year = 0;
  digits = 0;
  // Takes four digits at most. A fifth stays unread, and ParseDateTimeLiteral then refuses the
  // literal because it was not used up.
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && digits < 4) {
    year = year * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 2) {
    // 39 becomes 2039 and 40 becomes 1940; years of one or three digits are refused.
    year += year < 40 ? 2000 : 1900;
  } else if (digits != 4) {
    return false;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  // The last day depends on the year, so 29FEB2024 passes and 29FEB2023 does not.
  if (day < 1 || day > last) return false;
  *days = static_cast<double>(DaysFrom1960(year, month, day));
  *pos = i;
  return true;
}

// hh:mm[:ss[.fff]] [AM|PM], in seconds.
bool ParseTime(const std::string& s, size_t* pos, double* seconds) {
  size_t i = *pos;
  // Reads up to maxDigits digits and fails when there is none. In "123:00" it takes 12, and the
  // missing colon after it then refuses the time.
  auto readInt = [&](int maxDigits, int* out) {
    int n = 0, d = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && d < maxDigits) {
      n = n * 10 + (s[i] - '0');
      ++i;
      ++d;
    }
    *out = n;
    return d > 0;
  };
  int h = 0, m = 0;
  double sec = 0;
  if (!readInt(2, &h) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!readInt(2, &m) || m > 59) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    const size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return false;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, sec);
    // The conversion has to use up the whole stretch, so 1.2.3, where it stops at the second
    // point, is refused.
    if (ec != std::errc() || p != s.data() + i || sec >= 60) return false;
  }
  // Looks past blanks with a separate index; i moves only if AM or PM follows, so other trailing
  // blanks stay unread.
  size_t j = i;
  while (j < s.size() && s[j] == ' ') ++j;
  if (j + 2 <= s.size()) {
    const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(s[j])));
    const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(s[j + 1])));
    if ((a == 'A' || a == 'P') && b == 'M') {
      if (h < 1 || h > 12) return false;
      // 12:30 AM becomes 0:30, or 1800 seconds; 12:30 PM stays as it is; 1:00 PM becomes 13:00, or
      // 46800 seconds.
      if (a == 'A' && h == 12) h = 0;
      if (a == 'P' && h != 12) h += 12;
      i = j + 2;
    }
  }
  if (h > 24) return false;
  *seconds = h * 3600.0 + m * 60.0 + sec;
  *pos = i;
  return true;
}

bool ParseDateTimeLiteral(const std::string& body, int32_t kind, double* value) {
  size_t pos = 0;
  double days = 0, seconds = 0;
  if (kind == SymDate) {
    if (!ParseDate(body, &pos, &days)) return false;
    *value = days;
  } else if (kind == SymTime) {
    if (!ParseTime(body, &pos, &seconds)) return false;
    *value = seconds;
  } else {
    // Exactly one colon or blank separates date and time: 02JAN1960:01:00 gives 86400 + 3600 =
    // 90000.
    if (!ParseDate(body, &pos, &days) || pos >= body.size() || (body[pos] != ':' && body[pos] != ' ')) return false;
    ++pos;
    if (!ParseTime(body, &pos, &seconds)) return false;
    *value = days * 86400.0 + seconds;
  }
  // Anything left over, even a blank, makes the literal invalid.
  return pos == body.size();
}

// Scans one text once, from front to end. It keeps a reference to the text and pointers to the two
// result vectors, so all three must outlive it.
class Lexer {
 public:
  Lexer(const std::string& text, int32_t line, int32_t column, std::vector<LexToken>* tokens,
        std::vector<LexError>* errors)
      : s_(text), line_(line), column_(column), tokens_(tokens), errors_(errors) {}

  void run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        advance(1);
        continue;
      }
      start();
      if (IsNameStart(c)) {
        name();
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
        number();
      } else if (c == '.') {
        missing();
      } else if (c == '\'' || c == '"') {
        quoted();
      } else {
        punctuation();
      }
    }
  }

 private:
  void start() {
    tokLine_ = line_;
    tokColumn_ = column_;
    tokStart_ = i_;
  }

  // Moves one character at a time so that line and column stay right across line ends, also inside
  // quoted strings. It stops at the end of the text.
  void advance(size_t n) {
    for (size_t k = 0; k < n && i_ < s_.size(); ++k) {
      if (s_[i_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
      ++i_;
    }
  }

  void emit(int32_t kind, std::string value, double number) {
    LexToken t;
    t.kind = kind;
    t.text = s_.substr(tokStart_, i_ - tokStart_);
    t.value = std::move(value);
    t.number = number;
    t.line = tokLine_;
    t.column = tokColumn_;
    tokens_->push_back(std::move(t));
  }

  // Reports the position where the token started, not where the scan stands now.
  void error(const std::string& message) { errors_->push_back({tokLine_, tokColumn_, message, "", 0}); }

  size_t nameEnd(size_t from) const {
    size_t j = from;
    while (j < s_.size() && IsNameChar(s_[j])) ++j;
    return j;
  }

  // What follows the first run of name characters decides the kind: a point and then a letter or
  // underscore makes a data set name, any other point a format, and no point a plain name.
  void name() {
    size_t j = nameEnd(i_);
    if (j < s_.size() && s_[j] == '.' && j + 1 < s_.size() && IsNameStart(s_[j + 1])) {
      const size_t k = nameEnd(j + 1);
      const std::string lib = s_.substr(i_, j - i_);
      const std::string member = s_.substr(j + 1, k - j - 1);
      advance(k - i_);
      if (lib.size() > 8 || member.size() > 32) {
        error("the data set name " + ShownText(lib + "." + member) + " is too long: a library has at most 8 characters, a "
              "member at most 32.");
        return;
      }
      emit(SymDataSetName, s_.substr(tokStart_, i_ - tokStart_), 0);
      return;
    }
    if (j < s_.size() && s_[j] == '.') {
      // A format name: name, width digits, a point, decimals.
      size_t k = j + 1;
      while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
      // Width digits already belong to the name part, so F8.2 is read as F8, the point and 2, and
      // comes out as one format token.
      advance(k - i_);
      emit(SymFormat, s_.substr(tokStart_, i_ - tokStart_), 0);
      return;
    }
    const std::string text = s_.substr(i_, j - i_);
    advance(j - i_);
    if (text.size() > 32) {
      error("the name " + ShownText(text) + " is longer than 32 characters.");
      errors_->back().longName = text;
      // No token is emitted for the long name, so this count tells where in the token list it
      // would have stood.
      errors_->back().tokensBefore = tokens_->size();
      return;
    }
    emit(SymName, text, 0);
  }

  void number() {
    size_t j = i_;
    bool integral = true;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    if (j < s_.size() && s_[j] == '.') {
      integral = false;
      ++j;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      // An e counts as an exponent only when a digit follows, after a sign or not. In 2e the
      // letter is left over and reported below.
      if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
        integral = false;
        while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
        j = k;
      }
    }
    const std::string text = s_.substr(i_, j - i_);
    size_t end = j;
    while (end < s_.size() && IsNameChar(s_[end])) ++end;
    advance(end - i_);
    if (end != j) {
      error("the number " + ShownText(text) + " is directly followed by the letters " + ShownText(s_.substr(j, end - j)) +
            ".");
      return;
    }
    double value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(value)) {
      error("the number " + ShownText(text) + " cannot be represented.");
      return;
    }
    // A whole number above 2147483647 is passed on as a general number with its value unchanged.
    if (integral && value > std::numeric_limits<int32_t>::max()) integral = false;
    emit(integral ? SymInteger : SymNumber, text, value);
  }

  void missing() {
    // A special missing value is a point and exactly one letter or underscore. In .AB the point
    // stands alone as an ordinary missing value, and AB is read next as a name.
    if (i_ + 1 < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[i_ + 1])) || s_[i_ + 1] == '_') &&
        (i_ + 2 >= s_.size() || !IsNameChar(s_[i_ + 2]))) {
      const char code = static_cast<char>(std::toupper(static_cast<unsigned char>(s_[i_ + 1])));
      advance(2);
      emit(SymMissing, s_.substr(tokStart_, 2), MissingLiteral(code));
      return;
    }
    advance(1);
    emit(SymMissing, ".", MissingLiteral('.'));
  }

  void quoted() {
    const char q = s_[i_];
    size_t j = i_ + 1;
    std::string body;
    for (;;) {
      if (j >= s_.size()) {
        // An unclosed string takes the rest of the text, which ends the scan.
        advance(j - i_);
        error("a quoted string is not closed.");
        return;
      }
      if (s_[j] == q) {
        // A doubled quote stands for one: 'it''s' has the value it's.
        if (j + 1 < s_.size() && s_[j + 1] == q) {
          body += q;
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      body += s_[j++];
    }
    size_t k = j;
    while (k < s_.size() && std::isalpha(static_cast<unsigned char>(s_[k]))) ++k;
    std::string suffix = s_.substr(j, k - j);
    for (auto& ch : suffix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The letters form a suffix only if no digit or underscore follows them, so 'x'D1 is an error
    // and not a date. With no letters at all, the string simply ends and the next character starts
    // a new token.
    const bool suffixEnds = k >= s_.size() || !IsNameChar(s_[k]);
    advance(k - i_);
    if (suffix.empty()) {
      emit(SymQuoted, body, 0);
      return;
    }
    if (!suffixEnds) {
      error("the quoted string " + ShownText(std::string(1, q) + body + std::string(1, q)) + " is followed by " +
            ShownText(s_.substr(j, k - j)) + ", which is no literal suffix.");
      return;
    }
    if (suffix == "N") {
      if (body.empty() || body.size() > 32) {
        error("a name literal holds 1 to 32 characters.");
        return;
      }
      emit(SymNameLiteral, body, 0);
      return;
    }
    int32_t kind = 0;
    if (suffix == "D") kind = SymDate;
    if (suffix == "T") kind = SymTime;
    if (suffix == "DT") kind = SymDateTime;
    if (kind == 0) {
      error("the quoted string " + ShownText(std::string(1, q) + body + std::string(1, q)) + " has the unknown suffix " +
            ShownText(suffix) + ".");
      return;
    }
    double value = 0;
    if (!ParseDateTimeLiteral(body, kind, &value)) {
      const char* what = kind == SymDate ? "date" : kind == SymTime ? "time" : "datetime";
      error(ShownText("'" + body + "'" + suffix) + " is not a valid " + what + " literal.");
      return;
    }
    emit(kind, body, value);
  }

  void punctuation() {
    const char c = s_[i_];
    static const std::pair<char, int32_t> kSingle[] = {
        {'(', SymLeftParen}, {')', SymRightParen}, {'*', SymStar},  {'+', SymPlus},         {',', SymComma},
        {'/', SymSlash},     {':', SymColon},      {'=', SymEquals}, {'@', SymAt},          {'[', SymLeftBracket},
        {']', SymRightBracket}, {'|', SymBar},
    };
    if (c == '-') {
      // Two minus signs in a row become one token, as in the range a--b; with a blank between them
      // they stay two.
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '-') {
        advance(2);
        emit(SymCompound, "--", 0);
      } else {
        advance(1);
        emit(SymMinus, "-", 0);
      }
      return;
    }
    for (auto [ch, kind] : kSingle) {
      if (ch == c) {
        advance(1);
        emit(kind, std::string(1, c), 0);
        return;
      }
    }
    // Any other operator: "<", ">", "<=", ">=", "^=", "**" and the like.
    size_t n = 1;
    // Characters found in the table have returned by now. Of the rest, a pair such as <= is taken
    // together, and an unknown character becomes a compound token of its own, so it raises no
    // error at this stage.
    if (i_ + 1 < s_.size() && std::strchr("<>^~!*|=", c) != nullptr && std::strchr("=*|>", s_[i_ + 1]) != nullptr) n = 2;
    advance(n);
    emit(SymCompound, s_.substr(tokStart_, n), 0);
  }

  const std::string& s_;
  size_t i_ = 0;
  int32_t line_;
  int32_t column_;
  size_t tokStart_ = 0;
  int32_t tokLine_ = 0;
  int32_t tokColumn_ = 0;
  std::vector<LexToken>* tokens_;
  std::vector<LexError>* errors_;
};

}  // namespace

// Line and column give the place of the text's first character, so tokens and errors carry
// positions in the whole source. Results are appended to both vectors, which are not cleared
// first.
void TokenizeStatement(const std::string& text, int32_t line, int32_t column, std::vector<LexToken>* tokens,
                       std::vector<LexError>* errors) {
  Lexer(text, line, column, tokens, errors).run();
}

}  // namespace qax::parser
