// The variational equations along a run's steps. The run chooses its steps from the state
// alone; here each step is taken again on the augmented system (state and Phi) with the same
// tableau, so Phi is the method's own solution of dPhi/dt = A Phi on the run's steps. A comes
// from the model's terms evaluated on dual numbers.
#include "morvantic/variational.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dual.h"
#include "model.h"
#include "morvantic/engine.h"
#include "morvantic/methods.h"

namespace morvantic {
namespace model {

// Track values carry no derivative with respect to the state.
template <int M>
struct DualTime {
    double t;
    double seconds() const { return t; }
    void vector(const Model &m, int track, Dual<M> out[3]) const {
        double v[3];
        m.tracks[track].value(t, v);
        for (int i = 0; i < 3; ++i) out[i] = dual_constant<M>(v[i]);
    }
    void constant(double k, Dual<M> &out) const { out = dual_constant<M>(k); }
    void angle(double theta0, double omega, Dual<M> &c, Dual<M> &s) const {
        double cv, sv;
        ValueTime{t}.angle(theta0, omega, cv, sv);
        c = dual_constant<M>(cv);
        s = dual_constant<M>(sv);
    }
};

}  // namespace model

namespace {

constexpr std::size_t kMaxColumns = 6 + MORVANTIC_STM_MAX_PARAMETERS;
// Substeps of one step at most.
constexpr double kMaxPieces = 64.0;

// The substeps of `fraction` of a step cut into `pieces`: at least one.
std::size_t substeps(double pieces, double fraction) {
    const double count = std::ceil(pieces * fraction);
    if (!(count >= 1.0)) return 1;
    return count < kMaxPieces ? static_cast<std::size_t>(count) : static_cast<std::size_t>(kMaxPieces);
}

// The library's own force model (point mass and J2 about z) as a run-time model, for its
// derivatives: its values differ from the published function's by roundings at most.
model::Model seed_model() {
    model::Model m;
    model::Term point{};
    point.kind = MORVANTIC_TERM_point_mass;
    point.track = -1;
    model::Term j2{};
    j2.kind = MORVANTIC_TERM_j2;
    j2.track = -1;
    j2.value[0] = EARTH_J2;
    j2.value[3] = 1.0;
    m.terms = {point, j2};
    m.seed = false;
    model::prepare(m);
    return m;
}

struct Variational {
    const model::Model *model;
    model::Model own;  // the seed's, where `model` is the library's own
    bool velocity;
    std::size_t columns;
    std::size_t parameters;
    std::vector<model::Term> parameter_terms[MORVANTIC_STM_MAX_PARAMETERS];  // value[0] per unit of p
    const RKSolver *solver;
    const SymplecticSolver *symplectic = nullptr;  // in place of `solver` for a symplectic run
    // Where the force reads the position alone, the tableau as a Nystrom method (second_order_step).
    double aa[25][25];  // A A
    double c1[25];      // the rows of A summed
    double ba[25];      // b A
    double b1;          // b summed

    void prepare_second_order() {
        const std::size_t stages = solver->num_stages;
        const double(*A)[25] = solver->weights->A;
        b1 = 0.0;
        for (std::size_t i = 0; i < stages; ++i) {
            c1[i] = 0.0;
            ba[i] = 0.0;
            for (std::size_t j = 0; j < stages; ++j) {
                c1[i] = c1[i] + A[i][j];
                double sum = 0.0;
                for (std::size_t l = 0; l < stages; ++l) sum = sum + A[i][l] * A[l][j];
                aa[i][j] = sum;
            }
            b1 = b1 + solver->weights->b[i];
        }
        for (std::size_t j = 0; j < stages; ++j)
            for (std::size_t i = 0; i < stages; ++i) ba[j] = ba[j] + solver->weights->b[i] * A[i][j];
    }

