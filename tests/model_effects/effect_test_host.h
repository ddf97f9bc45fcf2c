// The effect-parser tests' host: the shared test host with its messages
// recorded (each checked against the host's catalog), a data set of named
// variables written for the test, the step's statement records, and a
// parser double that reads a few statements (CLASS, MODEL, TEST, LSMEANS,
// CONTRAST, EFFECT) and calls the module's parse-action routine at the
// positions of the effect-term grammar.
//
// The parser double is independent of the stand-in host's parser on
// purpose: it drives each parse action by hand, so that a fault of the
// actions is seen apart from one of the grammar that calls them. The same
// effects read by the host's own parser with the module's grammar are the
// model_effects_text_tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/parser_services.h"
#include "host/statement_records.h"
#include "model/effect_parser.h"
#include "model/effects.h"
#include "tests/support/hosted_test.h"

struct TestVariable {
  std::string name;
  int32_t type;  // HostNumeric or HostCharacter
};

class EffectHostTest : public HostedTest {
 public:
  int64_t LiveBlocks() { return host_.memory().liveBlocks(); }
  // Allocations that succeed before the host refuses one; -1 never.
  void FailAllocationsAfter(int64_t successes) { host_.memory().failAfter(successes); }

 protected:
  void SetUp() override;
  void TearDown() override;

  // The data set: y x z x1 x2 x3 xa w (numeric), s A B C D (character),
  // unless replaced.
  void SetVariables(const std::vector<TestVariable>& variables);

  // Reads the statements as the host's parser would, starting the step's
  // effect parser first (40, 1). The step's end code when it ended, else the
  // statement status.
  int32_t Run(const std::string& program);
  bool Ended() const { return ended_; }
  // Whether the statement hook clears the parser's per-statement set-up at
  // each statement start, as statement processing does.
  bool statementHook = true;

  // "label{c:... x:... n:...}" for the effects of the n-th record named
  // `statement` (its effect list 1), or of the step's effect chain.
  std::vector<std::string> StatementEffects(const std::string& statement, int32_t index = 0) const;
  std::vector<std::string> ChainEffects() const;
  std::vector<std::string> StatementLabels(const std::string& statement, int32_t index = 0) const;
  std::vector<std::string> ChainLabels() const;
  std::string Describe(const Effect* effect) const;
  // Names of the variables of the step's list 1 or 2.
  std::vector<std::string> StepList(int32_t list) const;

  std::vector<HostMessage> Messages() { return messages(); }
  bool HasMessage(int32_t group, int32_t number);
  std::vector<std::string> Trace() const { return trace_; }
  std::vector<std::string> Diagnostics() const { return Lines("DIAG"); }

  // Direct access for the tests of single routines: a parser state, the
  // PROC record with the step lists (names of the data set), and a MODEL
  // record as the current statement.
  EffectParseState* StartDirect(const std::vector<std::string>& continuous, const std::vector<std::string>& classes);
  // Calls the parse-action routine with a token of this text (a number
  // token when `number` is not 0).
  void Action(int32_t code, int32_t argument = 0, const std::string& text = "", double number = 0);
  ProcedureState& State() { return state_; }
  StatementRecord* CurrentRecord() { return state_.currentStatement; }
  StatementRecord* NewRecord(const std::string& name);
  void SetDebugSem(bool on) { state_.semanticsDebug = on ? 1 : 0; }

  ProcedureState state_{};

 public:
  static EffectHostTest* current;

  // What the parser double keeps: the data set's descriptors, its range
  // expansions and its tokens.
  std::vector<std::string> trace_;
  const HostProcLibVector* RealProcLib() const { return Real<HostProcLibVector>(HostProcLib); }
  HostReader* dataSet_ = nullptr;
  int32_t dataSets_ = 0;
  std::vector<HostVariableDescriptor> variables_;
  std::map<int32_t*, std::vector<int32_t>> expansions_;
  std::deque<ParserToken> tokens_;
  std::deque<std::string> texts_;
  ParserToken endToken_{};

 private:
  struct Record {
    StatementRecord record{};
    std::vector<OptionEntry> options;
  };
  void ResetStep();
  ParserToken* AddToken(int32_t kind, const std::string& text, double number = 0);
  void Tokenize(const std::string& program);
  void Emit(int32_t code, int32_t argument, ParserToken* token);
  void AppendName(StatementRecord* record, int32_t entry, const std::string& name);
  // The statement reader.
  void ReadStatement();
  void ReadEffectList(int32_t need, int32_t mode);
  bool ReadTerm(bool* prefix);
  ParserToken* Peek(size_t ahead = 0);
  ParserToken* Take();
  bool AtWord(const char* word, size_t ahead = 0);
  void SkipToEnd();

  std::deque<Record> records_;
  size_t position_ = 0;
  bool ended_ = false;
};
