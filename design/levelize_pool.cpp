// The levelize pool, its workers and the threaded levelize pass; see
// levelize_pool.h for the hand-over protocol.
#include "design/levelize_pool.h"

#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/invariant.h"
#include "common/return_codes.h"
#include "common/service_access.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "design/data_access.h"
#include "design/levelize_pass.h"
#include "design/observation_record.h"
#include "host/module_access.h"
#include "model/effects.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

// The calling thread reads observations into row buffers, one per worker, and worker threads
// reduce those rows to distinct raw values and distinct formatted texts in trees and maps of their
// own. Buffers change hands through events: ClaimIdleChunk takes an idle worker's chunk,
// HandOverChunk wakes that worker, and RunLevelizeWorker reports back when it is done. Once
// FinishHandOvers has seen the workers idle, MergeWorkers replays their findings in observation
// order into the shared area, so that the outcome matches a single-threaded pass.
// CreateLevelizePool must have returned 1 before RunThreadedLevelizePass is called. A set-up,
// worker or merge failure discards the threaded work and sends the caller to the serial pass,
// while a read failure is returned as it is.
constexpr char kPoolName[] = "Levelize pool";
constexpr char kWorkerPoolName[] = "Levelize worker";
constexpr uint32_t kWorkerPoolOptions = 0x10000001u;
constexpr uint32_t kThreadFlags = 0x80000000u;
constexpr int32_t kLookupBlockNodes = 25;
// The messages of a stopped or failed worker (group 174).
constexpr int32_t kMsgWorkerEnded = 66;
// Pass statuses from here up double as message numbers: StopWorkers puts out passStatus only when
// it has reached this value, so the small values 0 and 1 set elsewhere stay silent.
constexpr int32_t kMsgPassStatusFirst = 43;
constexpr int32_t kPassStatusStopped = 55;
constexpr int32_t kPassStatusFailed = 56;

// Both node types are fixed fields followed by bytes whose length depends on the variable. Their
// sizes come from formatNodeSizes and lookupNodeSizes, so sizeof is too small for allocating or
// copying one.
char* TextOf(FormatNode* node) { return reinterpret_cast<char*>(node) + FormatNodeTextOffset; }
uint8_t* KeyOf(LookupNode* node) { return reinterpret_cast<uint8_t*>(node) + LookupNodeKeyOffset; }

// Where a worker failure or an interrupt leaves passStatus.
int32_t PassStatusOfInterrupt(int32_t code) {
  // The argument is the interrupt code plus one, as HandleThreadInterrupt stores it. Values 1 to 9
  // give 43 to 51 and 11 to 13 give 52 to 54; 10 and the rest fall to 55. A host code of 2 is thus
  // stored as 3 and gives 45.
  if (code >= 1 && code <= 9) return kMsgPassStatusFirst + code - 1;
  if (code >= 11 && code <= 13) return 52 + code - 11;
  return kPassStatusStopped;
}

bool RawValueMissing(const VariableRecord* v, const uint8_t* raw, int32_t length) {
  // A character value counts as missing when nothing but blanks is left of it. A numeric one is
  // copied out with memcpy, because its bytes in a record need not be aligned for a double.
  if (!IsNumericVar(v)) return GetTrimmedLength(reinterpret_cast<const char*>(raw), length) == 0;
  double number;
  std::memcpy(&number, raw, 8);
  return IsMissingValue(number);
}

// The serial pass's usability of the row the worker decoded: no missing
// class value without MISSING or a multimember use, no missing covariate.
bool WorkerRowUsable(const LevelizeWorker* w, const ModelDescription* md) {
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (!v->missingIsLevel && !v->multimemberUse && RawValueMissing(v, w->rawValues[k], w->pool->rowLengths[k])) {
      return false;
    }
  }
  // A covariate has no exemption here, unlike a class value: one missing covariate drops the row
  // from the levels of all class variables too.
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    if (IsMissingValue(w->covariates[k])) return false;
  }
  return true;
}

// The covariate extremes over the worker's rows. A value equal to the one
// kept (0 and -0) replaces it only from an earlier observation: the merge
// then gives what the serial pass's running comparison keeps, whatever
// rows each worker had.
void UpdateWorkerRanges(LevelizeWorker* w, const ModelDescription* md, int64_t observation) {
  // Relies on RunThreadedLevelizePass having set the extremes to the area's values and the
  // observation numbers to INT64_MAX, so that the first value equal to a starting extreme is still
  // taken with its observation number.
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    const double x = w->covariates[k];
    if (IsMissingValue(x)) continue;
    if (x < w->covariateMinima[k] || (x == w->covariateMinima[k] && observation < w->minimumObservations[k])) {
      w->covariateMinima[k] = x;
      w->minimumObservations[k] = observation;
    }
    if (x > w->covariateMaxima[k] || (x == w->covariateMaxima[k] && observation < w->maximumObservations[k])) {
      w->covariateMaxima[k] = x;
      w->maximumObservations[k] = observation;
    }
  }
}

