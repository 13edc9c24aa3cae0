// The two embedded pairs, Fehlberg 4(5) and Feagin 12(10): their records, every coefficient
// that has a closed form, the structure of Feagin's tableau, the error estimates, and the
// order of each weight set, measured on the Runge-Kutta order conditions (every rooted tree)
// and on quadrature through the step engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "morvantic/rk.h"

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// ---------------------------------------------------------------------------------------------
// Records

struct PairRecord {
    const char *name;
    RKSolver (*constructor)();
    RKErrorCorrelation err_corr;
    std::size_t stages, order;
};

TEST(RkPairRecords, ValuesAndOneStaticTableau) {
    const PairRecord cases[] = {{"rk45", rk45, rk45_err_corr, 6, 5}, {"rk1012", rk1012, rk1012_err_corr, 25, 12}};
    for (const PairRecord &c : cases) {
        const RKSolver s = c.constructor(), again = c.constructor();
        ASSERT_NE(s.weights, nullptr) << c.name;
        EXPECT_EQ(s.err_corr, c.err_corr) << c.name;
        EXPECT_TRUE(s.is_adaptive) << c.name;
        EXPECT_EQ(s.num_stages, c.stages) << c.name;
        EXPECT_EQ(s.order, c.order) << c.name;
        // Every call returns the same record, pointing to the same static tableau.
        EXPECT_EQ(again.weights, s.weights) << c.name;
        EXPECT_EQ(again.err_corr, s.err_corr) << c.name;
        EXPECT_EQ(again.is_adaptive, s.is_adaptive) << c.name;
        EXPECT_EQ(again.num_stages, s.num_stages) << c.name;
        EXPECT_EQ(again.order, s.order) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Structure shared by both tableaus

void expect_explicit_and_consistent(const RKSolver &s) {
    const ButcherTableau &t = *s.weights;
    double weight_sum = 0.0, weight_abs = 0.0;
    for (std::size_t i = 0; i < s.num_stages; ++i) {
        double row = 0.0, row_abs = 0.0;
        for (std::size_t j = 0; j < 25; ++j) {
            if (j >= i) {
                EXPECT_EQ(t.A[i][j], 0.0) << "a[" << i << "][" << j << "] on or above the diagonal";
            } else {
                row += t.A[i][j];
                row_abs += std::fabs(t.A[i][j]);
            }
        }
        // Each node is its row's sum, up to the rounding of the stored entries and of the sum.
        EXPECT_LE(std::fabs(row - t.c[i]), 2 * kEps * row_abs) << "row " << i;
        weight_sum += t.b[i];
        weight_abs += std::fabs(t.b[i]);
    }
    EXPECT_LE(std::fabs(weight_sum - 1.0), 2 * kEps * weight_abs);
}

TEST(RkPairTableaus, ExplicitWithNodesAsRowSumsAndUnitWeightSums) {
    expect_explicit_and_consistent(rk45());
    expect_explicit_and_consistent(rk1012());
}

// ---------------------------------------------------------------------------------------------
// Fehlberg 4(5): every entry is the double nearest to a fraction of two integers.

struct Fraction {
    double num, den;
};

// The fourth-order weights, not stored by the library: the tests derive the embedded method.
const double kFehlbergB4[6] = {25.0 / 216, 0.0, 1408.0 / 2565, 2197.0 / 4104, -1.0 / 5, 0.0};

TEST(Fehlberg45, EveryCoefficientIsTheNearestDoubleToItsFraction) {
    const std::vector<std::vector<Fraction>> A = {
        {},
        {{1, 4}},
        {{3, 32}, {9, 32}},
        {{1932, 2197}, {-7200, 2197}, {7296, 2197}},
        {{439, 216}, {-8, 1}, {3680, 513}, {-845, 4104}},
        {{-8, 27}, {2, 1}, {-3544, 2565}, {1859, 4104}, {-11, 40}},
    };
    const Fraction c[6] = {{0, 1}, {1, 4}, {3, 8}, {12, 13}, {1, 1}, {1, 2}};
    const Fraction b[6] = {{16, 135}, {0, 1}, {6656, 12825}, {28561, 56430}, {-9, 50}, {2, 55}};
    const ButcherTableau &t = *rk45().weights;
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(t.A[i][j], A[i][j].num / A[i][j].den) << i << "," << j;
        EXPECT_EQ(t.c[i], c[i].num / c[i].den) << i;
        EXPECT_EQ(t.b[i], b[i].num / b[i].den) << i;
    }
}

double fehlberg_err(const double (&rows)[25][6], double h = 1.0) {
    double K[25][6];
    for (int i = 0; i < 25; ++i)
        for (int k = 0; k < 6; ++k) K[i][k] = rows[i][k];
    return rk45_err_corr(h, K);
}

TEST(Fehlberg45, ErrorWeightsAreTheFifthMinusTheFourthOrderWeights) {
    const double e[6] = {1.0 / 360, 0.0, -128.0 / 4275, -2197.0 / 75240, 1.0 / 50, 2.0 / 55};
    const ButcherTableau &t = *rk45().weights;
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(e[i], t.b[i] - kFehlbergB4[i], 2 * kEps) << i;
        // A unit derivative at stage i alone reads back the stored weight's magnitude exactly,
        // and together with stage 0 its sign.
        double K[25][6] = {};
        K[i][0] = 1.0;
        EXPECT_EQ(fehlberg_err(K), std::fabs(e[i])) << i;
        if (i > 0) {
            K[0][0] = 1.0;
            EXPECT_EQ(fehlberg_err(K), std::fabs(e[0] + e[i])) << i;
        }
    }
}

