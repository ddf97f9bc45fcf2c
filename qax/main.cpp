// talvorn: runs a program of procedure steps against the stand-in host.
//
//   talvorn [--json FILE] [--html FILE] [--option NAME=VALUE] [--symbol NAME=VALUE]
//           [--lib NAME=DIR] [--work DIR] [--] PROGRAM.qax
//   talvorn --help | --version
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "qax/catalog.h"
#include "qax/datasets.h"
#include "qax/host.h"
#include "qax/listing.h"
#include "qax/program.h"
#include "qax/results_file.h"
#include "qax/results_sink.h"
#include "qax/run_files.h"
#include "qax/session.h"
#include "qax/shown_text.h"
#include "qax/system_options.h"
#include "qax/temp_files.h"

namespace {

// The host's messages (qax/catalog/host_file_messages.cpp).
constexpr int32_t kHostMessages = 1;
constexpr int32_t MsgSignalWaitedResults = 226;  // signal
constexpr int32_t MsgLeftResultsOldCopy = 230;   // name, folder, results file, option, pid
constexpr int32_t MsgLeftResultsPartial = 231;   // name, folder, results file, option, pid
constexpr int32_t MsgLeftResultsSpent = 232;     // name, folder, results file, option, pid
constexpr int32_t MsgResultsFolderMoved = 236;   // path, option, path now
constexpr int32_t MsgResultsFolderGone = 237;    // path, option

constexpr const char* kUsage =
    "usage: talvorn [options] PROGRAM.qax\n"
    "\n"
    "Runs the procedure steps of PROGRAM.qax: the log on stderr, the listing on stdout.\n"
    "\n"
    "  --json FILE           write the results as JSON\n"
    "  --html FILE           write the results as a self-contained HTML page\n"
    "  --option NAME=VALUE   a system option: THREADS, CPUCOUNT, MEMBUDGET, VALIDVARNAME, DEBUG\n"
    "  --symbol NAME=VALUE   a numeric session symbol\n"
    "  --lib NAME=DIR        a library folder\n"
    "  --work DIR            the WORK library's folder (default: the program's folder)\n"
    "  --help                this text\n"
    "  --version             the program's version\n"
    "  --                    the end of the options: the next argument is the program\n"
    "\n"
    "Each option that takes a value may also be written --option=VALUE.\n"
    "Exit status: 0 when every step ended with return code 4 or less, 1 when a\n"
    "step ended above 4, 2 when the program or the command line cannot be used.\n"
    "\n"
    "A first program, first.qax, beside the data set survey.csv (in docs/examples/\n"
    "of the TALVORN sources). A data set is named without .csv, and every\n"
    "statement ends with a semicolon:\n"
    "\n"
    "  proc talvorn data=survey;\n"
    "     strata st;  cluster psu;\n"
    "     weight w;\n"
    "     model y = x1 x2 / solution;\n"
    "  run;\n"
    "\n"
    "talvorn first.qax runs it. The statements of a step, after PROC TALVORN:\n"
    "MODEL (the one a step needs), BY, CLASS, CLUSTER, CONTRAST, DOMAIN, EFFECT,\n"
    "OUTPUT, REPWEIGHTS, STRATA, WEIGHT, and the post-fit statements ESTIMATE,\n"
    "LSMEANS, LSMESTIMATE, SLICE, TEST and STORE; RUN; ends the step.\n"
    "\n"
    "The manual of the statements, options and results: docs/manual.md of the\n"
    "TALVORN sources.\n";

// A text of the command line, a path or the program shown in a line of the
// log: every control character escaped, a line feed too, so that no line
// of the log is split or turned around by it.
std::string Shown(const std::string& text) { return qax::VisibleText(text, true); }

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
  std::error_code ec;
  return std::filesystem::absolute(argv0, ec).parent_path().string();
}

// The program's text, or false with why it cannot be read: it must be a
// regular file. A byte-order mark at its start is dropped.
bool ReadProgramFile(const std::string& path, std::string* text, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = "it is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::strerror(errno);
    return false;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  *text = bytes.str();
  if (const char* encoding = qax::ByteOrderMarkEncoding(reinterpret_cast<const unsigned char*>(text->data()),
                                                        text->size())) {
    *why = std::string("it is ") + encoding + ", as its byte-order mark says, not UTF-8: save it as UTF-8 text";
    return false;
  }
  if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
  return true;
}