// One usable (or kept) row: the variables' raw values, at w->rawValues, go
// to the format and lookup trees. ChunkNoMemory when a node block cannot be
// had or a value cannot be formatted (the pass then runs serially).
int32_t LevelizeRow(LevelizeWorker* w, int64_t observation, int64_t frequency) {
  LevelizePool* pool = w->pool;
  const ModelDescription* md = pool->designContext->modelDescription;
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  // Each variable goes through up to three stages: the small cache of recent raw values, then the
  // worker's map of raw values, then formatting and the tree of texts. The first two lead straight
  // to the format node, so formatting costs are paid once per distinct raw value and worker.
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    const uint8_t* raw = w->rawValues[k];
    const int32_t length = pool->rowLengths[k];
    const bool numeric = IsNumericVar(v);
    double number = 0;
    if (numeric) std::memcpy(&number, raw, 8);
    // Decided before the cache and the map are touched, so a skipped missing value leaves no node
    // behind. The row still counts for its other variables.
    if (SkipsMissingValue(v, keepUnusable) && RawValueMissing(v, raw, length)) continue;
    uint32_t cacheSlot = 0;
    auto* seen = RememberedLookup(&w->rawCaches[k], raw, &cacheSlot);
    if (seen == nullptr) {
      seen = static_cast<LookupNode*>(pool->mapExtension->Find(w->lookupMaps[k], raw));
      if (seen != nullptr) RememberLookup(&w->rawCaches[k], cacheSlot, raw, seen);
    }
    if (seen != nullptr) {
      FormatNode* f = seen->formatNode;
      // The sum stops at INT64_MAX instead of wrapping. Subtracting in the test avoids the
      // overflow that adding first could cause, which holds as long as the frequencies are not
      // negative.
      f->frequency = frequency > INT64_MAX - f->frequency ? INT64_MAX : f->frequency + frequency;
      if (observation < f->firstAppearance) f->firstAppearance = observation;
      // A missing value seen again is the last one seen.
      if (numeric && RawValueReplaces(number, f->number)) {
        f->number = number;
        f->rawObservation = observation;
      }
      // For a character variable nothing else can change here: these very bytes were compared with
      // the node's kept bytes when their lookup node was made.
      continue;
    }
    const uint32_t width = v->formattedWidth;
    auto* lookup = reinterpret_cast<LookupNode*>(
        TakeBlockNode(w->nodePool, &w->lookupBlocks[k], pool->lookupNodeSizes[k], kLookupBlockNodes));
    if (lookup == nullptr) return ChunkNoMemory;
    // The lookup node holds the raw key first and the formatted text directly behind it. With a
    // raw length of 8 and a width of 12, the key takes bytes 0 to 7 and the text bytes 8 to 19,
    // counted from the key's offset.
    std::memcpy(KeyOf(lookup), raw, static_cast<size_t>(length));
    FormatSlot* slot = w->slot;
    slot->rawValue = number;
    slot->rawText = raw;
    slot->rawTextLength = static_cast<uint32_t>(length);
    // A text that could not be made would be a stale one: never a level.
    if (ReadTranscodedValue(slot, static_cast<int32_t>(k)) != 0) return ChunkNoMemory;
    char* text = reinterpret_cast<char*>(KeyOf(lookup)) + length;
    std::memcpy(text, slot->text, width);
    // As the serial pass keys its level trees.
    if (!numeric && v->keepLeadingBlanks == 0) JustifyText(text, static_cast<int32_t>(width), 'L', nullptr, nullptr);
    auto* node = reinterpret_cast<FormatNode*>(
        TakeBlockNode(w->nodePool, &w->formatBlocks[k], pool->formatNodeSizes[k], FormatBlockNodes));
    if (node == nullptr) return ChunkNoMemory;
    // The text is filled in before the insert because it is the tree's key. The other fields wait
    // until it is known whether the text is new, since a node that finds its text already present
    // is given back.
    std::memcpy(TextOf(node), text, width);
    auto* found = static_cast<FormatNode*>(pool->treeExtension->Insert(w->formatTrees[k], node));
    if (found == nullptr) return ChunkNoMemory;
    if (found == node) {
      node->frequency = frequency;
      node->firstAppearance = observation;
      node->rawObservation = observation;
      node->number = number;
      if (!numeric) {
        // The raw bytes of a character value are copied behind the text in the node itself. The
        // row buffer they come from is reused for later chunks, so a pointer into it would not
        // last until the merge.
        node->bytes = reinterpret_cast<uint8_t*>(TextOf(node)) + width;
        std::memcpy(node->bytes, raw, static_cast<size_t>(length));
        node->rawLength = static_cast<uint32_t>(length);
      }
    } else {
      // The node stays in its block for the next text.
      --w->formatBlocks[k].fill;
      found->frequency = frequency > INT64_MAX - found->frequency ? INT64_MAX : found->frequency + frequency;
      if (observation < found->firstAppearance) found->firstAppearance = observation;
      if (numeric) {
        if (RawValueReplaces(number, found->number)) {
          found->number = number;
          found->rawObservation = observation;
        }
      } else if (std::memcmp(raw, found->bytes, static_cast<size_t>(length)) < 0) {
        // Of several raw values with one text, the smallest by byte order is kept, along with the
        // observation that gave it. The choice does not depend on the order of the rows, and the
        // merge sorts by that observation.
        std::memcpy(found->bytes, raw, static_cast<size_t>(length));
        found->rawObservation = observation;
      }
    }
    // The link to the format node must be set before the lookup node becomes reachable through the
    // map or cache, as the next row with this raw value follows it unchecked.
    lookup->formatNode = found;
    lookup->levelIndex = -1;
    // The earlier search did not find this key, so the insert must return the new node itself.
    // Another result is treated like a lack of memory and ends the worker's part of the pass.
    if (pool->mapExtension->Insert(w->lookupMaps[k], lookup) != lookup) return ChunkNoMemory;
    RememberLookup(&w->rawCaches[k], cacheSlot, raw, lookup);
  }
  return 0;
}

// Runs on a worker thread as the pool's chunk routine. A nonzero return makes RunLevelizeWorker
// report it and end the thread, so a chunk may be left half done; the whole threaded result is
// then discarded.
int32_t LevelizeChunk(LevelizeWorker* w) {
  const LevelizePool* pool = w->pool;
  const ModelDescription* md = pool->designContext->modelDescription;
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  const bool frequencyWanted = md->weightVar != nullptr;
  // The decoder is pointed at this worker's own arrays, which the row functions below then read.
  // Nothing decoded is shared between threads.
  ObservationFields fields{};
  fields.z = w->covariates;
  fields.r = w->rawValues;
  if (frequencyWanted) fields.f = &w->frequency;
  ChunkRecord* chunk = w->chunk;
  for (int32_t r = 0; r < chunk->rows; ++r) {
    // Polled before each row so that an interrupt waits for one row at most, not for a whole
    // chunk. The poll is also what lets HandleThreadInterrupt record its code on this thread.
    if (HostKernel->PollInterrupt(w->interrupt) != 0) return ChunkInterrupted;
    // Without a frequency variable the frequency stays missing, as the
    // serial pass reads it.
    w->frequency = StandardMissingValue();
    DecodeObservationRecord(w->context, fields, chunk->rowBuffer + static_cast<int64_t>(r) * chunk->rowBytes);
    // firstObservation is the number of observations read before this chunk, so numbering starts
    // at 1: with 500 read before, row 0 is observation 501. This holds only while the chunk's rows
    // are consecutive observations.
    const int64_t observation = chunk->firstObservation + r + 1;
    // When unusable rows are kept, the row goes on with its gaps: LevelizeRow skips missing values
    // variable by variable, and UpdateWorkerRanges passes over missing covariates.
    if (!keepUnusable && !WorkerRowUsable(w, md)) continue;
    const int32_t status = LevelizeRow(w, observation, frequencyWanted ? LevelFrequencyOf(w->frequency) : 1);
    if (status != 0) return status;
    UpdateWorkerRanges(w, md, observation);
  }
  return 0;
}

// Stops every worker thread and destroys its events: the messages of a
// failure, and the model description's return code at least 1012, when a
// worker had failed or was stopped.
void StopWorkers(LevelizePool* pool, ModelDescription* md) {
  if (pool->workers == nullptr) return;
  bool reported = false;
  // Also used on a pool whose set-up stopped half way, which is why threads and events are tested
  // for null; parts not yet set up must read as null. If several workers were interrupted, the
  // last in index order decides passStatus.
  for (int32_t i = 0; i < pool->workerCount; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    if (w->thread != nullptr) {
      // The order is stop, wait for the end, join, and only then look at the worker's fields or
      // destroy its events. Destroying an event earlier could pull it from under a thread still
      // waiting on it.
      HostKernel->PostEvent(w->stop, 0);
      int32_t index = 0;
      HostKernelEvent* ended[1] = {w->ended};
      HostKernel->WaitForEvents(1, ended, -1, &index);
      HostKernel->JoinThread(w->thread);
      w->thread = nullptr;
      // Read after the join: the worker wrote it on its own thread.
      if (pool->passStatus > 1 && w->interruptCode != 0) pool->passStatus = PassStatusOfInterrupt(w->interruptCode);
    }
    int32_t status = 0;
    // The done-or-failed event still carries the last status the worker posted, so it has to be
    // read before the events are destroyed. The flag limits the message to one, however many
    // workers failed.
    if (w->doneOrFailed != nullptr && HostKernel->EventState(w->doneOrFailed, &status) != 0 && status != 0 &&
        !reported) {
      HostPutMessage(MsgGroupEffects, kMsgWorkerEnded);
      JoinReturnCode(&md->returnCode, RcOutputFailure);
      reported = true;
    }
    for (HostKernelEvent** e : {&w->workReady, &w->doneOrFailed, &w->ended, &w->stop}) {
      HostKernel->DestroyEvent(*e);
      *e = nullptr;
    }
  }
  pool->threadsStarted = 0;
  // workersRunning is set by BeginStage and cleared by FailSetUp and by a successful pass, so the
  // status message appears only when a stage that had begun was broken off.
  if (pool->workersRunning && pool->passStatus >= kMsgPassStatusFirst) {
    HostPutMessage(MsgGroupEffects, pool->passStatus);
    JoinReturnCode(&md->returnCode, RcOutputFailure);
  }
  pool->workersRunning = 0;
}

