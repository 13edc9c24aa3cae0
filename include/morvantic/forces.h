/* The force terms, one line each, and the C surface that composes them into a model.
 *
 * A line names the term (its name everywhere), what it depends on besides the position (TIME
 * where it reads a track: a body, the Earth's axis; VELOCITY where it reads the velocity) and
 * whether the Taylor method takes it (1: its series are derived from its code; 0: it branches
 * on values, the shadow's edges or an atmosphere's tables, so it has none and is refused).
 * Adding a term: its header in model/, one line here, one case in model/model.h's dispatch, one
 * row in the Python package's force registry and one row in the term test table. Every term is
 * written once over the number type, so the integrators, the dense output, events and the
 * Taylor method's series all take it. */
#ifndef MORVANTIC_FORCES_H
#define MORVANTIC_FORCES_H

#include <stddef.h>

#define MORVANTIC_FORCE_TERMS(TERM)                 \
    TERM(point_mass, 0, 1)                          \
    TERM(j2, MORVANTIC_DEPENDS_TIME, 1)             \
    TERM(j3, MORVANTIC_DEPENDS_TIME, 1)             \
    TERM(j4, MORVANTIC_DEPENDS_TIME, 1)             \
    TERM(j5, MORVANTIC_DEPENDS_TIME, 1)             \
    TERM(j6, MORVANTIC_DEPENDS_TIME, 1)             \
    TERM(gravity, MORVANTIC_DEPENDS_TIME, 1)        \
    TERM(sun, MORVANTIC_DEPENDS_TIME, 1)            \
    TERM(moon, MORVANTIC_DEPENDS_TIME, 1)           \
    TERM(mercury, MORVANTIC_DEPENDS_TIME, 1)        \
    TERM(venus, MORVANTIC_DEPENDS_TIME, 1)          \
    TERM(mars, MORVANTIC_DEPENDS_TIME, 1)           \
    TERM(jupiter, MORVANTIC_DEPENDS_TIME, 1)        \
    TERM(saturn, MORVANTIC_DEPENDS_TIME, 1)         \
    TERM(uranus, MORVANTIC_DEPENDS_TIME, 1)         \
    TERM(neptune, MORVANTIC_DEPENDS_TIME, 1)        \
    TERM(solar_pressure, MORVANTIC_DEPENDS_TIME, 0) \
    TERM(drag, MORVANTIC_DEPENDS_TIME | MORVANTIC_DEPENDS_VELOCITY, 0)

#ifdef __cplusplus
extern "C" {
#endif

/* What a term may depend on besides the position; TIME only where its parameters name a track. */
enum { MORVANTIC_DEPENDS_VELOCITY = 1, MORVANTIC_DEPENDS_TIME = 2 };

#define MORVANTIC_TERM_ENUM(name, depends, series) MORVANTIC_TERM_##name,
enum { MORVANTIC_FORCE_TERMS(MORVANTIC_TERM_ENUM) MORVANTIC_TERM_KINDS };
#undef MORVANTIC_TERM_ENUM

/* One term of a model. Zonal terms (j2 to j6): `value[0]` is J_n (unnormalised, -C_n0), the
 * axis the unit vector value[1..3] when `track` is -1, else the vector track `track` of the
 * model (the Earth's axis as it moves, in the states' frame). The point mass reads nothing.
 * The gravity field (`field`, a MorvanticGravityField that must outlive the model) acts in the
 * Earth-fixed frame, whose rotation to the states' frame is L(t) R3(-theta(t)) W(t): the
 * columns of L are tracks `track` to `track` + 2, those of W (polar motion) the next three,
 * and theta = value[0] + value[1] t the Earth's rotation, exact in time; L holds the slow rest
 * (precession, nutation and UT1's drift from the linear angle).
 * The Sun, the Moon and the planets (third bodies): `track` the body's geocentric position,
 * value[0] its GM.
 * Solar pressure: `track` the Sun's position, value[0] C_R A / m (m^2/kg), value[1] the shadow
 * (0 none, 1 cylindrical, 2 conical).
 * Drag: `track` to `track` + 5 the Earth's rotation as for the field (the air turns with it),
 * value[0] C_D A / m (m^2/kg), value[1] the atmosphere (MORVANTIC_ATMOSPHERE_*), value[2] and
 * value[3] the rotation's angle and rate; Harris-Priester: `sun` the Sun's track, value[4] its
 * cosine exponent; NRLMSISE-00: value[4..6] F10.7, its 81-day mean and Ap, value[7] the UT day
 * of the year and value[8] the UT seconds of that day at t = 0. The Taylor method takes the
 * exponential atmosphere alone; no term but drag reads `sun`. */
typedef struct MorvanticForceTerm {
    int kind;
    int track;
    double value[9];
    const void *field;
    int sun;
} MorvanticForceTerm;

/* A vector at `count` nodes t0 + k * step (s from the start of the runs the model serves),
 * six doubles a node (the vector, then its rate); cubic Hermite in between. */
typedef struct MorvanticTrack {
    size_t count;
    double t0, step;
    const double *nodes;
} MorvanticTrack;

typedef struct MorvanticModel MorvanticModel;

size_t morvantic_force_term_count(void);
/* Null past the end of the list. */
const char *morvantic_force_term_name(size_t kind);
/* MORVANTIC_DEPENDS_* flags, or -1 past the end. */
int morvantic_force_term_depends(size_t kind);
/* 1 where the Taylor method takes the term, 0 where not, -1 past the end. */
int morvantic_force_term_has_series(size_t kind);

/* The index of the first term no model can take (an unknown kind, a term listed twice, a
 * parameter out of range, a track that is not there), or -1 when all are sound. */
long morvantic_model_check(const MorvanticForceTerm *terms, size_t count, size_t track_count);
/* A model summing `terms` in the list's order, whatever order they come in; it copies what it
 * is given. Null when morvantic_model_check refuses a term or memory is short. A model of the
 * point mass and J2 about the z axis (J2 = EARTH_J2) is the library's own force model, bit for
 * bit. */
MorvanticModel *morvantic_model_open(const MorvanticForceTerm *terms, size_t count, const MorvanticTrack *tracks,
                                     size_t track_count);
/* The same model read in reversed time, for a backward run (MorvanticRunOptions.backward): at
 * time s and state (r, w) its acceleration is that of morvantic_model_open's model at t = -s
 * and (r, -w). The tracks and the Earth's rotation are given in t, as for the forward model;
 * null also where a track's last node lies at a time whose negation is not finite. */
MorvanticModel *morvantic_model_open_reversed(const MorvanticForceTerm *terms, size_t count,
                                              const MorvanticTrack *tracks, size_t track_count);
int morvantic_model_is_reversed(const MorvanticModel *model);
/* 1 where the model is the library's own force model (point mass + J2 about z). */
int morvantic_model_is_seed(const MorvanticModel *model);
/* MORVANTIC_DEPENDS_* flags of the model as a whole. */
int morvantic_model_depends(const MorvanticModel *model);
void morvantic_model_close(MorvanticModel *model);

#ifdef __cplusplus
}
#endif

#endif
