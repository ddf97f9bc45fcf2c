// The host's side of the stand-in bridge: warnings into the step's log and
// the names of the step's post-fit statements.
#include "qax/bridge/bridge_host.h"
#include "qax/host.h"

namespace qax {

namespace {
void Warning(const char* text) { Host::current().log("WARNING", 0, 0, text); }
int32_t StatementCount() { return static_cast<int32_t>(Host::current().stepStatementNames().size()); }
const char* StatementName(int32_t index) {
  const auto& names = Host::current().stepStatementNames();
  return index >= 0 && static_cast<size_t>(index) < names.size() ? names[static_cast<size_t>(index)].c_str() : "";
}
const BridgeHostServices kView = {&Warning, &StatementCount, &StatementName};
}  // namespace

const BridgeHostServices* BridgeHostView() { return &kView; }

}  // namespace qax