// Accepts a null array and null entries, and nulls each entry it has dealt with, so a second call
// for the same worker destroys nothing twice.
void DestroyTrees(LevelizePool* pool, HostTree** trees, int32_t n) {
  for (int32_t k = 0; trees != nullptr && k < n; ++k) {
    if (trees[k] != nullptr) pool->treeExtension->Destroy(trees[k]);
    trees[k] = nullptr;
  }
}

// Everything of the record but the record itself; workerCount is kept.
void ReleasePool(LevelizePool* pool, ModelDescription* md) {
  // Everything else comes after the kernel pool, from it.
  if (pool->kernelPool == nullptr) return;
  // Threads go first because they use everything released below. Trees and maps go before the node
  // pools that hold their nodes, the extensions are unloaded once no tree or map is left, and the
  // kernel pool goes last because the workers array itself lies in it.
  StopWorkers(pool, md);
  const int32_t nc = static_cast<int32_t>(md->classVarCount);
  for (int32_t i = 0; pool->workers != nullptr && i < pool->workerCount; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    DestroyTrees(pool, w->formatTrees, nc);
    DestroyTrees(pool, w->combinationTrees, pool->poolClassCount);
    for (int32_t k = 0; w->lookupMaps != nullptr && k < nc; ++k) {
      if (w->lookupMaps[k] != nullptr) pool->mapExtension->Destroy(w->lookupMaps[k]);
    }
    HostKernel->DestroyPool(w->nodePool);
    HostKernel->DestroyPool(w->combinationPool);
  }
  DestroyFormatPool(&pool->formatPool);
  if (pool->treeExtension != nullptr) pool->treeExtension->Unload();
  if (pool->mapExtension != nullptr) pool->mapExtension->Unload();
  HostKernel->DestroyPool(pool->kernelPool);
  // These three outlive the wipe: the record may be used for another pass, and its worker count,
  // its ownership and the status of the last pass must still be readable. The nulled kernelPool
  // makes a further call return at once.
  const int32_t workers = pool->workerCount, own = pool->ownAllocation, status = pool->passStatus;
  std::memset(pool, 0, sizeof *pool);
  pool->workerCount = workers;
  pool->ownAllocation = own;
  pool->passStatus = status;
}

// A failed set-up: the pass runs serially, with no message.
int32_t FailSetUp(DesignContext* dc, LevelizePool* pool) {
  // Clearing workersRunning before the release keeps StopWorkers from putting out a status
  // message. workerCount and passStatus are set after it because ReleasePool carries their old
  // values over.
  if (pool != nullptr) {
    pool->workersRunning = 0;
    ReleasePool(pool, dc->modelDescription);
    pool->workerCount = 0;
    pool->passStatus = 1;
  }
  dc->threadedLevelization = 0;
  return 0;
}

int32_t RowsPerChunk(LevelizePool* pool, const DesignContext* dc) {
  // Needs rowBytes and workerCount to be positive, as both are divisors further down. The budget
  // covers the chunks of all workers together, not of each one.
  const int64_t budget = 256 * HostMemoryBudget();
  const int64_t perWorker = static_cast<int64_t>(pool->rowBytes) * pool->workerCount;
  // A record not allocated here may bring its own chunk size, which is lowered to the budget but
  // not below one row. With 80-byte rows, 8 workers and a budget of 16777216 bytes, the cap is
  // 16777216 / 640 = 26214 rows.
  if (pool->ownAllocation == 0 && pool->rowsPerChunk > 0) {
    const int64_t cap = budget / perWorker;
    const int64_t rows = cap < pool->rowsPerChunk ? cap : pool->rowsPerChunk;
    return static_cast<int32_t>(rows < 1 ? 1 : rows);
  }
  // Here a fifth of the budget is used. With 80-byte rows, 8 workers and the default budget, the
  // cap is 16777216 / 3200 = 5242 rows: 40000 observations give 40000 / 16 = 2500 rows, 100000
  // would give 6250 and are cut to 5242. The floor of 20 rows comes last and wins over the cap.
  const int64_t cap = budget / (perWorker * 5);
  const int64_t n = DataSetCount(dc->environment->inputData, 3);
  int64_t rows = n < 1 ? 1000 : n < 200000 ? n / (2 * pool->workerCount) : n / (4 * pool->workerCount);
  if (cap < rows) rows = cap;
  if (rows < 20) rows = 20;
  return static_cast<int32_t>(rows > INT32_MAX / 2 ? INT32_MAX / 2 : rows);
}

