// The detail tables of constructed effects whose EFFECT statement asks for
// DETAILS, under the group "ConstructedEffectInfo", one subgroup per effect.
#pragma once

#include <cstdint>

struct ModelDescription;

// Writes the tables; nothing when no constructed effect asks for them. The
// result is 0. A failed output-object call ends the step (120).
int32_t PrintConstructedEffectInfo(void* outputManager, ModelDescription* md);
