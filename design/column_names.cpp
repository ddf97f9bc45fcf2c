// Names and labels of design columns; see column_names.h.
#include "design/column_names.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/invariant.h"
#include "design/design_context.h"
#include "design/level_tables.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/level_tree.h"

namespace {

constexpr char kInterceptLabel[] = "Intercept";
constexpr char kValidVarName[] = "VALIDVARNAME";
constexpr char kDefaultColumnSeparator[] = " * ";
constexpr char kNumericLookingChars[] = "1234567890.-+E";
// Between the level texts of an effect-label column; the model description
// has no setting of its own for it.
constexpr char kLevelSeparator = ' ';
constexpr int32_t kOptionBuffer = 32;

// A parameterized column label: its short form "OEFF3", its long form
// "OEFF 3". The room of the level number follows the prefix's length.
struct ParamForm {
  uint32_t code;
  const char* prefix;
  int32_t prefixLength;
};
constexpr ParamForm kParamForms[] = {
    {1, "OEFF", 4}, {3, "OREF", 4}, {4, "POLY", 4}, {5, "OPOLY", 5}, {8, "OORD", 4}, {10, "OBATH", 5},
};

const ParamForm* FormOf(uint32_t code) {
  for (const ParamForm& f : kParamForms) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

int32_t Trimmed(const char* text, int32_t length) { return static_cast<int32_t>(GetTrimmedLength(text, length)); }

// The longest prefix of text[0, length) of at most `limit` bytes that does
// not end inside a UTF-8 sequence. A byte run that is not UTF-8 (a single
// byte encoding) is cut at the limit.
int32_t CutAtCharacter(const char* text, int32_t length, int32_t limit) {
  if (limit < 0) return 0;
  if (length <= limit) return length;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  if ((bytes[limit] & 0xC0) != 0x80) return limit;
  for (int32_t lead = limit - 1; lead >= 0 && lead >= limit - 3; --lead) {
    const uint8_t b = bytes[lead];
    if ((b & 0xC0) == 0x80) continue;
    const int32_t span = b >= 0xF0 && b <= 0xF7 ? 4 : b >= 0xE0 ? (b <= 0xEF ? 3 : 0) : b >= 0xC0 ? 2 : 0;
    return span > limit - lead ? lead : limit;
  }
  return limit;
}

// Copies at most `width` bytes, cut at a character boundary, into the
// width-byte field and blank-fills the rest. Returns the bytes copied.
int32_t PutPadded(char* field, int32_t width, const char* text, int32_t length) {
  const int32_t n = text == nullptr ? 0 : CutAtCharacter(text, length, width);
  if (n > 0) std::memmove(field, text, static_cast<size_t>(n));
  if (n < width) std::memset(field + n, ' ', static_cast<size_t>(width - n));
  return n;
}

// PutPadded of the text in a local buffer. Its length never passes the
// buffer's end, since the appends that filled it stop there; the compiler
// cannot follow that bound into CutAtCharacter and warns of reads past the
// end, so the clamp states it (the checked builds check it).
template <size_t N>
int32_t PutPaddedFrom(char* field, int32_t width, const char (&buffer)[N], int32_t length) {
  constexpr int32_t size = static_cast<int32_t>(N);
  CHECK_INVARIANT(length >= 0 && length <= size);
  return PutPadded(field, width, buffer, length < size ? length : size);
}

// Appends at most `room` bytes of text (cut at a character boundary) at
// *at of buffer; returns the bytes appended.
int32_t Append(char* buffer, int32_t* at, int32_t capacity, const char* text, int32_t length) {
  const int32_t n = CutAtCharacter(text, length, capacity - *at);
  if (n > 0) std::memcpy(buffer + *at, text, static_cast<size_t>(n));
  *at += n;
  return n;
}

// The host's upper-casing: the national-language service when the host
// has a national-language state, else its upcase table.
void Upcase(char* text, int32_t length) {
  if (text == nullptr || length <= 0) return;
  if (HostRoot->nlsState != nullptr) {
    KernelLib()->NlsUpcase(text, length);
    return;
  }
  const uint8_t* table = HostRoot->upcaseTable;
  for (int32_t i = 0; i < length; ++i) text[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
}

// A NUL-terminated copy of length bytes; null after a reported shortage.
char* CopyText(HostAllocator* allocator, const char* text, int32_t length) {
  auto* copy = static_cast<char*>(TakeBlock(allocator, int64_t{length} + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = '\0';
  return copy;
}

// Writes value in decimal at `out`; returns the digits written (at most 10).
int32_t PutDecimal(char* out, uint32_t value) {
  char digits[10];
  int32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// The VALIDVARNAME limit of a generated name: 8 for V6, else 32. *any is
// set for the value ANY, which switches the repair of texts off.
int32_t ValidNameLimit(bool* any) {
  char value[kOptionBuffer];
  *any = false;
  int32_t length = SettingText(kValidVarName, sizeof kValidVarName - 1, value, kOptionBuffer);
  if (length > kOptionBuffer) length = kOptionBuffer;
  *any = CompareNamesNoCase(value, length, "ANY", 3, 0) == 0;
  return CompareNamesNoCase(value, length, "V6", 2, 0) == 0 ? 8 : ShortNameWidth;
}

// Characters of R's name that begin a generated name.
int32_t PrefixLength(const NameLabelRecord* r, int32_t optionLimit) {
  const int32_t limit =
      r->nameLengthOverride > 0 && r->nameLengthOverride < optionLimit ? r->nameLengthOverride : optionLimit;
  int32_t prefix = r->prefixLength;
  if (prefix < 0) {
    prefix = limit - (r->suffixWidth > 2 ? r->suffixWidth : 2);
    if (prefix < 0) prefix = 0;
  }
  const int32_t nameLength = Trimmed(r->name, ShortNameWidth);
  if (prefix > nameLength) prefix = nameLength;
  return CutAtCharacter(r->name, nameLength, prefix);
}

// Shares out 256 characters among the label, separator and value of a long
// text whose parts reach 257 or more: the value keeps up to 128 minus the
// separator, a longer label gives way to it, and ties are cut one character
// at a time from the longest part of at least 9.
void BalanceLongText(int32_t* label, int32_t* separator, int32_t* value) {
  const int32_t m = 128 - *separator;
  if (*value <= m) {
    if (*label > 128) *label = LongTextWidth - (*separator + *value);
  } else if (*label > 128) {
    *value = m;
    *label = 128;
  } else {
    *value = LongTextWidth - (*separator + *label);
  }
  // A separator over 128 characters drives the shares below 0.
  if (*label < 0) *label = 0;
  if (*value < 0) *value = 0;
  while (*label + *separator + *value > LongTextWidth) {
    if (*label >= *value && *label >= 9) {
      --*label;
    } else if (*value >= *label && *value >= 9) {
      --*value;
    } else if (*separator > *label && *separator > *value && *separator >= 9) {
      --*separator;
    } else {
      break;  // the final cut at 256 settles the rest
    }
  }
}

// The long text of one level: R's label, R's separator and the level's
// text, built in a buffer of its own because the level's text is one of its
// sources and the three parts may exceed the field.
void ComposeLongText(const NameLabelRecord* r, char* text) {
  const int32_t fullLabel = Trimmed(r->label, LongTextWidth);
  int32_t label = fullLabel;
  if (r->labelLength >= 0 && r->labelLength < label) label = r->labelLength;
  const char* separator = nullptr;
  int32_t separatorLength = 0;
  if (label > 0) {
    separator = r->separator != nullptr && r->separatorLength > 0 ? r->separator : " ";
    separatorLength = r->separator != nullptr && r->separatorLength > 0 ? r->separatorLength : 1;
  }
  int32_t value = Trimmed(text, LongTextWidth);
  if (r->labelLength == -1 && label + separatorLength + value > LongTextWidth) {
    BalanceLongText(&label, &separatorLength, &value);
  }
  label = CutAtCharacter(r->label, fullLabel, label);
  value = CutAtCharacter(text, Trimmed(text, LongTextWidth), value);
  char built[LongTextWidth];
  int32_t at = 0;
  Append(built, &at, LongTextWidth, r->label, label);
  if (separator != nullptr) Append(built, &at, LongTextWidth, separator, separatorLength);
  Append(built, &at, LongTextWidth, text, value);
  PutPaddedFrom(text, LongTextWidth, built, at);
}

// A NUL ends the text and the rest becomes blank; then left-justified.
void LeftJustifyShort(char* text) {
  const int32_t end = FindChar(text, ShortNameWidth, '\0');
  if (end >= 0) std::memset(text + end, ' ', static_cast<size_t>(ShortNameWidth - end));
  JustifyText(text, ShortNameWidth, 'L', nullptr, nullptr);
}

// A numeric-looking text (only "1234567890.-+E", not starting with E)
// becomes a valid name part: + P, - N, . D.
void RepairNumericText(char* text) {
  const int32_t n = Trimmed(text, ShortNameWidth);
  if (n == 0 || text[0] == 'E') return;
  if (FindFirstNotIn(text, n, kNumericLookingChars, sizeof kNumericLookingChars - 1) >= 0) return;
  for (int32_t i = 0; i < n; ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') continue;
    text[i] = c == '+' ? 'P' : c == '-' ? 'N' : c == '.' ? 'D' : '_';
  }
}

void RemoveSharedLeadingBlanks(NameLabelRecord* r) {
  int32_t shared = LongTextWidth;
  for (const LevelNameRecord* l = r->levels; l != nullptr; l = l->next) {
    int32_t lead = 0;
    while (lead < LongTextWidth && l->longText[lead] == ' ') ++lead;
    if (lead < LongTextWidth && lead < shared) shared = lead;
  }
  if (shared == 0 || shared == LongTextWidth) return;
  for (LevelNameRecord* l = r->levels; l != nullptr; l = l->next) {
    std::memmove(l->longText, l->longText + shared, static_cast<size_t>(LongTextWidth - shared));
    std::memset(l->longText + LongTextWidth - shared, ' ', static_cast<size_t>(shared));
  }
}

// The name and label of a host descriptor within their fields; a null
// descriptor has neither.
int32_t DescriptorNameLength(const HostVariableDescriptor* d) {
  if (d == nullptr || d->nameLength <= 0) return 0;
  return d->nameLength < ShortNameWidth ? d->nameLength : ShortNameWidth;
}
int32_t DescriptorLabelLength(const HostVariableDescriptor* d) {
  if (d == nullptr || d->labelLength <= 0) return 0;
  constexpr auto kField = static_cast<int32_t>(sizeof d->label);
  return Trimmed(d->label, d->labelLength < kField ? d->labelLength : kField);
}

// The level texts of a classification variable, or null without levels.
const LevelTables* TablesOf(const VariableRecord* v) {
  return v->levelCount > 0 ? static_cast<const LevelTables*>(v->levels) : nullptr;
}

// The formatted text of a level without trailing blanks; empty for an
// index outside the tables.
void LevelText(const VariableRecord* v, int32_t level, const char** text, int32_t* length) {
  const LevelTables* t = TablesOf(v);
  *text = "";
  *length = 0;
  if (t == nullptr || level < 0 || static_cast<uint32_t>(level) >= t->levelCount || t->texts[level] == nullptr) {
    return;
  }
  *text = t->texts[level];
  *length = Trimmed(t->texts[level], static_cast<int32_t>(t->width));
}

}  // namespace

const int32_t* ColumnLevelRow(const ModelEffect* effect, uint32_t column) {
  if (effect->classVarTotal == 0) return nullptr;
  if (effect->columnLevels != nullptr) {
    return effect->columnLevels + static_cast<int64_t>(column) * (effect->constructedCount + effect->classVarTotal) +
           effect->constructedCount;
  }
  if (effect->observedCombinations == nullptr || column >= effect->combinationRows) return nullptr;
  return effect->observedCombinations + static_cast<int64_t>(column) * effect->classVarTotal;
}

namespace {

const char* EffectName(const ModelEffect* effect) {
  if (effect->name != nullptr) return effect->name;
  const bool intercept = effect->covariateCount == 0 && effect->classVarTotal == 0 && effect->constructedCount == 0;
  return intercept ? kInterceptLabel : "";
}

// A label is a NUL-terminated text: a NUL byte of a level text is written
// as the four characters \x00, as the host shows such bytes in messages,
// so that the rest of the level stays in the label.
constexpr int32_t NulShownWidth = 4;

int32_t CopyShowingNul(char* to, const char* text, int32_t length) {
  int32_t at = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] == '\0') {
      std::memcpy(to + at, "\\x00", NulShownWidth);
      at += NulShownWidth;
    } else {
      to[at++] = text[i];
    }
  }
  return at;
}

// Room of a classification variable's level part in an effect label.
int32_t LevelRoom(const VariableRecord* v) {
  const ParamForm* form = FormOf(v->paramCode);
  if (form != nullptr) {
    return static_cast<int32_t>(std::log10(v->levelCount + 0.5)) + 1 + form->prefixLength;
  }
  const LevelTables* t = TablesOf(v);
  int32_t room = 0;
  for (uint32_t i = 0; t != nullptr && i < t->levelCount; ++i) {
    const int32_t n = t->texts[i] != nullptr ? Trimmed(t->texts[i], static_cast<int32_t>(t->width)) : 0;
    if (n > room) room = n;
  }
  return room;
}

// The level texts of one level record by its variable's code.
void FillLevelTexts(LevelNameRecord* l, const VariableRecord* v, int32_t level) {
  const char* text = nullptr;
  int32_t length = 0;
  LevelText(v, level, &text, &length);
  PutPadded(l->shortText, ShortNameWidth, text, length);
  PutPadded(l->longText, LongTextWidth, text, length);
  const ParamForm* form = FormOf(v->paramCode);
  if (form != nullptr) {
    char built[16];
    std::memcpy(built, form->prefix, static_cast<size_t>(form->prefixLength));
    int32_t n = form->prefixLength + PutDecimal(built + form->prefixLength, static_cast<uint32_t>(level) + 1);
    PutPaddedFrom(l->shortParamText, ShortNameWidth, built, n);
    std::memcpy(built, form->prefix, static_cast<size_t>(form->prefixLength));
    built[form->prefixLength] = ' ';
    n = form->prefixLength + 1 + PutDecimal(built + form->prefixLength + 1, static_cast<uint32_t>(level) + 1);
    PutPaddedFrom(l->longParamText, LongTextWidth, built, n);
  } else if (v->paramCode == 6) {
    PutPadded(l->shortParamText, ShortNameWidth, nullptr, 0);
    PutPadded(l->longParamText, LongTextWidth, nullptr, 0);
  } else {
    PutPadded(l->shortParamText, ShortNameWidth, text, length);
    PutPadded(l->longParamText, LongTextWidth, text, length);
  }
}

// Appends one label piece, the separator before every piece but the first.
void AppendLabelPiece(char* label, int32_t* at, int32_t* pieces, const char* separator, int32_t separatorLength,
                      const char* piece, int32_t length) {
  if (length <= 0) return;
  if (*pieces > 0) Append(label, at, LongTextWidth, separator, separatorLength);
  Append(label, at, LongTextWidth, piece, length);
  ++*pieces;
}

// A key of the uniqueness tree: the column text blank-padded to the width
// and NUL-terminated, and the count of the columns that read so far.
struct TextKey {
  LevelNode head;
  int32_t count;
  char text[ShortNameWidth + 1];
};
constexpr int32_t kTextKeyOffset = static_cast<int32_t>(offsetof(TextKey, text));

}  // namespace

NameLabelRecord* AllocateNameRecords(int32_t count, HostAllocator* allocator) {
  if (count < 1) return nullptr;
  auto* records = static_cast<NameLabelRecord*>(TakeBlock(allocator, int64_t{count} * sizeof(NameLabelRecord)));
  if (records == nullptr) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    NameLabelRecord& r = records[i];
    std::memset(&r, 0, sizeof r);
    std::memset(r.name, ' ', sizeof r.name);
    std::memset(r.work, ' ', sizeof r.work);
    std::memset(r.label, ' ', sizeof r.label);
    r.prefixLength = -1;
    r.labelLength = -1;
  }
  return records;
}

void BuildValidVarNames(NameLabelRecord* records, int32_t count) {
  bool any = false;
  const int32_t limit = ValidNameLimit(&any);
  for (int32_t i = 0; i < count; ++i) {
    NameLabelRecord* r = &records[i];
    if (r->trimLeading != 0) RemoveSharedLeadingBlanks(r);
    const int32_t prefix = PrefixLength(r, limit);
    for (LevelNameRecord* l = r->levels; l != nullptr; l = l->next) {
      ComposeLongText(r, l->longText);
      ComposeLongText(r, l->longParamText);
      if (l->shortParamText[0] != '\0' && IsFilledWithChar(' ', l->shortParamText, ShortNameWidth) == 0) {
        LeftJustifyShort(l->shortParamText);
        if (!any) RepairNumericText(l->shortParamText);
      }
      char level[ShortNameWidth];
      std::memcpy(level, l->shortText, sizeof level);
      LeftJustifyShort(level);
      if (!any) RepairNumericText(level);
      char built[ShortNameWidth];
      int32_t at = 0;
      Append(built, &at, ShortNameWidth, r->name, prefix);
      Append(built, &at, ShortNameWidth, level, Trimmed(level, ShortNameWidth));
      Upcase(built, at);
      PutPaddedFrom(l->generatedName, ShortNameWidth, built, at);
    }
  }
}

void BuildValidColumnNames(ColumnNameRecord* columns, int32_t count) {
  bool any = false;
  const int32_t limit = ValidNameLimit(&any);
  for (int32_t c = 0; c < count; ++c) {
    ColumnNameRecord* column = &columns[c];
    const bool given = column->separator != nullptr && column->separatorLength > 0;
    const char* separator = given ? column->separator : kDefaultColumnSeparator;
    const int32_t separatorLength = given ? column->separatorLength : sizeof kDefaultColumnSeparator - 1;
    char name[ShortNameWidth];
    int32_t nameLength = 0;
    char label[LongTextWidth];
    int32_t labelLength = 0;
    int32_t pieces = 0;
    for (int32_t i = 0; i < column->levelCount; ++i) {
      const LevelNameRecord* l = column->levels[i];
      if (i >= column->splitIndex) {
        Append(name, &nameLength, ShortNameWidth, l->generatedName, Trimmed(l->generatedName, ShortNameWidth));
        AppendLabelPiece(label, &labelLength, &pieces, separator, separatorLength, l->longText,
                         Trimmed(l->longText, LongTextWidth));
      } else {
        Append(name, &nameLength, ShortNameWidth, l->owner->name, PrefixLength(l->owner, limit));
        Append(name, &nameLength, ShortNameWidth, l->shortParamText, Trimmed(l->shortParamText, ShortNameWidth));
        AppendLabelPiece(label, &labelLength, &pieces, separator, separatorLength, l->longParamText,
                         Trimmed(l->longParamText, LongTextWidth));
      }
    }
    // Each covariate keeps one character of the name for every covariate
    // after it; a long level part leaves no room at all.
    char covariates[ShortNameWidth];
    int32_t covariateLength = 0;
    const int32_t k = column->covariateCount;
    for (int32_t j = 0; j < k; ++j) {
      const CovariateNameRecord* v = column->covariates[j];
      int32_t budget = j + 33 - k - nameLength - covariateLength;
      if (budget < 0) budget = 0;
      const int32_t nameOnly = Trimmed(v->name, ShortNameWidth);
      Append(covariates, &covariateLength, ShortNameWidth, v->name, nameOnly < budget ? nameOnly : budget);
      int32_t pieceLength = Trimmed(v->label, LongTextWidth);
      const char* piece = v->label;
      if (pieceLength == 0 && (k > 1 || column->levelCount > 0)) {
        piece = v->name;
        pieceLength = nameOnly;
      }
      AppendLabelPiece(label, &labelLength, &pieces, separator, separatorLength, piece, pieceLength);
    }
    Append(name, &nameLength, ShortNameWidth, covariates, covariateLength);
    PutPaddedFrom(column->name, ShortNameWidth, name, nameLength);
    PutPaddedFrom(column->label, LongTextWidth, label, labelLength);
  }
}

int32_t NameModelEffectColumns(ModelDescription* md, HostAllocator* allocator, uint32_t effectIndex,
                               int32_t longestNameLength) {
  const ModelEffect* effect = &md->modelEffects[effectIndex];
  const char* effectName = EffectName(effect);
  const auto nameLength = static_cast<int32_t>(std::strlen(effectName));
  // The room is computed from the level texts themselves: a numeric
  // variable's label widths stay 0 in the levelization.
  int64_t room = nameLength > longestNameLength ? nameLength : longestNameLength;
  for (uint32_t k = 0; k < effect->classVarTotal; ++k) {
    room += 1 + int64_t{NulShownWidth} * LevelRoom(&md->classVars[effect->classVarList[k]]);
  }
  for (uint32_t j = 0; j < effect->constructedCount; ++j) {
    room += 1 + md->constructedEffects[effect->constructedIndexes[j]].maxLabelLength;
  }
  for (uint32_t c = 0; c < effect->columnCount; ++c) {
    const uint32_t column = effect->firstColumn + c;
    auto* label = static_cast<char*>(TakeBlock(allocator, room + 1));
    if (label == nullptr) return RcNoMemory;
    int32_t at = 0;
    std::memcpy(label, effectName, static_cast<size_t>(nameLength));
    at = nameLength;
    // The constructed components' labels of the column come first.
    for (uint32_t j = 0; effect->columnLevels != nullptr && j < effect->constructedCount; ++j) {
      const ConstructedEffect* ce = &md->constructedEffects[effect->constructedIndexes[j]];
      const int32_t index = effect->columnLevels[static_cast<int64_t>(c) * (effect->constructedCount +
                                                                              effect->classVarTotal) + j];
      if (ce->labels == nullptr || index < 0 || static_cast<uint32_t>(index) >= ce->columnCount ||
          ce->labels[index] == nullptr || ce->labelLengths[index] == 0) {
        continue;
      }
      label[at++] = ' ';
      std::memcpy(label + at, ce->labels[index], ce->labelLengths[index]);
      at += static_cast<int32_t>(ce->labelLengths[index]);
    }
    const int32_t* row = ColumnLevelRow(effect, c);
    for (uint32_t k = 0; row != nullptr && k < effect->classVarTotal; ++k) {
      const VariableRecord* v = &md->classVars[effect->classVarList[k]];
      label[at++] = k == 0 ? ' ' : kLevelSeparator;
      const ParamForm* form = FormOf(v->paramCode);
      if (form != nullptr) {
        std::memcpy(label + at, form->prefix, static_cast<size_t>(form->prefixLength));
        at += form->prefixLength + PutDecimal(label + at + form->prefixLength, static_cast<uint32_t>(row[k]) + 1);
      } else {
        const char* text = nullptr;
        int32_t length = 0;
        LevelText(v, row[k], &text, &length);
        at += CopyShowingNul(label + at, text, length);
      }
    }
    CHECK_INVARIANT(at <= room);
    label[at] = '\0';
    md->columnLabels[column] = label;
    const int32_t cut = CutAtCharacter(label, at, ShortNameWidth);
    char* name = CopyText(allocator, label, cut);
    if (name == nullptr) return RcNoMemory;
    Upcase(name, cut);
    md->columnTexts[column] = name;
  }
  return RcSuccess;
}

namespace {

// The name records of the classification variables and of their levels
// (levelRecords[k] null for a variable without tables); false when a
// block cannot be had.
bool NameClassVariables(const ModelDescription* md, HostAllocator* pool, NameLabelRecord* records,
                        LevelNameRecord** levelRecords) {
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    NameLabelRecord* r = &records[k];
    levelRecords[k] = nullptr;
    const LevelTables* t = TablesOf(v);
    if (t == nullptr || v->descriptor == nullptr) continue;
    const HostVariableDescriptor* d = v->descriptor;
    PutPadded(r->name, ShortNameWidth, d->name, DescriptorNameLength(d));
    const int32_t labelLength = DescriptorLabelLength(d);
    if (labelLength > 0) {
      PutPadded(r->label, LongTextWidth, d->label, labelLength);
    } else {
      PutPadded(r->label, LongTextWidth, d->name, DescriptorNameLength(d));
    }
    r->suffixWidth = d->formatWidth;
    auto* levels =
        static_cast<LevelNameRecord*>(TakeBlock(pool, sizeof(LevelNameRecord) * int64_t{t->levelCount}));
    if (levels == nullptr) return false;
    for (uint32_t i = 0; i < t->levelCount; ++i) {
      LevelNameRecord* l = &levels[i];
      l->next = i + 1 < t->levelCount ? &levels[i + 1] : nullptr;
      l->owner = r;
      FillLevelTexts(l, v, static_cast<int32_t>(i));
      PutPadded(l->generatedName, ShortNameWidth, nullptr, 0);
    }
    r->levels = levels;
    levelRecords[k] = levels;
  }
  return true;
}

// The name record of each design column: the levels of its combination
// row and the covariates of its effect. False when a block cannot be had.
bool LinkColumnRecords(const ModelDescription* md, HostAllocator* pool, ColumnNameRecord* columnRecords,
                       LevelNameRecord* const* levelRecords, CovariateNameRecord* covariates) {
  const uint32_t columns = md->designColumnCount;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    for (uint32_t c = 0; c < effect->columnCount; ++c) {
      const uint32_t at = effect->firstColumn + c;
      if (at >= columns) break;
      ColumnNameRecord* column = &columnRecords[at];
      std::memset(column, 0, sizeof *column);
      const int32_t* row = ColumnLevelRow(effect, c);
      const uint32_t levelCount = row != nullptr ? effect->classVarTotal : 0;
      column->levels = static_cast<LevelNameRecord**>(TakeBlock(pool, 8 * int64_t{levelCount} + 8));
      column->covariates =
          static_cast<CovariateNameRecord**>(TakeBlock(pool, 8 * int64_t{effect->covariateCount} + 8));
      if (column->levels == nullptr || column->covariates == nullptr) return false;
      for (uint32_t k = 0; k < levelCount; ++k) {
        const int32_t var = effect->classVarList[k];
        const LevelTables* t = TablesOf(&md->classVars[var]);
        // A combination row only holds levels of the variable's tables.
        if (levelRecords[var] == nullptr || row[k] < 0 || static_cast<uint32_t>(row[k]) >= t->levelCount) continue;
        column->levels[column->levelCount++] = &levelRecords[var][row[k]];
      }
      column->splitIndex = static_cast<int32_t>(effect->crossedCount);
      for (uint32_t j = 0; j < effect->covariateCount; ++j) {
        column->covariates[column->covariateCount++] = &covariates[effect->covariateCodes[j]];
      }
    }
  }
  return true;
}

