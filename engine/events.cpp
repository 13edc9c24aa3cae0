// Event functions and their crossings. Each step's ends give every function's value and rate;
// a sign change between them brackets a crossing, and so does a cubic through the ends' values
// and rates that swings to the other side inside the step (two crossings in one step) once the
// interpolant confirms it. A bracket is narrowed on the interpolant to 1e-7 s.
#include "events.h"

#include <algorithm>
#include <cmath>

#include "force_model.h"
#include "model.h"
#include "shadow.h"

namespace morvantic {

double norm(const double *a);
double geodetic_height(const double *r, const double *pole, double normal[3]);

namespace {

constexpr double kFlattening = 1.0 / 298.257223563;  // WGS84
constexpr double kEccentricitySquared = kFlattening * (2.0 - kFlattening);
constexpr double kTimeAccuracy = 1e-7;  // s: each crossing to within this
constexpr double kRateStep = 1.0;       // s, of the central differences for the rates without a formula
constexpr int kMostIterations = 200;
constexpr double kGrazeMargin = 0.1;
constexpr int kNewtonSteps = 6;
// The largest angle between the ellipsoid's normal and the geocentric direction (0.19 degrees),
// rounded up: a height's rate is at most the radial speed plus this much of the speed.
constexpr double kNormalTilt = 3.5e-3;

double dot(const double *a, const double *b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

}  // namespace

double norm(const double *a) { return std::sqrt(dot(a, a)); }

// Geodetic height on the ellipsoid about `pole`, and the ellipsoid's normal at its foot:
// Bowring's formula (Survey Review 23 (1976) 323-327), one step from the parametric latitude,
// with each angle kept as its cosine and sine (no trigonometric function). Measured against
// erfa.gc2gd refined to the last bit: within 4 nm from inside the Earth to 8000 km, 2e-8 m at
// geostationary distance; a second step changes nothing above the rounding.
double geodetic_height(const double *r, const double *pole, double normal[3]) {
    const double z = dot(r, pole);
    const double axial[3] = {r[0] - z * pole[0], r[1] - z * pole[1], r[2] - z * pole[2]};
    const double rho = norm(axial);
    const double a = EARTH_RADIUS, b = EARTH_RADIUS * (1.0 - kFlattening), e2 = kEccentricitySquared;
    const double e2_prime = e2 / (1.0 - e2);
    // The parametric latitude's cosine and sine, then the geodetic latitude's.
    const double length = std::sqrt((b * rho) * (b * rho) + (a * z) * (a * z));
    if (length == 0.0) return -b;  // the centre; NaN goes on to the result
    const double cu = (b * rho) / length, su = (a * z) / length;
    const double x = rho - (e2 * a) * ((cu * cu) * cu), y = z + (e2_prime * b) * ((su * su) * su);
    const double l = std::sqrt(x * x + y * y);
    const double c = x / l, s = y / l;
    for (int k = 0; k < 3; ++k) normal[k] = (rho > 0.0 ? c * (axial[k] / rho) : 0.0) + s * pole[k];
    return (rho * c + z * s) - a * std::sqrt(1.0 - e2 * (s * s));
}

namespace {

// The shadow's geometry of model/shadow.h, which solar pressure reads too, on a jet of the
// state's first order: its functions' values and rates at once.
using ShadowJet = model::ShadowGeometry<model::Jet<2>>;
Shadow shadow_geometry(const double *y, const double *sun, const double *sun_rate) {
    const model::Jet<2> x[3] = {{{y[0], y[3]}}, {{y[1], y[4]}}, {{y[2], y[5]}}};
    const model::Jet<2> s[3] = {{{sun[0], sun_rate[0]}}, {{sun[1], sun_rate[1]}}, {{sun[2], sun_rate[2]}}};
    const model::ShadowParams p{model::kConicalShadow, EARTH_RADIUS, model::kSunRadius};
    return model::shadow_geometry(p, x, s);
}

// The penumbra's (sign +1) or the umbra's function, positive outside the shadow, and its rate.
double shadow_function(const Shadow &g, double sign, double &rate) {
    const model::Jet<2> f = sign > 0.0 ? model::penumbra_function(g) : model::umbra_function(g);
    rate = f.c[1];
    return f.c[0];
}

// sin(elevation) over the station, and its rate.
void elevation(const double *y, const Track &station, const Track &zenith, double t, double &value, double &rate) {
    double s[3], ds[3], u[3], du[3];
    station.at(t, s, ds);
    zenith.at(t, u, du);
    const double rho[3] = {y[0] - s[0], y[1] - s[1], y[2] - s[2]};
    const double rho_rate[3] = {y[3] - ds[0], y[4] - ds[1], y[5] - ds[2]};
    const double d = norm(rho);
    const double up = dot(rho, u);
    value = up / d;
    rate = (dot(rho_rate, u) + dot(rho, du)) / d - (up * dot(rho, rho_rate)) / ((d * d) * d);
}

// Whether the path over the h seconds before (t, y) stays above the radius `above`: along the
// conic through y the radius never falls below its periapsis H^2 / (mu (1 + e)), and the path
// leaves that conic by at most f h^2 / 2, f the acceleration beyond the point mass's (at most a
// hundredth of mu / r^2 by the events' acceleration bound), taken at `above`, the radius the
// path is to be kept above: until it reaches that radius, no more pulls it off. Twice that, as
// the reach takes twice what it bounds. A long LEO step (some 500 s) thus passes where a bound
// from the end's own rate and acceleration, which ignores that gravity and the turning cancel
// along an orbit, reaches the ground. Drag can pull harder than that bound on a light
// spacecraft low down, so a model that reads the velocity is left to the other bound.
bool periapsis_clears(const double *y, double h, double above, double acceleration_bound) {
    if (!(above > 0.0)) return false;
    const double *v = y + 3;
    const double moment[3] = {y[1] * v[2] - y[2] * v[1], y[2] * v[0] - y[0] * v[2], y[0] * v[1] - y[1] * v[0]};
    const double moment2 = dot(moment, moment);
    const double pull = (acceleration_bound - 1.0) * EARTH_MU / (above * above);
    // The periapsis above p = above + pull h^2 is H^2 - p mu > p mu e, e^2 = 1 + 2 E H^2 / mu^2,
    // E = v^2 / 2 - mu / r: squared and times r, r A + B > 0 with A = (H^2 - p mu)^2 -
    // p^2 (mu^2 + v^2 H^2) and B = 2 mu p^2 H^2, and where A < 0, B^2 > r^2 A^2. So no square
    // root and no division holds up a step's check. Anything not finite clears nothing.
    const double p = above + pull * (h * h);
    const double lead = moment2 - p * EARTH_MU;
    const double p2 = p * p;
    const double a = lead * lead - p2 * (EARTH_MU * EARTH_MU + dot(v, v) * moment2);
    const double b = (2.0 * EARTH_MU) * (p2 * moment2);
    if (!(lead > 0.0) || !std::isfinite(a) || !std::isfinite(b)) return false;
    if (a >= 0.0) return true;
    const double reach = dot(y, y) * (a * a);
    return std::isfinite(reach) && b * b > reach;
}

// The cubic through (0, g0), (1, g1) with slopes d0, d1 at s.
double cubic(double g0, double g1, double d0, double d1, double s) {
    const double u = 1.0 - s;
    return (g0 * (1.0 + 2.0 * s) + d0 * s) * (u * u) + (g1 * (3.0 - 2.0 * s) - d1 * u) * (s * s);
}

}  // namespace

bool EventSet::add(const MorvanticEventFunction &function) {
    if (function.kind < 0 || function.kind >= MORVANTIC_EVENT_KINDS || function.direction < -1 ||
        function.direction > 1 || !std::isfinite(function.value))
        return false;
    const bool sun = function.kind == MORVANTIC_EVENT_PENUMBRA || function.kind == MORVANTIC_EVENT_UMBRA;
    const bool station = function.kind == MORVANTIC_EVENT_ELEVATION || function.kind == MORVANTIC_EVENT_CULMINATION;
    const long needed = sun ? 1 : station ? 2 : 0;
    if (needed > 0 && (function.track < 0 || static_cast<std::size_t>(function.track) + needed > tracks_.size()))
        return false;
    functions_.push_back(function);
    counts_.push_back(0);
    return true;
}

int EventSet::add_track(std::size_t count, double t0, double step, const double *nodes, bool reversed) {
    Track track;
    if (!track.assign(count, t0, step, nodes) || (reversed && !track.reverse())) return -1;
    tracks_.push_back(std::move(track));
    return static_cast<int>(tracks_.size() - 1);
}

bool EventSet::set_pole_track(int track) {
    if (track < 0 || static_cast<std::size_t>(track) >= tracks_.size()) return false;
    pole_track_ = track;
    return true;
}

bool EventSet::set_pole(const double pole[3]) {
    const double length = norm(pole);
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    for (int k = 0; k < 3; ++k) pole_[k] = pole[k] / length;
    return true;
}

double EventSet::value(const MorvanticEventFunction &function, double t, const double y[6], double *rate) const {
    double normal[3], ignored, sine;
    double &d = rate != nullptr ? *rate : ignored;
    d = NAN;
    switch (function.kind) {
        case MORVANTIC_EVENT_HEIGHT: {
            double moving[3], rate_of_pole[3];
            const double *pole = pole_;
            if (pole_track_ >= 0) {
                // The Earth's axis in the states' frame, polar motion included: unit only at
                // its nodes, so made one here.
                tracks_[pole_track_].at(t, moving, rate_of_pole);
                const double length = norm(moving);
                for (int k = 0; k < 3; ++k) moving[k] /= length;
                pole = moving;
            }
            const double height = geodetic_height(y, pole, normal);
            d = dot(normal, y + 3);
            return height - function.value;
        }
        case MORVANTIC_EVENT_RADIUS: {
            const double r = radius(y);
            d = dot(y, y + 3) / r;
            return r - (EARTH_RADIUS + function.value);
        }
        case MORVANTIC_EVENT_NODE: d = y[5]; return y[2];
        case MORVANTIC_EVENT_APSIS: {
            double dydt[6];
            model::derivative(model_, t, y, mass_, dydt);
            d = dot(y + 3, y + 3) + dot(y, dydt + 3);
            return dot(y, y + 3);
        }
        case MORVANTIC_EVENT_PENUMBRA:
        case MORVANTIC_EVENT_UMBRA: {
            // The penumbra's and the umbra's functions share their geometry.
            if (!(shadow_t_ == t && shadow_track_ == function.track && shadow_y_[0] == y[0] && shadow_y_[1] == y[1] &&
                  shadow_y_[2] == y[2] && shadow_y_[3] == y[3] && shadow_y_[4] == y[4] && shadow_y_[5] == y[5])) {
                double sun[3], sun_rate[3];
                tracks_[function.track].at(t, sun, sun_rate);
                shadow_ = shadow_geometry(y, sun, sun_rate);
                shadow_t_ = t, shadow_track_ = function.track;
                for (int k = 0; k < 6; ++k) shadow_y_[k] = y[k];
            }
            return shadow_function(shadow_, function.kind == MORVANTIC_EVENT_PENUMBRA ? 1.0 : -1.0, d);
        }
        case MORVANTIC_EVENT_ELEVATION:
            elevation(y, tracks_[function.track], tracks_[function.track + 1], t, sine, d);
            return sine - function.value;
        default: {  // culmination
            double sine_rate;
            elevation(y, tracks_[function.track], tracks_[function.track + 1], t, sine, sine_rate);
            return sine_rate;
        }
    }
}

double EventSet::rate(const MorvanticEventFunction &function, double t, const double y[6]) const {
    // Central differences along the state's own motion, for the cubic that only decides where
    // to look.
    double dydt[6], before[6], after[6];
    model::derivative(model_, t, y, mass_, dydt);
    for (int k = 0; k < 6; ++k) {
        before[k] = y[k] - kRateStep * dydt[k];
        after[k] = y[k] + kRateStep * dydt[k];
    }
    return (value(function, t + kRateStep, after) - value(function, t - kRateStep, before)) / (2.0 * kRateStep);
}

double EventSet::reach(const MorvanticEventFunction &function, const double y[6], double h, double rate) const {
    const double r = radius(y);
    const double gravity = model::acceleration_bound(model_) * EARTH_MU / (r * r);  // |a|, J2 included
    switch (function.kind) {
        // Twice what the rate and the largest second derivative give: the height's is at most
        // |a| + v^2 / r, z's |a|.
        case MORVANTIC_EVENT_HEIGHT:
        case MORVANTIC_EVENT_RADIUS: {
            const double v2 = dot(y + 3, y + 3);
            return 2.0 * h * (std::fabs(rate) + h * (gravity + v2 / r));
        }
        case MORVANTIC_EVENT_NODE: return 2.0 * h * (std::fabs(rate) + h * gravity);
        default: return INFINITY;
    }
}

bool EventSet::check(double t0, const double y0[6], double t1, const double y1[6], const StepStates &states,
                     std::vector<FoundEvent> &found, FoundEvent &stop) {
    const std::size_t n = functions_.size();
    const bool opening = !start_ready_;
    if (opening) {
        start_.resize(n);
        for (std::size_t i = 0; i < n; ++i) start_[i].value = value(functions_[i], t0, y0, &start_[i].rate);
        start_ready_ = true;
    }
    const double h = t1 - t0;
    struct Candidate {
        double tau;
        std::size_t which;
        int direction;
    };
    std::vector<Candidate> candidates;  // allocates only when there is one
    // Formed only for a function the height bounds do not clear: those clear nearly every step.
    int finite_ends = -1;
    auto ends_finite = [&] {
        if (finite_ends < 0) {
            finite_ends = 1;
            for (int k = 0; k < 6; ++k) finite_ends = finite_ends && std::isfinite(y0[k]) && std::isfinite(y1[k]);
        }
        return finite_ends == 1;
    };
    auto g_at = [&](const MorvanticEventFunction &function, double tau) {
        double y[6];
        states.at(tau, y);
        return value(function, t0 + tau, y);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const MorvanticEventFunction &function = functions_[i];
        Sample a = start_[i], b;
        if (function.kind == MORVANTIC_EVENT_HEIGHT && h > 0.0) {
            // The ellipsoid lies within the sphere of its equatorial radius, so |r| - R bounds the
            // height from below; where that bound stays beyond what the height can change in the
            // step at both ends, the step crosses nothing and the height itself is not formed.
            const double above = EARTH_RADIUS + function.value;
            const bool conic = model_ == nullptr || !(model_->depends & MORVANTIC_DEPENDS_VELOCITY);
            // The periapsis first: it clears most steps of an orbit, and waits on no square root.
            // Its floor for the next step is then formed only where that step needs it.
            if (conic && periapsis_clears(y1, h, above, model::acceleration_bound(model_))) {
                start_[i] = Sample{NAN, NAN, true};
                continue;
            }
            if (a.floor && std::isnan(a.value)) a.value = (radius(y0) - EARTH_RADIUS) - function.value;
            const double r = radius(y1), speed = norm(y1 + 3);
            const double floor = (r - EARTH_RADIUS) - function.value;
            const double change = 2.0 * h *
                                  ((std::fabs(dot(y1, y1 + 3)) / r + kNormalTilt * speed) +
                                   h * (model::acceleration_bound(model_) * EARTH_MU / (r * r) + (speed * speed) / r));
            if (floor > change && a.value > change) {
                start_[i] = Sample{floor, NAN, true};
                continue;
            }
            if (a.floor) a.value = value(function, t0, y0, &a.rate), a.floor = false;
        }
        b.value = value(function, t1, y1, &b.rate);
        start_[i] = b;
        if (!(h > 0.0) || (function.max_count > 0 && counts_[i] >= function.max_count && !function.terminal)) continue;
        // A state gone non-finite crosses nothing, even where the function reads only its finite
        // parts: the run reports it for what it is.
        if (!ends_finite() || !std::isfinite(a.value) || !std::isfinite(b.value)) continue;
        // A run that starts on a zero stands on neither side of it: leaving it downwards is a
        // crossing at the start, as leaving it upwards is (a start on the surface heading down).
        if (opening && a.value == 0.0 && b.value < 0.0) {
            if (std::isnan(a.rate)) a.rate = rate(function, t0, y0);
            if (!(a.rate >= 0.0)) {
                if (function.direction != 1) candidates.push_back(Candidate{0.0, i, -1});
                continue;
            }
        }
        const bool apart = (a.value > 0.0) != (b.value > 0.0);
        if (!apart) {
            const double far = std::max(reach(function, y0, h, a.rate), reach(function, y1, h, b.rate));
            if (std::fabs(a.value) > far && std::fabs(b.value) > far) continue;
            if (std::isnan(a.rate)) a.rate = rate(function, t0, y0);
            if (std::isnan(b.rate)) b.rate = start_[i].rate = rate(function, t1, y1);
        }
        // Brackets in tau: [lo, hi] with the function non-positive at one end and positive at the other.
        double brackets[2][2];
        int bracket_count = 0;
        const bool above0 = a.value > 0.0;
        if (apart) {
            brackets[bracket_count][0] = 0.0, brackets[bracket_count][1] = h, ++bracket_count;
        } else if (std::isfinite(a.rate) && std::isfinite(b.rate) &&
                   (1.0 - kGrazeMargin) * std::min(std::fabs(a.value), std::fabs(b.value)) <=
                       (4.0 / 27.0) * (std::fabs(a.rate) + std::fabs(b.rate)) * h) {
            // Only then can the cubic come near zero: its end-value weights lie in [0, 1] and sum to
            // 1, its slope weights are at most 4/27 in size. Its turning points are the roots of
            // its derivative, a quadratic in s.
            const double d0 = a.rate * h, d1 = b.rate * h, g0 = a.value, g1 = b.value;
            const double qa = 3.0 * (d0 + d1) + 6.0 * (g0 - g1), qb = -2.0 * (2.0 * d0 + d1) - 6.0 * (g0 - g1), qc = d0;
            double roots[2];
            int root_count = 0;
            if (!std::isfinite(qa) || !std::isfinite(qb) || !std::isfinite(qc)) {
                // Rates too large to form the cubic: a state about to overflow, nothing to find.
            } else if (qa == 0.0) {
                if (qb != 0.0) roots[root_count++] = -qc / qb;
            } else {
                const double discriminant = qb * qb - 4.0 * qa * qc;
                if (discriminant >= 0.0) {
                    const double q = -0.5 * (qb + std::copysign(std::sqrt(discriminant), qb));
                    if (q != 0.0) roots[root_count++] = q / qa, roots[root_count++] = qc / q;
                }
            }
            for (int k = 0; k < root_count && bracket_count == 0; ++k) {
                const double s = roots[k];
                if (!(s > 0.0 && s < 1.0)) continue;
                // The interpolant looks where the cubic crosses, or turns within a tenth of the
                // nearer end's distance of zero: a graze the cubic's own error may hide.
                const double turn = cubic(g0, g1, d0, d1, s);
                if ((turn > 0.0) == above0 && std::fabs(turn) >= kGrazeMargin * std::min(std::fabs(g0), std::fabs(g1)))
                    continue;
                const double tau = s * h;
                const double g = g_at(function, tau);
                if (std::isfinite(g) && (g > 0.0) != above0) {
                    brackets[0][0] = 0.0, brackets[0][1] = tau;
                    brackets[1][0] = tau, brackets[1][1] = h;
                    bracket_count = 2;
                }
            }
        }
        for (int k = 0; k < bracket_count; ++k) {
            double lo = brackets[k][0], hi = brackets[k][1];
            double g_lo = lo == 0.0 ? a.value : g_at(function, lo), g_hi = hi == h ? b.value : g_at(function, hi);
            const bool rising = !(g_lo > 0.0);
            const int direction = rising ? 1 : -1;
            if (function.direction != 0 && function.direction != direction) continue;
            bool lost = false;  // the interpolant went non-finite: no crossing to report
            // Newton's method first, where the function has a rate: kept within the bracket, it
            // lands within a rounding of the root in two or three steps, and one probe past it
            // closes the bracket; Illinois takes what it leaves.
            double tau = lo + (hi - lo) * (g_lo / (g_lo - g_hi));
            for (int step = 0; step < kNewtonSteps && hi - lo > kTimeAccuracy && tau > lo && tau < hi; ++step) {
                double y[6], rate;
                states.at(tau, y);
                const double g = value(function, t0 + tau, y, &rate);
                if (!std::isfinite(g)) {
                    lost = true;
                    break;
                }
                const bool before = (g > 0.0) == (g_lo > 0.0);
                if (before)
                    lo = tau, g_lo = g;
                else
                    hi = tau, g_hi = g;
                const double next = tau - g / rate;
                if (!std::isfinite(next)) break;
                if (std::fabs(next - tau) < 0.1 * kTimeAccuracy) {
                    const double probe =
                        before ? std::min(next + 0.25 * kTimeAccuracy, hi) : std::max(next - 0.25 * kTimeAccuracy, lo);
                    if (probe > lo && probe < hi) {
                        const double g_probe = g_at(function, probe);
                        if (!std::isfinite(g_probe)) {
                            lost = true;
                            break;
                        }
                        if ((g_probe > 0.0) == (g_lo > 0.0))
                            lo = probe, g_lo = g_probe;
                        else
                            hi = probe, g_hi = g_probe;
                    }
                    break;
                }
                tau = next;
            }
            // Illinois regula falsi, with a bisection when a side has stood still twice.
            int stood = 0, side = 0;
            for (int iteration = 0; !lost && iteration < kMostIterations && hi - lo > kTimeAccuracy; ++iteration) {
                double tau = stood >= 2 || !(g_hi != g_lo) ? 0.5 * (lo + hi) : lo + (hi - lo) * (g_lo / (g_lo - g_hi));
                if (!(tau > lo && tau < hi)) tau = 0.5 * (lo + hi);
                const double g = g_at(function, tau);
                if (!std::isfinite(g)) {
                    lost = true;
                    break;
                }
                if ((g > 0.0) == (g_lo > 0.0)) {
                    lo = tau, g_lo = g;
                    if (side == -1)
                        g_hi *= 0.5, ++stood;
                    else
                        stood = 0;
                    side = -1;
                } else {
                    hi = tau, g_hi = g;
                    if (side == 1)
                        g_lo *= 0.5, ++stood;
                    else
                        stood = 0;
                    side = 1;
                }
                if (stood > 2) stood = 2;
            }
            if (lost) continue;
            // A culmination below the station's horizon is no pass.
            if (function.kind == MORVANTIC_EVENT_CULMINATION) {
                double y[6], sine, rate;
                states.at(lo, y);
                elevation(y, tracks_[function.track], tracks_[function.track + 1], t0 + lo, sine, rate);
                if (sine < function.value) continue;
            }
            candidates.push_back(Candidate{lo, i, direction});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &x, const Candidate &y) { return x.tau < y.tau; });
    for (const Candidate &c : candidates) {
        const MorvanticEventFunction &function = functions_[c.which];
        const std::size_t occurrence = ++counts_[c.which];
        if (!function.terminal && function.max_count > 0 && occurrence > function.max_count) continue;
        FoundEvent event;
        event.which = c.which;
        event.direction = c.direction;
        event.t = t0 + c.tau;
        states.at(c.tau, event.y);
        found.push_back(event);
        if (function.terminal && occurrence >= (function.max_count > 0 ? function.max_count : 1)) {
            stop = event;
            return true;
        }
    }
    return false;
}

}  // namespace morvantic

extern "C" void morvantic_geodetic_heights(size_t n, const double *positions, const double *pole, double *heights) {
    double axis[3] = {0.0, 0.0, 1.0}, normal[3];
    if (pole != nullptr) {
        const double length = morvantic::norm(pole);
        if (length > 0.0 && std::isfinite(length))
            for (int k = 0; k < 3; ++k) axis[k] = pole[k] / length;
    }
    for (std::size_t i = 0; i < n; ++i) heights[i] = morvantic::geodetic_height(positions + 3 * i, axis, normal);
}
