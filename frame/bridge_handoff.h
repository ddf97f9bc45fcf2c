// Hand-off of the fitted model to the post-fit bridge module.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "host/bridge_abi.h"

// Loads the bridge module and lets its entry fill the function table. On
// failure the object is returned without a table, the failure is reported
// and *code is 1012.
BridgeObject* LoadPostFitBridge(int32_t* code);
// Hands the captured statement texts to the bridge and runs them (STORE).
// A failed run terminates the bridge and ends the step with 1012.
void RunStoredStatements(BridgeObject* bridge, CapturedStatement* captured);
// Fills the naming record once the output manager and model exist.
void SetBridgeNaming(ProcedureContext* ctx, DesignContext* modelDesign, uint8_t managerFlagClear);
void BridgeBeginGroup(BridgeObject* bridge);
// The per-response hand-off of the whole sample's fit; returns the bridge's
// return code.
int32_t HandModelToBridge(ProcedureContext* ctx, const FitRecord* fit);
// The hand-off of a domain level's fit: the level's variables and
// formatted values in the domain record, the label, the fit block and
// matrices without the full-sample mode. Returns the bridge's return code.
int32_t HandDomainLevelToBridge(ProcedureContext* ctx, const FitRecord* fit);
// Calls the terminate entry once and forgets the table.
void TerminateBridge(BridgeObject* bridge);