    // The augmented state w: y, then Phi row by row (C columns). dw/dt: f(t, y), and A Phi with
    // the parameters' d a / d p added to their columns, for a force that reads the velocity.
    template <std::size_t C>
    void derivative(double t, const double *w, double *dw) const {
        const double *y = w;
        const double *phi = w + 6;
        double g[3][3], h[3][3];
        double a[3];
        model::Dual<6> x[3], v[3], acc[3];
        for (int i = 0; i < 3; ++i) {
            x[i] = model::dual_constant<6>(y[i]);
            x[i].d[i] = 1.0;
            v[i] = model::dual_constant<6>(y[3 + i]);
            v[i].d[3 + i] = 1.0;
        }
        model::acceleration(*model, model::DualTime<6>{t}, x, v, acc);
        for (int i = 0; i < 3; ++i) {
            a[i] = acc[i].v;
            for (int j = 0; j < 3; ++j) {
                g[i][j] = acc[i].d[j];
                h[i][j] = acc[i].d[3 + j];
            }
        }
        for (int k = 0; k < 3; ++k) {
            dw[k] = y[3 + k];
            dw[3 + k] = a[k];
        }
        double *dphi = dw + 6;
        for (std::size_t k = 0; k < 3 * C; ++k) dphi[k] = phi[3 * C + k];
        for (int i = 0; i < 3; ++i) {
            double *row = dphi + (3 + i) * C;
            for (std::size_t c = 0; c < C; ++c)
                row[c] = (g[i][0] * phi[c] + g[i][1] * phi[C + c]) + g[i][2] * phi[2 * C + c];
            for (std::size_t c = 0; c < C; ++c)
                row[c] = row[c] + ((h[i][0] * phi[3 * C + c] + h[i][1] * phi[4 * C + c]) + h[i][2] * phi[5 * C + c]);
        }
        for (std::size_t k = 0; k < parameters; ++k) {
            double b[3];
            parameter_acceleration(k, t, y, b);
            for (int i = 0; i < 3; ++i) dphi[(3 + i) * C + 6 + k] = dphi[(3 + i) * C + 6 + k] + b[i];
        }
    }

    // d a / d p_k: the terms of its kind, each linear in its value[0], at value[0] / p_k.
    void parameter_acceleration(std::size_t k, double t, const double y[6], double out[3]) const {
        const model::ValueTime time{t};
        out[0] = out[1] = out[2] = 0.0;
        for (const model::Term &term : parameter_terms[k]) {
            double b[3];
            if (term.kind == MORVANTIC_TERM_solar_pressure) {
                double sun[3];
                time.vector(*model, term.track, sun);
                model::SolarPressureParams p{
                    model::kSolarPressure, model::kAstronomicalUnit, 1.0, term.value[0],
                    model::ShadowParams{static_cast<int>(term.value[1]), EARTH_RADIUS, model::kSunRadius}};
                model::solar_pressure_acceleration(p, y, sun, b);
            } else {
                model::drag_term_acceleration(*model, time, term, y, y + 3, t, b);
            }
            for (int i = 0; i < 3; ++i) out[i] = out[i] + b[i];
        }
    }

    // One step of length h of the augmented system from w, in place. Phi's increment is summed
    // over the stages first and added once, its rounding carried in `carry` to the next step
    // (two-sum): over thousands of steps Phi then gathers no rounding per step, which det Phi = 1
    // shows to about 1e-10 over a day otherwise.
    template <std::size_t C>
    void step(double t, double *w, double *carry, double h) const {
        constexpr std::size_t N = 6 + 6 * C;
        const double(*A)[25] = solver->weights->A;
        const double *b = solver->weights->b;
        const double *c = solver->weights->c;
        const std::size_t stages = solver->num_stages;
        double k[25][N];
        for (std::size_t i = 0; i < stages; ++i) {
            double z[N];
            std::memcpy(z, w, sizeof z);
            for (std::size_t j = 0; j < i; ++j) {
                const double a = A[i][j];
                if (a == 0.0) continue;
                const double ha = h * a;
                for (std::size_t q = 0; q < N; ++q) z[q] = z[q] + ha * k[j][q];
            }
            derivative<C>(t + h * c[i], z, k[i]);
        }
        double increment[N] = {};
        for (std::size_t i = 0; i < stages; ++i) {
            if (b[i] == 0.0) continue;
            const double hb = h * b[i];
            for (std::size_t q = 0; q < N; ++q) increment[q] = increment[q] + hb * k[i][q];
        }
        for (std::size_t q = 0; q < 6; ++q) w[q] = w[q] + increment[q];
        add_carried(w + 6, increment + 6, carry + 6, N - 6);
    }

