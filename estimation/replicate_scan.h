// The replication design scan's pass over the CLUSTER reader's used
// observations in row blocks (estimation/row_blocks.h): the reader's fetch
// of every row decoded on the work pool, the rows taken in row order on the
// procedure's thread as the reader's own pass takes them.
#pragma once

#include <cstdint>

struct ReplicationDesign;

// The design's clusterScanPass; `argument` is the ProcedureContext whose
// MODEL design reads the rows. 0 or the code that ended the scan; -1 when
// the pass cannot run in blocks (THREADS off, CPUCOUNT 1, a reader that
// does not read the model's data): nothing is read then.
int32_t ScanClustersInBlocks(void* argument, ReplicationDesign* design);