TEST(Fehlberg45, ErrorEstimateCases) {
    double K[25][6] = {};
    K[4][0] = 150.0;
    K[4][1] = 200.0;
    for (double h : {1.0, 60.0, 1e-3, -2.0}) EXPECT_EQ(fehlberg_err(K, h), 5.0) << h;  // |(3, 4)|, h unused

    double equal[25][6] = {};
    for (int i = 0; i < 6; ++i) equal[i][0] = 1.0;
    EXPECT_EQ(fehlberg_err(equal), 0.0);
    const double row[6] = {3.7, -2.1, 9.9, 4.0, 5.0, 6.0};
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 6; ++k) equal[i][k] = row[k];
    EXPECT_LE(fehlberg_err(equal), 8 * kEps * 9.9);  // the error weights sum to zero
}

TEST(ErrorEstimates, ReadOnlyTheFirstThreeComponentsOfTheirRows) {
    double K[25][6];
    for (int i = 0; i < 25; ++i)
        for (int k = 0; k < 6; ++k) K[i][k] = std::sin(1.0 + i * 6 + k) * (k + 1);
    const double fehlberg = rk45_err_corr(60.0, K), feagin = rk1012_err_corr(60.0, K);
    EXPECT_GT(fehlberg, 0.0);
    EXPECT_GT(feagin, 0.0);
    for (int i = 0; i < 25; ++i)
        for (int k = 3; k < 6; ++k) K[i][k] = 1e300 * (k - 4) + i;
    EXPECT_EQ(rk45_err_corr(60.0, K), fehlberg);
    EXPECT_EQ(rk1012_err_corr(60.0, K), feagin);
    // Fehlberg reads rows 0 to 5 only, Feagin rows 1 and 23 only.
    for (int i = 6; i < 25; ++i)
        if (i != 23) K[i][0] = -7.0 * i;
    EXPECT_EQ(rk45_err_corr(60.0, K), fehlberg);
    EXPECT_EQ(rk1012_err_corr(60.0, K), feagin);
    K[0][0] = K[2][1] = K[3][2] = 1e10;
    EXPECT_NE(rk45_err_corr(60.0, K), fehlberg);
    EXPECT_EQ(rk1012_err_corr(60.0, K), feagin);
}

// ---------------------------------------------------------------------------------------------
// Feagin 12(10)

// The non-zero columns of each row, as "0, 8-12" lists.
const char *const kFeaginColumns[25] = {
    "",
    "0",
    "0, 1",
    "0, 2",
    "0, 2, 3",
    "0, 3, 4",
    "0, 3-5",
    "0, 4-6",
    "0, 5-7",
    "0, 5-8",
    "0, 5-9",
    "0, 5-10",
    "0, 8-11",
    "0, 8-12",
    "0, 8-13",
    "0, 8-14",
    "0, 8-15",
    "0, 5-16",
    "0, 5-17",
    "0, 4-6, 8-18",
    "0, 3-5, 7, 9, 10, 17-19",
    "0, 2, 3, 6, 7, 9, 10, 17-20",
    "0, 1, 4, 6, 20, 21",
    "0, 2, 22",
    "0-2, 4, 6-23",
};