// The columns' texts (upper-cased names) and labels in blocks of `pass`;
// the intercept's column is named by its label. False when a block cannot
// be had.
bool CopyColumnTexts(const ModelDescription* md, HostAllocator* pass, const ColumnNameRecord* columnRecords,
                     char** texts, char** labels) {
  const bool intercept = (md->modelFlags & ModelNoIntercept) == 0 && md->modelEffectCount > 0 &&
                         md->modelEffects[0].classVarTotal == 0 && md->modelEffects[0].covariateCount == 0 &&
                         md->modelEffects[0].constructedCount == 0;
  for (uint32_t c = 0; c < md->designColumnCount; ++c) {
    const ColumnNameRecord* column = &columnRecords[c];
    if (c == 0 && intercept) {
      texts[c] = CopyText(pass, kInterceptLabel, sizeof kInterceptLabel - 1);
      if (texts[c] != nullptr) Upcase(texts[c], sizeof kInterceptLabel - 1);
      labels[c] = texts[c] != nullptr ? CopyText(pass, texts[c], sizeof kInterceptLabel - 1) : nullptr;
    } else {
      const int32_t n = Trimmed(column->name, ShortNameWidth);
      texts[c] = CopyText(pass, column->name, n);
      if (texts[c] != nullptr) Upcase(texts[c], n);
      labels[c] = CopyText(pass, column->label, Trimmed(column->label, LongTextWidth));
    }
    if (texts[c] == nullptr || labels[c] == nullptr) return false;
  }
  return true;
}

}  // namespace