// Per worker: its trees, maps, blocks, events and chunk. False when one
// cannot be had.
bool SetUpWorker(LevelizePool* pool, const ModelDescription* md, int32_t i) {
  LevelizeWorker* w = &pool->workers[i];
  const int32_t nc = static_cast<int32_t>(md->classVarCount);
  w->pool = pool;
  w->index = i;
  w->chunk = &pool->chunks[i];
  // Each worker takes its nodes from a pool of its own, so threads do not compete for one
  // allocator, and DestroyLevelizePool can drop the other workers' nodes while keeping the first
  // worker's. The arrays below come from the kernel pool, since this thread alone allocates them.
  w->nodePool = HostKernel->CreatePool(kWorkerPoolName, sizeof kWorkerPoolName - 1, kWorkerPoolOptions);
  w->formatTrees = static_cast<HostTree**>(TakeWorkerBlock(pool->kernelPool, 8 * int64_t{nc}));
  w->lookupMaps = static_cast<HostMap**>(TakeWorkerBlock(pool->kernelPool, 8 * int64_t{nc}));
  w->formatBlocks = static_cast<NodeBlock*>(TakeWorkerBlock(pool->kernelPool, int64_t{nc} * sizeof(NodeBlock)));
  w->lookupBlocks = static_cast<NodeBlock*>(TakeWorkerBlock(pool->kernelPool, int64_t{nc} * sizeof(NodeBlock)));
  w->rawCaches = static_cast<RawValueCache*>(TakeWorkerBlock(pool->kernelPool, int64_t{nc} * sizeof(RawValueCache)));
  if (w->nodePool == nullptr || w->formatTrees == nullptr || w->lookupMaps == nullptr || w->formatBlocks == nullptr ||
      w->lookupBlocks == nullptr || w->rawCaches == nullptr) {
    return false;
  }
  for (int32_t k = 0; k < nc; ++k) {
    RawValueCache* cache = &w->rawCaches[k];
    *cache = RawValueCache{};
    // A raw value too wide for the cache leaves the cache's nodes null. RememberedLookup and
    // RememberLookup take that as no cache, and each value then goes to the map.
    if (pool->rowLengths[k] > kWidestCachedRaw) continue;
    cache->keys = static_cast<uint8_t*>(TakeWorkerBlock(pool->kernelPool, int64_t{kCachedRawSlots} * pool->rowLengths[k]));
    cache->nodes = static_cast<LookupNode**>(TakeWorkerBlock(pool->kernelPool, int64_t{kCachedRawSlots} * 8));
    if (cache->keys == nullptr || cache->nodes == nullptr) return false;
    // The mask replaces a division in the slot computation, which reaches every slot only if
    // kCachedRawSlots is a power of two.
    cache->mask = kCachedRawSlots - 1;
    cache->keyBytes = pool->rowLengths[k];
  }
  for (int32_t k = 0; k < nc; ++k) {
    // The tree is keyed by formatted text and the map by raw bytes. Raw values that format alike
    // therefore have separate lookup nodes that share one format node.
    w->formatTrees[k] = pool->treeExtension->Create(FormatNodeTextOffset,
                                                    static_cast<int32_t>(md->classVars[k].formattedWidth),
                                                    HostTreeBytes);
    w->lookupMaps[k] = pool->mapExtension->Create(LookupNodeKeyOffset, pool->rowLengths[k]);
    if (w->formatTrees[k] == nullptr || w->lookupMaps[k] == nullptr) return false;
  }
  for (HostKernelEvent** e : {&w->workReady, &w->doneOrFailed, &w->ended, &w->stop}) {
    *e = HostKernel->CreateEvent();
    if (*e == nullptr) return false;
  }
  // doneEvents, chunks and workers must stay parallel: ClaimIdleChunk uses the position of the
  // posted event as the index of the chunk, and HandOverChunk uses workerIndex to find the worker
  // to wake.
  pool->doneEvents[i] = w->doneOrFailed;
  pool->chunks[i].workerIndex = i;
  w->slot = &pool->formatPool->slots[i];
  const int64_t nz = md->covariateCount, ne = md->modelEffectCount, na = pool->designContext->analysisVarCount;
  w->context = static_cast<DesignContext*>(TakeWorkerBlock(pool->kernelPool, sizeof(DesignContext)));
  w->model = static_cast<ModelDescription*>(TakeWorkerBlock(pool->kernelPool, sizeof(ModelDescription)));
  w->rawValues = static_cast<const uint8_t**>(TakeWorkerBlock(pool->kernelPool, 8 * int64_t{nc}));
  w->covariates = static_cast<double*>(TakeWorkerBlock(pool->kernelPool, 8 * nz));
  w->levelIndexes = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{nc}));
  w->effectState = static_cast<EffectRowState*>(TakeWorkerBlock(pool->kernelPool, ne * static_cast<int64_t>(sizeof(EffectRowState))));
  w->responses = static_cast<double*>(TakeWorkerBlock(pool->kernelPool, 8 * na));
  w->covariateMinima = static_cast<double*>(TakeWorkerBlock(pool->kernelPool, 8 * nz));
  w->covariateMaxima = static_cast<double*>(TakeWorkerBlock(pool->kernelPool, 8 * nz));
  w->minimumObservations = static_cast<int64_t*>(TakeWorkerBlock(pool->kernelPool, 8 * nz));
  w->maximumObservations = static_cast<int64_t*>(TakeWorkerBlock(pool->kernelPool, 8 * nz));
  return w->context != nullptr && w->model != nullptr && w->rawValues != nullptr && w->covariates != nullptr &&
         w->levelIndexes != nullptr && w->effectState != nullptr && w->responses != nullptr &&
         w->covariateMinima != nullptr && w->covariateMaxima != nullptr && w->minimumObservations != nullptr &&
         w->maximumObservations != nullptr;
}

// The chunk rows, once the plain record is laid out: one record each, the
// buffers zeroed as the record's own buffer starts (a byte of no bound
// variable reads as it would there). False when they cannot be had.
bool MakeChunkBuffers(LevelizePool* pool, const DesignContext* dc) {
  // Must run after LayoutObservationRecord, which settles the record size. Rows are rounded up to
  // a multiple of 8 and are at least 8 bytes long, so a 13-byte record takes 16.
  pool->recordPlan = dc->environment->plainPlan;
  const int64_t rowBytes = RoundUp8(pool->recordPlan.size > 0 ? pool->recordPlan.size : 8);
  if (rowBytes > INT32_MAX / 64) return false;
  pool->rowBytes = static_cast<int32_t>(rowBytes);
  pool->rowsPerChunk = RowsPerChunk(pool, dc);
  // bufferBytes is a 32-bit product, so the row count is cut first, with the test done in 64 bits.
  // At 80 bytes, 50000000 rows would need 4000000000 bytes and are cut to 26843545 rows.
  if (int64_t{pool->rowBytes} * pool->rowsPerChunk > INT32_MAX) pool->rowsPerChunk = INT32_MAX / pool->rowBytes;
  for (int32_t i = 0; i < pool->workerCount; ++i) {
    ChunkRecord* chunk = &pool->chunks[i];
    chunk->capacity = pool->rowsPerChunk;
    chunk->rowBytes = pool->rowBytes;
    chunk->bufferBytes = pool->rowBytes * pool->rowsPerChunk;
    chunk->rowBuffer = static_cast<uint8_t*>(TakeWorkerBlock(pool->kernelPool, chunk->bufferBytes));
    if (chunk->rowBuffer == nullptr) return false;
    std::memset(chunk->rowBuffer, 0, static_cast<size_t>(chunk->bufferBytes));
  }
  return true;
}

// A covariate's extreme over the workers, into the area's: the most
// extreme value, among equal ones the earliest observation's, the area's
// own value first.
void MergeCovariateRanges(const LevelizePool* pool, LevelizePassArea* area, const ModelDescription* md) {
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    // Starting at INT64_MIN means no worker can win a tie against the area's own value. Between
    // workers the earlier observation wins: if worker 0 brings -0 from observation 900 and worker
    // 1 brings 0 from observation 40, the second replaces the first although they compare equal.
    int64_t minimumAt = INT64_MIN, maximumAt = INT64_MIN;
    for (int32_t i = 0; i < pool->workerCount; ++i) {
      const LevelizeWorker* w = &pool->workers[i];
      const double low = w->covariateMinima[k], high = w->covariateMaxima[k];
      if (low < area->covariateMinima[k] || (low == area->covariateMinima[k] && w->minimumObservations[k] < minimumAt)) {
        area->covariateMinima[k] = low;
        minimumAt = w->minimumObservations[k];
      }
      if (high > area->covariateMaxima[k] ||
          (high == area->covariateMaxima[k] && w->maximumObservations[k] < maximumAt)) {
        area->covariateMaxima[k] = high;
        maximumAt = w->maximumObservations[k];
      }
    }
  }
}

// Moves every raw value of the other workers' maps that the first worker's
// map lacks into it, text and all, so that it maps every raw value seen.
struct LookupMove {
  LevelizePool* pool;
  uint32_t k;
  bool failed;
};

// Called for each node of another worker's map, on the merging thread. It takes nodes from the
// first worker's blocks, so that worker must be idle. Failure is passed on through the failed
// flag, because MergeWorkers does not look at the walk's result.
int32_t MoveLookup(void* node, void* argument) {
  auto* move = static_cast<LookupMove*>(argument);
  LevelizePool* pool = move->pool;
  LevelizeWorker* first = &pool->workers[0];
  auto* lookup = static_cast<LookupNode*>(node);
  if (pool->mapExtension->Find(first->lookupMaps[move->k], KeyOf(lookup)) != nullptr) return 0;
  const int32_t size = pool->lookupNodeSizes[move->k];
  auto* copy = reinterpret_cast<LookupNode*>(
      TakeBlockNode(first->nodePool, &first->lookupBlocks[move->k], size, kLookupBlockNodes));
  if (copy == nullptr) {
    move->failed = true;
    return 1;
  }
  // One copy takes the key and the text together, as they lie in one stretch. The format node
  // pointer must then be cleared: it leads into the other worker's node pool, which
  // DestroyLevelizePool destroys while this map lives on.
  std::memcpy(copy, lookup, static_cast<size_t>(size));
  copy->formatNode = nullptr;
  if (pool->mapExtension->Insert(first->lookupMaps[move->k], copy) != copy) {
    move->failed = true;
    return 1;
  }
  return 0;
}

