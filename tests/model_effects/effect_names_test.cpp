// Labels of effects: composition, the parts limit, shortening to the name
// limit, nested values and EFFECT-statement names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/effect_names.h"
#include "host/name_list.h"
#include "model/effects.h"
#include "tests/model_effects/effect_test_host.h"

namespace {

class EffectLabelsTest : public EffectHostTest {
 protected:
  std::string Label(const Effect* e) const { return std::string(e->name, static_cast<size_t>(e->nameLength)); }
  // Fills the text with blanks to the fixed EffectValueLength width; longer text is cut. Blanks
  // inside a value, as in "a b", reach the label, but the padding at its end does not.
  static std::string Padded(const char* text) {
    std::string s(text);
    s.resize(EffectValueLength, ' ');
    return s;
  }
};

// Three names of 20 characters and two stars make 62. The 22 surplus characters go in seven full
// passes of three, 62 to 41, and one more character from the first name: 12 + 13 + 13 + 2 = 40.
TEST_F(EffectLabelsTest, LongCrossingIsShortenedPartByPart) {
  SetVariables({{"y", HostNumeric},
                {"Abcdefghijklmnopqrst", HostCharacter},
                {"Bbcdefghijklmnopqrst", HostCharacter},
                {"Cbcdefghijklmnopqrst", HostCharacter}});
  ASSERT_EQ(Run("CLASS Abcdefghijklmnopqrst Bbcdefghijklmnopqrst Cbcdefghijklmnopqrst;"
                "MODEL y = Abcdefghijklmnopqrst*Bbcdefghijklmnopqrst*Cbcdefghijklmnopqrst;"),
            0);
  // 62 characters cut to 40: each part loses a character per pass; the last
  // pass stops after the first part.
  EXPECT_EQ(StatementLabels("MODEL"), (std::vector<std::string>{"Abcdefghijkl*Bbcdefghijklm*Cbcdefghijklm"}));
}

TEST_F(EffectLabelsTest, SixteenPartsAreLabelledSeventeenAreLongName) {
  // Sixteen parts take 31 characters and seventeen take 33, both under the length limit of 40, so
  // only the number of parts can cause the LONGNAME label.
  std::string sixteen = "x";
  for (int i = 1; i < 16; ++i) sixteen += "*x";
  ASSERT_EQ(Run("MODEL y = " + sixteen + " " + sixteen + "*x;"), 0);
  EXPECT_EQ(StatementLabels("MODEL"), (std::vector<std::string>{sixteen, "LONGNAME EFFECT"}));
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_TRUE(HasMessage(MsgGroupEffects, MsgLongEffectName));
}

TEST_F(EffectLabelsTest, NestedValuesAreWrittenNameEqualsValue) {
  EffectParseState* parse = StartDirect({"x"}, {"A", "B", "C"});
  struct Case {
    std::vector<int32_t> continuous, crossed, nesting, valued;
    std::vector<const char*> values;
    const char* label;
  };
  // StartDirect gives x the continuous code 0 and A, B and C the classification codes 0, 1 and 2,
  // which these lists use. Crossed 0, nesting 1 and valued 2 with "12" therefore read A(B C=12).
  const Case cases[] = {
      {{}, {0}, {}, {1}, {"1"}, "A(B=1)"},
      {{}, {0}, {1}, {2}, {"12"}, "A(B C=12)"},
      {{0}, {0}, {}, {1}, {"a b"}, "x*A(B=a b)"},
      {{}, {0}, {}, {1, 2}, {"1", "2"}, "A(B=1 C=2)"},
      {{0}, {}, {}, {}, {}, "x"},
      {{}, {}, {}, {}, {}, "Intercept"},
  };
  for (const Case& c : cases) {
    Effect* e = NewEffect();
    for (int32_t code : c.continuous) AddVarToEffect(code, e, RoleContinuous, nullptr);
    for (int32_t code : c.crossed) AddVarToEffect(code, e, RoleCrossed, nullptr);
    for (int32_t code : c.nesting) AddVarToEffect(code, e, RoleNesting, nullptr);
    for (size_t i = 0; i < c.valued.size(); ++i) {
      AddVarToEffect(c.valued[i], e, RoleValueNesting, Padded(c.values[i]).c_str());
    }
    BuildParsedEffectName(e);
    EXPECT_EQ(Label(e), c.label);
    FreeEffect(nullptr, e);
  }
  EXPECT_EQ(parse->maxNameLength, 40);
}

TEST_F(EffectLabelsTest, ShorteningNeverCutsAValue) {
  SetVariables({{"y", HostNumeric}, {"Alpha", HostCharacter}, {"Beta", HostCharacter}});
  EffectParseState* parse = StartDirect({}, {"Alpha", "Beta"});
  // The parentheses, the equals sign and 123 take 6 of the 10 characters, leaving 4 for names. The
  // passes give Alph and Bet (13), Alp and Be (11), then Al (10), where the shortening stops.
  parse->maxNameLength = 10;
  Effect* e = NewEffect();
  AddVarToEffect(0, e, RoleCrossed, nullptr);
  AddVarToEffect(1, e, RoleValueNesting, Padded("123").c_str());
  BuildParsedEffectName(e);
  // Alpha(Beta=123) is 15 characters; the names shrink to 2, the value stays.
  EXPECT_EQ(Label(e), "Al(Be=123)");
}

TEST_F(EffectLabelsTest, KindsAndEffectStatementNamesInLabels) {
  EffectParseState* parse = StartDirect({"x"}, {"A"});
  char spl[] = "spl";
  char* names[] = {spl};
  parse->constructedNames = names;
  parse->constructedNameCount = 1;
  Effect* e = NewEffect();
  AddVarToEffect(0, e, RoleCrossed, nullptr);
  // A is added first, yet the label starts with spl, because constructed codes sort ahead of
  // classification positions in the crossed list.
  AddVarToEffect(FirstConstructedCode, e, RoleConstructed, nullptr);
  BuildParsedEffectName(e);
  EXPECT_EQ(Label(e), "spl*A");
  e->kind = EffectCrossedWithResponse;
  BuildParsedEffectName(e);
  EXPECT_EQ(Label(e), "spl*A*_RESPONSE_");
  e->kind = EffectAllParameters;
  BuildParsedEffectName(e);
  EXPECT_EQ(Label(e), "ALL_PARM");
  // names is a local array, so the parse state must let go of it before the test body returns.
  parse->constructedNames = nullptr;
  parse->constructedNameCount = 0;
}

TEST_F(EffectLabelsTest, RangeEffectsAreLabelledWithTheVariableNames) {
  ASSERT_EQ(Run("MODEL y = x1-x3;"), 0);
  for (const std::string& label : StatementLabels("MODEL")) EXPECT_EQ(label.size(), 2u) << label;
  EXPECT_EQ(StatementLabels("MODEL"), (std::vector<std::string>{"x1", "x2", "x3"}));
}

// Response effects (kind 3) name the statement's responses; no statement
// of this procedure makes one, but the parser serves them.
TEST_F(EffectLabelsTest, ResponseEffectsTakeTheStatementsResponseNames) {
  StartDirect({}, {"A"});
  StatementRecord* s = CurrentRecord();
  // Selector 2 collects the effects in options[2], because options[1] holds the response names in
  // this test.
  State().effectListSelector = 2;
  // Each name is a length byte followed by its characters, so the two names take 6 bytes; the
  // literal's own terminator is not counted in textBytes. lastIndex is zero-based, hence 1 for two
  // names.
  const char texts[] = "\x02r1\x02r2";
  auto* block = static_cast<HostNameListBlock*>(std::calloc(1, sizeof(HostNameListBlock) + sizeof texts));
  block->lastIndex = 1;
  block->textBytes = 6;
  std::memcpy(NameListTexts(block), texts, 6);
  s->options[1].kind = OptionNameList;
  s->options[1].list.count = 2;
  s->options[1].data = block;

  Action(ActionNeedEffectStatement, 0);
  Action(ActionListMode, ListDefinesEffects);
  Action(ActionStartTerm);
  Action(ActionEffectKind, EffectResponse);
  // R2 finds r2 without regard to case; the code is the name's zero-based place, 1, and the label
  // takes the spelling of the list.
  Action(ActionCrossedName, 0, "R2");
  Action(ActionEndSingleEffect);
  EXPECT_EQ(State().status, 0);
  ASSERT_EQ(s->options[2].list.count, 1);
  const Effect* e = static_cast<Effect**>(s->options[2].data)[0];
  EXPECT_EQ(e->crossed.count, 1);
  EXPECT_EQ(e->crossed.codes[0], 1);
  EXPECT_EQ(Label(e), "r2");

  Action(ActionStartTerm);
  Action(ActionEffectKind, EffectResponse);
  Action(ActionCrossedName, 0, "r3");
  ASSERT_FALSE(Messages().empty());
  EXPECT_EQ(Messages().back().number, MsgNotResponseName);
  EXPECT_EQ(Messages().back().args, (std::vector<std::string>{"r3", "MODEL"}));
  EXPECT_EQ(State().status, RcStatementError);
  // Clearing the entry before the free keeps TearDown, which frees name lists left in the records,
  // from freeing the block again.
  s->options[1] = OptionEntry{};
  std::free(block);
}

}  // namespace
