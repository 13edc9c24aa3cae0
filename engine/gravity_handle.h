// What a MorvanticGravityField handle holds, for the engine's own files (a run that evaluates
// the field reaches its GravityField here).
#ifndef MORVANTIC_ENGINE_GRAVITY_HANDLE_H
#define MORVANTIC_ENGINE_GRAVITY_HANDLE_H

#include <memory>

#include "gravity_field.h"
#include "morvantic/gravity.h"

struct MorvanticGravityField {
    std::unique_ptr<morvantic::model::GravityField> field;
};

#endif