std::vector<bool> columns(const std::string &list) {
    std::vector<bool> out(25, false);
    const char *p = list.c_str();
    while (*p != '\0') {
        char *end = nullptr;
        const long first = std::strtol(p, &end, 10);
        long last = first;
        if (*end == '-') last = std::strtol(end + 1, &end, 10);
        for (long j = first; j <= last; ++j) out[static_cast<std::size_t>(j)] = true;
        p = end;
        while (*p == ',' || *p == ' ') ++p;
    }
    return out;
}

TEST(Feagin1210, NonZeroEntriesOfAFollowThePublishedPattern) {
    const ButcherTableau &t = *rk1012().weights;
    int count = 0;
    for (std::size_t i = 0; i < 25; ++i) {
        const std::vector<bool> expected = columns(kFeaginColumns[i]);
        for (std::size_t j = 0; j < 25; ++j) {
            EXPECT_EQ(t.A[i][j] != 0.0, static_cast<bool>(expected[j])) << "a[" << i << "][" << j << "]";
            count += t.A[i][j] != 0.0;
        }
    }
    EXPECT_EQ(count, 170);
}

TEST(Feagin1210, TellingEntriesAreTheNearestDoubles) {
    const ButcherTableau &t = *rk1012().weights;
    EXPECT_EQ(t.A[1][0], 1.0 / 5);
    // -0.2160493827160494 to 16 digits; the double nearest to Feagin's value is one unit in
    // the last place away from that print, and is the one stored.
    EXPECT_EQ(t.A[2][0], -0.21604938271604937);
    EXPECT_EQ(std::nextafter(-0.2160493827160494, 0.0), -0.21604938271604937);
    EXPECT_EQ(t.A[2][1], 0.7716049382716049);
    EXPECT_EQ(t.A[5][0], 1.0 / 10);
    EXPECT_EQ(t.A[5][3], 2.0 / 5);
    EXPECT_EQ(t.A[5][4], 1.0 / 2);
    EXPECT_EQ(t.A[23][0], 1.0 / 5);
    EXPECT_EQ(t.A[23][2], -40.0 / 243);
    EXPECT_EQ(t.A[23][22], 40.0 / 243);
}

TEST(Feagin1210, NodesAndWeightsAreTheNearestDoubles) {
    const double c[25] = {0.0,
                          1.0 / 5,
                          5.0 / 9,
                          5.0 / 6,
                          1.0 / 3,
                          1.0,
                          0.6718357091705138,
                          0.2887249411106202,
                          9.0 / 16,
                          5.0 / 6,
                          0.9476954311791993,
                          0.054811287686380265,
                          0.08488805186071653,
                          0.2655756032646429,
                          1.0 / 2,
                          0.7344243967353571,
                          0.9151119481392834,
                          0.9476954311791993,
                          5.0 / 6,
                          0.2887249411106202,
                          0.6718357091705138,
                          1.0 / 3,
                          5.0 / 9,
                          1.0 / 5,
                          1.0};
    const double b[25] = {1.0 / 42,
                          3.0 / 128,
                          1.0 / 32,
                          0.0,
                          1.0 / 24,
                          0.0,
                          1.0 / 20,
                          1.0 / 20,
                          0.0,
                          1.0 / 10,
                          1.0 / 14,
                          0.0,
                          0.13841302368078298,
                          0.2158726906049313,
                          128.0 / 525,
                          0.2158726906049313,
                          0.13841302368078298,
                          -1.0 / 14,
                          -1.0 / 10,
                          -1.0 / 20,
                          -1.0 / 20,
                          -1.0 / 24,
                          -1.0 / 32,
                          -3.0 / 128,
                          1.0 / 42};
    const ButcherTableau &t = *rk1012().weights;
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(t.c[i], c[i]) << "c[" << i << "]";
        EXPECT_EQ(t.b[i], b[i]) << "b[" << i << "]";
    }
    // Stages 17 to 23 mirror stages 10, 9, 7, 6, 4, 2, 1: the same nodes, negated weights.
    const int mirror[7][2] = {{17, 10}, {18, 9}, {19, 7}, {20, 6}, {21, 4}, {22, 2}, {23, 1}};
    for (const auto &m : mirror) {
        EXPECT_EQ(t.c[m[0]], t.c[m[1]]) << m[0];
        EXPECT_EQ(t.b[m[0]], -t.b[m[1]]) << m[0];
    }
}

