// The gravity field's cost per evaluation in C++, without Python: one position at a time (the
// template on doubles, as an integrator's step evaluates it) and over an array (the engine's
// entry point, two positions side by side), for EGM96-sized fields of degree 2 to 360.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "gravity_field.h"
#include "morvantic/gravity.h"

namespace {

// Keeps the least of `repeats` timings rather than a mean, since interruptions only lengthen a
// pass. With `repeats` of zero it returns the starting 1e300.
template <class Body>
double best_seconds(int repeats, const Body &body) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    std::printf("%6s %16s %16s %10s %14s\n", "degree", "one at a time ns", "over an array ns", "ratio", "ns per term");
    // The fixed seed makes runs with the same standard library draw the same positions and
    // coefficients.
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    const int count = 2048;
    std::vector<double> x(3 * count), a(3 * count);
    for (int i = 0; i < count; ++i) {
        double u[3] = {normal(rng), normal(rng), normal(rng)};
        // Three independent normals point in a uniformly random direction. Scaling by r, a factor
        // and not the radius, puts each position 6,878,137 m from the centre.
        const double r = (6378137.0 + 500e3) / std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (int k = 0; k < 3; ++k) x[3 * i + k] = u[k] * r;
    }
    for (int degree : {2, 8, 20, 36, 70, 120, 250, 360}) {
        // One entry for each pair of degree and order, with the order at most the degree: degree 2
        // gives 3 * 4 / 2 = 6.
        const std::size_t size = std::size_t(degree + 1) * (degree + 2) / 2;
        std::vector<double> c(size), s(size);
        for (std::size_t i = 0; i < size; ++i) {
            c[i] = 1e-6 * normal(rng);
            s[i] = 1e-6 * normal(rng);
        }
        // The central term replaces its random draw, which leaves the others as perturbations of
        // about 1e-6.
        c[0] = 1.0;
        auto field = morvantic::model::GravityField::make(
            {degree, c.data(), s.data(), degree, degree, 1, 3.986004415e14, 6378136.3, morvantic::model::kTideFree});
        MorvanticGravityField *handle =
            morvantic_gravity_field_open(degree, c.data(), s.data(), degree, degree, 1, 3.986004415e14, 6378136.3, 1);
        // Above degree 120 only 256 of the 2,048 positions are evaluated, to bound the run time;
        // both timings use the same n, so their ratio holds.
        const int n = degree > 120 ? count / 8 : count, repeats = 15;
        const double one = best_seconds(repeats, [&] {
            for (int i = 0; i < n; ++i) morvantic::model::gravity_acceleration(*field, &x[3 * i], &a[3 * i]);
        });
        const double array =
            best_seconds(repeats, [&] { morvantic_gravity_accelerations(handle, n, x.data(), a.data()); });
        // A ratio above 1 means the array call is faster; the cost per term comes from the
        // one-at-a-time timing.
        std::printf("%6d %16.1f %16.1f %10.2f %14.2f\n", degree, one / n * 1e9, array / n * 1e9, one / array,
                    one / n * 1e9 / double(size));
        morvantic_gravity_field_close(handle);
    }
}
