#include "qax/step_outputs.h"

#include <new>
#include <stdexcept>

#include "qax/csv_writer.h"
#include "qax/host.h"
#include "qax/no_memory.h"
#include "qax/staged_file.h"
#include "qax/temp_files.h"
#include "qax/output_folder.h"
#include "qax/program.h"
#include "qax/work_data_names.h"

namespace qax {

namespace {

// The host's messages about its files (qax/catalog/host_file_messages.cpp).
constexpr int32_t kHostMessages = 1;
constexpr int32_t MsgLeftOldCopy = 220;        // name, folder, data set, pid, file name
constexpr int32_t MsgLeftPartial = 221;        // name, folder, data set, pid
constexpr int32_t MsgOldCopyStays = 222;       // path, why, data set
constexpr int32_t MsgNewFileStays = 223;       // path, why, data set
constexpr int32_t MsgNotPutBack = 224;         // data set, why, kept path, path
constexpr int32_t MsgSignalWaitedOutputs = 225;  // signal
constexpr int32_t MsgLeftOldCopyOfWholeSet = 227;  // name, folder, data set, pid, spent file
constexpr int32_t MsgLeftSpentCopy = 228;      // name, folder, data set, pid
constexpr int32_t MsgLeftSecondName = 229;     // name, folder, data set, pid
constexpr int32_t MsgHostNameTaken = 233;      // data set, new data set, new path, file name
constexpr int32_t MsgFolderMoved = 234;        // data set, path, folder, path now
constexpr int32_t MsgFolderGone = 235;         // data set, path, folder

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The NOTEs of the files that runs which no longer run left beside `file`.
void NoteLeftovers(Host& host, const FinishedOutput& o, const StagedFile& file) {
  if (file.folder() == nullptr) return;
  for (const Leftover& left : FindLeftovers(file)) {
    const std::string pid = std::to_string(left.pid);
    const std::string& folder = file.folder()->path();
    switch (left.kind) {
      case Leftover::Partial:
        host.putTextMessage(kHostMessages, MsgLeftPartial, {left.name, folder, o.name, pid});
        break;
      case Leftover::Spent:
        host.putTextMessage(kHostMessages, MsgLeftSpentCopy, {left.name, folder, o.name, pid});
        break;
      case Leftover::OldCopy:
        if (left.sameFile) {
          host.putTextMessage(kHostMessages, MsgLeftSecondName, {left.name, folder, o.name, pid});
        } else if (!left.spentBeside.empty()) {
          host.putTextMessage(kHostMessages, MsgLeftOldCopyOfWholeSet, {left.name, folder, o.name, pid, left.spentBeside});
        } else {
          host.putTextMessage(kHostMessages, MsgLeftOldCopy, {left.name, folder, o.name, pid, NameOf(o.path)});
        }
        break;
    }
  }
}

// LIB.MEMBER of the file `name` (member.csv) of the library of `key`.
std::string KeyOfFile(const std::string& key, const std::string& name) {
  const std::string library = key.substr(0, key.find('.'));
  return library + "." + Upper(name.substr(0, name.size() > 4 ? name.size() - 4 : name.size()));
}

// Writes each output to its staged file in turn, `files` holding them;
// stops at the first that cannot be written, `problem` saying why, or when
// memory runs out. Returns the number of outputs written whole.
size_t WriteStagedFiles(Host& host, const std::vector<FinishedOutput>& outputs,
                        std::vector<std::shared_ptr<StagedFile>>* files, std::string* problem, bool* noMemory) {
  size_t k = 0;
  try {
    for (; k < outputs.size(); ++k) {
      const FinishedOutput& o = outputs[k];
      if (o.streamed) {
        files->push_back(o.staged);
        if (o.hostNamed) o.staged->setNameChooser(WorkDataNameChooser(host, o.name));
        NoteLeftovers(host, o, *o.staged);
        *problem = o.problem;
        if (problem->empty()) {
          WriteCsvRows(*o.data, o.staged->stream());
          o.staged->finish(problem);
        }
        if (!problem->empty()) break;
        continue;
      }
      files->push_back(std::make_shared<StagedFile>(o.path, o.hostNamed ? StagedFile::NoReplace : StagedFile::Replace,
                                                    o.folder));
      StagedFile& file = *files->back();
      if (o.hostNamed) file.setNameChooser(WorkDataNameChooser(host, o.name));
      NoteLeftovers(host, o, file);
      *problem = file.check(o.path);
      if (problem->empty() && file.open(problem)) {
        WriteCsv(*o.data, file.stream());
        file.finish(problem);
      }
      if (!problem->empty()) break;
    }
  } catch (const std::bad_alloc&) {
    *noMemory = true;
  } catch (const std::length_error&) {
    *noMemory = true;
  }
  return k;
}

// The name of the output data set written to `path`, else the path.
std::string DataSetOf(const std::vector<FinishedOutput>& outputs, const std::string& path) {
  for (const FinishedOutput& o : outputs) {
    if (o.path == path) return o.name;
  }
  return path;
}

// The NOTE of each output placed (under another name when a host-named
// one's was taken), or the ERROR of one placed where its folder no longer
// is. Returns the step's code: 1012 after such an ERROR, else `stepCode`.
int32_t NotePlacedOutputs(Host& host, const std::vector<FinishedOutput>& outputs,
                          const std::vector<std::string>& placedPaths, const PlaceReport& report, int32_t stepCode) {
  int32_t code = stepCode;
  for (size_t j = 0; j < outputs.size(); ++j) {
    const FinishedOutput& o = outputs[j];
    std::string name = o.name;
    std::string path = o.path;
    if (j < placedPaths.size() && placedPaths[j] != o.path) {
      path = placedPaths[j];
      name = KeyOfFile(o.name, NameOf(path));
      host.libraries().markUsed(name);
      host.putTextMessage(kHostMessages, MsgHostNameTaken, {o.name, name, path, NameOf(o.path)});
    }
    const MovedFile* moved = nullptr;
    for (const MovedFile& m : report.moved) moved = m.path == path ? &m : moved;
    if (moved != nullptr) {
      // Written, but not where the step was asked to write it.
      if (moved->where.empty()) {
        host.putTextMessage(kHostMessages, MsgFolderGone, {name, path, FolderOf(path)});
      } else {
        host.putTextMessage(kHostMessages, MsgFolderMoved, {name, path, FolderOf(path), moved->where + "/" + NameOf(path)});
      }
      code = RcOutputFailure;
    } else {
      host.log("NOTE", 0, 0,
               "The data set " + name + " has " + std::to_string(o.rowsWritten + o.data->rows) + " observations and " +
                   std::to_string(o.data->variables.size()) + " variables (" + path + ").");
    }
    host.libraries().forget(o.name);
    if (name != o.name) host.libraries().forget(name);
  }
  return code;
}

// The ERROR of the output `bad` that could not be written and the NOTE of
// each other, none of them written; the old files that could not be put
// back. Returns 1016 when memory ran out, else 1012.
int32_t ReportUnwrittenOutputs(Host& host, const std::vector<FinishedOutput>& outputs, const FinishedOutput& bad,
                               const std::string& problem, bool noMemory, const PlaceReport& report) {
  // Said only of an old file that stands where it stood.
  auto asItWas = [&](const FinishedOutput& o) {
    for (const LeftFile& f : report.notRestored) {
      if (f.of == o.path) return std::string();
    }
    return std::string(" The old data set, if any, is left as it was.");
  };
  if (noMemory) {
    try {
      host.log("ERROR", 0, 0, OutOfMemoryText("writing the data set " + bad.name + " to " + bad.path));
    } catch (const std::exception&) {
      // Not even the message fits: the return code still says why.
    }
  } else {
    host.log("ERROR", 0, 0,
             "The data set " + bad.name + " could not be written to " + bad.path + ": " + problem + "." + asItWas(bad));
  }
  for (const FinishedOutput& o : outputs) {
    if (&o == &bad) continue;
    host.log("NOTE", 0, 0,
             "The data set " + o.name + " was not written because " + bad.name +
                 ", another output data set of the step, could not be: a step writes all of its output data sets "
                 "or none." + asItWas(o));
  }
  for (const LeftFile& f : report.notRestored) {
    host.putTextMessage(kHostMessages, MsgNotPutBack, {DataSetOf(outputs, f.of), f.error, f.path, f.of});
  }
  return noMemory ? RcNoMemory : RcOutputFailure;
}

}  // namespace

int32_t WriteStepOutputs(const std::vector<FinishedOutput>& outputs, int32_t stepCode) {
  Host& host = Host::current();
  if (outputs.empty()) return stepCode;
  if (stepCode > RcWarning) {
    for (const FinishedOutput& o : outputs) {
      host.log("NOTE", 0, 0,
               "The data set " + o.name + " was not written because the step ended with return code " +
                   std::to_string(stepCode) + ".");
    }
    return stepCode;
  }
  std::vector<std::shared_ptr<StagedFile>> files;
  size_t failed = outputs.size();
  std::string problem;
  bool noMemory = false;
  const size_t written = WriteStagedFiles(host, outputs, &files, &problem, &noMemory);
  std::vector<StagedFile*> placing;
  for (const auto& file : files) placing.push_back(file.get());
  // The wait for another run's lock comes first: a signal meanwhile ends
  // the run at once, the temporary files removed and every old file left.
  FolderLocks locks;
  std::string lockProblem;
  const bool locked = noMemory || !problem.empty() || locks.take(CommitFolders(placing), &lockProblem);
  // The signals wait from the first rename until the log says what was
  // written; the window's end then acts on one that arrived.
  const CommitWindow window;
  PlaceReport report;
  if (noMemory || !problem.empty()) {
    failed = written;
  } else if (!locked) {
    problem = lockProblem;
    failed = 0;
  } else if (!PlaceTogether(placing, &report, &locks)) {
    problem = report.why;
    for (size_t j = 0; j < placing.size(); ++j) failed = placing[j] == report.failed ? j : failed;
  }
  // Where a file went when the name of a host-named data set was taken.
  std::vector<std::string> placedPaths;
  for (const StagedFile* file : placing) placedPaths.push_back(file->path());
  // Every temporary file left goes, and with it the memory of its buffer.
  files.clear();
  const int32_t code = failed == outputs.size()
                           ? NotePlacedOutputs(host, outputs, placedPaths, report, stepCode)
                           : ReportUnwrittenOutputs(host, outputs, outputs[failed], problem, noMemory, report);
  for (const LeftFile& f : report.left) {
    host.putTextMessage(kHostMessages, f.oldCopy ? MsgOldCopyStays : MsgNewFileStays,
                        {f.path, f.error, DataSetOf(outputs, f.of)});
  }
  if (const int signal = CommitWindow::arrived(); signal != 0) {
    host.putTextMessage(kHostMessages, MsgSignalWaitedOutputs, {SignalName(signal)});
  }
  return code;
}

}  // namespace qax
