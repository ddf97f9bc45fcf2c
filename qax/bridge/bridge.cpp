// The stand-in post-fit bridge, libqaxhovel.so.
//
// It takes the hand-off protocol whole (function table, BY groups, fitted
// model, STORE texts, terminate) and keeps a journal of it, but carries out
// none of the post-fit statements: it names each one in a WARNING and gives
// return code 4, so that no statement passes silently.
#include <cstring>
#include <string>

#include "qax/bridge/bridge_host.h"

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const BridgeHostServices* g_host = nullptr;
BridgeJournal g_journal;
bool g_warned = false;

void WarnUnsupported(BridgeObject* bridge) {
  if (g_warned) return;
  g_warned = true;
  const int32_t n = g_host != nullptr ? g_host->statementCount() : 0;
  for (int32_t i = 0; i < n; ++i) {
    const std::string text = std::string("The ") + g_host->statementName(i) +
                             " statement is not carried out: this host's post-fit module does not support it.";
    g_host->warning(text.c_str());
    ++g_journal.warnings;
  }
  if (n == 0 && g_host != nullptr) {
    g_host->warning("The post-fit statements of this step are not carried out: this host's post-fit module "
                    "does not support them.");
    ++g_journal.warnings;
  }
  if (bridge->returnCode < 4) bridge->returnCode = 4;
}

int32_t Terminate(BridgeObject* bridge, int32_t) {
  WarnUnsupported(bridge);
  ++g_journal.terminates;
  return 0;
}

int32_t Run(BridgeObject* bridge, int32_t, int32_t) {
  ++g_journal.runs;
  for (const CapturedStatement* s = bridge->capturedList; s != nullptr; s = s->next) {
    if (g_journal.capturedCount == 0 && s->text != nullptr) {
      std::strncpy(g_journal.firstCaptured, s->text, sizeof g_journal.firstCaptured - 1);
    }
    ++g_journal.capturedCount;
  }
  WarnUnsupported(bridge);
  return 0;
}

int32_t Mode(BridgeObject*, int32_t mode) {
  if (g_journal.modeCount < 16) g_journal.modes[g_journal.modeCount++] = mode;
  return 0;
}

int32_t Finish(BridgeObject* bridge, int32_t) {
  ++g_journal.finishes;
  g_journal.lastFit = bridge->data.fit;
  WarnUnsupported(bridge);
  return 0;
}

int32_t PutMatrix(BridgeObject*, int32_t id, const BridgeMatrix* matrix, int32_t) {
  const int32_t k = g_journal.matrixCount;
  if (k < 32) {
    g_journal.matrixIds[k] = id;
    g_journal.matrixRows[k] = matrix != nullptr ? matrix->rows : -1;
    g_journal.firstValues[k] = matrix != nullptr && matrix->values != nullptr ? matrix->values[0] : 0.0;
    g_journal.matrixCount = k + 1;
  }
  return 0;
}

int32_t BeginGroup(BridgeObject*) {
  ++g_journal.beginGroups;
  return 0;
}

int32_t Prepare(BridgeObject*) {
  ++g_journal.prepares;
  return 0;
}

int32_t Domain(BridgeObject*, int32_t) {
  ++g_journal.domainCalls;
  return 0;
}

const BridgeFunctionTable kTable = {
    &Terminate, &Run,     nullptr, &Mode,    &Finish,  &PutMatrix, nullptr, nullptr,
    &BeginGroup, &Prepare, nullptr, nullptr, nullptr, nullptr,    &Domain,
};

}  // namespace

BRIDGE_EXPORT void qaxhovel_attach(const BridgeHostServices* services) { g_host = services; }

BRIDGE_EXPORT int32_t qaxhovel_entry(BridgeObject* bridge, void*) {
  std::memset(&g_journal, 0, sizeof g_journal);
  g_warned = false;
  ++g_journal.entries;
  bridge->functions = &kTable;
  return 0;
}

BRIDGE_EXPORT BridgeJournal* qaxhovel_journal() {
  // The naming record is read when asked, since it is filled after the entry.
  return &g_journal;
}
