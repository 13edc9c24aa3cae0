/* Pasted at the top of the generated engine module. */
#include "morvantic/engine.h"
#include "morvantic/text.h"
