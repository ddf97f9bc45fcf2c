// Small numbers that several subsystems share: the first a power of ten
// times the unit roundoff 2^-53 (1.1102230246251565e-16).
#pragma once

// 1e5 units of roundoff: a weight this small is none. It is the response and
// the weight that an observation kept in a design but not in the fit is
// given (so that its rows hold numbers and add nothing), and, relative to
// the largest weight of the sample, the bound above which an observation
// lies in a DOMAIN level, so that weights in any units find the same
// levels.
constexpr double kNegligibleWeight = 1.110223024625157e-11;

// The weight that an observation kept in a design but not in the fit
// (NOMCAR's, or one outside a DOMAIN level) is given in place of its own,
// relative to the scale of the sample's weights: a weight that adds
// nothing to any sum, and that a positive-weight check still passes.
constexpr double kStandInWeight = 1e-37;

// A RATE= or TOTAL= value (a rate as a fraction) below this asks for no
// finite-population correction.
constexpr double kRateZero = 1.110223024625157e-16;

// The thresholds of the Gram-Schmidt factors, of columns or of rows: a
// norm at or below kTinyNorm (about 2^-511) counts as zero before the
// pre-scaling, which it would underflow; a vector that keeps no more than
// kDependentShare (1e3 units of roundoff) of its norm once those before it
// are taken out is one of their combinations.
constexpr double kTinyNorm = 1.491668147e-154;
constexpr double kDependentShare = 1.110223024625157e-13;
