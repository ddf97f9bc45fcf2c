// The result-table dispatcher.
#include "frame/procedure_steps.h"