// A results file that could not be finished: the previous file stays,
// since nothing replaced it.
void ReportUnwritten(const qax::ResultsFile& file, const std::string& problem) {
  std::cerr << "ERROR: The results file " << Shown(file.path()) << " of " << file.option() << " could not be written: "
            << Shown(problem) << ". The previous file, if any, is left as it was.\n";
}

// A message of the host's catalog in the log before the host runs a step,
// its texts shown as every line of the log shows them.
void LogCatalogMessage(int32_t group, int32_t number, const std::vector<std::string>& texts) {
  static const qax::Catalog catalog;
  const qax::CatalogEntry* entry = catalog.find(group, number);
  if (entry == nullptr) return;
  std::vector<HostArg> args;
  for (const std::string& t : texts) {
    HostArg a{};
    a.kind = HostArgText;
    a.text = t.c_str();
    a.length = static_cast<int32_t>(t.size());
    args.push_back(a);
  }
  std::string text;
  catalog.render(*entry, args, [](void*) { return std::string(); }, &text);
  std::cerr << qax::LevelName(entry->level) << ": " << Shown(text) << "\n";
}

// The NOTEs of what runs that no longer run left beside a results file:
// partial files, kept old copies and copies no longer needed.
void NoteResultsLeftovers(const qax::ResultsFile& file) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(file.path(), ec);
  const std::string folder = path.parent_path().string();
  const std::string name = path.filename().string();
  for (const qax::Leftover& left : file.leftovers()) {
    const std::vector<std::string> texts = {left.name, folder, name, file.option(), std::to_string(left.pid)};
    if (left.kind == qax::Leftover::Partial) {
      LogCatalogMessage(kHostMessages, MsgLeftResultsPartial, texts);
    } else if (left.kind == qax::Leftover::Spent || left.sameFile) {
      LogCatalogMessage(kHostMessages, MsgLeftResultsSpent, texts);
    } else {
      LogCatalogMessage(kHostMessages, MsgLeftResultsOldCopy, texts);
    }
  }
}

// What the command line asks for.
struct CommandLine {
  std::string jsonPath, htmlPath, programPath;
  qax::SessionSettings settings;
  std::vector<std::pair<std::string, std::string>> options, symbols;
};

// ParseCommandLine's answer when the run goes on.
constexpr int kGoOn = -1;

// A standard stream that is closed takes /dev/null opened for reading, so
// that no file the run opens becomes fd 1 or 2, and a write to a closed
// stdout still fails (EBADF) and is reported.
void FillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int placeholder = ::open("/dev/null", O_RDONLY);
      if (placeholder >= 0 && placeholder != fd) {
        ::dup2(placeholder, fd);
        ::close(placeholder);
      }
    }
  }
}

// No program was named. `lastTaken` is the last option that took the next
// argument as its value, and that value: where it names a program
// (talvorn --json prog.qax), the message says how to write it.
int ReportNoProgram(const std::pair<std::string, std::string>& lastTaken) {
  std::cerr << "talvorn: no program given";
  const std::string& taken = lastTaken.second;
  if (taken.size() > 4 && taken.compare(taken.size() - 4, 4, ".qax") == 0) {
    std::cerr << ": " << lastTaken.first << " took " << Shown(taken) << " as its value; write " << lastTaken.first
              << " FILE " << Shown(taken);
  }
  std::cerr << "\n" << kUsage;
  return 2;
}