int32_t BuildDesignColumnNames(DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  HostAllocator* pass = dc->environment->passAllocator;
  const uint32_t columns = md->designColumnCount;
  md->columnTexts = nullptr;
  md->columnLabels = nullptr;
  if (columns == 0) return RcSuccess;
  HostAllocator* pool = CreateBlockPool(1024, AllocRealloc);
  if (pool == nullptr) return RcNoMemory;
  NameLabelRecord* records = AllocateNameRecords(static_cast<int32_t>(md->classVarCount), pool);
  auto* levelRecords = static_cast<LevelNameRecord**>(TakeBlock(pool, 8 * int64_t{md->classVarCount} + 8));
  auto* covariates = static_cast<CovariateNameRecord*>(
      TakeBlock(pool, sizeof(CovariateNameRecord) * (int64_t{md->covariateCount} + 1)));
  auto* columnRecords =
      static_cast<ColumnNameRecord*>(TakeBlock(pool, sizeof(ColumnNameRecord) * int64_t{columns}));
  auto** texts = static_cast<char**>(TakeBlock(pass, 8 * int64_t{columns}));
  auto** labels = static_cast<char**>(TakeBlock(pass, 8 * int64_t{columns}));
  bool ok = (records != nullptr || md->classVarCount == 0) && levelRecords != nullptr && covariates != nullptr &&
            columnRecords != nullptr && texts != nullptr && labels != nullptr;
  ok = ok && NameClassVariables(md, pool, records, levelRecords);
  for (uint32_t j = 0; ok && j < md->covariateCount; ++j) {
    const HostVariableDescriptor* d = md->covariates[j].descriptor;
    PutPadded(covariates[j].name, ShortNameWidth, d != nullptr ? d->name : nullptr, DescriptorNameLength(d));
    PutPadded(covariates[j].label, LongTextWidth, d != nullptr ? d->label : nullptr, DescriptorLabelLength(d));
  }
  ok = ok && LinkColumnRecords(md, pool, columnRecords, levelRecords, covariates);
  if (ok) {
    BuildValidVarNames(records, static_cast<int32_t>(md->classVarCount));
    BuildValidColumnNames(columnRecords, static_cast<int32_t>(columns));
    ok = CopyColumnTexts(md, pass, columnRecords, texts, labels);
  }
  if (ok) {
    md->columnTexts = texts;
    md->columnLabels = labels;
  }
  HostPoolDestroy(pool);
  return ok ? RcSuccess : RcNoMemory;
}

