// Variable items expanded over a data set: single names, numbered and
// positional ranges, type ranges and prefixes, for the parse and the module.

#include "qax/parser/step_parser.h"

#include "qax/dataset_services.h"
#include "qax/parser/step_parser_shared.h"

namespace qax::parser {

namespace {

// The item as the statement wrote it, for its messages; empty for a kind
// that is no item.
std::string ItemText(int32_t kind, const std::string& first, const std::string& second) {
  // The empty text of the default case is also how expand recognises an unknown kind.
  switch (kind) {
    case RangeSingleName: return first;
    case RangeNumbered: return first + "-" + second;
    case RangePositional: return first + "--" + second;
    case RangeNumeric: return first + "-NUMERIC-" + second;
    case RangeCharacter: return first + "-CHARACTER-" + second;
    case RangePrefix: return first + ":";
    case RangeAllNumeric: return "_NUMERIC_";
    case RangeAllCharacter: return "_CHARACTER_";
    case RangeAll: return "_ALL_";
    default: return "";
  }
}

// Whether a variable of `type` belongs to an item of `kind`: the type
// ranges keep their type only.
bool TypeFits(int32_t kind, int32_t type) {
  if (kind == RangeNumeric || kind == RangeAllNumeric) return type == HostNumeric;
  if (kind == RangeCharacter || kind == RangeAllCharacter) return type == HostCharacter;
  return true;
}

}  // namespace

// Gives the variable's number, counted from 1, or 0 after reporting the unknown name. Hints about
// a missing semicolon and about close names are joined with a blank, and the message with a hint
// is used only when one of them has text.
int32_t StepParser::findItemVariable(const ExpansionItem& e, const std::string& name) {
  const int32_t n = e.ds->find(name);
  if (n != 0) return n;
  std::string hint = missingSemicolonNote(name);
  const std::string close = closeNamesNote(*e.ds, name);
  if (!close.empty()) hint += (hint.empty() ? "" : " ") + close;
  const std::string dsName = e.ds->displayName();
  if (hint.empty()) {
    message(MsgNoSuchVariable, {Int(e.line), Int(e.column), text(name), text(statementName()), text(dsName)});
  } else {
    message(MsgNoSuchVariableHint,
            {Int(e.line), Int(e.column), text(name), text(statementName()), text(dsName), text(hint)});
  }
  // With goOn the name is only counted and the step's status stays as it is; the caller still gets
  // 0.
  if (e.goOn) {
    ++unknownNames_;
  } else {
    raiseStatus(RcStatementError);
  }
  return 0;
}

// The result is false in every case, so a caller can report and fail in one return statement.
bool StepParser::badItem(const ExpansionItem& e, const std::string& why) {
  message(MsgBadRange, {Int(e.line), Int(e.column), text(e.item), text(statementName()), text(why)});
  raiseStatus(RcStatementError);
  return false;
}

bool StepParser::expandNumbered(const ExpansionItem& e, const std::string& first, const std::string& second,
                                std::vector<int32_t>* numbers) {
  std::string p1, d1, p2, d2;
  // Both names must split into a prefix and digits, and the prefixes must match: x1-y5 is refused
  // here.
  if (!SplitNumbered(first, &p1, &d1) || !SplitNumbered(second, &p2, &d2) || !SameName(p1, p2)) {
    return badItem(e, "a numbered range joins two names of one prefix that end in numbers, such as x1-x5");
  }
  const long from = std::stol(d1), to = std::stol(d2);
  if (from > to) return badItem(e, "its first number is above its last");
  // x01-x10 keeps the width of the first number.
  const size_t width = d1.size() > 1 && d1[0] == '0' ? d1.size() : 0;
  // Each number is turned back into a name and looked up. For x08-x11 the width is 2, giving x08,
  // x09, x10 and x11; for x8-x11 it is 0 and nothing is padded. A lone 0, as in x0-x3, does not
  // count as padding. The first name not found ends the range, and the numbers found before it
  // stay in the list.
  for (long k = from; k <= to; ++k) {
    std::string digits = std::to_string(k);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    const int32_t n = findItemVariable(e, p1 + digits);
    if (n == 0) return false;
    numbers->push_back(n);
  }
  return true;
}

bool StepParser::expand(void* dataSet, int32_t kind, const std::string& first, const std::string& second,
                        const ParserToken* at, std::vector<int32_t>* numbers, bool goOn) {
  ExpansionItem e;
  e.line = at != nullptr ? at->line : 0;
  e.column = at != nullptr ? at->column : 0;
  e.item = ItemText(kind, first, second);
  e.goOn = goOn;
  // An unknown kind fails without a message or a raised status.
  if (e.item.empty()) return false;
  e.ds = dataSet != nullptr ? DataSetOfHandle(dataSet) : nullptr;
  if (e.ds == nullptr) {
    message(MsgNoLookup, {Int(e.line), Int(e.column), text(e.item), text(statementName())});
    raiseStatus(RcStatementError);
    return false;
  }
  const DataSet& ds = *e.ds;
  const int32_t count = static_cast<int32_t>(ds.variables.size());
  switch (kind) {
    case RangeSingleName: {
      const int32_t n = findItemVariable(e, first);
      if (n == 0) return false;
      numbers->push_back(n);
      return true;
    }
    case RangeNumbered:
      return expandNumbered(e, first, second, numbers);
    case RangePositional:
    case RangeNumeric:
    case RangeCharacter: {
      const int32_t a = findItemVariable(e, first);
      if (a == 0) return false;
      const int32_t b = findItemVariable(e, second);
      if (b == 0) return false;
      // The order is that of the data set, not of the alphabet: names at positions 5 and 3 are
      // refused, while the same name twice gives that one variable.
      if (b < a) return badItem(e, second + " comes before " + first + " in the data set " + ds.displayName());
      for (int32_t n = a; n <= b; ++n) {
        // Numbers start at 1 and the vector at 0, hence n - 1. With ends 2 and 4 and a character
        // variable at 3, a numeric range gives 2 and 4. The ends are filtered by type too.
        if (TypeFits(kind, ds.variables[static_cast<size_t>(n - 1)].type)) numbers->push_back(n);
      }
      break;
    }
    case RangePrefix: {
      const std::string prefix = Upper(first);
      for (int32_t n = 1; n <= count; ++n) {
        const std::string& name = ds.variables[static_cast<size_t>(n - 1)].name;
        // Case is ignored, and a variable named exactly like the prefix belongs to the item.
        if (name.size() >= prefix.size() && Upper(name).compare(0, prefix.size(), prefix) == 0) {
          numbers->push_back(n);
        }
      }
      break;
    }
    default:
      // Only the three whole-set kinds arrive here, since unknown ones left at the empty item
      // text; TypeFits tells them apart.
      for (int32_t n = 1; n <= count; ++n) {
        if (TypeFits(kind, ds.variables[static_cast<size_t>(n - 1)].type)) numbers->push_back(n);
      }
      break;
  }
  // Reached by the kinds that can match nothing, such as a prefix no name begins with or a type
  // range without that type. Single names and numbered ranges have returned by now.
  if (numbers->empty()) {
    message(MsgNoVariables, {Int(e.line), Int(e.column), text(e.item), text(statementName()), text(ds.displayName())});
    raiseStatus(RcStatementError);
    return false;
  }
  return true;
}

// Expands an item for the module and keeps the list in expansions_, so the pointer handed out
// stays good until releaseExpansion. Both outputs are cleared first, so a refused or failed call
// leaves null and 0. Messages point at the current token.
int32_t StepParser::expandForModule(void* dataSet, const std::string& first, const std::string& second,
                                    int32_t kind, int32_t** numbers, int32_t* count) {
  *numbers = nullptr;
  *count = 0;
  if (kind < RangeSingleName || kind > RangeAll) return HostStatusRefused;
  std::vector<int32_t> list;
  if (!expand(dataSet, kind, first, second, current_, &list)) return HostStatusNotFound;
  *count = static_cast<int32_t>(list.size());
  // The address is taken before the move, which hands over the vector's buffer without copying it.
  // The same address therefore serves as the map's key and as the module's array.
  int32_t* data = list.data();
  expansions_[data] = std::move(list);
  *numbers = data;
  return 0;
}

// The key is the array's address, so the module must pass back the very pointer it was given; one
// that is not in the map erases nothing.
void StepParser::releaseExpansion(int32_t* numbers) { expansions_.erase(numbers); }

}  // namespace qax::parser
