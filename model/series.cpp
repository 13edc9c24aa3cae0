#include "series.h"

#include <cmath>

namespace morvantic {
namespace model {

constexpr int kStride = kMaxSeriesOrder + 1;

// Inverses 1/k rounded once, as the Taylor method's recurrences use them.
struct Inverses {
    double value[kMaxSeriesOrder + 2];
    constexpr Inverses() : value() {
        for (int k = 1; k < kMaxSeriesOrder + 2; ++k) value[k] = 1.0 / k;
    }
};
constexpr Inverses kInverse;

// What the recorder reads of the tracks: one input node per track component, made once.
struct RecTime {
    SeriesModel *self;
    void vector(const Model &, int track, Rec out[3]) const {
        for (const SeriesModel::TrackInput &input : self->tracks_)
            if (input.track == track) {
                for (int i = 0; i < 3; ++i) out[i] = Rec{&self->tape_, input.node[i]};
                return;
            }
        SeriesModel::TrackInput input{track, {}};
        for (int i = 0; i < 3; ++i) {
            input.node[i] = self->tape_.push(Op::input, -1, -1, 0.0);
            out[i] = Rec{&self->tape_, input.node[i]};
        }
        self->tracks_.push_back(input);
    }
    void constant(double k, Rec &out) const { out = Rec{&self->tape_, self->tape_.push(Op::constant, -1, -1, k)}; }
    // cos and sin of theta0 + omega t as inputs, their series known in closed form.
    void angle(double theta0, double omega, Rec &c, Rec &s) const {
        for (const SeriesModel::AngleInput &input : self->angles_)
            if (input.theta0 == theta0 && input.omega == omega) {
                c = Rec{&self->tape_, input.cos_node};
                s = Rec{&self->tape_, input.sin_node};
                return;
            }
        SeriesModel::AngleInput input{theta0, omega, self->tape_.push(Op::input, -1, -1, 0.0),
                                      self->tape_.push(Op::input, -1, -1, 0.0)};
        self->angles_.push_back(input);
        c = Rec{&self->tape_, input.cos_node};
        s = Rec{&self->tape_, input.sin_node};
    }
};

SeriesModel::SeriesModel(const Model &model) : model_(model) {
    if (model.groups.size() == 1 && model.fields.empty() && model.others.empty() && !model.point_mass_alone) {
        const ZonalGroup &g = model.groups.front();
        if (g.central && g.max_degree == 2 && g.track >= 0) {
            axis_track_ = g.track;
            j2_term_ = 1.5 * ((EARTH_MU * g.coefficient[2]) * (EARTH_RADIUS * EARTH_RADIUS));
        }
    }
    Rec x[3], v[3], a[3];
    for (int i = 0; i < 3; ++i) {
        x_[i] = tape_.push(Op::input, -1, -1, 0.0);
        x[i] = Rec{&tape_, x_[i]};
    }
    for (int i = 0; i < 3; ++i) {
        v_[i] = tape_.push(Op::input, -1, -1, 0.0);
        v[i] = Rec{&tape_, v_[i]};
    }
    const RecTime time{this};
    acceleration(model, time, x, v, a);
    for (int i = 0; i < 3; ++i) a_[i] = a[i].id;
    c_.assign(tape_.nodes.size() * kStride, 0.0);
}

// The point mass and J2 about an axis p(t) (a cubic in time within the step), as the library's
// own series with the axis in place of z: with U = p.x,
//   S = x.x, P = S^(-3/2), F = P / S, M = U^2 / S, Q = -mu P + K (5 M - 1) F, G = F U,
//   a = x Q - 2 K G p,
// each coefficient a sum over those below it (K = 3/2 mu J2 R^2).
void SeriesModel::axis_series(const double y[6], double t, int order, double x[3][kMaxSeriesOrder + 1],
                              double v[3][kMaxSeriesOrder + 1]) const {
    constexpr int kMax = kMaxSeriesOrder;
    double p[4][3];
    model_.tracks[axis_track_].coefficients(t, p);
    double u[kMax + 1], w[kMax + 1], sq[kMax + 1], pw[kMax + 1], f[kMax + 1], m[kMax + 1], q[kMax + 1], g[kMax + 1];
    for (int i = 0; i < 3; ++i) {
        x[i][0] = y[i];
        v[i][0] = y[3 + i];
    }
    const double K = j2_term_;
    double inverse_s0 = 0.0;
    for (int k = 0; k < order && k < kMax; ++k) {
        double uk = 0.0, sk = 0.0, wk = 0.0;
        for (int j = 0; j <= k && j < 4; ++j)
            uk = uk + ((p[j][0] * x[0][k - j] + p[j][1] * x[1][k - j]) + p[j][2] * x[2][k - j]);
        u[k] = uk;
        for (int j = 0; j <= k; ++j) {
            sk = sk + ((x[0][j] * x[0][k - j] + x[1][j] * x[1][k - j]) + x[2][j] * x[2][k - j]);
            wk = wk + u[j] * u[k - j];
        }
        sq[k] = sk, w[k] = wk;
        if (k == 0) {
            inverse_s0 = 1.0 / sq[0];
            pw[0] = 1.0 / (sq[0] * std::sqrt(sq[0]));
            f[0] = pw[0] * inverse_s0;
            m[0] = w[0] * inverse_s0;
        } else {
            // k s0 P[k] = sum_j (-3/2 (k-j) - j) S[k-j] P[j]; S F = P; S M = W.
            double power = 0.0, reciprocal = 0.0, ratio = 0.0;
            for (int j = 0; j < k; ++j) {
                power = power + ((-1.5 * (k - j) - j) * sq[k - j]) * pw[j];
                reciprocal = reciprocal + f[j] * sq[k - j];
                ratio = ratio + m[j] * sq[k - j];
            }
            pw[k] = (power * inverse_s0) * kInverse.value[k];
            f[k] = (pw[k] - reciprocal) * inverse_s0;
            m[k] = (w[k] - ratio) * inverse_s0;
        }
        double n = 0.0, gk = 0.0;
        for (int j = 0; j <= k; ++j) {
            n = n + (j == 0 ? 5.0 * m[0] - 1.0 : 5.0 * m[j]) * f[k - j];
            gk = gk + f[j] * u[k - j];
        }
        q[k] = (-EARTH_MU) * pw[k] + K * n;
        g[k] = gk;
        for (int i = 0; i < 3; ++i) {
            double a = 0.0, b = 0.0;
            for (int j = 0; j <= k; ++j) a = a + x[i][j] * q[k - j];
            for (int j = 0; j <= k && j < 4; ++j) b = b + p[j][i] * g[k - j];
            v[i][k + 1] = (a - (2.0 * K) * b) * kInverse.value[k + 1];
            x[i][k + 1] = v[i][k] * kInverse.value[k + 1];
        }
    }
}

void SeriesModel::series(const double y[6], double t, int order, double x[3][kMaxSeriesOrder + 1],
                         double v[3][kMaxSeriesOrder + 1]) const {
    if (axis_track_ >= 0) {
        axis_series(y, t, order, x, v);
        return;
    }
    double *c = c_.data();
    const std::vector<Node> &nodes = tape_.nodes;
    const std::size_t n = nodes.size();
    for (std::size_t i = 0; i < n; ++i)
        if (nodes[i].op == Op::constant) {
            c[i * kStride] = nodes[i].k;
            for (int k = 1; k < kStride; ++k) c[i * kStride + k] = 0.0;
        }
    for (const TrackInput &input : tracks_) {
        double coefficients[4][3];
        model_.tracks[input.track].coefficients(t, coefficients);
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < kStride; ++k) c[input.node[i] * kStride + k] = k < 4 ? coefficients[k][i] : 0.0;
    }
    for (const AngleInput &input : angles_) {
        // d cos / dt = -omega sin, d sin / dt = omega cos, coefficient by coefficient.
        double *cc = c + input.cos_node * kStride, *ss = c + input.sin_node * kStride;
        const double theta = input.theta0 + input.omega * t;
        cc[0] = std::cos(theta);
        ss[0] = std::sin(theta);
        for (int k = 1; k < kStride; ++k) {
            cc[k] = (-input.omega * ss[k - 1]) * kInverse.value[k];
            ss[k] = (input.omega * cc[k - 1]) * kInverse.value[k];
        }
    }
    for (int i = 0; i < 3; ++i) {
        x[i][0] = y[i];
        v[i][0] = y[3 + i];
    }
    for (int k = 0; k < order && k < kMaxSeriesOrder; ++k) {
        for (int i = 0; i < 3; ++i) {
            c[x_[i] * kStride + k] = x[i][k];
            c[v_[i] * kStride + k] = v[i][k];
        }
        for (std::size_t i = 0; i < n; ++i) {
            const Node &node = nodes[i];
            double *r = c + i * kStride;
            const double *a = node.a >= 0 ? c + node.a * kStride : nullptr;
            const double *b = node.b >= 0 ? c + node.b * kStride : nullptr;
            switch (node.op) {
                case Op::input:
                case Op::constant: break;
                case Op::add: r[k] = a[k] + b[k]; break;
                case Op::sub: r[k] = a[k] - b[k]; break;
                case Op::neg: r[k] = -a[k]; break;
                case Op::add_k: r[k] = k == 0 ? a[0] + node.k : a[k]; break;
                case Op::k_sub: r[k] = k == 0 ? node.k - a[0] : -a[k]; break;
                case Op::mul_k: r[k] = a[k] * node.k; break;
                case Op::div_k: r[k] = a[k] / node.k; break;
                case Op::k_div: {
                    if (k == 0) {
                        r[0] = node.k / a[0];
                        break;
                    }
                    double sum = r[0] * a[k];
                    for (int j = 1; j < k; ++j) sum = sum + r[j] * a[k - j];
                    r[k] = -sum / a[0];
                    break;
                }
                case Op::mul: {
                    double sum = a[0] * b[k];
                    for (int j = 1; j <= k; ++j) sum = sum + a[j] * b[k - j];
                    r[k] = sum;
                    break;
                }
                case Op::div: {
                    if (k == 0) {
                        r[0] = a[0] / b[0];
                        break;
                    }
                    double sum = r[0] * b[k];
                    for (int j = 1; j < k; ++j) sum = sum + r[j] * b[k - j];
                    r[k] = (a[k] - sum) / b[0];
                    break;
                }
                case Op::sqrt: {
                    if (k == 0) {
                        r[0] = std::sqrt(a[0]);
                        break;
                    }
                    double sum = 0.0;
                    for (int j = 1; j < k; ++j) sum = sum + r[j] * r[k - j];
                    r[k] = (a[k] - sum) / (r[0] + r[0]);
                    break;
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            v[i][k + 1] = c[a_[i] * kStride + k] * kInverse.value[k + 1];
            x[i][k + 1] = v[i][k] * kInverse.value[k + 1];
        }
    }
}

}  // namespace model
}  // namespace morvantic