// Reads the arguments into *line: kGoOn, or the exit status once the run is
// over (0 after --help or --version, 2 after the message of a misuse).
int ParseCommandLine(int argc, char** argv, CommandLine* line) {
  std::pair<std::string, std::string> lastTaken;  // the last option that took the next argument, and it
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // After "--" every argument is the program, even one that begins with "-".
    if (arg == "--" && !optionsEnded) {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) {
      if (!line->programPath.empty()) {
        std::cerr << "talvorn: only one program may be given\n";
        return 2;
      }
      line->programPath = arg;
      continue;
    }
    // --name=value is --name value.
    std::string inlineValue;
    bool hasInline = false;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInline = true;
      }
    }
    auto value = [&](std::string* out) {
      if (hasInline) {
        *out = inlineValue;
        return true;
      }
      if (i + 1 >= argc) {
        std::cerr << "talvorn: " << Shown(arg) << " needs a value\n";
        return false;
      }
      *out = argv[++i];
      lastTaken = {arg, *out};
      return true;
    };
    std::string v, name, val;
    if (arg == "--json" || arg == "--html") {
      std::string& path = arg == "--json" ? line->jsonPath : line->htmlPath;
      if (!value(&path)) return 2;
      if (path.empty()) {
        std::cerr << "talvorn: " << arg << " needs a file name\n";
        return 2;
      }
    } else if (arg == "--work") {
      if (!value(&line->settings.workFolder)) return 2;
    } else if (arg == "--option" || arg == "--symbol" || arg == "--lib") {
      if (!value(&v)) return 2;
      if (!SplitPair(v, &name, &val)) {
        std::cerr << "talvorn: " << arg << " expects NAME=VALUE, not '" << Shown(v) << "'\n";
        return 2;
      }
      if (arg == "--option") line->options.emplace_back(name, val);
      if (arg == "--symbol") line->symbols.emplace_back(name, val);
      if (arg == "--lib") line->settings.libraries.emplace_back(name, val);
    } else if ((arg == "--help" || arg == "-h") && !hasInline) {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version" && !hasInline) {
      std::cout << "talvorn " << qax::kHostVersion << "\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "talvorn: unknown option " << Shown(argv[i]) << "\n" << kUsage;
      return 2;
    } else if (line->programPath.empty()) {
      line->programPath = arg;
    } else {
      std::cerr << "talvorn: only one program may be given\n";
      return 2;
    }
  }
  if (line->programPath.empty()) return ReportNoProgram(lastTaken);
  return kGoOn;
}

// Checks each --option value and puts it in the form the host keeps; false
// after the ERROR of the first that cannot be used.
bool CheckSystemOptions(std::vector<std::pair<std::string, std::string>>* options) {
  for (auto& [n, v] : *options) {
    const qax::OptionValueCheck check = qax::CheckSystemOption(n, v);
    if (!check.error.empty()) {
      std::cerr << "ERROR: --option " << Shown(n) << "=" << qax::ShownText(v) << ": " << Shown(check.error) << ".\n";
      return false;
    }
    if (!check.warning.empty()) std::cerr << "WARNING: --option " << Shown(n) << ": " << Shown(check.warning) << ".\n";
    v = check.value;
  }
  return true;
}

// Reads and parses the program, its warnings and errors in the log; false
// when it cannot be read or has an error.
bool LoadProgram(const std::string& programPath, const std::string& folder, qax::Program* program) {
  std::string source, why;
  if (!ReadProgramFile(programPath, &source, &why)) {
    std::cerr << "ERROR: The program file " << Shown(programPath) << " cannot be read: " << Shown(why) << ".\n";
    return false;
  }
  *program = qax::ReadProgram(source, folder);
  for (const auto& e : program->warnings) {
    std::cerr << "WARNING: " << Shown(programPath) << ", line " << e.line << ", column " << e.column << ": " << Shown(e.message)
              << "\n";
  }
  for (const auto& e : program->errors) {
    std::cerr << "ERROR: " << Shown(programPath) << ", line " << e.line << ", column " << e.column << ": " << Shown(e.message)
              << "\n";
  }
  return program->errors.empty();
}

