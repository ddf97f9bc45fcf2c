// The records the host reads from the module: the image information with
// its procedure list, the procedure entry, and the version record. They are
// constant data; nothing writes them at run time.
#pragma once

#include <cstddef>
#include <cstdint>

struct ProcedureEntryRecord {
  uint16_t zero;
  uint16_t allOnes;            // 0xFFFF
  uint32_t word4;              // 1024
  uint32_t word8;              // 1024
  char moduleName[12];         // "qaxtalvn", NUL-padded
  void (*mainFunction)();      // RunProcedure
  uint32_t word32;             // 3
  uint32_t word36;             // 9683
  uint32_t hostWord;           // left 0: the host never writes module records
  uint32_t word44;             // 15
};
static_assert(sizeof(ProcedureEntryRecord) == 48, "entry record is 48 bytes");
static_assert(offsetof(ProcedureEntryRecord, moduleName) == 12, "name at 12");
static_assert(offsetof(ProcedureEntryRecord, mainFunction) == 24, "main function at 24");
static_assert(offsetof(ProcedureEntryRecord, word32) == 32, "word at 32");
static_assert(offsetof(ProcedureEntryRecord, hostWord) == 40, "host word at 40");
static_assert(offsetof(ProcedureEntryRecord, word44) == 44, "word at 44");

struct ImageInformationRecord {
  char tag[24];                // "QAX_Image_Information="
  uint32_t signature;          // 0xB0BDEBED
  uint32_t eight;              // 8
  char releaseNumber[6];
  char releaseText[20];
  char buildDate[30];          // "Mmm d yyyy"
  const void* procedureList;   // address of the list that follows
  const char* notice;
  char level[8];               // "001"
  // The procedure list: one entry, then a null address.
  const ProcedureEntryRecord* procedures[2];
};
static_assert(offsetof(ImageInformationRecord, signature) == 24, "signature at 24");
static_assert(offsetof(ImageInformationRecord, eight) == 28, "8 at 28");
static_assert(offsetof(ImageInformationRecord, releaseNumber) == 32, "release at 32");
static_assert(offsetof(ImageInformationRecord, releaseText) == 38, "release text at 38");
static_assert(offsetof(ImageInformationRecord, buildDate) == 58, "build date at 58");
static_assert(offsetof(ImageInformationRecord, procedureList) == 88, "list address at 88");
static_assert(offsetof(ImageInformationRecord, notice) == 96, "notice at 96");
static_assert(offsetof(ImageInformationRecord, level) == 104, "level at 104");
static_assert(offsetof(ImageInformationRecord, procedures) == 112, "list at 112");
static_assert(sizeof(ImageInformationRecord) == 128, "record and list");

constexpr uint32_t ImageSignature = 0xB0BDEBEDu;
constexpr int32_t VersionRecordWords = 26;
constexpr int32_t VersionRecordBytes = VersionRecordWords * 8;

extern "C" {
const ImageInformationRecord* vlx_main(struct HostRootRecord* host, void* moduleHandle);
void zqdovrn1(void* buffer);
}
