// What the parts of the step parser share: the catalog numbers of the
// parser's messages and notes, and small helpers over names and tokens.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>

#include "host/parser_services.h"
#include "qax/host.h"
#include "qax/memory.h"

namespace qax::parser {

inline constexpr int32_t kGroup = 129;

enum ParserMessage : int32_t {
  MsgSyntax = 1,
  MsgNotAStatement = 2,
  MsgNoSuchVariable = 3,
  MsgWrongType = 4,
  MsgBadRange = 5,
  MsgNoVariables = 6,
  MsgOneVariable = 7,
  MsgCannotRead = 8,
  MsgNoDataStatement = 9,
  MsgLexical = 10,
  MsgBadNumberList = 11,
  MsgCannotWrite = 12,
  MsgNoMemory = 13,
  MsgTextTooLong = 14,
  MsgBadGrammar = 15,
  MsgNoLookup = 16,
  MsgNoActionRoutine = 17,
  MsgNotPrepared = 18,
  MsgCannotReadHint = 19,
  MsgCannotWriteHint = 20,
  MsgSyntaxHint = 21,
  MsgNoSuchVariableHint = 22,
  // Texts of the hints, put into the messages above.
  NoteMissingSemicolon = 23,
  NoteUnquotedName = 24,
  NoteUnquotedFileName = 25,
  NoteUnquotedWorkFile = 26,
  NoteFilePath = 27,
  MsgNeedsPositive = 28,
  MsgNeedsNonNegative = 29,
  NoteCloseNames = 30,
  NoteStratumValues = 31,
  NoteStratumValuesVariable = 32,
  NoteConfidenceLevel = 33,
  NoteDomainCondition = 34,
  MsgNotAStatementHint = 35,
  // Words of other survey software's habits: what to write here.
  NoteWeightStatement = 36,
  NoteClusterStatement = 37,
  NoteDomainStatement = 38,
  NoteDesignStatements = 39,
  NoteFormulaTilde = 40,
  NoteFormulaPlus = 41,
  NoteClassPrefix = 42,
  NoteContinuousPrefix = 43,
  NoteReferenceLevel = 44,
  NoteVarianceMethod = 45,
  NoteJackknifeKind = 46,
  NoteFayCoefficient = 47,
  NoteReplicateKind = 48,
  NoteOutputStatistic = 49,
  NoteCloseDataSets = 50,
  NoteRenamedColumn = 51
};

// A number list may not grow beyond this from one TO item.
inline constexpr double kLargestNumberItem = 1e6;

inline std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline bool SameName(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

inline bool IsNumberToken(int32_t kind) {
  return kind == SymInteger || kind == SymNumber || kind == SymDate || kind == SymTime || kind == SymDateTime ||
         kind == SymMissing;
}

inline HostArg Int(int64_t v) {
  HostArg a{};
  a.kind = HostArgInt;
  a.integer = v;
  return a;
}

inline void* Allocate(int64_t size) {
  return Allocators::allocate(Host::current().memory().main(), size, AllocZeroed);
}
inline void Release(void* block) { Allocators::release(Host::current().memory().main(), block, -1, 4); }

// Splits a name into its alphabetic prefix and a trailing number.
inline bool SplitNumbered(const std::string& name, std::string* prefix, std::string* digits) {
  size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == name.size() || i == 0) return false;
  *prefix = name.substr(0, i);
  *digits = name.substr(i);
  return digits->size() <= 9;
}

}  // namespace qax::parser
