// The format pool; see format_pool.h.
#include "design/format_pool.h"

#include <cstring>

#include "common/allocation.h"
#include "host/module_access.h"

namespace {

constexpr char kEncodingKey[] = "ZQNLS.WOB_SESSION_CEI";
constexpr char kPoolName[] = "Format pool";

}  // namespace

// Everything the pool owns, the FormatPool record included, comes from one kernel pool, so a
// failure after the record exists is undone by a single DestroyFormatPool call. *status is set
// ahead of each stage, which lets a plain return carry the right code.
FormatPool* CreateFormatPool(HostReader* input, const int32_t* numbers, const uint32_t* outputWidths, int32_t n,
                             int32_t slots, int32_t* status) {
  *status = FormatPoolBadArguments;
  if (numbers == nullptr || outputWidths == nullptr || n < 1 || slots < 1) return nullptr;
  *status = FormatPoolNoService;
  HostKernelPool* kernelPool = HostKernel->CreatePool(kPoolName, sizeof kPoolName - 1, 0);
  if (kernelPool == nullptr) return nullptr;
  auto* pool = static_cast<FormatPool*>(TakeWorkerBlock(kernelPool, sizeof(FormatPool)));
  if (pool == nullptr) {
    HostKernel->DestroyPool(kernelPool);
    return nullptr;
  }
  pool->kernelPool = kernelPool;
  pool->input = input;
  pool->slotCount = slots;
  pool->variableCount = n;
  // From here a failure only clears ok. The later steps test it and are skipped, so control
  // reaches the one cleanup branch near the end.
  bool ok = true;
  int32_t length = 0;
  // sessionEncoding holds 8 bytes, so a reported length outside 1 to 8 is refused as well as a
  // negative return.
  if (HostKernel->GetConfigValue(kEncodingKey, sizeof kEncodingKey - 1, pool->sessionEncoding,
                                 sizeof pool->sessionEncoding, &length) < 0 ||
      length < 1 || length > static_cast<int32_t>(sizeof pool->sessionEncoding)) {
    *status = FormatPoolNoEncoding;
    ok = false;
  }
  pool->encodingLength = length;
  if (ok) {
    pool->extension = static_cast<const HostFormatExtension*>(HostKernel->LoadExtension("zqefmt", 6));
    pool->formatter = pool->extension != nullptr
                          ? pool->extension->CreateFormatter(pool->sessionEncoding, pool->encodingLength)
                          : nullptr;
    ok = pool->formatter != nullptr;
  }
  pool->variables =
      ok ? static_cast<FormatVariable*>(TakeWorkerBlock(pool->kernelPool, int64_t{n} * sizeof(FormatVariable)))
         : nullptr;
  pool->slots =
      ok ? static_cast<FormatSlot*>(TakeWorkerBlock(pool->kernelPool, int64_t{slots} * sizeof(FormatSlot)))
         : nullptr;
  ok = ok && pool->variables != nullptr && pool->slots != nullptr;
  for (int32_t j = 0; ok && j < n; ++j) {
    const HostVariableDescriptor* d = DataSetLib()->GetVarInfo(input, numbers[j]);
    if (d == nullptr) {
      ok = false;
      break;
    }
    FormatVariable* v = &pool->variables[j];
    v->type = d->type;
    v->outputWidth = static_cast<int32_t>(outputWidths[j]);
    v->formatWidth = d->formatWidth;
    v->decimals = d->formatDecimals;
    v->number = numbers[j];
    if (v->outputWidth > pool->widestOutput) pool->widestOutput = v->outputWidth;
    // A numeric value counts as 8 bytes whatever its descriptor's length, so a numeric variable
    // beside a character one of length 20 gives widestRaw 20.
    const int32_t raw = d->type == HostNumeric ? 8 : d->length;
    if (raw > pool->widestRaw) pool->widestRaw = raw;
  }
  for (int32_t s = 0; ok && s < slots; ++s) {
    FormatSlot* slot = &pool->slots[s];
    slot->pool = pool;
    // widestOutput is final only once the loop over the variables has ended, so the slots must
    // come after it. Output widths 8 and 12 give each slot a 12-byte text.
    slot->text = static_cast<char*>(TakeWorkerBlock(pool->kernelPool, pool->widestOutput));
    slot->formats = static_cast<HostVarFormat**>(TakeWorkerBlock(pool->kernelPool, int64_t{n} * 8));
    ok = slot->text != nullptr && slot->formats != nullptr;
    for (int32_t j = 0; ok && j < n; ++j) {
      // Each slot gets its own instance for each variable, so 4 slots and 3 variables make 12 and
      // no two slots share one.
      slot->formats[j] = pool->extension->CreateVarFormat(pool->formatter, input, numbers[j]);
      ok = slot->formats[j] != nullptr;
    }
  }
  if (!ok) {
    // A missing encoding keeps its own code; every other failure here is reported as
    // FormatPoolNoService.
    if (*status != FormatPoolNoEncoding) *status = FormatPoolNoService;
    DestroyFormatPool(&pool);
    return nullptr;
  }
  *status = FormatPoolReady;
  return pool;
}

// Release runs from the inside out: the variable formats, then the formatter, then the extension
// that serves both. The kernel pool goes last because the arrays walked here, and the record
// itself, lie in it. The null tests allow for a pool that CreateFormatPool gave up on half way.
void DestroyFormatPool(FormatPool** pointer) {
  FormatPool* pool = *pointer;
  if (pool == nullptr) return;
  *pointer = nullptr;
  if (pool->extension != nullptr) {
    for (int32_t s = 0; pool->slots != nullptr && s < pool->slotCount; ++s) {
      for (int32_t j = 0; pool->slots[s].formats != nullptr && j < pool->variableCount; ++j) {
        if (pool->slots[s].formats[j] != nullptr) pool->extension->ReleaseVarFormat(pool->slots[s].formats[j]);
      }
    }
    if (pool->formatter != nullptr) pool->extension->DestroyFormatter(pool->formatter);
    // The serial path reads through the host's own formats again.
    for (int32_t j = 0; pool->variables != nullptr && j < pool->variableCount; ++j) {
      const int32_t number = pool->variables[j].number;
      if (number > 0) DataSetLib()->LoadVarFormats(pool->input, 'F', &number, 1);
    }
    pool->extension->Unload();
  }
  HostKernel->DestroyPool(pool->kernelPool);
}

// The caller puts the value in rawValue, or in rawText with rawTextLength, before the call. The
// shared pool is only read here and results go to the slot, so each worker needs a slot of its
// own.
int32_t ReadTranscodedValue(FormatSlot* slot, int32_t j) {
  if (slot == nullptr || slot->pool == nullptr) return 1;
  const FormatPool* pool = slot->pool;
  if (j < 0 || j >= pool->variableCount) return 2;
  const FormatVariable* v = &pool->variables[j];
  int32_t length = 0;
  // The limit passed is this variable's width, not the buffer's: with widths 8 and 12, the first
  // is formatted over 8 of the 12 bytes.
  const int32_t status =
      v->type == HostNumeric
          ? pool->extension->FormatValue(slot->formats[j], &slot->rawValue, 8, slot->text, v->outputWidth, &length)
          : pool->extension->FormatValue(slot->formats[j], slot->rawText, static_cast<int32_t>(slot->rawTextLength),
                                         slot->text, v->outputWidth, &length);
  // Called on the pool's workers, which give no message: the caller turns a
  // failure into its own code.
  if (status < 0) return 3;
  // After a failure textLength still belongs to an earlier value, so the return code must be
  // tested first.
  slot->textLength = length;
  return 0;
}
