// The temporary files of a run, removed when the run is interrupted.
//
// Every file the host writes under a temporary name before renaming it
// (qax/staged_file.h) is registered here before it is created and
// forgotten after its rename or removal. SIGINT, SIGTERM, SIGHUP and
// SIGQUIT then remove every registered file and end the process by the
// signal's default action, so that the exit status is the usual one for
// that signal and no partial file is left behind.
#pragma once

#include <signal.h>

#include <string>

namespace qax {

// Installs the handlers (once; later calls do nothing).
void InstallTemporaryFileCleanup();

// While it lives, the signals of the clean-up wait on this thread (they
// are delivered when it ends), so that what it guards, such as files
// renamed together, is not cut short.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  ~CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// A registered temporary path for the life of the object: register before
// the file is created, destroy (or call forget) after it is renamed or
// removed. A path that does not fit the registry (too long, or every slot
// taken) is not registered; `registered()` says so.
class TemporaryFileRegistration {
 public:
  TemporaryFileRegistration() = default;
  explicit TemporaryFileRegistration(const std::string& path);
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
