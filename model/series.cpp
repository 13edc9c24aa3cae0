/*
 * Turns a model's acceleration into Taylor coefficients of position and velocity. The constructor
 * evaluates the acceleration once on recording numbers, which leaves a tape of operations, and the
 * series call then replays that tape one coefficient at a time, since each order of the
 * acceleration gives the next order of the state. Track components and angles enter the tape as
 * inputs, refilled for the time of each call. A point mass with J2 about a tracked axis skips the
 * tape and takes the hand-written series instead.
 */
#include "series.h"

#include <cmath>

namespace morvantic {
namespace model {

// Node i keeps its coefficient k at c_[i * kStride + k].
constexpr int kStride = kMaxSeriesOrder + 1;

// What the recorder reads of the tracks: one input node per track component, made once.
struct RecTime {
    // The terms take the time object by const reference, so its const methods reach the tape
    // through this pointer.
    SeriesModel *self;
    void vector(const Model &, int track, Rec out[3]) const {
        // push never merges inputs, so a second term reading the same track shares nodes, and the
        // operations built on them, only through this search.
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

// A fixed axis (track -1) or any zonal above J2 goes to the tape.
bool SeriesModel::written_by_hand(const Model &model) {
    if (model.groups.size() != 1 || !model.fields.empty() || !model.others.empty() || model.point_mass_alone)
        return false;
    const ZonalGroup &g = model.groups.front();
    return g.central && g.max_degree == 2 && g.track >= 0;
}

// The model is held by reference and its tracks are read again on each series call, so it must
// outlive this object; terms changed later would not reach the tape.
SeriesModel::SeriesModel(const Model &model) : model_(model) {
    if (written_by_hand(model)) {
        const ZonalGroup &g = model.groups.front();
        // A track number here is what sends series() down the hand-written path; the tape and c_
        // stay empty.
        axis_track_ = g.track;
        j2_term_ = 1.5 * ((EARTH_MU * g.coefficient[2]) * (EARTH_RADIUS * EARTH_RADIUS));
        // Its series never read the tape, and recording it would cost a run that takes a step
        // or two more than its steps do.
        return;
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
    // Solar pressure and drag record nothing on Rec, so the series hold only for a model without
    // them.
    acceleration(model, time, x, v, a);
    for (int i = 0; i < 3; ++i) a_[i] = a[i].id;
    // Sized only now, when the number of nodes is final.
    c_.assign(tape_.nodes.size() * kStride, 0.0);
}

// The point mass and J2 about an axis p(t) (a cubic in time within the step), as the library's
// own series with the axis in place of z (axis_series.h).
void SeriesModel::axis_series(const double y[6], double t, int order, double x[3][kMaxSeriesOrder + 1],
                              double v[3][kMaxSeriesOrder + 1]) const {
    double p[4][3];
    model_.tracks[axis_track_].coefficients(t, p);
    axis_series_of(y, p, j2_term_, order, x, v);
}

// Only for a model by hand: otherwise axis_track_ is -1 and no valid index.
void SeriesModel::axis_inputs(double t, double p[4][3]) const { model_.tracks[axis_track_].coefficients(t, p); }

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
        // Each row needs the other's previous coefficient, so the two advance together. With theta
        // = 0 and omega = 2, cc begins 1, 0, -2 and ss 0, 2, 0.
        for (int k = 1; k < kStride; ++k) {
            cc[k] = (-input.omega * ss[k - 1]) * kSeriesInverse[k];
            ss[k] = (input.omega * cc[k - 1]) * kSeriesInverse[k];
        }
    }
    for (int i = 0; i < 3; ++i) {
        x[i][0] = y[i];
        v[i][0] = y[3 + i];
    }
    // On entry the state is known up to coefficient k and every node below k. The pass writes k +
    // 1, hence the stop at kMaxSeriesOrder.
    for (int k = 0; k < order && k < kMaxSeriesOrder; ++k) {
        for (int i = 0; i < 3; ++i) {
            c[x_[i] * kStride + k] = x[i][k];
            c[v_[i] * kStride + k] = v[i][k];
        }
        // A node is pushed after its operands, so one forward pass finds their coefficient k
        // ready.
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
                // A constant shifts only coefficient 0.
                case Op::add_k: r[k] = k == 0 ? a[0] + node.k : a[k]; break;
                case Op::k_sub: r[k] = k == 0 ? node.k - a[0] : -a[k]; break;
                case Op::mul_k: r[k] = a[k] * node.k; break;
                case Op::div_k: r[k] = a[k] / node.k; break;
                // From r a = k, whose coefficients above 0 vanish. For 1 / (1 + tau), r runs 1,
                // -1, 1.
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
                // From r r = a, with r[k] appearing twice in the product. For a = 4, 4, 1 this
                // gives 2, 1, 0. Orders above 0 divide by r[0], so a[0] must be positive.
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
        // Integrates v' = a and x' = v by one order. With v[0] = 3 and a constant acceleration of
        // 6, v[1] = 6, x[1] = 3 and, on the next pass, x[2] = 3.
        for (int i = 0; i < 3; ++i) {
            v[i][k + 1] = c[a_[i] * kStride + k] * kSeriesInverse[k + 1];
            x[i][k + 1] = v[i][k] * kSeriesInverse[k + 1];
        }
    }
}

}  // namespace model
}  // namespace morvantic
