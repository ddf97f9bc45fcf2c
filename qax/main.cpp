// talvorn: runs a program of procedure steps against the stand-in host.
//
//   talvorn [--json FILE] [--html FILE] [--option NAME=VALUE] [--symbol NAME=VALUE]
//           [--lib NAME=DIR] [--work DIR] PROGRAM.qax
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qax/host.h"
#include "qax/html_report.h"
#include "qax/listing.h"
#include "qax/program.h"
#include "qax/results_json.h"
#include "qax/session.h"

namespace {

void Usage() {
  std::cerr << "usage: talvorn [--json FILE] [--html FILE] [--option NAME=VALUE] [--symbol NAME=VALUE]\n"
               "               [--lib NAME=DIR] [--work DIR] PROGRAM.qax\n";
}

bool SplitPair(const std::string& text, std::string* name, std::string* value) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

std::string ExecutableFolder(const char* argv0) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    buffer[n] = '\0';
    return std::filesystem::path(buffer).parent_path().string();
  }
  return std::filesystem::absolute(argv0).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string jsonPath, htmlPath, programPath;
  qax::SessionSettings settings;
  std::vector<std::pair<std::string, std::string>> options, symbols;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::cerr << "talvorn: " << arg << " needs a value\n";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v, name, val;
    if (arg == "--json") {
      if (!value(&jsonPath)) return 2;
    } else if (arg == "--html") {
      if (!value(&htmlPath)) return 2;
    } else if (arg == "--work") {
      if (!value(&settings.workFolder)) return 2;
    } else if (arg == "--option" || arg == "--symbol" || arg == "--lib") {
      if (!value(&v)) return 2;
      if (!SplitPair(v, &name, &val)) {
        std::cerr << "talvorn: " << arg << " expects NAME=VALUE, not '" << v << "'\n";
        return 2;
      }
      if (arg == "--option") options.emplace_back(name, val);
      if (arg == "--symbol") symbols.emplace_back(name, val);
      if (arg == "--lib") settings.libraries.emplace_back(name, val);
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "talvorn: unknown option " << arg << "\n";
      Usage();
      return 2;
    } else if (programPath.empty()) {
      programPath = arg;
    } else {
      std::cerr << "talvorn: only one program may be given\n";
      return 2;
    }
  }
  if (programPath.empty()) {
    Usage();
    return 2;
  }
  std::ifstream in(programPath, std::ios::binary);
  if (!in) {
    std::cerr << "ERROR: The program file " << programPath << " cannot be read.\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string folder = std::filesystem::absolute(programPath).parent_path().string();
  qax::Program program = qax::ReadProgram(text.str(), folder);
  for (const auto& e : program.errors) {
    std::cerr << "ERROR: " << programPath << ", line " << e.line << ", column " << e.column << ": " << e.message
              << "\n";
  }
  if (!program.errors.empty()) return 2;

  qax::Host host;
  host.setModuleFolder(ExecutableFolder(argv[0]));
  for (const auto& [n, v] : options) host.setOption(n, v);
  for (const auto& [n, v] : symbols) {
    try {
      host.setSymbol(n, std::stod(v));
    } catch (...) {
      std::cerr << "talvorn: --symbol " << n << " needs a number, not '" << v << "'\n";
      return 2;
    }
  }
  qax::Session session(host, settings);
  const std::vector<qax::StepResult> results = session.run(program, folder);
  qax::WriteListing(std::cout, results);
  if (!jsonPath.empty()) {
    std::ofstream out(jsonPath);
    qax::WriteResultsJson(out, results);
    if (!out) {
      std::cerr << "ERROR: The results file " << jsonPath << " cannot be written.\n";
      return 2;
    }
  }
  if (!htmlPath.empty()) {
    std::ofstream out(htmlPath);
    qax::WriteHtmlReport(out, results);
    if (!out) {
      std::cerr << "ERROR: The report file " << htmlPath << " cannot be written.\n";
      return 2;
    }
  }
  return qax::WorstReturnCode(results) > 4 ? 1 : 0;
}
