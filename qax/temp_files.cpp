#include "qax/temp_files.h"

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
// unlink(2) and raise(3).
enum SlotState : int { Free = 0, Claimed = 1, Live = 2 };

constexpr int kSlots = 256;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Slot {
  std::atomic<int> state{Free};
  std::atomic<unsigned> generation{0};
  char path[PATH_MAX];
};

Slot slots[kSlots];
std::atomic<bool> installed{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the handler reads the slot states");

extern "C" void RemoveTemporaryFiles(int signal) {
  const int saved = errno;
  char copy[PATH_MAX];
  for (Slot& s : slots) {
    // A few tries: the slot may be reclaimed while it is copied.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const unsigned generation = s.generation.load(std::memory_order_acquire);
      if (s.state.load(std::memory_order_acquire) != Live) break;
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
        ::unlink(copy);
        break;
      }
    }
  }
  errno = saved;
  // SA_RESETHAND has restored the default action; the signal is blocked
  // while this handler runs and ends the process when it returns.
  ::raise(signal);
}

}  // namespace

void InstallTemporaryFileCleanup() {
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = &RemoveTemporaryFiles;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESETHAND;
  for (int s : kCleanupSignals) {
    struct sigaction previous {};
    // A signal the process was started to ignore stays ignored.
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

CleanupSignalsHeld::CleanupSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int s : kCleanupSignals) sigaddset(&held, s);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

CleanupSignalsHeld::~CleanupSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

TemporaryFileRegistration::TemporaryFileRegistration(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (int k = 0; k < kSlots; ++k) {
    int expected = Free;
    if (!slots[k].state.compare_exchange_strong(expected, Claimed, std::memory_order_acq_rel)) continue;
    slots[k].generation.fetch_add(1, std::memory_order_acq_rel);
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
