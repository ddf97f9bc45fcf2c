// Small numbers that several subsystems share, each a power of ten times
// the unit roundoff 2^-53 (1.1102230246251565e-16).
#pragma once

// 1e5 units of roundoff: a weight this small is none. It is the response and
// the weight that an observation kept in a design but not in the fit is
// given (so that its rows hold numbers and add nothing), and, relative to
// the largest weight of the sample, the bound above which an observation
// lies in a DOMAIN level, so that weights in any units find the same
// levels.
constexpr double kNegligibleWeight = 1.110223024625157e-11;
