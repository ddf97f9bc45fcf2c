// Library 39: utility files as byte vectors with a position. A file is
// gone once closed, whatever the release argument says: the host offers no
// way to open it again.
#include "qax/services/frame/util_file_lib.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/utility_files.h"
#include "qax/services/frame/handle_registry.h"

namespace qax::utilfile {

namespace {

constexpr int64_t kLargestFile = int64_t{1} << 40;

// The position stays between 0 and the size: seeks outside are refused, and reads, writes and
// truncation keep to it. Reading and writing rely on that.
struct UtilityFile {
  std::string member;
  uint32_t flags = 0;
  std::vector<unsigned char> bytes;
  int64_t position = 0;
};

HandleRegistry<UtilityFile, Fault>& files() {
  static HandleRegistry<UtilityFile, Fault> r;
  return r;
}

// Closing null succeeds without effect; a handle the registry cannot remove is refused.
int32_t UtilClose(void* handle, int32_t) {
  if (handle == nullptr) return 0;
  auto& r = files();
  std::lock_guard lock(r.mutex());
  return r.remove(handle) ? 0 : HostStatusRefused;
}

int32_t UtilOpen(void** handle, const char* member, int32_t memberLength, uint32_t flags) {
  if (handle == nullptr) return HostStatusRefused;
  *handle = nullptr;
  if (member == nullptr || memberLength < 1) return HostStatusRefused;
  auto& r = files();
  std::lock_guard lock(r.mutex());
  // Tested after the argument checks, so a refused call does not use up an armed fault. The same
  // order holds in UtilWrite and UtilRead.
  if (r.fires(Fault::Open)) return HostStatusFailure;
  auto file = std::make_unique<UtilityFile>();
  file->member.assign(member, static_cast<size_t>(memberLength));
  file->flags = flags;
  *handle = r.add(std::move(file));
  return 0;
}

int32_t UtilSeek(void* handle, int64_t offset) {
  auto& r = files();
  std::lock_guard lock(r.mutex());
  UtilityFile* f = r.find(handle);
  if (f == nullptr) return HostStatusRefused;
  const auto size = static_cast<int64_t>(f->bytes.size());
  // The end marker is tested before the range check, so that it is not judged as an ordinary
  // offset.
  if (offset == HostUtilSeekEnd) {
    f->position = size;
    return 0;
  }
  // An offset equal to the size is allowed and lets the next write append. Anything beyond is
  // refused, so a file has no gaps.
  if (offset < 0 || offset > size) return HostStatusRefused;
  f->position = offset;
  return 0;
}

int32_t UtilWrite(void* handle, const void* data, int64_t length) {
  auto& r = files();
  std::lock_guard lock(r.mutex());
  UtilityFile* f = r.find(handle);
  if (f == nullptr || length < 0 || (data == nullptr && length > 0)) return HostStatusRefused;
  if (r.fires(Fault::Write) || f->position + length > kLargestFile) return HostStatusUtilityIo;
  const int64_t end = f->position + length;
  // Writes overwrite in place and grow the file only past its end. At position 8 of 10 bytes,
  // writing 5 gives an end of 13 and a resize; at position 2, writing 3 ends at 5 and the size
  // stays 10.
  if (end > static_cast<int64_t>(f->bytes.size())) f->bytes.resize(static_cast<size_t>(end));
  if (length > 0) std::memcpy(f->bytes.data() + f->position, data, static_cast<size_t>(length));
  f->position = end;
  return 0;
}

int64_t UtilRead(void* handle, void* data, int64_t length) {
  auto& r = files();
  std::lock_guard lock(r.mutex());
  UtilityFile* f = r.find(handle);
  if (f == nullptr || length < 0 || (data == nullptr && length > 0)) return HostStatusRefused;
  if (r.fires(Fault::Read)) return HostStatusUtilityIo;
  // A short count means the end was reached, and 0 that nothing was left: with 10 bytes and
  // position 8, a request for 5 returns 2.
  const int64_t count = std::min(length, static_cast<int64_t>(f->bytes.size()) - f->position);
  if (count > 0) std::memcpy(data, f->bytes.data() + f->position, static_cast<size_t>(count));
  f->position += count;
  return count;
}

// Size and status share the result, so callers such as the record sort must test the sign first.
int64_t UtilSize(void* handle) {
  auto& r = files();
  std::lock_guard lock(r.mutex());
  UtilityFile* f = r.find(handle);
  return f == nullptr ? HostStatusRefused : static_cast<int64_t>(f->bytes.size());
}

const HostUtilFileLibVector kUtilFileLib = {&UtilClose, &UtilOpen, &UtilSeek, &UtilWrite, &UtilRead, &UtilSize};

}  // namespace

void FailNext(Fault fault, int skip) { files().arm(fault, skip); }
void ClearFaults() { files().clearFaults(); }
std::size_t LiveFiles() { return files().size(); }
void ReleaseAll() { files().clear(); }

// Resetting the position along with the bytes is essential: an old position past the new end would
// give UtilRead a negative count.
bool Truncate(void* handle) {
  auto& r = files();
  std::lock_guard lock(r.mutex());
  UtilityFile* f = r.find(handle);
  if (f == nullptr) return false;
  f->bytes.clear();
  f->position = 0;
  return true;
}

}  // namespace qax::utilfile

const HostUtilFileLibVector* QaxUtilFileLib() { return &qax::utilfile::kUtilFileLib; }
