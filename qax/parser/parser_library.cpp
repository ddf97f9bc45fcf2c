// Library 31 of the stand-in host: the statement parser's services as the
// module calls them.
#include <string>

#include "qax/host.h"
#include "qax/parser/step_parser.h"

namespace qax::parser {

namespace {

// Puts StepParser behind a fixed table of plain functions, so that the module reaches the parser
// through HostParserLibVector. Calls that carry a parser handle go through AsParser, where null
// stands for the current parser. Range expansion takes no handle: it works on the running parser
// if there is one and leaves the list with that parser until the module releases it. Bad arguments
// that are checked here come back as HostStatusRefused before any parser is touched.
StepParser* AsParser(void* parser) { return parser != nullptr ? static_cast<StepParser*>(parser) : &StepParser::current(); }

int32_t RunParser(GrammarDescriptor* descriptor, ProcedureState* state, int32_t traceFlags,
                  StatementHandlerTable* table, void*, void*) {
  return StepParser::current().run(descriptor, state, traceFlags, table);
}
void* CurrentParser() { return &StepParser::current(); }
ParserToken* NextToken(void* parser, ParserToken* token, GrammarDescriptor*) {
  return AsParser(parser)->nextToken(token);
}
ParserToken* CurrentToken(void* parser) { return AsParser(parser)->currentToken(); }
int32_t GetFlag(void* parser, int32_t flag) { return AsParser(parser)->flag(flag); }
int32_t SetFlag(void* parser, int32_t flag, int32_t on) {
  // Flags run from 0 to 31, so 32 is already refused and leaves the parser unchanged.
  if (flag < 0 || flag >= 32) return HostStatusRefused;
  AsParser(parser)->setFlag(flag, on != 0);
  return 0;
}
int32_t SetCapture(void* parser, CaptureBuffer* buffer) {
  AsParser(parser)->setCapture(buffer);
  return 0;
}
int32_t ExpandVariableRange(void* dataSet, const char* first, int32_t firstLength, const char* second,
                            int32_t secondLength, int32_t kind, int32_t** numbers, int32_t* count) {
  // The names come with their lengths, and a negative one would turn into a huge size_t in the
  // string constructor below.
  if (numbers == nullptr || count == nullptr || firstLength < 0 || secondLength < 0) return HostStatusRefused;
  // ReleaseExpansion picks its parser by the same rule, because the list is kept in the map of the
  // parser that made it. Change the two together.
  StepParser* p = StepParser::running() != nullptr ? StepParser::running() : &StepParser::current();
  const std::string a = first != nullptr ? std::string(first, static_cast<size_t>(firstLength)) : std::string();
  const std::string b = second != nullptr ? std::string(second, static_cast<size_t>(secondLength)) : std::string();
  return p->expandForModule(dataSet, a, b, kind, numbers, count);
}
void ReleaseExpansion(int32_t* numbers) {
  StepParser* p = StepParser::running() != nullptr ? StepParser::running() : &StepParser::current();
  p->releaseExpansion(numbers);
}
int32_t ListAppend(StatementRecord* record, int32_t list, int32_t value) {
  return StepParser::appendToList(record, list, value);
}
int32_t FillParseValue(HostTask*, int64_t* value) {
  if (value == nullptr) return HostStatusRefused;
  *value = static_cast<int64_t>(Host::current().parserStatements().size());
  return 0;
}
int64_t QueryParseValueA() { return Host::current().parserStatementsSerial(); }
int64_t QueryParseValueB() { return 0; }
int64_t QueryParseValueC() { return 0; }
int32_t AttachProc(HostTask*) { return 0; }
int32_t ProcStartHook(int32_t, int32_t) { return 0; }

// The entries are matched to the vector's fields by position. QueryParseValueA, B and C share one
// signature, so swapping them would still compile.
const HostParserLibVector kVector = {
    &RunParser,  &CurrentParser,       &NextToken,         &CurrentToken,     &GetFlag,
    &SetFlag,    &SetCapture,          &ExpandVariableRange, &ReleaseExpansion, &ListAppend,
    &FillParseValue, &QueryParseValueA, &QueryParseValueB, &QueryParseValueC, &AttachProc,
    &ProcStartHook,
};

}  // namespace

const HostParserLibVector& HostParserLibrary() { return kVector; }

}  // namespace qax::parser