// The results files of --json and --html, checked before the first step: a
// path that cannot be written, or that names the program, the other
// results file or a data set the program names, stops the run here. Each is
// then opened (its temporary file made, a FIFO found to have a reader), so
// that nothing runs when it cannot be; it is written a step at a time and
// takes its name when the run is done. False after the ERROR.
bool OpenResultsFiles(const CommandLine& line, const qax::Program& program, const qax::Libraries& named,
                      qax::RunFiles& runFiles, std::vector<std::unique_ptr<qax::ResultsFile>>* resultsFiles) {
  for (const auto& [option, path] :
       {std::pair<const char*, std::string>{"--json", line.jsonPath}, {"--html", line.htmlPath}}) {
    if (path.empty()) continue;
    resultsFiles->push_back(std::make_unique<qax::ResultsFile>(option, path));
    runFiles.addResultsFile(option, path);
  }
  for (const std::unique_ptr<qax::ResultsFile>& file : *resultsFiles) {
    std::string problem = file->check();
    if (problem.empty()) problem = runFiles.resultsFileConflict(file->option());
    if (problem.empty()) problem = qax::NamedDataSetConflict(program, named, file->path());
    if (problem.empty()) file->begin(&problem);
    if (!problem.empty()) {
      std::cerr << "ERROR: The results file " << Shown(file->path()) << " of " << file->option()
                << " cannot be written: " << Shown(problem) << ". Nothing was run or written.\n";
      return false;
    }
    NoteResultsLeftovers(*file);
  }
  return true;
}

// Gives the host the system options and the session symbols; false after
// the message of a symbol that is not a number.
bool ConfigureHost(qax::Host& host, const CommandLine& line, const char* argv0) {
  host.setModuleFolder(ExecutableFolder(argv0));
  for (const auto& [n, v] : line.options) {
    if (!qax::IsSystemOption(n)) {
      std::cerr << "WARNING: --option " << Shown(n) << ": " << Shown(qax::Upper(n))
                << " is not a system option of this host; nothing reads it.\n";
    }
    host.setOption(n, v);
  }
  for (const auto& [n, v] : line.symbols) {
    try {
      host.setSymbol(n, std::stod(v));
    } catch (...) {
      std::cerr << "talvorn: --symbol " << Shown(n) << " needs a number, not '" << Shown(v) << "'\n";
      return false;
    }
  }
  return true;
}

// Runs the program's steps: the listing is written as each step ends, the
// results files a step at a time to their temporary files. The exit status
// so far: 1 when a step ended above 4 or the listing could not be written.
int RunSteps(qax::Host& host, const CommandLine& line, const qax::Program& program, const std::string& folder,
             const std::vector<std::unique_ptr<qax::ResultsFile>>& resultsFiles) {
  qax::Session session(host, line.settings);
  int exitCode = 0;
  std::ostream* json = nullptr;
  std::ostream* html = nullptr;
  for (const std::unique_ptr<qax::ResultsFile>& file : resultsFiles) {
    (file->option() == "--json" ? json : html) = &file->stream();
  }
  qax::ResultsSink sink(&std::cout, json, html);
  sink.begin();
  const std::vector<qax::StepResult> results = session.run(program, folder, &sink);
  sink.end();
  exitCode = std::max(exitCode, qax::WorstReturnCode(results) > 4 ? 1 : 0);
  std::cout.flush();
  const int flushError = errno;
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int listingError = sink.listingError() != 0 ? sink.listingError() : flushError;
    std::cerr << "ERROR: The listing could not be written to standard output: "
              << std::strerror(listingError != 0 ? listingError : errno) << ".\n";
    exitCode = std::max(exitCode, 1);
  }
  return exitCode;
}

// Abandons each results file that a step found to be a data set it reads
// (exit status 2), and takes the locks of the folders of the others; false
// with why when another run holds one beyond the wait. This comes before
// the signals wait: a signal meanwhile ends the run at once, every
// temporary file removed and every old results file left.
bool LockResultsFiles(const qax::RunFiles& runFiles, const std::vector<std::unique_ptr<qax::ResultsFile>>& resultsFiles,
                      qax::FolderLocks* locks, std::string* why, int* exitCode) {
  std::vector<qax::StagedFile*> placing;
  for (const std::unique_ptr<qax::ResultsFile>& file : resultsFiles) {
    if (runFiles.refusedResultsFile(file->option())) {
      file->abandon();
      *exitCode = 2;
    } else if (file->staged() != nullptr) {
      placing.push_back(file->staged());
    }
  }
  return locks->take(qax::CommitFolders(placing), why);
}

