// The Earth's central attraction, -mu x / r^3. Depends on the position alone.
#ifndef MORVANTIC_MODEL_POINT_MASS_H
#define MORVANTIC_MODEL_POINT_MASS_H

#include <cmath>

#include "morvantic/types.h"

namespace morvantic {
namespace model {

template <class T>
void point_mass_acceleration(const T x[3], T a[3]) {
    using std::sqrt;
    const T r2 = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T k = (-EARTH_MU) / (r2 * sqrt(r2));
    for (int i = 0; i < 3; ++i) a[i] = k * x[i];
}

}  // namespace model
}  // namespace morvantic

#endif