// The workers' format nodes of one variable, gathered for the merge: an
// array of {rawObservation, node} records.
struct NodeGather {
  int64_t* records;
  int64_t count;
  int64_t capacity;  // the nodes the workers' trees counted
};

int32_t GatherNode(void* node, void* argument) {
  auto* gather = static_cast<NodeGather*>(argument);
  // The records array was sized from the trees' own counts, so this check stops a write past its
  // end should a tree walk yield more nodes than were counted.
  CHECK_INVARIANT(gather->count < gather->capacity);
  const auto* f = static_cast<const FormatNode*>(node);
  gather->records[2 * gather->count] = f->rawObservation;
  // The node pointer travels in the second 8 bytes of the record, so that sorting by observation
  // carries it along. MergeWorkers copies it back out the same way.
  std::memcpy(&gather->records[2 * gather->count + 1], &node, 8);
  ++gather->count;
  return 0;
}

// Turns a worker's format node into the area's level node.
struct LevelMerge {
  LevelizePassArea* area;
  ModelDescription* md;
  uint32_t k;
  LevelRecord* spare;
  bool failed;
};

int32_t MergeLevel(void* node, void* argument) {
  auto* merge = static_cast<LevelMerge*>(argument);
  auto* f = static_cast<FormatNode*>(node);
  const VariableRecord* v = &merge->md->classVars[merge->k];
  LevelizePassArea* area = merge->area;
  // The count before the call tells a new level from a known one afterwards. Nodes arrive ordered
  // by the observation of their kept raw value, not of their first appearance, so a known level
  // may still have to move to an earlier one.
  const uint32_t before = area->levelCounts[merge->k];
  LevelRecord* touched = nullptr;
  const bool numeric = IsNumericVar(v);
  if (AddLevelValue(area->areaPool, &area->levelTrees[merge->k], TextOf(f), v->formattedWidth,
                    merge->md->widestFormattedWidth, static_cast<uint8_t>(v->keepLeadingBlanks != 0),
                    numeric ? 1 : 0, f->number, f->bytes, f->rawLength, f->frequency, &area->levelCounts[merge->k],
                    &merge->spare, &touched) != RcSuccess) {
    merge->failed = true;
    return 1;
  }
  // The serial pass counts levels in order of appearance; observation
  // numbers order alike.
  if (area->levelCounts[merge->k] != before || f->firstAppearance < touched->firstAppearance) {
    touched->firstAppearance = f->firstAppearance;
  }
  return 0;
}

// The merge after every worker is idle: false when memory ran out.
bool MergeWorkers(LevelizePool* pool, LevelizePassArea* area, ModelDescription* md) {
  // Needs all workers idle, since their trees, maps and blocks are read and extended without any
  // lock; FinishHandOvers provides that.
  for (uint32_t k = 0; k < md->classVarCount; ++k) area->levelCounts[k] = 0;
  if (pool->lookupTreesWanted) {
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      // Starts at 1 because worker 0's map is the target. This is skipped when no effect uses
      // class variables, as the maps are then released with the rest of the pool.
      for (int32_t i = 1; i < pool->workerCount; ++i) {
        LookupMove move{pool, k, false};
        pool->mapExtension->Walk(pool->workers[i].lookupMaps[k], &MoveLookup, &move);
        if (move.failed) return false;
      }
    }
  }
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    // The workers' raw values in the order of the observations that gave
    // them: the serial rules applied in that order keep what the serial pass
    // keeps.
    int64_t n = 0;
    for (int32_t i = 0; i < pool->workerCount; ++i) n += pool->treeExtension->Count(pool->workers[i].formatTrees[k]);
    // One record more than needed is allocated, and the sort below gets it as its last argument.
    // With n = 3 the nodes fill words 0 to 5 and the extra record is words 6 and 7. It also keeps
    // the request above zero bytes when no node exists.
    NodeGather gather{static_cast<int64_t*>(TakeWorkerBlock(pool->kernelPool, 16 * (n + 1))), 0, n};
    auto* permutation = static_cast<int64_t*>(TakeWorkerBlock(pool->kernelPool, 8 * n));
    if (gather.records == nullptr || permutation == nullptr) return false;
    for (int32_t i = 0; i < pool->workerCount; ++i) {
      pool->treeExtension->Walk(pool->workers[i].formatTrees[k], &GatherNode, &gather);
    }
    CHECK_INVARIANT(gather.count == n);
    // The sort meets no equal keys: an observation has one raw value per variable and is handled
    // by one worker, so it can be the kept observation of one node only.
    SortLevelRecords(gather.records, n, permutation, "L", nullptr, 8, 16, gather.records + 2 * n);
    LevelMerge merge{area, md, k, nullptr, false};
    for (int64_t j = 0; j < n && !merge.failed; ++j) {
      void* node = nullptr;
      std::memcpy(&node, &gather.records[2 * j + 1], 8);
      MergeLevel(node, &merge);
    }
    if (merge.failed) return false;
  }
  return true;
}

// The area as before a pass, for the serial rerun.
void ResetArea(LevelizePassArea* area, const ModelDescription* md) {
  // A merge that failed part way may have left levels and counts behind. Without this the serial
  // rerun would add the same rows to them a second time.
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    area->levelTrees[k] = nullptr;
    area->levelCounts[k] = 0;
  }
  ResetCovariateRanges(area, md);
}

}  // namespace

int64_t HostMemoryBudget() {
  // The host's budget in units of 256 bytes (16 MiB of chunks by default).
  const double value = OptionNumberOr("MEMBUDGET", 9, StandardMissingValue());
  // The negated comparison also turns away a NaN. The default is 65536 units, or 65536 * 256 =
  // 16777216 bytes.
  if (IsMissingValue(value) || !(value >= 1)) return 65536;
  // The upper limit keeps the later multiplication by 256 in RowsPerChunk within 64 bits: 2.56e17
  // against a largest value of about 9.2e18.
  return value > 1e15 ? int64_t{1000000000000000} : static_cast<int64_t>(value);
}

uint8_t* TakeBlockNode(HostKernelPool* pool, NodeBlock* block, int32_t size, int32_t capacity) {
  // A full block is simply replaced by a new one; its nodes stay valid because the pool, not the
  // block record, owns the memory. At a capacity of 25, the 26th node brings the second block.
  if (block->nodes == nullptr || block->fill >= block->capacity) {
    auto* nodes = static_cast<uint8_t*>(TakeWorkerBlock(pool, int64_t{size} * capacity));
    if (nodes == nullptr) return nullptr;
    block->nodes = nodes;
    block->capacity = capacity;
    block->fill = 0;
  }
  uint8_t* node = block->nodes + static_cast<int64_t>(block->fill) * size;
  // Cleared at each take rather than once per block, since LevelizeRow gives a node back by
  // lowering fill, and the next take returns the same bytes with the old text still in them.
  std::memset(node, 0, static_cast<size_t>(size));
  ++block->fill;
  return node;
}

