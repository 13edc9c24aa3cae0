/*
 * Puts a C interface over the model's gravity field. Opening builds the field and moves it into a
 * heap handle, the evaluators read it through that handle one point at a time, and closing the
 * handle frees both.
 */
#include "gravity_field.h"

#include "morvantic/gravity.h"

static_assert(MORVANTIC_GRAVITY_MAX_DEGREE == morvantic::model::kGravityMaxDegree, "one largest degree");
// The tide system crosses to the model as a plain int, untranslated, so the two lists must agree
// number by number.
static_assert(int(MORVANTIC_TIDE_UNKNOWN) == morvantic::model::kTideUnknown &&
                  int(MORVANTIC_TIDE_FREE) == morvantic::model::kTideFree &&
                  int(MORVANTIC_ZERO_TIDE) == morvantic::model::kZeroTide &&
                  int(MORVANTIC_MEAN_TIDE) == morvantic::model::kMeanTide,
              "one list of tide systems");

extern "C" MorvanticGravityField *morvantic_gravity_field_open(int source_degree, const double *c, const double *s,
                                                               int degree, int order, int central, double mu,
                                                               double radius, int tide_system) {
    const morvantic::model::GravityFieldSource source{source_degree, c,  s,      degree,     order,
                                                      central,       mu, radius, tide_system};
    std::unique_ptr<morvantic::model::GravityField> field = morvantic::model::GravityField::make(source);
    if (!field) return nullptr;
    MorvanticGravityField *handle = new (std::nothrow) MorvanticGravityField;
    // If the handle could not be allocated, the local pointer still owns the field and frees it on
    // return; the caller gets null, as for a source that makes no field.
    if (handle) handle->field = std::move(field);
    return handle;
}

extern "C" void morvantic_gravity_field_close(MorvanticGravityField *field) { delete field; }

extern "C" int morvantic_gravity_accelerations(const MorvanticGravityField *field, size_t n, const double *positions,
                                               double *accelerations) {
    // With n = 0 null arrays are accepted, and the call succeeds without touching them.
    if (field == nullptr || (n > 0 && (positions == nullptr || accelerations == nullptr))) return 0;
    for (size_t i = 0; i < n; ++i)
        morvantic::model::gravity_acceleration(*field->field, positions + 3 * i, accelerations + 3 * i);
    return 1;
}

extern "C" int morvantic_gravity_potentials(const MorvanticGravityField *field, size_t n, const double *positions,
                                            double *potentials) {
    if (field == nullptr || (n > 0 && (positions == nullptr || potentials == nullptr))) return 0;
    // Positions are packed by threes, potentials singly: point 2 is read from entry 6 and written
    // to entry 2.
    for (size_t i = 0; i < n; ++i)
        potentials[i] = morvantic::model::gravity_potential(*field->field, positions + 3 * i);
    return 1;
}
