// The engine alone on a fleet of Taylor runs, without Python: morvantic_fleet_run over 2,000 LEO
// satellites (or a mixed catalogue) for one day, final states, in lanes of 1, 4 and 8, under the
// library's model. Medians of repeated timings, in satellite-days per second. `impact` adds the
// impact check every propagation of the package has (a terminal fall through height 0); `days`
// sets the span (a tiny one times what a satellite costs besides its steps).
//
//     bench_fleet [leo|mixed] [tol] [repeats] [lanes] [impact|none] [days]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "force_model.h"
#include "morvantic/engine.h"
#include "morvantic/methods.h"

namespace {

// Near-circular orbits of semi-major axes in [low, high], at random inclinations and phases.
void orbits(std::mt19937_64 &random, std::size_t n, double low, double high, double eccentricity,
            std::vector<double> &states) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t k = 0; k < n; ++k) {
        const double a = low + (high - low) * unit(random), e = eccentricity * unit(random);
        const double i = M_PI * unit(random), node = 2 * M_PI * unit(random), u = 2 * M_PI * unit(random);
        const double r = a * (1 - e), v = std::sqrt(EARTH_MU * (1 + e) / r);  // at periapsis
        const double p[3] = {r * std::cos(u), r * std::sin(u), 0.0}, w[3] = {-v * std::sin(u), v * std::cos(u), 0.0};
        const double ci = std::cos(i), si = std::sin(i), cn = std::cos(node), sn = std::sin(node);
        for (const double *q : {p, w}) {
            const double y = q[1] * ci, z = q[1] * si;
            states.push_back(q[0] * cn - y * sn);
            states.push_back(q[0] * sn + y * cn);
            states.push_back(z);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool mixed = argc > 1 && std::strcmp(argv[1], "mixed") == 0;
    const double tol = argc > 2 ? std::atof(argv[2]) : 3.16e-10;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
    const std::size_t n = 2000;
    std::mt19937_64 random(1);
    std::vector<double> states;
    if (mixed) {
        orbits(random, n / 4, 6.7e6, 7.4e6, 0.01, states);
        orbits(random, n / 4, 2.6e7, 2.7e7, 0.02, states);
        orbits(random, n / 4, 2.4e7, 2.45e7, 0.73, states);
        orbits(random, n - 3 * (n / 4), 4.2164e7, 4.2166e7, 0.001, states);
    } else {
        orbits(random, n, 6.7e6, 7.4e6, 0.01, states);
    }
    std::size_t method = 0;
    while (morvantic_method_family(method) != TAYLOR) ++method;
    MorvanticRunOptions options{};
    options.method = method;
    options.mass = 1000.0;
    const double days = argc > 6 ? std::atof(argv[6]) : 1.0;
    options.span = days * SECONDS_PER_DAY;
    options.driver_end = days;
    options.h0 = SECONDS_PER_DAY;
    options.tol = tol;
    options.mode = MORVANTIC_FINAL;
    const bool impact = argc > 5 && std::strcmp(argv[5], "impact") == 0;
    const MorvanticEventFunction fall{MORVANTIC_EVENT_HEIGHT, -1, 1, 1, 0.0, -1};
    const MorvanticEvents events{&fall, 1, {0.0, 0.0, 1.0}};
    std::printf("%s, tol %g%s: satellite-days per second, one thread\n", mixed ? "mixed" : "LEO", tol,
                impact ? ", impact check" : "");
    for (int lanes : {1, 4, 8}) {
        if (argc > 4 && lanes != std::atoi(argv[4])) continue;
        const MorvanticBlockOptions block{16, 1 << 16, 10000, 1 << 20, 1 << 20, 0.0, 1.0, 1, lanes};
        std::vector<double> seconds;
        double steps = 0.0;
        for (int r = 0; r < repeats; ++r) {
            const auto begin = std::chrono::steady_clock::now();
            MorvanticFleet *fleet =
                morvantic_fleet_run(&options, &block, n, states.data(), nullptr, impact ? &events : nullptr);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            steps = 0.0;
            for (std::size_t k = 0; k < n; ++k) steps += static_cast<double>(fleet->steps[k]);
            morvantic_fleet_free(fleet);
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        std::printf("  lanes %d: %10.0f  (%.0f steps a satellite, %.0f ns a step, %.2f us a satellite)\n", lanes,
                    n / median, steps / n, 1e9 * median / steps, 1e6 * median / n);
    }
}