TEST(Feagin1210, ErrorEstimateCases) {
    double K[25][6] = {};
    K[1][0] = 640.0;
    EXPECT_EQ(rk1012_err_corr(1.0, K), 49.0);
    EXPECT_EQ(rk1012_err_corr(2.0, K), 98.0);
    for (int i = 0; i < 25; ++i)
        if (i != 1 && i != 23)
            for (int k = 0; k < 6; ++k) K[i][k] = 1e6 * (i + k + 1);
    EXPECT_EQ(rk1012_err_corr(1.0, K), 49.0);
    // The estimate is 49/640 h |k1 - k23| over the first three components.
    K[23][0] = 640.0 - 3.0 * 640 / 49;
    K[23][1] = -4.0 * 640 / 49;
    EXPECT_NEAR(rk1012_err_corr(1.0, K), 5.0, 8 * kEps * 5.0);
    EXPECT_EQ(rk1012_err_corr(-1.0, K), rk1012_err_corr(1.0, K));
}

// ---------------------------------------------------------------------------------------------
// Order, from the order conditions: for every rooted tree t of order p the weights satisfy
// sum_i b_i Phi_i(t) = 1 / gamma(t) exactly when the method has order >= p. Evaluated in long
// double; a defect counts as rounding when it is within one unit of epsilon of the sum of the
// magnitudes |b_i Phi_i(t)|, Phi taken with |A|. A digit changed anywhere in a stored
// coefficient (down to a relative 1e-14 or so) shows up as a defect of many such units.

class RootedTrees {
   public:
    explicit RootedTrees(int max_order) : by_order_(static_cast<std::size_t>(max_order) + 1) {
        add(1, {});
        for (int n = 2; n <= max_order; ++n) {
            std::vector<int> children;
            grow(n, n - 1, 0, children);
        }
    }
    struct Tree {
        int order;
        std::vector<int> children;  // indices of the subtrees hanging from the root
        long double gamma;          // the density: order times the densities of the subtrees
    };
    const std::vector<Tree> &all() const { return trees_; }
    const std::vector<int> &of_order(int n) const { return by_order_[static_cast<std::size_t>(n)]; }

   private:
    void add(int order, std::vector<int> children) {
        long double gamma = order;
        for (int c : children) gamma *= trees_[static_cast<std::size_t>(c)].gamma;
        by_order_[static_cast<std::size_t>(order)].push_back(static_cast<int>(trees_.size()));
        trees_.push_back({order, std::move(children), gamma});
    }
    // Multisets of subtrees (in non-decreasing index, so each multiset once) of total order `left`.
    void grow(int order, int left, int first, std::vector<int> &children) {
        if (left == 0) {
            add(order, children);
            return;
        }
        for (int c = first; c < static_cast<int>(trees_.size()) && trees_[static_cast<std::size_t>(c)].order < order;
             ++c) {
            const int size = trees_[static_cast<std::size_t>(c)].order;
            if (size > left) continue;
            children.push_back(c);
            grow(order, left - size, c, children);
            children.pop_back();
        }
    }
    std::vector<Tree> trees_;
    std::vector<std::vector<int>> by_order_;
};

struct WeightSet {
    const char *name;
    RKSolver solver;
    std::vector<double> b;
    int order;
};

// The propagated weights and the embedded ones, each with the order it must have.
std::vector<WeightSet> weight_sets() {
    const RKSolver fehlberg = rk45(), feagin = rk1012();
    std::vector<double> b12(feagin.weights->b, feagin.weights->b + 25), b10 = b12;
    b10[1] = b10[1] - 49.0 / 640;
    b10[23] = b10[23] + 49.0 / 640;
    return {
        {"Fehlberg b", fehlberg, std::vector<double>(fehlberg.weights->b, fehlberg.weights->b + 6), 5},
        {"Fehlberg embedded", fehlberg, std::vector<double>(kFehlbergB4, kFehlbergB4 + 6), 4},
        {"Feagin b", feagin, b12, 12},
        {"Feagin embedded", feagin, b10, 10},
    };
}

