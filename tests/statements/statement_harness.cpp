/*
 * Runs the first step of a test program through the statement grammar inside a test host and turns
 * what it leaves behind into strings that tests can compare. Harness::parse hands the statements
 * to the host, points the file's globals at the current run and starts ParseMain as the step.
 * ParseMain installs the hooks and runs the statements; meanwhile the hooks and the recording
 * action routine write into the run through those globals. The records are dumped afterwards,
 * before the procedure ends. Because the globals hold one run, parses must not overlap or nest.
 */
#include "tests/statements/statement_harness.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/procedure_state.h"
#include "frame/bridge_handoff.h"
#include "frame/grammar.h"
#include "frame/run_group.h"
#include "common/settings.h"
#include "host/name_list.h"
#include "host/parser_access.h"
#include "qax/dataset_services.h"
#include "qax/program.h"
#include "tests/support/host_step.h"

// The effect parser is not part of these tests: a recording routine stands
// in for its action routine.
namespace {

// ParseMain, the hooks and the action routine have no parameter for test data, so they reach the
// run and its options through these pointers. They are good only while Harness::parse is active.
statements_test::ParseRun* g_run = nullptr;
const statements_test::RunOptions* g_options = nullptr;
StatementCapture* g_capture = nullptr;
const ParserToken* g_afterStar = nullptr;

// The low 16 bits of the action are its code and the high 16 its argument: 65544 is 0x10008, so
// code 8 with argument 1, recorded as "8/1". Code 10 shows both argument and token text.
void RecordAction(void* parser, ParserToken* token, int32_t action) {
  const int32_t code = action & 0xFFFF;
  const int32_t argument = action >> 16;
  std::string entry = std::to_string(code);
  if (code == 7 || code == 8 || code == 10) entry.append("/").append(std::to_string(argument));
  if (code == 1 || code == 2 || code == 10 || code == 12) entry += std::string("@") + token->text;
  ProcedureState* state = CurrentProcedureState();
  // The test for an empty trace must come before the push below, or the status would never be
  // planted.
  if (g_run->actions.empty() && g_options->statusAtFirstAction != 0) state->status = g_options->statusAtFirstAction;
  g_run->actions.push_back(entry);
  if (code == 4 || code == 6 || code == 11 || code == 14) {
    std::string name = state->currentStatement != nullptr ? std::string(state->currentStatement->name, 32) : "none";
    // The name is a blank-padded field of 32 characters. For an all-blank name the search gives
    // npos, and adding 1 wraps to 0, which erases everything.
    name.erase(name.find_last_not_of(' ') + 1);
    g_run->where.push_back(name + "/" + std::to_string(state->effectListSelector));
  }
  if (state->bridgeContext != nullptr && state->bridgeContext->capture != nullptr) {
    g_capture = state->bridgeContext->capture;
  }
  if (code == 1) {
    // The token after a '*' must become current as the same record.
    if (g_afterStar != nullptr && g_afterStar != token) g_run->lookAheadIdentity = false;
    g_afterStar = nullptr;
    ParserToken* next = ParserLib()->NextToken(parser, token, nullptr);
    if (next->kind == SymStar) g_afterStar = ParserLib()->NextToken(parser, next, nullptr);
  }
}

// Clears the list first, so the last call decides what the test sees. If no action ever ran with a
// capture list present, the result stays empty.
int32_t DumpCaptureHook(void*, ParserToken*) {
  g_run->captured.clear();
  if (g_capture == nullptr) return 0;
  for (const CapturedStatement* s = g_capture->first; s != nullptr; s = s->next) {
    g_run->captured.emplace_back(s->text, static_cast<size_t>(s->length));
  }
  return 0;
}

int32_t DropHook(void*, ParserToken* token) {
  const std::string& drop = g_options->dropStatement;
  // An empty name must leave here: comparing zero characters counts as equal and would drop every
  // statement. The comparison below is a case-blind prefix test.
  if (drop.empty() || token == nullptr) return 0;
  return strncasecmp(token->text, drop.c_str(), drop.size()) == 0 ? 1 : 0;
}

std::string Number(double v) {
  if (std::isnan(v)) {
    // A missing value shows its code: ".", ".A" to ".Z", "._" (code '-').
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // The code is stored inverted in bits 40 to 47. A byte of 0xD1 there inverts to 0x2E, the '.'
    // of an ordinary missing value, and 0xBE gives 0x41, shown as ".A".
    const char code = static_cast<char>(~(bits >> 40) & 0xFF);
    if (code == '.') return ".";
    return std::string(".") + (code == '-' ? '_' : code);
  }
  char buffer[64];
  // Fifteen digits keep decimal fractions readable: 0.1 prints as "0.1", where 17 digits would
  // show its binary rounding.
  std::snprintf(buffer, sizeof buffer, "%.15g", v);
  return buffer;
}

std::string VariableName(int32_t number) {
  const ProcedureState* state = CurrentProcedureState();
  const auto ds = qax::DataSetOfHandle(state->lookupDataSet);
  // Variable numbers count from 1, so in data set d number 2 is x1. A -1 prints as a bar, and a
  // number that can't be resolved prints as "#" and its value.
  if (number == -1) return "|";
  if (ds == nullptr || number < 1 || number > static_cast<int32_t>(ds->variables.size())) return std::string("#").append(std::to_string(number));
  return ds->variables[static_cast<size_t>(number - 1)].name;
}

std::string DumpOption(const StatementOption* item) {
  std::string out;
  switch (item->kind) {
    case OptionItemNumber: out = Number(item->number); break;
    case OptionItemText: out = std::string("'") + item->text + "'"; break;
    default: out = item->text; break;
  }
  // Nested items follow in parentheses by recursion, so an item a holding 1 and the text x prints
  // as a(1 'x').
  if (item->sub != nullptr) {
    out += "(";
    for (const StatementOption* s = item->sub; s != nullptr; s = s->next) {
      if (s != item->sub) out += " ";
      out += DumpOption(s);
    }
    out += ")";
  }
  return out;
}

// The entry's kind decides which of its fields may be read and how the data pointer is cast, so a
// wrong pairing here would misread memory.
std::string DumpEntry(int32_t index, const OptionEntry& e) {
  std::string out = std::string("e").append(std::to_string(index)).append("=");
  switch (e.kind) {
    case OptionNumber: return out + Number(e.number);
    case OptionChoice: return out + "choice" + Number(e.number);
    case OptionNumberList: {
      out += "[";
      for (int32_t i = 0; i < e.list.count; ++i) out.append(i ? " " : "").append(Number(static_cast<const double*>(e.data)[i]));
      return out + "]";
    }
    case OptionDataSet: {
      char name[64] = {0};
      DataSetLib()->DsInfo(e.dataSet, 12, name);
      return out + "ds:" + name;
    }
    // The length comes from the count, not from a terminator.
    case OptionText: return out + "'" + std::string(static_cast<const char*>(e.data), static_cast<size_t>(e.list.count)) + "'";
    case OptionVariableList: {
      out += "vars(";
      for (int32_t i = 0; i < e.list.count; ++i) out.append(i ? " " : "").append(VariableName(static_cast<const int32_t*>(e.data)[i]));
      return out + ")";
    }
    case OptionNameList: {
      out += "names(";
      for (int32_t i = 0; i < e.list.count; ++i) {
        const char* text = nullptr;
        int32_t length = 0;
        // A failed lookup ends the dump but keeps the names already read, as in "names(a?)".
        if (GetNthListString(static_cast<const HostNameListBlock*>(e.data), i, &text, &length) != 0) return out + "?)";
        out.append(i ? " " : "").append(text, static_cast<size_t>(length));
      }
      return out + ")";
    }
    case OptionEffectList: return out + "effects";
    case OptionGenericList: {
      out += "opts(";
      for (const StatementOption* s = static_cast<const StatementOption*>(e.data); s != nullptr; s = s->next) {
        if (s != e.data) out += " ";
        out += DumpOption(s);
      }
      return out + ")";
    }
    case OptionIntegerList: {
      out += "ints(";
      for (int32_t i = 0; i < e.list.count; ++i) out.append(i ? " " : "").append(std::to_string(static_cast<const int32_t*>(e.data)[i]));
      return out + ")";
    }
    // An unhandled kind still shows its number, so a comparison fails visibly instead of losing
    // the entry.
    default: return out + "kind" + std::to_string(e.kind);
  }
}

std::string DumpRecord(const StatementRecord* r) {
  std::string name(r->name, sizeof r->name);
  name.erase(name.find_last_not_of(' ') + 1);
  std::string out = name;
  for (int32_t f = 0; f < StatementFlagCount; ++f) {
    if (StatementFlag(r, f)) out += " f" + std::to_string(f);
  }
  // A marked record has the mark's word in entry 1 while its kind stays absent. The loop below
  // skips absent entries, so the mark needs its own output.
  const bool marked = r->options[1].kind == OptionAbsent && r->options[1].word == PostFitMark;
  if (marked) out += " mark";
  for (int32_t i = 0; i < OptionBlockEntries; ++i) {
    const OptionEntry& e = r->options[i];
    if (e.kind != OptionAbsent) out.append(" ").append(DumpEntry(i, e));
  }
  return out;
}

// The caller owns the result and must release it with HostFreeCallback.
HostCallback* Callback(StatementHook hook) {
  HostCallback* entry = nullptr;
  HostMakeCallback(reinterpret_cast<void*>(hook), &entry);
  return entry;
}

void ParseMain() {
  CreateProcedureState();
  ProcedureState* state = CurrentProcedureState();
  g_run->syntaxDebug = state->syntaxDebug != 0;
  g_run->semanticsDebug = state->semanticsDebug != 0;
  ProcedureContext ctx;
  memset(&ctx, 0, sizeof ctx);
  StatementHandlerTable table;
  // Unused hooks must be null, since the release loop at the end frees every non-null one.
  memset(&table, 0, sizeof table);
  table.entries[2].secondHook = Callback(&DumpCaptureHook);
  // The same function gets a second callback because each table entry is freed separately; a
  // shared one would be freed twice.
  table.entries[0].secondHook = Callback(&DumpCaptureHook);
  table.entries[1].secondHook = Callback(&DropHook);
  GrammarDescriptor* descriptor = BuildGrammarDescriptor();
  BridgeObject* bridge = RunStatementsWithBridge(&ctx, descriptor, &table, nullptr);
  g_run->status = state->status;
  g_run->by = qax::Host::current().by();
  g_run->returnCode = ctx.returnCode;
  // Asked before TerminateBridge, while the bridge is still up.
  g_run->bridgeLoaded = BridgeLoaded(bridge);
  if (g_run->bridgeLoaded) TerminateBridge(bridge);
  for (const StatementRecord* r = state->firstStatement; r != nullptr; r = r->next) g_run->records.push_back(DumpRecord(r));
  if (g_options->afterParse) g_options->afterParse(state);
  for (StatementHandlerEntry& e : table.entries) {
    if (e.firstHook != nullptr) HostFreeCallback(e.firstHook);
    if (e.secondHook != nullptr) HostFreeCallback(e.secondHook);
  }
  HostEndProcedure(state->status, 0);
}

}  // namespace

