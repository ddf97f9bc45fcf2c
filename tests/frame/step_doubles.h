// Test doubles of the procedure steps that the driver calls, driven by a
// script: each double records its call and returns the script's code.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/procedure_context.h"

struct StepScript {
  int32_t groups = 1;
  int32_t responses = 1;
  int32_t method = VarianceTaylor;
  bool by = false;
  int32_t parameters = 2;
  int32_t replicates = 2;
  bool printInverse = false;
  bool printCovb = false;
  bool loadBridge = false;
  bool withTotal = false;
  std::vector<bool> totalHasGroup;
  int32_t readerFailAtGroup = -1;
  int32_t readerFailStatus = -1;
  double covarianceDiagonal = 1.0;
  int32_t parseCode = 0;
  // The code with which the parse asks for the step to end at once (its
  // returned code stays parseCode).
  int32_t parseEndCode = 0;
  // step name -> codes returned call after call (the last one repeats);
  // a step that is not named returns 0.
  std::map<std::string, std::vector<int32_t>> codes;
  // steps that set stopGroup when they return 108
  std::set<std::string> stopOn;
  bool createWorkPool = false;
  // AnalyzeResponse gives the context the covariance of the shifted
  // columns' estimates beside V.
  bool shiftedCovariance = false;

  std::vector<std::string> trace;
  std::map<std::string, int32_t> calls;
  std::vector<double> covarianceAfterZeroing;
  // The matrices ScaleBrrCovariance was given, in order: "V", "shifted" or
  // "other".
  std::vector<std::string> scaled;
};

StepScript& Script();
void ResetScript();
