// The temporary files of a run, removed when the run is interrupted.
//
// Every file the host writes under a temporary name before renaming it
// (qax/staged_file.h) is registered here before it is created and
// forgotten after its rename or removal. SIGINT, SIGTERM, SIGHUP and
// SIGQUIT then remove every registered file and end the process by the
// signal's default action, so that the exit status is the usual one for
// that signal and no partial file is left behind.
//
// While a commit renames a set of files (a CommitWindow lives), these
// signals wait: whichever thread receives one, it is kept and acted on
// when the last window closes, so that the set is whole and the log can
// say what was written before the process ends.
#pragma once

#include <signal.h>

#include <string>

namespace qax {

// Installs the handlers (once; later calls do nothing).
void InstallTemporaryFileCleanup();

// While it lives, the signals of the clean-up wait; windows nest. When the
// outermost one closes, a signal that arrived meanwhile removes the
// registered files and ends the process by that signal.
class CommitWindow {
 public:
  CommitWindow();
  ~CommitWindow();
  CommitWindow(const CommitWindow&) = delete;
  CommitWindow& operator=(const CommitWindow&) = delete;
  // The signal that arrived while a window was open, or 0.
  static int arrived();
};

// "SIGTERM" for SIGTERM.
std::string SignalName(int signal);

// A registered temporary file for the life of the object: register before
// the file is created, destroy (or call forget) after it is renamed or
// removed. The file is `name` in the open folder `folder` (a descriptor
// that must stay open while the file is registered; AT_FDCWD for a path).
// A name that does not fit the registry (too long, or every slot taken) is
// not registered; `registered()` says so.
class TemporaryFileRegistration {
 public:
  TemporaryFileRegistration() = default;
  TemporaryFileRegistration(int folder, const std::string& name);
  ~TemporaryFileRegistration() { forget(); }
  TemporaryFileRegistration(TemporaryFileRegistration&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  TemporaryFileRegistration& operator=(TemporaryFileRegistration&& other) noexcept;
  TemporaryFileRegistration(const TemporaryFileRegistration&) = delete;
  TemporaryFileRegistration& operator=(const TemporaryFileRegistration&) = delete;

  bool registered() const { return slot_ >= 0; }
  void forget();

 private:
  int slot_ = -1;
};

}  // namespace qax