// Each raw value has exactly one possible slot. The slot number is handed back so that
// RememberLookup need not hash again after a miss; without a cache it is left untouched.
LookupNode* RememberedLookup(const RawValueCache* cache, const uint8_t* raw, uint32_t* slot) {
  if (cache->nodes == nullptr) return nullptr;
  *slot = static_cast<uint32_t>(HashRawLevelValue(raw, static_cast<uint32_t>(cache->keyBytes))) & cache->mask;
  LookupNode* node = cache->nodes[*slot];
  const uint8_t* key = cache->keys + static_cast<size_t>(*slot) * static_cast<size_t>(cache->keyBytes);
  // The null test comes first because the key bytes of an unused slot mean nothing. The bytes are
  // compared because different raw values can hash to the same slot.
  return node != nullptr && std::memcmp(key, raw, static_cast<size_t>(cache->keyBytes)) == 0 ? node : nullptr;
}

void RememberLookup(RawValueCache* cache, uint32_t slot, const uint8_t* raw, LookupNode* node) {
  if (cache->nodes == nullptr) return;
  // Whatever was in the slot is overwritten. The map still holds the displaced value, so its next
  // appearance costs a map search and nothing is lost.
  std::memcpy(cache->keys + static_cast<size_t>(slot) * static_cast<size_t>(cache->keyBytes), raw,
              static_cast<size_t>(cache->keyBytes));
  cache->nodes[slot] = node;
}

// The code is stored plus one because 0 in interruptCode stands for no interrupt. Host code 0 is
// thus kept as 1, which PassStatusOfInterrupt turns into 43.
int32_t HandleThreadInterrupt(HostKernelThreadHandle*, void* worker, int32_t code) {
  // Runs on the worker's own thread, from its poll between rows.
  static_cast<LevelizeWorker*>(worker)->interruptCode = code + 1;
  return 2;
}

int32_t RunLevelizeWorker(void* argument) {
  auto* w = static_cast<LevelizeWorker*>(argument);
  w->interrupt = HostKernel->RegisterInterrupt(&HandleThreadInterrupt, w);
  // The order matters: the loop below takes index 1 to mean stop.
  HostKernelEvent* const wanted[2] = {w->workReady, w->stop};
  for (;;) {
    int32_t index = -1;
    // A stop, or the host stopping the thread, ends the worker; its
    // done-or-failed event keeps what it said last.
    if (HostKernel->WaitForEvents(2, wanted, -1, &index) != 0 || index == 1) break;
    w->interruptCode = 0;
    // The routine is read from the pool for each chunk, so BeginStage can give the same threads
    // other work for a later stage without restarting them.
    const int32_t status = w->pool->chunkRoutine(w);
    if (status != 0) {
      // The nonzero status stays in the event after the thread has ended. ClaimIdleChunk,
      // FinishHandOvers and StopWorkers all learn of the failure from it.
      HostKernel->PostEvent(w->doneOrFailed, status == ChunkInterrupted ? PoolStatusStopped : PoolStatusFailed);
      break;
    }
    // Empty the chunk before handing it back (see the protocol).
    w->chunk->rows = 0;
    // The reset must come before the post. Once done is posted, the reading thread may fill the
    // chunk and post workReady again; a reset after that would wipe out the new signal and leave
    // the worker waiting for good.
    HostKernel->ResetEvent(w->workReady);
    HostKernel->PostEvent(w->doneOrFailed, 0);
  }
  HostKernel->UnregisterInterrupt(w->interrupt);
  w->interrupt = nullptr;
  return 0;
}

// Runs on the reading thread and blocks until some worker is idle. A null return comes with a
// nonzero failure, and the caller must then stop filling.
ChunkRecord* ClaimIdleChunk(LevelizePool* pool, int32_t* failure) {
  *failure = 0;
  int32_t index = -1;
  if (HostKernel->WaitForEvents(pool->workerCount, pool->doneEvents, -1, &index) != 0 || index < 0) {
    *failure = PoolStatusStopped;
    return nullptr;
  }
  // Any failure ends the stage at once, whoever reported it.
  for (int32_t i = 0; i < pool->workerCount; ++i) {
    int32_t status = 0;
    if (HostKernel->EventState(pool->doneEvents[i], &status) != 0 && status != 0) {
      *failure = status;
      return nullptr;
    }
  }
  // Resetting the event marks the worker busy while the reader fills its chunk. From here on
  // either HandOverChunk or FinishHandOvers must follow, or a later wait for this worker would not
  // end.
  HostKernel->ResetEvent(pool->doneEvents[index]);
  ChunkRecord* chunk = &pool->chunks[index];
  chunk->rows = 0;
  // Takes the count of observations read so far, so observationCounter must be brought up to date
  // before a chunk is claimed, as HandOverFullChunk does.
  chunk->firstObservation = static_cast<int64_t>(pool->observationCounter);
  return chunk;
}

// Must be called while all workers are idle, because it rewrites records they read. It returns the
// first chunk, or null with either result set for a failed rewind or failure set for a worker.
ChunkRecord* BeginStage(LevelizePool* pool, uint8_t stage, ChunkRoutine routine, int32_t* result, int32_t* failure) {
  DesignContext* dc = pool->designContext;
  pool->stage = stage;
  pool->chunkRoutine = routine;
  pool->observationCounter = 0;
  pool->workersRunning = 1;
  const ModelDescription* md = dc->modelDescription;
  for (int32_t i = 0; i < pool->workerCount; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    pool->chunks[i].handedOver = 0;
    // The levelize stage's nodes of the other workers are gone by the next.
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      if (w->rawCaches[k].nodes != nullptr) std::memset(w->rawCaches[k].nodes, 0, 8 * size_t{kCachedRawSlots});
    }
    *w->model = *md;
    // The structure copies share their pointers with the originals. Those to per-row working
    // storage are redirected here to the worker's arrays or nulled; otherwise decoding on several
    // threads would write to the same places.
    w->model->effectState = w->effectState;
    *w->context = *dc;
    w->context->modelDescription = w->model;
    w->context->covariateValues = w->covariates;
    w->context->levelIndexes = w->levelIndexes;
    w->context->rawValues = nullptr;
    w->context->levelMemo = nullptr;
    // The collection's effects have no rows yet, so no cache is read; none
    // may be written from a worker.
    w->context->rowCaches = nullptr;
  }
  *result = RcSuccess;
  *failure = 0;
  // A status already set by the rewind is more exact and is kept; the general one fills in only
  // when there is none, so that a failure does not pass with status 0.
  if (CallbackFunction<DesignRewindFn>(dc->rewindCallback)(dc) != 0) {
    if (dc->accessStatus == 0) dc->accessStatus = HostStatusFailure;
    *result = RcOutputFailure;
    return nullptr;
  }
  return ClaimIdleChunk(pool, failure);
}

int32_t FetchChunkRow(DesignContext* dc, const ChunkFill* fill) {
  const ChunkRecord* chunk = fill->current;
  // A full chunk went to its worker when its last row was kept.
  CHECK_INVARIANT(fill->rows < chunk->capacity);
  // Reads straight into the next free row, with no copy in between. fill->rows is not advanced
  // here, so a row the caller does not keep is overwritten by the next fetch.
  uint8_t* row = chunk->rowBuffer + static_cast<int64_t>(fill->rows) * chunk->rowBytes;
  return AccessSucceeded(dc, DataSetLib()->DsFetchBound(dc->environment->plainBinding, row)) ? 1 : 0;
}

