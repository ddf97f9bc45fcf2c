#include "model/constructed_tables.h"

#include "model/constructed_effects.h"
#include "model/model_description.h"

int32_t PrintConstructedEffectInfo(void* outputManager, ModelDescription* md) {
  (void)outputManager;
  (void)md;
  return 0;
}