// For each weight set sharing one A and each order 1..max_order, the largest defect over the
// trees of that order in units of its rounding scale.
std::vector<std::vector<long double>> order_defects(const double (*A)[25], std::size_t stages,
                                                    const std::vector<const WeightSet *> &sets, int max_order) {
    const RootedTrees trees(max_order);
    const auto &all = trees.all();
    std::vector<std::vector<long double>> phi(all.size()), phi_abs(all.size());
    std::vector<std::vector<long double>> worst(sets.size(),
                                                std::vector<long double>(static_cast<std::size_t>(max_order) + 1));
    for (std::size_t n = 0; n < all.size(); ++n) {
        std::vector<long double> v(stages, 1.0L), v_abs(stages, 1.0L);
        for (int c : all[n].children) {
            const auto &w = phi[static_cast<std::size_t>(c)], &w_abs = phi_abs[static_cast<std::size_t>(c)];
            for (std::size_t i = 0; i < stages; ++i) {
                long double s = 0.0L, s_abs = 0.0L;
                for (std::size_t j = 0; j < i; ++j) {
                    s += static_cast<long double>(A[i][j]) * w[j];
                    s_abs += std::fabs(static_cast<long double>(A[i][j])) * w_abs[j];
                }
                v[i] *= s;
                v_abs[i] *= s_abs;
            }
        }
        for (std::size_t k = 0; k < sets.size(); ++k) {
            long double sum = 0.0L, scale = 0.0L;
            for (std::size_t i = 0; i < stages; ++i) {
                sum += static_cast<long double>(sets[k]->b[i]) * v[i];
                scale += std::fabs(static_cast<long double>(sets[k]->b[i])) * v_abs[i];
            }
            const long double defect = std::fabs(sum - 1.0L / all[n].gamma) / (scale * kEps);
            auto &w = worst[k][static_cast<std::size_t>(all[n].order)];
            if (defect > w) w = defect;
        }
        phi[n] = std::move(v);
        phi_abs[n] = std::move(v_abs);
    }
    return worst;
}

// Fehlberg's conditions up to order 6, Feagin's up to 12 (order 13 would take 12486 more
// trees; quadrature below shows that Feagin's b misses order 13).
TEST(RkPairOrder, OrderConditionsHoldToRoundingUpToTheOrderAndFailBeyondIt) {
    const std::vector<WeightSet> sets = weight_sets();
    for (std::size_t first = 0; first < sets.size(); first += 2) {
        const RKSolver &solver = sets[first].solver;
        const int max_order = std::min(sets[first].order + 1, 12);
        const auto defects =
            order_defects(solver.weights->A, solver.num_stages, {&sets[first], &sets[first + 1]}, max_order);
        for (std::size_t k = 0; k < 2; ++k) {
            const WeightSet &w = sets[first + k];
            const auto &d = defects[k];
            for (int p = 1; p <= std::min(w.order, max_order); ++p)
                EXPECT_LE(d[static_cast<std::size_t>(p)], 1.0L) << w.name << " p=" << p;
            if (w.order < max_order) {
                EXPECT_GT(d[static_cast<std::size_t>(w.order) + 1], 1e6L) << w.name;
            }
            const long double within = *std::max_element(d.begin() + 1, d.begin() + std::min(w.order, max_order) + 1);
            std::printf("%-18s worst defect up to order %2d: %.2Lg eps-units", w.name, w.order, within);
            if (w.order < max_order)
                std::printf(", at order %d: %.2Lg", w.order + 1, d[static_cast<std::size_t>(w.order) + 1]);
            std::printf("\n");
        }
    }
}

// Order, from quadrature through the step engine: a method of order q integrates dx/dt = t^p
// over one unit step exactly for p < q and not for p = q. It checks nodes and weights only,
// and cannot tell Feagin's embedded order 10 from 12: the two stages whose weights differ share
// the node 1/5.
int g_power = 0;
void monomial(double t, double, double *, double *dydt, Spacecraft) {
    dydt[0] = std::pow(t, static_cast<double>(g_power));
    for (int k = 1; k < 6; ++k) dydt[k] = 0.0;
}

double zero_error(double, double (*)[6]) { return 0.0; }

TEST(RkPairOrder, QuadratureIsExactBelowTheOrderOfTheNodesAndWeights) {
    for (const WeightSet &w : weight_sets()) {
        ButcherTableau tableau = *w.solver.weights;
        std::vector<double> b = w.b;
        tableau.b = b.data();
        RKSolver solver = w.solver;
        solver.weights = &tableau;
        solver.err_corr = zero_error;
        double weight_abs = 0.0;
        for (double x : b) weight_abs += std::fabs(x);
        const bool feagin_embedded = w.order == 10;
        const int quadrature_order = feagin_embedded ? 12 : w.order;
        for (g_power = 0; g_power <= quadrature_order; ++g_power) {
            double y[6] = {};
            rk_step(monomial, solver, initialize_spacecraft(1.0), 0.0, 0.0, y, 1.0);
            const double defect = std::fabs(y[0] - 1.0 / (g_power + 1));
            if (g_power < quadrature_order) {
                EXPECT_LE(defect, 4 * kEps * weight_abs) << w.name << " p=" << g_power;
            } else {
                EXPECT_GT(defect, 1e-9) << w.name << " p=" << g_power;
            }
        }
    }
}

}  // namespace