// Gives each results file left its name under the locks `locks` (null: the
// locks could not be had, for `lockProblem`); the caller holds a commit
// window open, and a signal that arrived in it is named in the log. The
// exit status after `exitCode`.
int CommitResultsFiles(qax::Host& host, const std::vector<std::unique_ptr<qax::ResultsFile>>& resultsFiles,
                       qax::FolderLocks* locks, const std::string& lockProblem, int exitCode) {
  for (const std::unique_ptr<qax::ResultsFile>& file : resultsFiles) {
    if (file->staged() == nullptr) continue;
    std::string problem = lockProblem;
    qax::MovedFile moved;
    if (locks == nullptr) {
      file->abandon();
    } else if (file->commit(&problem, locks, &moved)) {
      if (moved.path.empty()) continue;
      // Written, but not where it was asked for.
      if (moved.where.empty()) {
        LogCatalogMessage(kHostMessages, MsgResultsFolderGone, {file->path(), file->option()});
      } else {
        LogCatalogMessage(kHostMessages, MsgResultsFolderMoved,
                          {file->path(), file->option(), (std::filesystem::path(moved.where) /
                                                          std::filesystem::path(file->path()).filename()).string()});
      }
      exitCode = std::max(exitCode, 1);
      continue;
    }
    ReportUnwritten(*file, problem);
    exitCode = std::max(exitCode, 1);
  }
  if (const int signal = qax::CommitWindow::arrived(); signal != 0) {
    host.putTextMessage(kHostMessages, MsgSignalWaitedResults, {qax::SignalName(signal)});
  }
  return exitCode;
}

// The run of the command line; main catches what it cannot finish.
int Run(int argc, char** argv) {
  // Whatever the run writes to stderr is shown as the listing shows text.
  qax::VisibleTextBuffer visibleLog(std::cerr.rdbuf());
  struct Restore {
    std::streambuf* previous;
    ~Restore() { std::cerr.rdbuf(previous); }
  } restore{std::cerr.rdbuf(&visibleLog)};
  FillClosedStandardStreams();
  CommandLine line;
  if (const int status = ParseCommandLine(argc, argv, &line); status != kGoOn) return status;
  if (!CheckSystemOptions(&line.options)) return 2;
  std::error_code ec;
  const std::string folder = std::filesystem::absolute(line.programPath, ec).parent_path().string();
  qax::Program program;
  if (!LoadProgram(line.programPath, folder, &program)) return 2;
  qax::InstallTemporaryFileCleanup();
  // A closed pipe on stdout and a write beyond the file-size limit
  // (ulimit -f) are failed writes, reported as such.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  qax::RunFiles& runFiles = qax::RunFiles::current();
  runFiles.setProgram(line.programPath);
  qax::Libraries named;
  qax::DefineLibraries(named, program, line.settings, folder);
  std::vector<std::unique_ptr<qax::ResultsFile>> resultsFiles;
  if (!OpenResultsFiles(line, program, named, runFiles, &resultsFiles)) return 2;
  qax::Host host;
  if (!ConfigureHost(host, line, argv[0])) return 2;
  int exitCode = RunSteps(host, line, program, folder, resultsFiles);
  qax::FolderLocks locks;
  std::string lockProblem;
  const bool locked = LockResultsFiles(runFiles, resultsFiles, &locks, &lockProblem, &exitCode);
  // A signal that arrives while the results files are renamed waits until
  // the run has flushed its log, and then ends it.
  const qax::CommitWindow window;
  exitCode = CommitResultsFiles(host, resultsFiles, locked ? &locks : nullptr, lockProblem, exitCode);
  // A log that could not be written (a closed or full stderr) is a failed
  // run, as a lost listing is; there is nowhere left to say so.
  std::cerr.flush();
  if (!std::cerr || std::ferror(stderr)) exitCode = std::max(exitCode, 1);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing the host does aborts: memory that runs out outside a step
  // (reading the program, writing the results) ends the run with an ERROR.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::cerr << "ERROR: The host ran out of memory outside the steps (reading the program or writing the results). "
               "Raise the memory limit or run fewer steps at once.\n";
  return 1;
}
