// The records that the host reads from the built module, byte by byte.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Module {
  void* handle = dlopen(TALVORN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
};

template <typename T>
T At(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
  return value;
}

using VlxMain = const void* (*)(void*, void*);
using Version = void (*)(void*);

TEST(ModuleRecords, ImageInformationAndProcedureEntry) {
  Module m;
  ASSERT_NE(m.handle, nullptr) << dlerror();
  auto vlx = reinterpret_cast<VlxMain>(dlsym(m.handle, "vlx_main"));
  ASSERT_NE(vlx, nullptr);
  // A root of zeros but for word 82, the kernel services object.
  alignas(8) char fakeRoot[96 * 8] = {};
  alignas(8) char fakeKernel[8] = {};
  void* kernel = fakeKernel;
  std::memcpy(fakeRoot + 82 * 8, &kernel, sizeof kernel);
  const void* image = vlx(fakeRoot, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(vlx(fakeRoot, nullptr), image) << "the same record on every call";
  EXPECT_EQ(std::memcmp(image, "QAX_Image_Information=\0\0", 24), 0);
  EXPECT_EQ(At<uint32_t>(image, 24), 0xB0BDEBEDu);
  EXPECT_EQ(At<uint32_t>(image, 28), 8u);
  const char* date = static_cast<const char*>(image) + 58;
  // "Mmm d yyyy": one blank between the fields, no padding of the day.
  EXPECT_TRUE(std::strchr(date, ' ') == date + 3) << date;
  EXPECT_NE(date[4], ' ') << date;
  EXPECT_EQ(std::strncmp(static_cast<const char*>(image) + 104, "001", 8), 0);
  const void* list = At<const void*>(image, 88);
  EXPECT_EQ(list, static_cast<const char*>(image) + 112);
  const void* entry = At<const void*>(list, 0);
  EXPECT_EQ(At<const void*>(list, 8), nullptr) << "one procedure, then a null address";
  EXPECT_EQ(At<uint16_t>(entry, 0), 0);
  EXPECT_EQ(At<uint16_t>(entry, 2), 0xFFFF);
  EXPECT_EQ(At<uint32_t>(entry, 4), 1024u);
  EXPECT_EQ(At<uint32_t>(entry, 8), 1024u);
  EXPECT_EQ(std::memcmp(static_cast<const char*>(entry) + 12, "qaxtalvn\0\0\0\0", 12), 0);
  EXPECT_NE(At<const void*>(entry, 24), nullptr);
  EXPECT_EQ(At<uint32_t>(entry, 32), 3u);
  EXPECT_EQ(At<uint32_t>(entry, 36), 9683u);
  EXPECT_EQ(At<uint32_t>(entry, 40), 0u);
  EXPECT_EQ(At<uint32_t>(entry, 44), 15u);
}

// A host that hands over no root, or a root without kernel services, gets
// no record: the host refuses the module rather than the module failing at
// its first host call.
TEST(ModuleRecords, NoImageForAHostWithoutRootOrKernel) {
  Module m;
  ASSERT_NE(m.handle, nullptr) << dlerror();
  auto vlx = reinterpret_cast<VlxMain>(dlsym(m.handle, "vlx_main"));
  ASSERT_NE(vlx, nullptr);
  EXPECT_EQ(vlx(nullptr, nullptr), nullptr);
  alignas(8) char rootWithoutKernel[96 * 8] = {};
  EXPECT_EQ(vlx(rootWithoutKernel, nullptr), nullptr);
}

TEST(ModuleRecords, VersionRecordFillsExactly208Bytes) {
  Module m;
  ASSERT_NE(m.handle, nullptr) << dlerror();
  auto version = reinterpret_cast<Version>(dlsym(m.handle, "zqdovrn1"));
  ASSERT_NE(version, nullptr);
  alignas(8) unsigned char buffer[256];
  std::memset(buffer, 0xAB, sizeof buffer);
  version(buffer);
  for (size_t i = 208; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i;
  for (int w = 16; w < 26; ++w) EXPECT_EQ(At<uint64_t>(buffer, w * 8), 0u) << "word " << w;
  auto text = [&](int w) { return std::string(At<const char*>(buffer, w * 8)); };
  EXPECT_EQ(text(2), "");
  EXPECT_GT(At<int64_t>(buffer, 3 * 8), 1700000000);
  EXPECT_EQ(text(4), "quor");
  EXPECT_EQ(text(5), "kovlat");
  EXPECT_EQ(text(6), "quor");
  EXPECT_EQ(text(9), "version");
  EXPECT_EQ(text(10), "::");
  EXPECT_EQ(text(12), "QAX_VERSION_HOTFIX_NUMBER=" + std::string(39, ' '));
  EXPECT_EQ(text(13), "proc TALVORN");
  EXPECT_EQ(text(14), "DOVRIN_IMAGE_DESCRIPTION=" + std::string(40, ' '));
}

}  // namespace
