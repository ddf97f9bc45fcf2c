// The live objects of a stand-in host service, addressed by the handles
// the module holds, with failures on demand: an operation armed with a skip
// count fails once, at its (skip + 1)-th call from then on.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace qax {

template <typename Object, typename Fault>
class HandleRegistry {
 public:
  std::mutex& mutex() { return mutex_; }

  // These four need mutex() held.
  Object* find(const void* handle) {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second.get();
  }
  void* add(std::unique_ptr<Object> object) {
    void* handle = object.get();
    objects_[handle] = std::move(object);
    return handle;
  }
  bool remove(const void* handle) { return objects_.erase(handle) == 1; }
  // True when the call of `fault` now is the one that must fail.
  bool fires(Fault fault) {
    auto it = armed_.find(fault);
    if (it == armed_.end()) return false;
    if (it->second-- > 0) return false;
    armed_.erase(it);
    return true;
  }

  void arm(Fault fault, int skip) {
    std::lock_guard lock(mutex_);
    armed_[fault] = skip;
  }
  void clearFaults() {
    std::lock_guard lock(mutex_);
    armed_.clear();
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    objects_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<const void*, std::unique_ptr<Object>> objects_;
  std::map<Fault, int> armed_;
};

}  // namespace qax
