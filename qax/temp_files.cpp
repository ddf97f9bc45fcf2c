#include "qax/temp_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qax {

namespace {

// A slot goes Free -> Claimed (its path being written) -> Live -> Free, and
// its generation counts the claims. The handler copies the path of a Live
// slot and removes the file only when the slot is still Live in the same
// generation after the copy, so a slot freed and claimed again on another
// thread meanwhile is never read half-written. It calls nothing but
// unlinkat(2), sigaction(2) and raise(3).
enum SlotState : int { Free = 0, Claimed = 1, Live = 2 };

constexpr int kSlots = 256;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Slot {
  std::atomic<int> state{Free};
  std::atomic<unsigned> generation{0};
  std::atomic<int> folder{AT_FDCWD};
  char path[PATH_MAX];
};

Slot slots[kSlots];
std::atomic<bool> installed{false};
// Open commit windows, and the first signal that arrived while one was.
std::atomic<int> windows{0};
std::atomic<int> deferred{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the handler reads the slot states");

// Removes every registered file, then ends the process by `signal`.
void RemoveAndEnd(int signal) {
  char copy[PATH_MAX];
  for (Slot& s : slots) {
    // A few tries: the slot may be reclaimed while it is copied.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const unsigned generation = s.generation.load(std::memory_order_acquire);
      if (s.state.load(std::memory_order_acquire) != Live) break;
      const int folder = s.folder.load(std::memory_order_relaxed);
      size_t n = 0;
      while (n + 1 < sizeof copy && s.path[n] != '\0') {
        copy[n] = s.path[n];
        ++n;
      }
      copy[n] = '\0';
      std::atomic_thread_fence(std::memory_order_acquire);
      const bool same = s.state.load(std::memory_order_relaxed) == Live &&
                        s.generation.load(std::memory_order_relaxed) == generation;
      if (same) {
        ::unlinkat(folder, copy, 0);
        break;
      }
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // In the handler the signal is blocked until it returns, and then ends
  // the process; outside it, it is unblocked here.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::raise(signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

extern "C" void RemoveTemporaryFiles(int signal) {
  const int saved = errno;
  if (windows.load() > 0) {
    int none = 0;
    deferred.compare_exchange_strong(none, signal);
    errno = saved;
    return;
  }
  RemoveAndEnd(signal);
  errno = saved;
}

}  // namespace

void InstallTemporaryFileCleanup() {
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = &RemoveTemporaryFiles;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : kCleanupSignals) {
    struct sigaction previous {};
    // A signal the process was started to ignore stays ignored.
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

CommitWindow::CommitWindow() { windows.fetch_add(1); }

CommitWindow::~CommitWindow() {
  if (windows.fetch_sub(1) != 1) return;
  const int signal = deferred.exchange(0);
  if (signal != 0) RemoveAndEnd(signal);
}

int CommitWindow::arrived() { return deferred.load(); }

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
  }
  return "signal " + std::to_string(signal);
}

TemporaryFileRegistration::TemporaryFileRegistration(int folder, const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (int k = 0; k < kSlots; ++k) {
    int expected = Free;
    if (!slots[k].state.compare_exchange_strong(expected, Claimed, std::memory_order_acq_rel)) continue;
    slots[k].generation.fetch_add(1, std::memory_order_acq_rel);
    slots[k].folder.store(folder, std::memory_order_relaxed);
    std::memcpy(slots[k].path, path.c_str(), path.size() + 1);
    slots[k].state.store(Live, std::memory_order_release);
    slot_ = k;
    return;
  }
}

TemporaryFileRegistration& TemporaryFileRegistration::operator=(TemporaryFileRegistration&& other) noexcept {
  if (this != &other) {
    forget();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void TemporaryFileRegistration::forget() {
  if (slot_ < 0) return;
  slots[slot_].state.store(Free, std::memory_order_release);
  slot_ = -1;
}

}  // namespace qax
