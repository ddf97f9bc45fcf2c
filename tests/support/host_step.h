// What the harnesses that run one procedure step through the stand-in host
// share: a temporary WORK folder with the step's data sets, a host that
// loads the module from the build's module folder, and the statements of
// the program's first step.
//
// Header only: each harness includes it and defines TALVORN_MODULE_DIR.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/module_access.h"
#include "qax/host.h"
#include "qax/program.h"

namespace test_support {

using Files = std::vector<std::pair<std::string, std::string>>;

// Makes a fresh folder named `prefix` + a random number, writes the files
// into it and starts a host whose WORK library is that folder.
inline void StartHost(const std::string& prefix, const Files& files, std::filesystem::path* folder,
                      std::unique_ptr<qax::Host>* host) {
  std::random_device random;
  *folder = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
  std::filesystem::create_directories(*folder);
  for (const auto& [name, text] : files) std::ofstream(*folder / name) << text;
  *host = std::make_unique<qax::Host>();
  (*host)->setEcho(false);
  (*host)->libraries().setWork(folder->string());
  (*host)->setModuleFolder(TALVORN_MODULE_DIR);
  HostRoot = (*host)->root();
  HostKernel = HostRoot->kernel;
}

inline void StopHost(const std::filesystem::path& folder, std::unique_ptr<qax::Host>* host) {
  host->reset();
  HostRoot = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The statements of the program's first step, ended by a `terminator`
// statement on the next line unless the terminator is empty.
inline std::vector<qax::Statement> FirstStepStatements(const std::string& program, const std::filesystem::path& folder,
                                                       const std::string& terminator = "RUN") {
  const qax::Program p = qax::ReadProgram(program, folder.string());
  std::vector<qax::Statement> statements;
  if (!p.steps.empty()) statements = p.steps[0].statements;
  if (!terminator.empty()) {
    qax::Statement end;
    end.text = terminator;
    end.name = terminator;
    end.line = statements.empty() ? 1 : statements.back().line + 1;
    end.column = 1;
    statements.push_back(end);
  }
  return statements;
}

// Runs `stepMain` as one host step over the statements; the step's log goes
// into `log`, and onto stderr when the environment variable `logVariable`
// is set. Returns the step's code.
inline int32_t RunHostStep(qax::Host& host, const std::vector<qax::Statement>& statements, void (*stepMain)(),
                           std::vector<qax::LogLine>* log, const char* logVariable) {
  host.setParserStatements(statements);
  host.clearStepLog();
  const int32_t code = host.runStep(stepMain);
  *log = host.stepLog();
  if (std::getenv(logVariable) != nullptr) {
    for (const qax::LogLine& line : *log) {
      std::fprintf(stderr, "%s %d/%d %s\n", line.level.c_str(), line.group, line.number, line.text.c_str());
    }
  }
  return code;
}

}  // namespace test_support
