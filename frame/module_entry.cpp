// The module's two exported entries and the constant records they return.
//
// vlx_main keeps the host root, the module handle and the kernel services
// object in the module-wide cells for the module's whole life; every host
// call goes through them. Nothing runs when the library is loaded: the
// records are constant-initialised and no object here has a constructor.
#include "host/module_records.h"

#include <cstring>

#include "frame/driver.h"
#include "frame/build_info.h"
#include "host/module_access.h"

#define TALVORN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kNotice[] = "TALVORN survey regression procedure module.";

constexpr ProcedureEntryRecord kEntry = {
    0, 0xFFFF, 1024, 1024, "qaxtalvn", &RunProcedure, 3, 9683, 0, 15,
};

constexpr ImageInformationRecord kImage = {
    "QAX_Image_Information=",
    ImageSignature,
    8,
    TALVORN_RELEASE_NUMBER,
    TALVORN_RELEASE_TEXT,
    TALVORN_BUILD_DATE,
    &kImage.procedures,
    kNotice,
    "001",
    {&kEntry, nullptr},
};

constexpr char kHotfixSlot[] = "QAX_VERSION_HOTFIX_NUMBER=                                       ";
constexpr char kDescriptionSlot[] = "DOVRIN_IMAGE_DESCRIPTION=                                        ";
static_assert(sizeof(kHotfixSlot) - 1 == 65, "hot-fix slot is 65 characters");
static_assert(sizeof(kDescriptionSlot) - 1 == 65, "description slot is 65 characters");

// Each word is a text address, a count or zero.
struct VersionRecord {
  const char* releaseText;
  const char* streams;
  const char* empty2;
  int64_t buildTime;
  const char* product;
  const char* component;
  const char* product2;
  const char* buildDirectory;
  const char* empty8;
  const char* versionWord;
  const char* separator;
  const char* empty11;
  const char* hotfixSlot;
  const char* description;
  const char* descriptionSlot;
  const char* platform;
  int64_t zero[10];
};
static_assert(sizeof(VersionRecord) == VersionRecordBytes, "26 words");

constexpr VersionRecord kVersion = {
    TALVORN_RELEASE_TEXT,
    TALVORN_SOURCE_STREAMS,
    "",
    TALVORN_BUILD_EPOCH,
    "quor",
    "kovlat",
    "quor",
    TALVORN_BUILD_DIRECTORY,
    "",
    "version",
    "::",
    "",
    kHotfixSlot,
    "proc TALVORN",
    kDescriptionSlot,
    TALVORN_PLATFORM,
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

}  // namespace

TALVORN_EXPORT const ImageInformationRecord* vlx_main(HostRootRecord* host, void* moduleHandle) {
  // No record for a host without a root or kernel services: every later
  // call would go through them. The cells keep what they held.
  if (host == nullptr || host->kernel == nullptr) return nullptr;
  HostRoot = host;
  ModuleHandle = moduleHandle;
  HostKernel = host->kernel;
  return &kImage;
}

TALVORN_EXPORT void zqdovrn1(void* buffer) { memcpy(buffer, &kVersion, sizeof kVersion); }