    // The positions' part q = (x, Phi's rows 0..2) to the accelerations' F = (a, G Phi's rows
    // 0..2 + the parameters' d a / d p), for a force of the position alone.
    template <std::size_t C>
    void acceleration_of_positions(double t, const double *q, double *f) const {
        model::Dual<3> x[3], v[3], acc[3];
        for (int i = 0; i < 3; ++i) {
            x[i] = model::dual_constant<3>(q[i]);
            x[i].d[i] = 1.0;
            v[i] = model::dual_constant<3>(0.0);
        }
        model::acceleration(*model, model::DualTime<3>{t}, x, v, acc);
        const double *phi = q + 3;
        for (int i = 0; i < 3; ++i) {
            f[i] = acc[i].v;
            double *row = f + 3 + i * C;
            for (std::size_t c = 0; c < C; ++c)
                row[c] = (acc[i].d[0] * phi[c] + acc[i].d[1] * phi[C + c]) + acc[i].d[2] * phi[2 * C + c];
        }
        for (std::size_t k = 0; k < parameters; ++k) {
            const double y[6] = {q[0], q[1], q[2], 0.0, 0.0, 0.0};
            double b[3];
            parameter_acceleration(k, t, y, b);
            for (int i = 0; i < 3; ++i) f[3 + i * C + 6 + k] = f[3 + i * C + 6 + k] + b[i];
        }
    }

    // One step of the same tableau on q' = p, p' = F(t, q), written as a Nystrom method: the
    // stages need the positions alone, Q_i = q + h c_i p + h^2 sum_l (A A)_il F_l, which halves
    // the sums over the stages. q and p as in acceleration_of_positions; carry as step's.
    template <std::size_t C>
    void second_order_step(double t, double *q, double *p, double *carry, double h) const {
        constexpr std::size_t N = 3 + 3 * C;
        const double *c = solver->weights->c;
        const double *b = solver->weights->b;
        const std::size_t stages = solver->num_stages;
        const double h2 = h * h;
        double f[25][N];
        for (std::size_t i = 0; i < stages; ++i) {
            double z[N];
            const double hc = h * c1[i];
            for (std::size_t k = 0; k < N; ++k) z[k] = q[k] + hc * p[k];
            for (std::size_t l = 0; l < i; ++l) {
                const double a = aa[i][l];
                if (a == 0.0) continue;
                const double ha = h2 * a;
                for (std::size_t k = 0; k < N; ++k) z[k] = z[k] + ha * f[l][k];
            }
            acceleration_of_positions<C>(t + h * c[i], z, f[i]);
        }
        double dq[N], dp[N];
        const double hb1 = h * b1;
        for (std::size_t k = 0; k < N; ++k) {
            dq[k] = hb1 * p[k];
            dp[k] = 0.0;
        }
        for (std::size_t i = 0; i < stages; ++i) {
            const double wq = h2 * ba[i], wp = h * b[i];
            for (std::size_t k = 0; k < N; ++k) {
                dq[k] = dq[k] + wq * f[i][k];
                dp[k] = dp[k] + wp * f[i][k];
            }
        }
        add_carried(q, dq, carry, N);
        add_carried(p, dp, carry + N, N);
    }

