// The double value of a number of any of the force terms' number types: where a term must
// branch on a value (a shadow's edge), it branches on this, so every number type takes the
// same branch as double does.
#ifndef MORVANTIC_MODEL_VALUE_H
#define MORVANTIC_MODEL_VALUE_H

namespace morvantic {
namespace model {

inline double value(double u) { return u; }

}  // namespace model
}  // namespace morvantic

#endif
