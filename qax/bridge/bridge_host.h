// What the stand-in bridge module asks of the host that loaded it. The host
// calls the bridge's `qaxhovel_attach` once, right after loading it.
#pragma once

#include <cstdint>

#include "host/bridge_abi.h"

struct BridgeHostServices {
  void (*warning)(const char* text);
  // The post-fit statements of the current step, by name.
  int32_t (*statementCount)();
  const char* (*statementName)(int32_t index);
};

using BridgeAttachFunction = void (*)(const BridgeHostServices* services);

// What the bridge received during the current step, for tests.
struct BridgeJournal {
  int32_t entries;
  int32_t terminates;
  int32_t runs;
  int32_t beginGroups;
  int32_t finishes;
  int32_t prepares;
  int32_t modes[16];
  int32_t modeCount;
  int32_t domainCalls;
  int32_t matrixIds[32];
  int32_t matrixRows[32];
  int32_t matrixCount;
  double firstValues[32];
  BridgeFitBlock lastFit;
  char naming[40];
  int32_t capturedCount;
  char firstCaptured[256];
  int32_t warnings;
};

using BridgeJournalFunction = BridgeJournal* (*)();

namespace qax {
const BridgeHostServices* BridgeHostView();
}