// The test's stand-in of the effect parser's installer.
int32_t EnsureEffectParseAction(ProcedureState* state) {
  // Installed only when the slot is empty, so repeated calls leave an existing routine in place.
  if (state->parseAction == nullptr) state->parseAction = &RecordAction;
  return 0;
}

namespace statements_test {

std::vector<std::string> Lines(std::initializer_list<const char*> lines) { return {lines.begin(), lines.end()}; }

Harness::Harness() {
  const test_support::Files files = {
      {"d.csv",
       "y,x1,x2,x3,a,b,c,s,pre_a,pre_b,w,t,CL,E\n"
       "1,2,3,4,1,1,1,u,5,p,1,k,0,0\n"
       "2,3,4,5,2,1,2,v,6,q,2,m,1,1\n"},
      {"rates.csv", "a,_RATE_\n1,0.1\n2,0.2\n"}};
  // The host lives as long as the harness, so options and data sets carry over from one parse to
  // the next.
  test_support::StartHost("statements_", files, &folder_, &host_);
}

Harness::~Harness() { test_support::StopHost(folder_, &host_); }

ParseRun Harness::parse(const std::string& program, const RunOptions& options) {
  const std::vector<qax::Statement> statements =
      test_support::FirstStepStatements(program, folder_, options.terminator);
  host_->setParserStatements(statements);
  // Without this, errors of an earlier parse would be collected again below.
  host_->clearStepLog();
  ParseRun run;
  g_run = &run;
  g_options = &options;
  // Pointers left by the previous run must not be followed or compared in this one.
  g_capture = nullptr;
  g_afterStar = nullptr;
  run.stepCode = host_->runStep(&ParseMain);
  for (const qax::LogLine& line : host_->stepLog()) {
    if (line.level == "ERROR") run.errors.push_back(line);
  }
  g_run = nullptr;
  return run;
}

}  // namespace statements_test