    // u += du, the rounding of each sum carried to the next (two-sum).
    static void add_carried(double *u, const double *du, double *carry, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const double add = du[k] + carry[k];
            const double sum = u[k] + add;
            const double kept = sum - u[k];
            carry[k] = (u[k] - (sum - kept)) + (add - kept);
            u[k] = sum;
        }
    }

    // The tangent map of one drift-kick step (symplectic/driver.cpp): each drift moves q by
    // p c h, each kick p by F d h at the time the drifts before it reached. Phi is then the
    // derivative of the method's own map, symplectic as the map is.
    template <std::size_t C>
    void symplectic_step(double t, double *q, double *p, double *carry, double h) const {
        constexpr std::size_t N = 3 + 3 * C;
        double drifted = 0.0, f[N], dq[N], dp[N];
        for (std::size_t k = 0; k < symplectic->num_stages; ++k) {
            const double c = symplectic->c[k], d = symplectic->d[k];
            for (std::size_t i = 0; i < N; ++i) dq[i] = (p[i] * c) * h;
            add_carried(q, dq, carry, N);
            drifted = drifted + c;
            acceleration_of_positions<C>(t + drifted * h, q, f);
            for (std::size_t i = 0; i < N; ++i) dp[i] = (f[i] * d) * h;
            add_carried(p, dp, carry + N, N);
        }
    }

    // From (t0, y0, phi0) over h in `count` equal substeps, Phi into phi_out; `carry` Phi's
    // rounding carried from step to step (zero for a step alone).
    template <std::size_t C>
    void advance(double t0, const double y0[6], const double *phi0, double h, std::size_t count, double *phi_out,
                 double *carry) const {
        double w[6 + 6 * C];
        std::memcpy(w, y0, 6 * sizeof(double));
        std::memcpy(w + 6, phi0, 6 * C * sizeof(double));
        const double piece = h / static_cast<double>(count);
        if (velocity) {
            for (std::size_t s = 0; s < count; ++s) step<C>(t0 + static_cast<double>(s) * piece, w, carry, piece);
            std::memcpy(phi_out, w + 6, 6 * C * sizeof(double));
            return;
        }
        double q[3 + 3 * C], p[3 + 3 * C];
        std::memcpy(q, y0, 3 * sizeof(double));
        std::memcpy(q + 3, phi0, 3 * C * sizeof(double));
        std::memcpy(p, y0 + 3, 3 * sizeof(double));
        std::memcpy(p + 3, phi0 + 3 * C, 3 * C * sizeof(double));
        for (std::size_t s = 0; s < count; ++s) {
            if (symplectic != nullptr)
                symplectic_step<C>(t0 + static_cast<double>(s) * piece, q, p, carry, piece);
            else
                second_order_step<C>(t0 + static_cast<double>(s) * piece, q, p, carry, piece);
        }
        std::memcpy(phi_out, q + 3, 3 * C * sizeof(double));
        std::memcpy(phi_out + 3 * C, p + 3, 3 * C * sizeof(double));
    }

    void advance(double t0, const double y0[6], const double *phi0, double h, std::size_t count, double *phi_out,
                 double *carry) const {
        switch (columns) {
            case 6: return advance<6>(t0, y0, phi0, h, count, phi_out, carry);
            case 7: return advance<7>(t0, y0, phi0, h, count, phi_out, carry);
            default: return advance<8>(t0, y0, phi0, h, count, phi_out, carry);
        }
    }
};

// The tableau a Taylor run's steps are retaken with: the highest-order adaptive pair of the list.
const RKSolver *highest_order_pair() {
    const RKSolver *best = nullptr;
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
        if (morvantic_method_family(i) != RK) continue;
        const RKSolver &rk = morvantic_method_record(i)->rk;
        if (rk.is_adaptive && (best == nullptr || rk.order > best->order)) best = &rk;
    }
    return best;
}

