#include "qax/session.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "qax/module_loader.h"
#include "qax/no_memory.h"
#include "qax/results_sink.h"
#include "qax/run_files.h"

namespace qax {

namespace {
// The host's own messages (qax/catalog/frame_messages.cpp).
constexpr int32_t kHostMessages = 1;
constexpr int32_t MsgUnknownProcedure = 210;
constexpr int32_t MsgNoProcedureName = 211;

// A text argument of a message; `text` must outlive the call.
HostArg TextArg(const std::string& text) {
  HostArg a{};
  a.kind = HostArgText;
  a.text = text.c_str();
  a.length = static_cast<int32_t>(text.size());
  return a;
}

// The post-fit statements by every name the grammar takes for them.
bool IsPostFitStatement(const std::string& name) {
  return name == "ESTIMATE" || name == "LSMEANS" || name == "LSMEAN" || name == "LSMESTIMATE" || name == "SLICE" ||
         name == "TEST" || name == "STORE" || name == "ITEMSTORE";
}
// The log's echo of a step: each line of its statements once, after its
// line number. A statement's first line is indented to its column, and a
// statement that begins on the line where the one before it ends joins that
// line (two statements written on one line are echoed as one line); a
// statement's last line ends with its ";".
struct EchoLine {
  int line;
  std::string text;
};
void AppendEcho(std::vector<EchoLine>* echo, const Statement& st) {
  const std::string text = st.text + ";";
  int line = st.line;
  size_t from = 0;
  for (;;) {
    const size_t nl = text.find('\n', from);
    std::string piece = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (piece.find_first_not_of(" \t") != std::string::npos) {
      const size_t indent = from == 0 ? static_cast<size_t>(std::max(st.column - 1, 0)) : 0;
      if (from == 0 && !echo->empty() && echo->back().line == line) {
        std::string& joined = echo->back().text;
        joined.append(indent > joined.size() ? indent - joined.size() : 1, ' ');
        joined += piece;
      } else {
        echo->push_back({line, std::string(indent, ' ') + piece});
      }
    }
    if (nl == std::string::npos) break;
    from = nl + 1;
    ++line;
  }
}

std::string EchoText(const EchoLine& e) {
  std::string number = std::to_string(e.line);
  number.resize(std::max<size_t>(number.size() + 1, 6), ' ');
  return number + e.text;
}

}  // namespace

void DefineLibraries(Libraries& libraries, const Program& program, const SessionSettings& settings,
                     const std::string& programFolder) {
  libraries.setWork(settings.workFolder.empty() ? programFolder : settings.workFolder);
  for (const auto& [name, folder] : program.libraries) libraries.define(name, folder);
  for (const auto& [name, folder] : settings.libraries) libraries.define(name, folder);
}

std::vector<StepResult> Session::run(const Program& program, const std::string& programFolder, ResultsSink* sink) {
  std::vector<StepResult> results;
  RunFiles::current().clearInputs();
  DefineLibraries(host_.libraries(), program, settings_, programFolder);
  for (const auto& [name, value] : program.options) host_.setOption(name, value);
  for (const Step& step : program.steps) results.push_back(sink != nullptr ? runStepInto(step, *sink) : runStep(step));
  return results;
}

StepResult Session::runStepInto(const Step& step, ResultsSink& sink) {
  sink.beginStep();
  host_.output().setSink([&sink](PublishedObject&& o) { sink.object(o); });
  StepResult result;
  bool noMemory = false;
  try {
    result = runStep(step);
  } catch (const std::bad_alloc&) {
    noMemory = true;
  } catch (const std::length_error&) {
    noMemory = true;
  }
  if (noMemory) {
    // Memory ran out after the step, while its results were kept.
    result.procedure = step.procedure;
    result.line = step.line;
    result.returnCode = RcNoMemory;
    host_.log("ERROR", 0, 0, OutOfMemoryText("keeping the results of the step"));
    result.log = host_.stepLog();
  }
  host_.output().setSink(nullptr);
  noMemory = false;
  try {
    sink.endStep(result);
  } catch (const std::bad_alloc&) {
    noMemory = true;
  } catch (const std::length_error&) {
    noMemory = true;
  }
  if (noMemory) {
    result.returnCode = RcNoMemory;
    host_.log("ERROR", 0, 0, OutOfMemoryText("writing the results of the step"));
  }
  // What the sink has written is not kept.
  result.log = {};
  result.output = {};
  result.objects = {};
  return result;
}

StepResult Session::runStep(const Step& step) {
  host_.clearStepLog();
  // The step's statements first, so that each message below sits under the
  // statement and line it names.
  std::vector<EchoLine> echo;
  for (const Statement& st : step.statements) AppendEcho(&echo, st);
  if (!step.terminator.name.empty()) AppendEcho(&echo, step.terminator);
  for (const EchoLine& e : echo) host_.log("", 0, 0, EchoText(e));
  StepResult result;
  result.procedure = step.procedure;
  result.line = step.line;
  const std::string module = ModuleForProcedure(step.procedure);
  if (module.empty()) {
    // What the host runs instead: "PROC TALVORN".
    std::string known;
    for (const std::string& name : KnownProcedures()) known += (known.empty() ? "PROC " : ", PROC ") + name;
    const std::string line = std::to_string(step.line);
    const std::string shown = ShownText(step.procedure);
    if (step.procedure.empty()) {
      host_.putMessage(kHostMessages, MsgNoProcedureName, {TextArg(line), TextArg(known)});
    } else {
      host_.putMessage(kHostMessages, MsgUnknownProcedure, {TextArg(shown), TextArg(line), TextArg(known)});
    }
    result.returnCode = RcStatementError;
    host_.log("NOTE", 0, 0,
              (step.procedure.empty() ? "The step of line " + line : "PROCEDURE " + shown) + " ended with return code " +
                  std::to_string(result.returnCode) + ".");
    result.log = host_.stepLog();
    return result;
  }
  ProcedureModule loaded;
  std::string error;
  if (!LoadProcedureModule(host_, module, &loaded, &error)) {
    host_.log("ERROR", 0, 0, "Procedure " + step.procedure + ": " + error + ".");
    result.returnCode = RcOutputFailure;
    result.log = host_.stepLog();
    return result;
  }
  std::vector<std::string> postFit;
  for (const Statement& s : step.statements) {
    if (IsPostFitStatement(s.name)) postFit.push_back(s.name);
  }
  host_.setStepStatementNames(postFit);
  std::vector<Statement> statements = step.statements;
  if (!step.terminator.name.empty()) statements.push_back(step.terminator);
  host_.setParserStatements(std::move(statements));
  result.returnCode = host_.runStep(loaded.mainFunction);
  // Objects still in open groups at the step's end, with a sink.
  host_.output().handOnAll();
  host_.log("NOTE", 0, 0, "PROCEDURE " + step.procedure + " ended with return code " +
                              std::to_string(result.returnCode) + ".");
  result.log = host_.stepLog();
  result.output = host_.output().events();
  result.objects = host_.output().published();
  return result;
}

int32_t WorstReturnCode(const std::vector<StepResult>& results) {
  int32_t worst = 0;
  for (const auto& r : results) worst = std::max(worst, r.returnCode);
  return worst;
}

}  // namespace qax
