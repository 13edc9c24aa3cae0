/* Pasted at the top of the generated engine module. */
#include "morvantic/atmosphere.h"
#include "morvantic/bodies.h"
#include "morvantic/engine.h"
#include "morvantic/gravity.h"
#include "morvantic/text.h"
#include "morvantic/variational.h"