void HandOverChunk(LevelizePool* pool, ChunkRecord* chunk) {
  // chunk->rows has to be final before the post, since the worker may start at once and from then
  // on the chunk is its own until its done event is posted.
  ++chunk->handedOver;
  HostKernel->PostEvent(pool->workers[chunk->workerIndex].workReady, 0);
}

int32_t FinishHandOvers(LevelizePool* pool, ChunkRecord* current) {
  if (current != nullptr) {
    if (current->rows > 0) {
      HandOverChunk(pool, current);
    } else {
      // The worker of a claimed but empty chunk was never woken and will not report, while
      // ClaimIdleChunk has reset its event. Posting it here keeps the endless wait below from
      // hanging.
      HostKernel->PostEvent(pool->doneEvents[current->workerIndex], 0);
    }
  }
  int32_t failure = 0;
  // All workers are waited for even after a failure is known, so none is still running when the
  // caller merges or releases. The first failure in index order is returned.
  for (int32_t i = 0; i < pool->workerCount; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    // The ended event is included for a thread that the host stopped before it could report;
    // waiting for its done event alone would not return.
    HostKernelEvent* const wanted[2] = {w->doneOrFailed, w->ended};
    int32_t index = -1;
    int32_t status = 0;
    const int32_t waited = HostKernel->WaitForEvents(2, wanted, -1, &index);
    if (waited != 0 || HostKernel->EventState(w->doneOrFailed, &status) == 0) {
      status = PoolStatusStopped;  // ended without a word
    }
    if (status != 0 && failure == 0) failure = status;
  }
  return failure;
}

void HandOverFullChunk(LevelizePool* pool, ChunkFill* fill, int32_t* failure) {
  // The row count must be in the chunk before the worker wakes, and the counter must be current
  // before the next claim. If 1000 observations have been read, the next chunk starts at 1000 and
  // its first row is observation 1001. The new current chunk is null when the claim fails.
  fill->current->rows = fill->rows;
  pool->observationCounter = fill->observations;
  HandOverChunk(pool, fill->current);
  fill->current = ClaimIdleChunk(pool, failure);
  fill->rows = 0;
}

void FinishChunkFill(LevelizePool* pool, DesignContext* dc, ChunkFill* fill, int32_t* result, int32_t* failure) {
  if (fill->current != nullptr) fill->current->rows = fill->rows;
  pool->observationCounter = fill->observations;
  const int32_t finished = FinishHandOvers(pool, fill->current);
  // A failure met while filling comes before one found while finishing. result is kept apart from
  // failure: the first is about reading the data, the second about the workers.
  if (*failure == 0) *failure = finished;
  // The reading loop ends the same way whenever the next call returns 0, so a nonzero access
  // status is what tells a broken read from the end of the data.
  if (*result == RcSuccess && dc->accessStatus != 0) *result = AccessFailureCode(dc);
}

// Whether the kernel offers what the pool needs.
static bool KernelServesThreads() {
  // All kernel entry points this code calls are tested once here, before anything is created, so
  // the calls elsewhere need no tests of their own.
  const HostKernelServices* k = HostKernel;
  return k != nullptr && k->LoadExtension != nullptr && k->GetConfigValue != nullptr && k->CreatePool != nullptr &&
         k->PoolAllocate != nullptr && k->DestroyPool != nullptr && k->CreateEvent != nullptr &&
         k->PostEvent != nullptr && k->ResetEvent != nullptr && k->EventState != nullptr &&
         k->DestroyEvent != nullptr && k->WaitForEvents != nullptr && k->CreateThread != nullptr &&
         k->JoinThread != nullptr && k->RegisterInterrupt != nullptr && k->PollInterrupt != nullptr &&
         k->UnregisterInterrupt != nullptr;
}

int32_t CreateLevelizePool(DesignContext* dc, LevelizePassArea* area) {
  ModelDescription* md = dc->modelDescription;
  // Returns directly instead of through FailSetUp, whose release calls the kernel services just
  // found lacking.
  if (!KernelServesThreads()) {
    dc->threadedLevelization = 0;
    return 0;
  }
  // The workers key on raw values: an owner's own unpack routine may not
  // deliver them (the replicate refits' records hold level numbers).
  const bool rawValues = dc->unpackCallback != nullptr &&
                         dc->unpackCallback->function == reinterpret_cast<void*>(&UnpackObservationRecord);
  if (dc->threadedLevelization == 0 || md->classVarCount == 0 || !rawValues) return FailSetUp(dc, dc->levelizePool);
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr || v->descriptor->number < 1) return FailSetUp(dc, dc->levelizePool);
  }
  LevelizePool* pool = dc->levelizePool;
  // The record is allocated once and found again by later passes through the design context.
  // ownAllocation tells it from one supplied by a caller and survives each release.
  if (pool == nullptr) {
    pool = static_cast<LevelizePool*>(TakeBlock(MainAllocator(), sizeof(LevelizePool)));
    if (pool == nullptr) return FailSetUp(dc, nullptr);
    pool->ownAllocation = 1;
    dc->levelizePool = pool;
  }
  if (pool->kernelPool != nullptr) ReleasePool(pool, md);  // a stage left over
  // These fields must be set after the release above, which wipes the record.
  pool->passStatus = 0;
  pool->lookupTreesWanted = 0;
  pool->designContext = dc;
  pool->area = area;
  area->levelizePool = pool;
  // A supplied record with a positive worker count keeps that count. Otherwise there are two
  // workers per CPU: 8 CPUs give 16 workers and, further down, 17 format slots.
  if (pool->ownAllocation != 0 || pool->workerCount < 1) {
    int32_t threads = 0, cpuCount = 0;
    GetThreadOptions(&threads, &cpuCount);
    if (threads == 0) return FailSetUp(dc, pool);
    pool->workerCount = 2 * cpuCount;
    if (pool->workerCount < 1) return FailSetUp(dc, pool);
  }
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    // One effect with class variables is enough to make DestroyLevelizePool keep the first
    // worker's maps after a successful pass.
    if (md->modelEffects[e].classVarTotal > 0) pool->lookupTreesWanted = 1;
  }
  pool->kernelPool = HostKernel->CreatePool(kPoolName, sizeof kPoolName - 1, 0);
  if (pool->kernelPool == nullptr) return FailSetUp(dc, pool);
  const int32_t nc = static_cast<int32_t>(md->classVarCount), t = pool->workerCount;
  pool->threadHandles = static_cast<HostKernelThreadHandle**>(TakeWorkerBlock(pool->kernelPool, 8 * int64_t{t}));
  pool->doneEvents = static_cast<HostKernelEvent**>(TakeWorkerBlock(pool->kernelPool, 8 * int64_t{t}));
  pool->workers = static_cast<LevelizeWorker*>(TakeWorkerBlock(pool->kernelPool, int64_t{t} * sizeof(LevelizeWorker)));
  pool->chunks = static_cast<ChunkRecord*>(TakeWorkerBlock(pool->kernelPool, int64_t{t} * sizeof(ChunkRecord)));
  pool->rowLengths = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{nc}));
  pool->formatNodeSizes = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{nc}));
  pool->lookupNodeSizes = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{nc}));
  if (pool->threadHandles == nullptr || pool->doneEvents == nullptr || pool->workers == nullptr ||
      pool->chunks == nullptr || pool->rowLengths == nullptr ||
      pool->formatNodeSizes == nullptr || pool->lookupNodeSizes == nullptr) {
    return FailSetUp(dc, pool);
  }
  for (int32_t k = 0; k < nc; ++k) {
    const VariableRecord* v = &md->classVars[k];
    pool->rowLengths[k] = RawValueLength(v);
    if (!IsNumericVar(v) && pool->rowLengths[k] > pool->widestCharLength) pool->widestCharLength = pool->rowLengths[k];
    const int64_t width = v->formattedWidth;
    // Both nodes have room for the text and the raw value, in opposite order: text first in the
    // format node, raw value first in the lookup node. For a numeric variable the raw part of the
    // format node stays unused, as its value is kept in number.
    pool->formatNodeSizes[k] = static_cast<int32_t>(RoundUp8(FormatNodeTextOffset + width + pool->rowLengths[k]));
    pool->lookupNodeSizes[k] = static_cast<int32_t>(RoundUp8(LookupNodeKeyOffset + pool->rowLengths[k] + width));
  }
  pool->treeExtension = static_cast<const HostTreeExtension*>(HostKernel->LoadExtension("zqeavl", 6));
  pool->mapExtension = static_cast<const HostMapExtension*>(HostKernel->LoadExtension("zqeaa", 5));
  if (pool->treeExtension == nullptr || pool->mapExtension == nullptr) return FailSetUp(dc, pool);
  // One slot per worker and one for the reading thread.
  int32_t* numbers = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{nc}));
  uint32_t* widths = static_cast<uint32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{nc}));
  if (numbers == nullptr || widths == nullptr) return FailSetUp(dc, pool);
  for (int32_t k = 0; k < nc; ++k) {
    numbers[k] = md->classVars[k].descriptor->number;
    widths[k] = md->classVars[k].formattedWidth;
  }
  int32_t status = 0;
  pool->formatPool = CreateFormatPool(dc->environment->inputData, numbers, widths, nc, t + 1, &status);
  if (pool->formatPool == nullptr || status != FormatPoolReady) return FailSetUp(dc, pool);
  for (int32_t i = 0; i < t; ++i) {
    if (!SetUpWorker(pool, md, i)) return FailSetUp(dc, pool);
  }
  // Every worker starts idle with an empty chunk.
  for (int32_t i = 0; i < t; ++i) HostKernel->PostEvent(pool->workers[i].doneOrFailed, 0);
  // Threads are started last because RunLevelizeWorker reads its record and events immediately. If
  // one cannot be started, FailSetUp stops those already running by way of StopWorkers.
  for (int32_t i = 0; i < t; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    w->thread = HostKernel->CreateThread(&RunLevelizeWorker, w, w->ended, kThreadFlags);
    pool->threadHandles[i] = w->thread;
    if (w->thread == nullptr) return FailSetUp(dc, pool);
    pool->threadsStarted = 1;
  }
  pool->formatPoolReady = 1;
  return 1;
}

