// The message groups of the host's catalog that the module issues from,
// and the numbers of the procedure's own group that the frame issues.
#pragma once

#include <cstdint>

// The procedure's own messages, table titles and column labels.
constexpr int32_t MsgGroupProcedure = 624;
// The groups the survey procedures share: 625 the checks of variable
// lists, BY groups and data sets; 626 the design options (TOTAL=, RATE=,
// REPWEIGHTS, OUTWEIGHTS=), the replicates and the variance-estimation
// table.
constexpr int32_t MsgGroupSurveyCommon = 625;
constexpr int32_t MsgGroupSurveyDesign = 626;
// The linear-model analysis shared with other procedures: the design's
// size and values, the hypothesis rows.
constexpr int32_t MsgGroupAnalysis = 172;
// The note on the effects that contain an effect of a contrast and could
// not be given its coefficients.
constexpr int32_t MsgGroupContrastFill = 183;

enum FrameMessage : int32_t {
  MsgDependentGroupLabel = 2,    // "Dependent variable %s" style label of a response group
  MsgResponseTitle = 4,          // title line of a response
  MsgDomainModelTitle = 61,
  MsgDomainLabel = 4300,         // "Domain": the label of the domain text of tables and OUT=
  MsgByGroupNotInData = 110,     // a BY group lacks in the TOTAL= or RATE= data set
  MsgInverseWithoutColumns = 1406,
  MsgCovbWithoutColumns = 1408,
  MsgNoObservationsInInput = 1140,  // the input data set has no observations
  MsgOutputCannotPosition = 6508,
  // Messages of this implementation.
  MsgBridgeNotLoaded = 9001,     // the post-fit statements cannot run
  MsgByGroupReadFailed = 9002,   // the BY-group reader failed
  MsgGroupsSkipped = 9003,       // some BY groups were not analysed
  MsgNotBuilt = 9900             // a step of the procedure is not available in this build
};