bool prepare(const MorvanticVariationalOptions *options, Variational &v) {
    if (options == nullptr || options->parameters > MORVANTIC_STM_MAX_PARAMETERS) return false;
    const int32_t family = morvantic_method_family(options->method);
    if (family == RK)
        v.solver = &morvantic_method_record(options->method)->rk;
    else if (family == TAYLOR)
        v.solver = highest_order_pair();
    else if (family == SYMPLECTIC)
        v.symplectic = &morvantic_method_record(options->method)->symplectic;
    else
        return false;
    if (v.symplectic != nullptr) {
        if (v.symplectic->num_stages > 0 && (v.symplectic->c == nullptr || v.symplectic->d == nullptr)) return false;
    } else if (v.solver == nullptr || v.solver->num_stages < 1 || v.solver->num_stages > 25) {
        return false;
    }
    if (options->model == nullptr || options->model->seed) {
        v.own = seed_model();
        v.model = &v.own;
    } else {
        v.model = options->model;
    }
    v.velocity = (v.model->depends & MORVANTIC_DEPENDS_VELOCITY) != 0;
    // A drift-kick step splits the motion, which a force of the velocity breaks.
    if (v.symplectic != nullptr && v.velocity) return false;
    if (!v.velocity && v.symplectic == nullptr) v.prepare_second_order();
    v.parameters = options->parameters;
    v.columns = 6 + v.parameters;
    for (std::size_t k = 0; k < v.parameters; ++k) {
        const int kind = options->parameter_kind[k];
        if (kind != MORVANTIC_TERM_drag && kind != MORVANTIC_TERM_solar_pressure) return false;
        const double p = options->parameter_value[k];
        if (!(std::isfinite(p) && p > 0.0)) return false;
        for (const model::Term &term : v.model->terms)
            if (term.kind == kind) {
                model::Term scaled = term;
                scaled.value[0] = term.value[0] / p;
                v.parameter_terms[k].push_back(scaled);
            }
        if (v.parameter_terms[k].empty()) return false;
    }
    return true;
}

}  // namespace
}  // namespace morvantic

extern "C" int morvantic_stm_along(const MorvanticVariationalOptions *options, size_t n, const double *t,
                                   const double *y, double pieces, double *phi) {
    morvantic::Variational v;
    if (!morvantic::prepare(options, v)) return -1;
    const std::size_t size = 6 * v.columns;
    double carry[6 + 6 * morvantic::kMaxColumns] = {};
    for (std::size_t k = 0; k + 1 < n; ++k)
        v.advance(t[k], y + 6 * k, phi + size * k, t[k + 1] - t[k], morvantic::substeps(pieces, 1.0),
                  phi + size * (k + 1), carry);
    return 0;
}

extern "C" int morvantic_stm_sample(const MorvanticVariationalOptions *options, size_t n, const double *t,
                                    const double *y, const double *phi, size_t m, const double *times, double pieces,
                                    double *out) {
    morvantic::Variational v;
    if (!morvantic::prepare(options, v)) return -1;
    if (n == 0) return m == 0 ? 0 : -1;
    const std::size_t size = 6 * v.columns;
    for (std::size_t i = 0; i < m; ++i) {
        const double tau = times[i];
        const std::size_t upper = static_cast<std::size_t>(std::upper_bound(t, t + n, tau) - t);
        const std::size_t k = upper == 0 ? 0 : upper - 1;
        if (tau == t[k]) {
            std::memcpy(out + size * i, phi + size * k, size * sizeof(double));
            continue;
        }
        double carry[6 + 6 * morvantic::kMaxColumns] = {};
        // The part of its step the time is into (of the step before, past the last point).
        const double length = k + 1 < n ? t[k + 1] - t[k] : k > 0 ? t[k] - t[k - 1] : tau - t[k];
        v.advance(t[k], y + 6 * k, phi + size * k, tau - t[k], morvantic::substeps(pieces, (tau - t[k]) / length),
                  out + size * i, carry);
    }
    return 0;
}