// Returns RcSuccess with the area filled, LevelizeRunSerially with the area reset or not yet
// touched, or another code when the data could not be read. Expects a pool for which
// CreateLevelizePool returned 1.
int32_t RunThreadedLevelizePass(LevelizePassArea* area, ModelDescription* md) {
  DesignContext* dc = area->passData;
  LevelizePool* pool = area->levelizePool;
  // The reader reads raw values only; the record with the formatted ones
  // is laid out first all the same, so that its width warnings come where
  // the serial pass gives them.
  if (LayoutObservationRecord(dc, 1) != 0) {
    DestroyLevelizePool(pool, md, 1);
    return AccessFailureCode(dc);
  }
  area->passMode = 0;
  dc->passMode = 0;
  NormalizeWeightCount(dc);
  if (!MakeChunkBuffers(pool, dc)) {
    FailSetUp(dc, pool);
    return LevelizeRunSerially;
  }
  // Each worker starts from the area's extremes, so one that sees no usable value merges as a tie
  // and changes nothing.
  for (int32_t i = 0; i < pool->workerCount; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    for (uint32_t k = 0; k < md->covariateCount; ++k) {
      w->covariateMinima[k] = area->covariateMinima[k];
      w->covariateMaxima[k] = area->covariateMaxima[k];
      w->minimumObservations[k] = INT64_MAX;
      w->maximumObservations[k] = INT64_MAX;
    }
  }
  // result holds failures of reading, which end the pass for good; failure holds those of the
  // workers, after which the rows can be read again serially.
  int32_t result = RcSuccess, failure = 0;
  ChunkFill fill{BeginStage(pool, StageLevelize, &LevelizeChunk, &result, &failure), 0, 0};
  auto next = CallbackFunction<DesignNextFn>(dc->nextCallback);
  while (fill.current != nullptr && next(dc) != 0) {
    ++fill.observations;
    if (FetchChunkRow(dc, &fill) == 0) {
      result = AccessFailureCode(dc);
      break;
    }
    KeepChunkRow(pool, &fill, &failure);
  }
  FinishChunkFill(pool, dc, &fill, &result, &failure);
  // A read failure is looked at first, so it is reported even when a worker failed as well, and no
  // serial rerun is tried.
  if (result != RcSuccess) {
    DestroyLevelizePool(pool, md, 1);
    return result;
  }
  // FinishChunkFill has waited for the workers, so their trees can now be read. Running out of
  // memory in the merge is handled like a failed worker.
  if (failure == 0 && !MergeWorkers(pool, area, md)) failure = PoolStatusFailed;
  if (failure == 0) MergeCovariateRanges(pool, area, md);
  if (failure != 0) {
    // Must be set before the pool is destroyed, since StopWorkers reads it to choose the message
    // and may refine it from a worker's interrupt code.
    pool->passStatus = failure == PoolStatusFailed ? kPassStatusFailed : kPassStatusStopped;
    pool->lookupTreesWanted = 0;
    DestroyLevelizePool(pool, md, 1);
    ResetArea(area, md);
    return LevelizeRunSerially;
  }
  DestroyLevelizePool(pool, md, 0);
  return RcSuccess;
}

void DestroyLevelizePool(LevelizePool* pool, ModelDescription* md, int32_t failed) {
  if (pool == nullptr) return;
  if (failed != 0 || !pool->lookupTreesWanted) {
    ReleasePool(pool, md);
    // A zero count makes the next CreateLevelizePool work out the number of workers afresh.
    if (failed != 0) pool->workerCount = 0;
    return;
  }
  // The first worker's maps and node pool stay, and the threads and the
  // format pool with them, for the combination stage.
  pool->workersRunning = 0;
  // Format trees are finished with for all workers, as their contents are now in the area's level
  // trees. Maps are destroyed before the node pool holding their nodes, and the pointers are
  // nulled so that a later ReleasePool does not destroy the maps again.
  for (int32_t i = 0; i < pool->workerCount; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    DestroyTrees(pool, w->formatTrees, static_cast<int32_t>(md->classVarCount));
    if (i == 0) continue;
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      pool->mapExtension->Destroy(w->lookupMaps[k]);
      w->lookupMaps[k] = nullptr;
    }
    HostKernel->DestroyPool(w->nodePool);
    w->nodePool = nullptr;
  }
  pool->lookupTreesKept = 1;
  pool->area = nullptr;
}

void FreeLevelCombinationThreads(DesignContext* dc) {
  LevelizePool* pool = dc->levelizePool;
  // Nothing is left to do when the pool was already released, since ReleasePool wipes kernelPool.
  // Calling this more than once, or after a serial pass, is therefore harmless.
  if (pool == nullptr || pool->kernelPool == nullptr) return;
  ReleasePool(pool, dc->modelDescription);
}
