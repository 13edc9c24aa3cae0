/* Pasted at the top of the generated engine module. */
#include "morvantic/bodies.h"
#include "morvantic/atmosphere.h"
#include "morvantic/engine.h"
#include "morvantic/gravity.h"