int32_t MakeColumnTextsUnique(ModelDescription* md, HostAllocator* allocator) {
  const uint32_t columns = md->designColumnCount;
  if (md->keepColumnTexts != 0 || md->columnTexts == nullptr || columns < 2) return RcSuccess;
  int32_t longest = 0;
  for (uint32_t c = 0; c < columns; ++c) {
    const auto n = static_cast<int32_t>(GetStringLength(md->columnTexts[c]));
    if (n > longest) longest = n;
  }
  int32_t width = longest + 1 + static_cast<int32_t>(std::floor(std::log10(static_cast<float>(columns) + 1.0f)));
  if (width >= ShortNameWidth) width = ShortNameWidth;
  HostAllocator* pool = CreateBlockPool(1024, 0);
  if (pool == nullptr) return RcNoMemory;
  LevelTree root = nullptr;
  int32_t status = RcSuccess;
  for (uint32_t c = 0; c < columns; ++c) {
    auto* key = static_cast<TextKey*>(TakeBlock(pool, sizeof(TextKey)));
    if (key == nullptr) {
      status = RcNoMemory;
      break;
    }
    std::memset(key, 0, sizeof *key);
    const char* original = md->columnTexts[c] != nullptr ? md->columnTexts[c] : "";
    const int32_t originalLength = CutAtCharacter(original, static_cast<int32_t>(GetStringLength(original)), width);
    PutPadded(key->text, width, original, originalLength);
    key->text[width] = '\0';
    key->count = 1;
    int32_t length = originalLength;
    bool changed = false;
    TextKey* same = nullptr;
    while ((same = reinterpret_cast<TextKey*>(FindTreeNode(&root, key, width, kTextKeyOffset, &CompareStringKeys))) !=
           nullptr) {
      key->count = ++same->count;
      char digits[10];
      const int32_t n = PutDecimal(digits, static_cast<uint32_t>(key->count));
      const int32_t at =
          originalLength + n <= width ? originalLength : CutAtCharacter(original, originalLength, width - n);
      PutPadded(key->text, width, original, at);
      std::memcpy(key->text + at, digits, static_cast<size_t>(n));
      length = at + n;
      changed = true;
    }
    if (changed) {
      char* text = md->columnTexts[c];
      if (text == nullptr || length > static_cast<int32_t>(GetStringLength(text))) {
        text = static_cast<char*>(TakeBlock(allocator, length + 1));
        if (text == nullptr) {
          status = RcNoMemory;
          break;
        }
      }
      std::memcpy(text, key->text, static_cast<size_t>(length));
      text[length] = '\0';
      md->columnTexts[c] = text;
      md->dataFlags = static_cast<uint8_t>(md->dataFlags | DataTextsMadeUnique);
    }
    ztrebld(&root, &key->head, width, kTextKeyOffset, &CompareStringKeys);
  }
  HostPoolDestroy(pool);
  return status;
}

int32_t BuildCombinationLabel(const ModelDescription* md, const ModelEffect* effect, int32_t row, char* text) {
  const int32_t* levelsOfRow = effect->observedCombinations + static_cast<int64_t>(row) * effect->stride;
  int32_t at = 0;
  auto put = [&](const char* part, int32_t length) {
    if (text != nullptr && length > 0) memcpy(text + at, part, static_cast<size_t>(length));
    at += length;
  };
  for (uint32_t j = 0; j < effect->crossedCount; ++j) {
    const VariableRecord* v = &md->classVars[effect->classVarList[j]];
    const HostVariableDescriptor* d = v->descriptor;
    if (j > 0) put(" ", 1);
    if (d->labelLength > 0) {
      put(d->label, d->labelLength);
    } else {
      put(d->name, d->nameLength);
    }
    put("=", 1);
    const auto* levels = static_cast<const LevelTables*>(v->levels);
    const int32_t index = levelsOfRow[j];
    if (levels != nullptr && index >= 0 && static_cast<uint32_t>(index) < levels->levelCount) {
      const char* value = levels->texts[index];
      int32_t length = static_cast<int32_t>(levels->width);
      while (length > 0 && value[length - 1] == ' ') --length;
      put(value, length);
    }
  }
  return at;
}
