// Taylor series of a model's acceleration along the trajectory, for the Taylor method, derived
// from the same term code as every other number type: the terms are evaluated once on Rec, a
// number that records each operation on a tape, and the tape is then run coefficient by
// coefficient (heyoka's way of writing the physics once). Coefficient k of each operation is a
// sum over the coefficients below it, formed in a fixed order.
#ifndef MORVANTIC_MODEL_SERIES_H
#define MORVANTIC_MODEL_SERIES_H

#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "axis_series.h"
#include "kept_allocation.h"
#include "model.h"

namespace morvantic {
namespace model {

enum class Op : unsigned char { input, constant, add, sub, neg, add_k, k_sub, mul_k, div_k, k_div, mul, div, sqrt };

struct Node {
    Op op;
    int a, b;
    double k;
};

// An operation met again on the same operands is the node already made (terms share r, 1/r).
struct Tape {
    std::vector<Node> nodes;
    std::map<std::tuple<int, int, int, std::uint64_t>, int> made;
    int push(Op op, int a, int b, double k) {
        std::uint64_t bits;
        std::memcpy(&bits, &k, sizeof bits);
        const auto key = std::make_tuple(static_cast<int>(op), a, b, bits);
        if (op != Op::input) {
            const auto found = made.find(key);
            if (found != made.end()) return found->second;
        }
        nodes.push_back(Node{op, a, b, k});
        const int id = static_cast<int>(nodes.size() - 1);
        if (op != Op::input) made.emplace(key, id);
        return id;
    }
};

// A number on a tape: what it was made from, not its value.
struct Rec {
    Tape *tape;
    int id;
};

inline Rec operator+(Rec u, Rec w) { return {u.tape, u.tape->push(Op::add, u.id, w.id, 0.0)}; }
inline Rec operator-(Rec u, Rec w) { return {u.tape, u.tape->push(Op::sub, u.id, w.id, 0.0)}; }
inline Rec operator-(Rec u) { return {u.tape, u.tape->push(Op::neg, u.id, -1, 0.0)}; }
inline Rec operator*(Rec u, Rec w) { return {u.tape, u.tape->push(Op::mul, u.id, w.id, 0.0)}; }
inline Rec operator/(Rec u, Rec w) { return {u.tape, u.tape->push(Op::div, u.id, w.id, 0.0)}; }
// u - k is u + (-k) exactly, and k u is u k.
inline Rec operator+(Rec u, double k) { return {u.tape, u.tape->push(Op::add_k, u.id, -1, k)}; }
inline Rec operator+(double k, Rec u) { return u + k; }
inline Rec operator-(Rec u, double k) { return u + (-k); }
inline Rec operator-(double k, Rec u) { return {u.tape, u.tape->push(Op::k_sub, u.id, -1, k)}; }
inline Rec operator*(Rec u, double k) { return {u.tape, u.tape->push(Op::mul_k, u.id, -1, k)}; }
inline Rec operator*(double k, Rec u) { return u * k; }
inline Rec operator/(Rec u, double k) { return {u.tape, u.tape->push(Op::div_k, u.id, -1, k)}; }
inline Rec operator/(double k, Rec u) { return {u.tape, u.tape->push(Op::k_div, u.id, -1, k)}; }
inline Rec sqrt(Rec u) { return {u.tape, u.tape->push(Op::sqrt, u.id, -1, 0.0)}; }

// The series of one model's acceleration. Not shared between threads: it keeps its workspace.
class SeriesModel : public KeptAllocation<SeriesModel> {
   public:
    explicit SeriesModel(const Model &model);
    // The normalised Taylor coefficients x[k] = x^(k)/k! of the positions and velocities through
    // y at t (s from the start), up to `order` <= kMaxSeriesOrder.
    void series(const double y[6], double t, int order, double x[3][kMaxSeriesOrder + 1],
                double v[3][kMaxSeriesOrder + 1]) const;
    std::size_t size() const { return tape_.nodes.size(); }  // none for a model by hand
    // True where the model is the point mass and J2 about a moving axis, whose series are written
    // out by hand (axis_series) rather than run from the tape.
    bool by_hand() const { return axis_track_ >= 0; }
    static bool written_by_hand(const Model &model);
    // Of a model by hand: the axis's cubic at t and K = 3/2 mu J2 R^2, what axis_series_of reads.
    void axis_inputs(double t, double p[4][3]) const;
    double j2_term() const { return j2_term_; }

   private:
    struct TrackInput {
        int track;
        int node[3];
    };
    struct AngleInput {
        double theta0, omega;
        int cos_node, sin_node;
    };
    friend struct RecTime;
    const Model &model_;
    Tape tape_;
    int x_[3], v_[3], a_[3];
    std::vector<TrackInput> tracks_;
    std::vector<AngleInput> angles_;
    int axis_track_ = -1;
    double j2_term_ = 0.0;  // 3/2 mu J2 R^2
    void axis_series(const double y[6], double t, int order, double x[3][kMaxSeriesOrder + 1],
                     double v[3][kMaxSeriesOrder + 1]) const;
    mutable std::vector<double> c_;  // kMaxSeriesOrder + 1 coefficients a node
};

}  // namespace model
}  // namespace morvantic

#endif
