// NRLMSISE-00 (Picone, Hedin, Drob and Aikin 2002), built on MSISE-90 and MSIS-86 (Hedin 1987,
// 1991): the temperature is a Bates profile above the lower thermosphere and cubic splines in
// geopotential height below it; each species' density is the diffusive profile of its own mass
// joined to the fully mixed one at the turbopause, with corrections for chemistry and
// dissociation; every boundary value is an expansion in spherical harmonics, season, local
// time, solar flux and geomagnetic activity whose coefficients are the tables. Internally in
// cm^-3, g/cm^3 and km, the units of the coefficients.
#include "nrlmsise00.h"

#include <cmath>
#include <limits>

#include "geodetic.h"
#include "nrlmsise00_tables.h"

namespace morvantic::model {
namespace {

using namespace nrlmsise00_tables;

constexpr double DEGREE = 1.74533e-2;       // the model's own rounding of pi/180
constexpr double DAY_ANGLE = 1.72142e-2;    // 2 pi / 365, the model's rounding
constexpr double HOUR_ANGLE = 0.2618;       // pi / 12
constexpr double SECOND_ANGLE = 7.2722e-5;  // 2 pi / 86400
constexpr double GAS_CONSTANT = 831.4;      // the model's R in its units
constexpr double ATOMIC_MASS = 1.66e-24;    // g

// Spline nodes of the lower thermosphere, the mesosphere and the stratosphere-troposphere (km).
constexpr int NODES_1 = 5, NODES_2 = 4, NODES_3 = 5;
constexpr double HEIGHTS_2[NODES_2] = {72.5, 55.0, 45.0, 32.5};
constexpr double HEIGHTS_3[NODES_3] = {32.5, 20.0, 15.0, 10.0, 0.0};
constexpr double FULL_MIXING = 62.5;  // km: below it all species are mixed

// cos and sin of an angle. The expansions' periodic terms are cosines of the day, the local
// time, the longitude or the UT less a phase of the tables; each is cos(a - b) = cos a cos b +
// sin a sin b, with the inputs' sines and cosines formed once an evaluation and the phases'
// once a process: two dozen trigonometric calls an evaluation where there would be 150.
struct Phase {
    double c = 1.0, s = 0.0;
};
Phase phase(double angle) { return {std::cos(angle), std::sin(angle)}; }
double cos_less(const Phase &a, const Phase &b) { return a.c * b.c + a.s * b.s; }

struct Phases {
    Phase d31, d17, d13, d38, h131, h124, g97, g136, g63, g118, s58, s71, s79, s75, d81, d86, d84, d88;
};

Phases phases(const double *p, bool full) {
    Phases f;
    f.d31 = phase(DAY_ANGLE * p[31]);
    f.d17 = phase(2.0 * DAY_ANGLE * p[17]);
    f.d13 = phase(DAY_ANGLE * p[13]);
    f.d38 = phase(2.0 * DAY_ANGLE * p[38]);
    f.d81 = phase(DAY_ANGLE * p[81]);
    f.d86 = phase(2.0 * DAY_ANGLE * p[86]);
    f.d84 = phase(DAY_ANGLE * p[84]);
    f.d88 = phase(2.0 * DAY_ANGLE * p[88]);
    f.g63 = phase(DEGREE * p[63]);
    f.s58 = phase(SECOND_ANGLE * p[58]);
    f.s71 = phase(SECOND_ANGLE * p[71]);
    f.s79 = phase(SECOND_ANGLE * p[79]);
    f.s75 = phase(SECOND_ANGLE * p[75]);
    f.g97 = phase(DEGREE * p[97]);
    if (full) {  // the lower atmosphere's tables have 100 coefficients
        f.h131 = phase(HOUR_ANGLE * p[131]);
        f.h124 = phase(HOUR_ANGLE * p[124]);
        f.g136 = phase(DEGREE * p[136]);
        f.g118 = phase(DEGREE * p[118]);
    }
    return f;
}

// The phases of every table, made once (thread-safely, as a function's static).
const Phases &phases_of(const double *p) {
    struct All {
        Phases pt, ps, pd[9], ptl[4], pma[10];
    };
    static const All all = [] {
        All a;
        a.pt = phases(PT, true);
        a.ps = phases(PS, true);
        for (int k = 0; k < 9; ++k) a.pd[k] = phases(PD[k], true);
        for (int k = 0; k < 4; ++k) a.ptl[k] = phases(PTL[k], false);
        for (int k = 0; k < 10; ++k) a.pma[k] = phases(PMA[k], false);
        return a;
    }();
    if (p == PT) return all.pt;
    if (p == PS) return all.ps;
    for (int k = 0; k < 9; ++k)
        if (p == PD[k]) return all.pd[k];
    for (int k = 0; k < 4; ++k)
        if (p == PTL[k]) return all.ptl[k];
    return all.pma[p - PMA[0] < 0 ? 0 : (p - PMA[0]) / 100];
}

// The temperature profile above the mesosphere at one height: the Bates profile down to the
// first node of the lower thermosphere, the spline below it, and what the densities of every
// species there share (the logarithms of the temperature ratios, the spline's integral).
struct Profile {
    double z = NAN, tinf = NAN, tlb = NAN;
    double zg2, tt, log_tt, temperature, t1, log_t1, zgdif, integral;
};

struct Evaluation {
    // inputs
    double day, seconds, height, latitude, longitude, local_time, f107, f107a, ap;
    const double *ap_history;
    bool history;
    // derived from the inputs, the same for every expansion
    double gravity, radius;  // surface gravity (cm/s^2) and effective radius (km) at the latitude
    double plg[4][9];
    double sin_t, cos_t, sin_2t, cos_2t, sin_3t, cos_3t;
    Phase day1, day2, hour1, lon1, ut1, ut_lon2;
    double dfa;
    // set by each call of the full expansion and read by the lower-atmosphere one after it
    double apdf = 0.0, apt = 0.0;
    // the temperature nodes and end gradients of the three spline regions
    double heights_1[NODES_1] = {120.0, 110.0, 100.0, 90.0, 72.5};
    double tn1[NODES_1] = {}, tgn1[2] = {}, tn2[NODES_2] = {}, tgn2[2] = {}, tn3[NODES_3] = {}, tgn3[2] = {};
    double mixed_n2 = 0.0;

    double zeta(double z, double base) const { return (z - base) * (radius + base) / (radius + z); }
    double full(const double *p);
    double lower(const double *p) const;
    static constexpr int PROFILES = 10;  // the height, the turbopause heights, the hot oxygen: all of an evaluation
    struct Profile profiles[PROFILES];
    int next_profile = 0;
    const struct Profile &profile(double z, double tinf, double tlb, double zlb, double shape);
    double upper_density(double z, double base_density, double tinf, double tlb, double mass, double alpha,
                         double *temperature, double zlb, double shape);
    double lower_density(double z, double base_density, double mass, double *temperature) const;
    double scale_height(double z, double mass, double temperature) const {
        const double g = gravity / ((1.0 + z / radius) * (1.0 + z / radius));
        return GAS_CONSTANT * temperature / (g * mass);
    }
    void thermosphere(double *d, double *t);
    void setup();
};

// Natural cubic spline with end slopes, its value and its integral from the first node.
void spline(const double *x, const double *y, int n, double slope_0, double slope_n, double *y2) {
    double u[NODES_1];
    y2[0] = -0.5;
    u[0] = (3.0 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - slope_0);
    for (int i = 1; i < n - 1; ++i) {
        const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const double p = sig * y2[i - 1] + 2.0;
        y2[i] = (sig - 1.0) / p;
        u[i] = (6.0 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1])) /
                    (x[i + 1] - x[i - 1]) -
                sig * u[i - 1]) /
               p;
    }
    const double qn = 0.5;
    const double un = (3.0 / (x[n - 1] - x[n - 2])) * (slope_n - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
    y2[n - 1] = (un - qn * u[n - 2]) / (qn * y2[n - 2] + 1.0);
    for (int k = n - 2; k >= 0; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
}

double spline_value(const double *xa, const double *ya, const double *y2a, int n, double x) {
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int k = (hi + lo) / 2;
        if (xa[k] > x)
            hi = k;
        else
            lo = k;
    }
    const double h = xa[hi] - xa[lo];
    const double a = (xa[hi] - x) / h, b = (x - xa[lo]) / h;
    return a * ya[lo] + b * ya[hi] + ((a * a * a - a) * y2a[lo] + (b * b * b - b) * y2a[hi]) * h * h / 6.0;
}

double spline_integral(const double *xa, const double *ya, const double *y2a, int n, double x) {
    double sum = 0.0;
    for (int lo = 0, hi = 1; x > xa[lo] && hi < n; ++lo, ++hi) {
        const double xx = (hi < n - 1 && x >= xa[hi]) ? xa[hi] : x;
        const double h = xa[hi] - xa[lo];
        const double a = (xa[hi] - xx) / h, b = (xx - xa[lo]) / h;
        const double a2 = a * a, b2 = b * b;
        sum += ((1.0 - a2) * ya[lo] / 2.0 + b2 * ya[hi] / 2.0 +
                ((-(1.0 + a2 * a2) / 4.0 + a2 / 2.0) * y2a[lo] + (b2 * b2 / 4.0 - b2 / 2.0) * y2a[hi]) * h * h / 6.0) *
               h;
    }
    return sum;
}

// Chemistry and dissociation corrections, as factors of the density.
double correction(double z, double r, double h1, double zh) {
    const double e = (z - zh) / h1;
    if (e > 70.0) return 1.0;
    if (e < -70.0) return std::exp(r);
    return std::exp(r / (1.0 + std::exp(e)));
}

double correction2(double z, double r, double h1, double zh, double h2) {
    const double e1 = (z - zh) / h1, e2 = (z - zh) / h2;
    if (e1 > 70.0 || e2 > 70.0) return 1.0;
    if (e1 < -70.0 && e2 < -70.0) return std::exp(r);
    return std::exp(r / (1.0 + 0.5 * (std::exp(e1) + std::exp(e2))));
}

// The diffusive density dd joined to the mixed one dm at the turbopause.
double join(double dd, double dm, double zhm, double xmm, double xm) {
    const double a = zhm / (xmm - xm);
    if (!(dm > 0.0 && dd > 0.0)) {
        if (dd == 0.0 && dm == 0.0) dd = 1.0;
        if (dm == 0.0) return dd;
        if (dd == 0.0) return dm;
    }
    const double ylog = a * std::log(dm / dd);
    if (ylog < -10.0) return dd;
    if (ylog > 10.0) return dm;
    return dd * std::pow(1.0 + std::exp(ylog), 1.0 / a);
}

// The geomagnetic response to the 3-hourly Ap history.
double ap_response(double a, const double *p) {
    const double p24 = p[24] < 1e-4 ? 1e-4 : p[24];
    return a - 4.0 + (p[25] - 1.0) * (a - 4.0 + (std::exp(-std::fabs(p24) * (a - 4.0)) - 1.0) / std::fabs(p24));
}

double ap_weights(double ex) { return 1.0 + (1.0 - std::pow(ex, 19.0)) / (1.0 - ex) * std::sqrt(ex); }

double ap_history_mean(double ex, const double *p, const double *ap) {
    return (ap_response(ap[1], p) +
            (ap_response(ap[2], p) * ex + ap_response(ap[3], p) * ex * ex + ap_response(ap[4], p) * std::pow(ex, 3.0) +
             (ap_response(ap[5], p) * std::pow(ex, 4.0) + ap_response(ap[6], p) * std::pow(ex, 12.0)) *
                 (1.0 - std::pow(ex, 8.0)) / (1.0 - ex))) /
           ap_weights(ex);
}

void Evaluation::setup() {
    const double c2 = std::cos(2.0 * DEGREE * latitude);
    gravity = 980.616 * (1.0 - 0.0026373 * c2);
    radius = 2.0 * gravity / (3.085462e-6 + 2.27e-9 * c2) * 1.0e-5;

    const double c = std::sin(latitude * DEGREE), s = std::cos(latitude * DEGREE);
    const double cc = c * c, c4 = cc * cc, ss = s * s;
    for (auto &row : plg)
        for (double &v : row) v = 0.0;
    plg[0][1] = c;
    plg[0][2] = 0.5 * (3.0 * cc - 1.0);
    plg[0][3] = 0.5 * (5.0 * c * cc - 3.0 * c);
    plg[0][4] = (35.0 * c4 - 30.0 * cc + 3.0) / 8.0;
    plg[0][5] = (63.0 * cc * cc * c - 70.0 * cc * c + 15.0 * c) / 8.0;
    plg[0][6] = (11.0 * c * plg[0][5] - 5.0 * plg[0][4]) / 6.0;
    plg[1][1] = s;
    plg[1][2] = 3.0 * c * s;
    plg[1][3] = 1.5 * (5.0 * cc - 1.0) * s;
    plg[1][4] = 2.5 * (7.0 * cc * c - 3.0 * c) * s;
    plg[1][5] = 1.875 * (21.0 * c4 - 14.0 * cc + 1.0) * s;
    plg[1][6] = (11.0 * c * plg[1][5] - 6.0 * plg[1][4]) / 5.0;
    plg[2][2] = 3.0 * ss;
    plg[2][3] = 15.0 * ss * c;
    plg[2][4] = 7.5 * (7.0 * cc - 1.0) * ss;
    plg[2][5] = 3.0 * c * plg[2][4] - 2.0 * plg[2][3];
    plg[2][6] = (11.0 * c * plg[2][5] - 7.0 * plg[2][4]) / 4.0;
    plg[2][7] = (13.0 * c * plg[2][6] - 8.0 * plg[2][5]) / 5.0;
    plg[3][3] = 15.0 * ss * s;
    plg[3][4] = 105.0 * ss * s * c;
    plg[3][5] = (9.0 * c * plg[3][4] - 7.0 * plg[3][3]) / 2.0;
    plg[3][6] = (11.0 * c * plg[3][5] - 8.0 * plg[3][4]) / 3.0;

    sin_t = std::sin(HOUR_ANGLE * local_time);
    cos_t = std::cos(HOUR_ANGLE * local_time);
    sin_2t = std::sin(2.0 * HOUR_ANGLE * local_time);
    cos_2t = std::cos(2.0 * HOUR_ANGLE * local_time);
    sin_3t = std::sin(3.0 * HOUR_ANGLE * local_time);
    cos_3t = std::cos(3.0 * HOUR_ANGLE * local_time);
    dfa = f107a - 150.0;
    day1 = phase(DAY_ANGLE * day);
    day2 = phase(2.0 * DAY_ANGLE * day);
    hour1 = {cos_t, sin_t};
    lon1 = phase(DEGREE * longitude);
    ut1 = phase(SECOND_ANGLE * seconds);
    ut_lon2 = phase(SECOND_ANGLE * seconds + 2.0 * DEGREE * longitude);
}

// The full expansion G(L) of the thermosphere's boundary values.
double Evaluation::full(const double *p) {
    double t[14] = {};
    const Phases &ph = phases_of(p);
    const double cd32 = cos_less(day1, ph.d31), cd18 = cos_less(day2, ph.d17);
    const double cd14 = cos_less(day1, ph.d13), cd39 = cos_less(day2, ph.d38);

    const double df = f107 - f107a;
    t[0] = p[19] * df * (1.0 + p[59] * dfa) + p[20] * df * df + p[21] * dfa + p[29] * dfa * dfa;
    const double f1 = 1.0 + (p[47] * dfa + p[19] * df + p[20] * df * df);
    const double f2 = 1.0 + (p[49] * dfa + p[19] * df + p[20] * df * df);
    t[1] = (p[1] * plg[0][2] + p[2] * plg[0][4] + p[22] * plg[0][6]) + (p[14] * plg[0][2]) * dfa + p[26] * plg[0][1];
    t[2] = p[18] * cd32;
    t[3] = (p[15] + p[16] * plg[0][2]) * cd18;
    t[4] = f1 * (p[9] * plg[0][1] + p[10] * plg[0][3]) * cd14;
    t[5] = p[37] * plg[0][1] * cd39;
    {
        const double t71 = (p[11] * plg[1][2]) * cd14, t72 = (p[12] * plg[1][2]) * cd14;
        t[6] = f2 * ((p[3] * plg[1][1] + p[4] * plg[1][3] + p[27] * plg[1][5] + t71) * cos_t +
                     (p[6] * plg[1][1] + p[7] * plg[1][3] + p[28] * plg[1][5] + t72) * sin_t);
    }
    {
        const double t81 = (p[23] * plg[2][3] + p[35] * plg[2][5]) * cd14;
        const double t82 = (p[33] * plg[2][3] + p[36] * plg[2][5]) * cd14;
        t[7] = f2 * ((p[5] * plg[2][2] + p[41] * plg[2][4] + t81) * cos_2t +
                     (p[8] * plg[2][2] + p[42] * plg[2][4] + t82) * sin_2t);
    }
    t[13] = f2 * ((p[39] * plg[3][3] + (p[93] * plg[3][4] + p[46] * plg[3][6]) * cd14) * sin_3t +
                  (p[40] * plg[3][3] + (p[94] * plg[3][4] + p[48] * plg[3][6]) * cd14) * cos_3t);

    if (history) {
        if (p[51] != 0.0) {
            double ex = std::exp(-10800.0 * std::fabs(p[51]) / (1.0 + p[138] * (45.0 - std::fabs(latitude))));
            if (ex > 0.99999) ex = 0.99999;
            apt = ap_history_mean(ex, p, ap_history);
            t[8] = apt * (p[50] + p[96] * plg[0][2] + p[54] * plg[0][4] +
                          (p[125] * plg[0][1] + p[126] * plg[0][3] + p[127] * plg[0][5]) * cd14 +
                          (p[128] * plg[1][1] + p[129] * plg[1][3] + p[130] * plg[1][5]) * cos_less(hour1, ph.h131));
        }
    } else {
        const double apd = ap - 4.0;
        const double p44 = p[43] < 0.0 ? 1.0e-5 : p[43], p45 = p[44];
        apdf = apd + (p45 - 1.0) * (apd + (std::exp(-p44 * apd) - 1.0) / p44);
        t[8] = apdf * (p[32] + p[45] * plg[0][2] + p[34] * plg[0][4] +
                       (p[100] * plg[0][1] + p[101] * plg[0][3] + p[102] * plg[0][5]) * cd14 +
                       (p[121] * plg[1][1] + p[122] * plg[1][3] + p[123] * plg[1][5]) * cos_less(hour1, ph.h124));
    }

    t[10] = (1.0 + p[80] * dfa) *
            ((p[64] * plg[1][2] + p[65] * plg[1][4] + p[66] * plg[1][6] + p[103] * plg[1][1] + p[104] * plg[1][3] +
              p[105] * plg[1][5] + (p[109] * plg[1][1] + p[110] * plg[1][3] + p[111] * plg[1][5]) * cd14) *
                 lon1.c +
             (p[90] * plg[1][2] + p[91] * plg[1][4] + p[92] * plg[1][6] + p[106] * plg[1][1] + p[107] * plg[1][3] +
              p[108] * plg[1][5] + (p[112] * plg[1][1] + p[113] * plg[1][3] + p[114] * plg[1][5]) * cd14) *
                 lon1.s);
    t[11] = (1.0 + p[95] * plg[0][1]) * (1.0 + p[81] * dfa) * (1.0 + p[119] * plg[0][1] * cd14) *
            ((p[68] * plg[0][1] + p[69] * plg[0][3] + p[70] * plg[0][5]) * cos_less(ut1, ph.s71));
    t[11] +=
        (p[76] * plg[2][3] + p[77] * plg[2][5] + p[78] * plg[2][7]) * cos_less(ut_lon2, ph.s79) * (1.0 + p[137] * dfa);
    if (history) {
        if (p[51] != 0.0)
            t[12] =
                apt * (1.0 + p[132] * plg[0][1]) *
                    ((p[52] * plg[1][2] + p[98] * plg[1][4] + p[67] * plg[1][6]) * cos_less(lon1, ph.g97)) +
                apt * (p[133] * plg[1][1] + p[134] * plg[1][3] + p[135] * plg[1][5]) * cd14 * cos_less(lon1, ph.g136) +
                apt * (p[55] * plg[0][1] + p[56] * plg[0][3] + p[57] * plg[0][5]) * cos_less(ut1, ph.s58);
    } else {
        t[12] = apdf * (1.0 + p[120] * plg[0][1]) *
                    ((p[60] * plg[1][2] + p[61] * plg[1][4] + p[62] * plg[1][6]) * cos_less(lon1, ph.g63)) +
                apdf * (p[115] * plg[1][1] + p[116] * plg[1][3] + p[117] * plg[1][5]) * cd14 * cos_less(lon1, ph.g118) +
                apdf * (p[83] * plg[0][1] + p[84] * plg[0][3] + p[85] * plg[0][5]) * cos_less(ut1, ph.s75);
    }
    double sum = p[30];
    for (int i = 0; i < 14; ++i) sum = sum + t[i];
    return sum;
}

// The shorter expansion of the lower atmosphere's temperatures: it reads the geomagnetic terms
// of the last full expansion.
double Evaluation::lower(const double *p) const {
    double t[14] = {};
    const Phases &ph = phases_of(p);
    const double cd32 = cos_less(day1, ph.d31), cd18 = cos_less(day2, ph.d17);
    const double cd14 = cos_less(day1, ph.d13), cd39 = cos_less(day2, ph.d38);
    t[0] = p[21] * dfa;
    t[1] = p[1] * plg[0][2] + p[2] * plg[0][4] + p[22] * plg[0][6] + p[26] * plg[0][1] + p[14] * plg[0][3] +
           p[59] * plg[0][5];
    t[2] = (p[18] + p[47] * plg[0][2] + p[29] * plg[0][4]) * cd32;
    t[3] = (p[15] + p[16] * plg[0][2] + p[30] * plg[0][4]) * cd18;
    t[4] = (p[9] * plg[0][1] + p[10] * plg[0][3] + p[20] * plg[0][5]) * cd14;
    t[5] = (p[37] * plg[0][1]) * cd39;
    {
        const double t71 = p[11] * plg[1][2] * cd14, t72 = p[12] * plg[1][2] * cd14;
        t[6] =
            ((p[3] * plg[1][1] + p[4] * plg[1][3] + t71) * cos_t + (p[6] * plg[1][1] + p[7] * plg[1][3] + t72) * sin_t);
    }
    {
        const double t81 = (p[23] * plg[2][3] + p[35] * plg[2][5]) * cd14;
        const double t82 = (p[33] * plg[2][3] + p[36] * plg[2][5]) * cd14;
        t[7] = ((p[5] * plg[2][2] + p[41] * plg[2][4] + t81) * cos_2t +
                (p[8] * plg[2][2] + p[42] * plg[2][4] + t82) * sin_2t);
    }
    t[13] = p[39] * plg[3][3] * sin_3t + p[40] * plg[3][3] * cos_3t;
    if (history)
        t[8] = p[50] * apt + p[96] * plg[0][2] * apt;
    else
        t[8] = apdf * (p[32] + p[45] * plg[0][2]);
    t[10] = (1.0 + plg[0][1] * (p[80] * cos_less(day1, ph.d81) + p[85] * cos_less(day2, ph.d86)) +
             p[83] * cos_less(day1, ph.d84) + p[87] * cos_less(day2, ph.d88)) *
            ((p[64] * plg[1][2] + p[65] * plg[1][4] + p[66] * plg[1][6] + p[74] * plg[1][1] + p[75] * plg[1][3] +
              p[76] * plg[1][5]) *
                 lon1.c +
             (p[90] * plg[1][2] + p[91] * plg[1][4] + p[92] * plg[1][6] + p[77] * plg[1][1] + p[78] * plg[1][3] +
              p[79] * plg[1][5]) *
                 lon1.s);
    double sum = 0.0;
    for (int i = 0; i < 14; ++i) sum += t[i];
    return sum;
}

const Profile &Evaluation::profile(double z_in, double tinf, double tlb, double zlb, double shape) {
    for (const Profile &p : profiles)
        if (p.z == z_in && p.tinf == tinf && p.tlb == tlb) return p;
    Profile &p = profiles[next_profile];
    next_profile = (next_profile + 1) % PROFILES;
    p.z = z_in;
    p.tinf = tinf;
    p.tlb = tlb;
    const double za = heights_1[0];
    const double z = z_in > za ? z_in : za;
    p.zg2 = zeta(z, zlb);
    p.tt = tinf - (tinf - tlb) * std::exp(-shape * p.zg2);
    p.temperature = p.tt;
    p.log_tt = p.tt > 0.0 ? std::log(tlb / p.tt) : NAN;
    if (z_in < za) {
        double tn[NODES_1], xs[NODES_1], ys[NODES_1], y2[NODES_1];
        for (int k = 0; k < NODES_1; ++k) tn[k] = tn1[k];
        const double ratio = (radius + zlb) / (radius + za);
        const double slope_top = (tinf - p.tt) * shape * ratio * ratio;
        tn[0] = p.tt;
        const double zz = z_in > heights_1[NODES_1 - 1] ? z_in : heights_1[NODES_1 - 1];
        const double z1 = heights_1[0], z2 = heights_1[NODES_1 - 1];
        p.t1 = tn[0];
        const double t2 = tn[NODES_1 - 1];
        const double zg = zeta(zz, z1);
        p.zgdif = zeta(z2, z1);
        for (int k = 0; k < NODES_1; ++k) {
            xs[k] = zeta(heights_1[k], z1) / p.zgdif;
            ys[k] = 1.0 / tn[k];
        }
        const double yd1 = -slope_top / (p.t1 * p.t1) * p.zgdif;
        const double yd2 =
            -tgn1[1] / (t2 * t2) * p.zgdif * ((radius + z2) / (radius + z1)) * ((radius + z2) / (radius + z1));
        spline(xs, ys, NODES_1, yd1, yd2, y2);
        const double x = zg / p.zgdif;
        p.temperature = 1.0 / spline_value(xs, ys, y2, NODES_1, x);
        p.integral = spline_integral(xs, ys, y2, NODES_1, x);
        p.log_t1 = p.temperature > 0.0 ? std::log(p.t1 / p.temperature) : NAN;
    }
    return p;
}

// The density of a species of mass `mass` (the temperature for mass 0) with the thermal
// diffusion coefficient alpha, from its value at zlb: diffusive equilibrium along the profile.
// pow(a, b) * exp(c) is formed as exp(b log a + c), one exponential where there were three.
double Evaluation::upper_density(double z_in, double base_density, double tinf, double tlb, double mass, double alpha,
                                 double *temperature, double zlb, double shape) {
    const Profile &p = profile(z_in, tinf, tlb, zlb, shape);
    *temperature = p.temperature;
    if (mass == 0.0) return p.temperature;

    const double glb = gravity / ((1.0 + zlb / radius) * (1.0 + zlb / radius));
    const double gamma = mass * glb / (shape * GAS_CONSTANT * tinf);
    double result;
    if (p.tt > 0.0) {
        result = base_density * std::exp((1.0 + alpha + gamma) * p.log_tt - shape * gamma * p.zg2);
    } else {
        result = base_density * std::pow(tlb / p.tt, 1.0 + alpha + gamma) * 50.0;
    }
    if (z_in >= heights_1[0]) return result;

    const double glb1 = gravity / ((1.0 + heights_1[0] / radius) * (1.0 + heights_1[0] / radius));
    const double gamm = mass * glb1 * p.zgdif / GAS_CONSTANT;
    double e = gamm * p.integral;
    if (e > 50.0 || p.temperature <= 0.0) e = 50.0;
    if (p.temperature > 0.0) return result * std::exp((1.0 + alpha) * p.log_t1 - e);
    return result * std::pow(p.t1 / p.temperature, 1.0 + alpha) * std::exp(-e);
}

// Temperature (mass 0) or density below the mesopause, from the mesosphere's and the
// stratosphere-troposphere's splines.
double Evaluation::lower_density(double z_in, double base_density, double mass, double *temperature) const {
    double result = base_density;
    if (z_in > HEIGHTS_2[0]) return mass == 0.0 ? *temperature : base_density;
    const auto region = [&](const double *nodes, int n, const double *tn, const double *tgn, double z) {
        const double z1 = nodes[0], z2 = nodes[n - 1];
        const double t1 = tn[0], t2 = tn[n - 1];
        const double zg = zeta(z, z1), zgdif = zeta(z2, z1);
        double xs[NODES_3], ys[NODES_3], y2[NODES_3];
        for (int k = 0; k < n; ++k) {
            xs[k] = zeta(nodes[k], z1) / zgdif;
            ys[k] = 1.0 / tn[k];
        }
        const double yd1 = -tgn[0] / (t1 * t1) * zgdif;
        const double yd2 =
            -tgn[1] / (t2 * t2) * zgdif * ((radius + z2) / (radius + z1)) * ((radius + z2) / (radius + z1));
        spline(xs, ys, n, yd1, yd2, y2);
        const double x = zg / zgdif;
        *temperature = 1.0 / spline_value(xs, ys, y2, n, x);
        if (mass != 0.0) {
            const double glb = gravity / ((1.0 + z1 / radius) * (1.0 + z1 / radius));
            const double gamm = mass * glb * zgdif / GAS_CONSTANT;
            double e = gamm * spline_integral(xs, ys, y2, n, x);
            if (e > 50.0) e = 50.0;
            result = result * (t1 / *temperature) * std::exp(-e);
        }
    };
    region(HEIGHTS_2, NODES_2, tn2, tgn2, z_in > HEIGHTS_2[NODES_2 - 1] ? z_in : HEIGHTS_2[NODES_2 - 1]);
    if (z_in > HEIGHTS_3[0]) return mass == 0.0 ? *temperature : result;
    region(HEIGHTS_3, NODES_3, tn3, tgn3, z_in);
    return mass == 0.0 ? *temperature : result;
}

// The thermosphere from 72.5 km up: d as He, O, N2, O2, Ar, mass, H, N, anomalous O (cm^-3,
// g/cm^3), t the exospheric and the local temperature.
void Evaluation::thermosphere(double *d, double *t) {
    constexpr double alpha[9] = {-0.38, 0.0, 0.0, 0.0, 0.17, 0.0, -0.38, 0.0, 0.0};
    constexpr double mixing_top[8] = {200.0, 300.0, 160.0, 250.0, 240.0, 450.0, 320.0, 450.0};
    const double za = PDL[1][15];
    heights_1[0] = za;
    for (int j = 0; j < 9; ++j) d[j] = 0.0;
    const double z = height;

    const double tinf = z > heights_1[0] ? PTM[0] * PT[0] * (1.0 + full(PT)) : PTM[0] * PT[0];
    t[0] = tinf;
    const double g0 = z > heights_1[4] ? PTM[3] * PS[0] * (1.0 + full(PS)) : PTM[3] * PS[0];
    const double tlb = PTM[1] * (1.0 + full(PD[3])) * PD[3][0];
    const double s = g0 / (tinf - tlb);
    if (z < 300.0) {
        tn1[1] = PTM[6] * PTL[0][0] / (1.0 - lower(PTL[0]));
        tn1[2] = PTM[2] * PTL[1][0] / (1.0 - lower(PTL[1]));
        tn1[3] = PTM[7] * PTL[2][0] / (1.0 - lower(PTL[2]));
        tn1[4] = PTM[4] * PTL[3][0] / (1.0 - lower(PTL[3]));
        tgn1[1] = PTM[8] * PMA[8][0] * (1.0 + lower(PMA[8])) * tn1[4] * tn1[4] /
                  ((PTM[4] * PTL[3][0]) * (PTM[4] * PTL[3][0]));
    } else {
        tn1[1] = PTM[6] * PTL[0][0];
        tn1[2] = PTM[2] * PTL[1][0];
        tn1[3] = PTM[7] * PTL[2][0];
        tn1[4] = PTM[4] * PTL[3][0];
        tgn1[1] = PTM[8] * PMA[8][0] * tn1[4] * tn1[4] / ((PTM[4] * PTL[3][0]) * (PTM[4] * PTL[3][0]));
    }

    const double g28 = full(PD[2]);
    const double zhf =
        PDL[1][24] * (1.0 + PDL[0][24] * std::sin(DEGREE * latitude) * std::cos(DAY_ANGLE * (day - PT[13])));
    const double xmm = PDM[2][4];
    const double zlb = PTM[5];
    const double zh28 = PDM[2][2] * zhf, zhm28 = PDM[2][3] * PDL[1][5];
    double tz = 0.0;
    const auto up = [&](double at, double base, double mass, double a, double *temperature) {
        return upper_density(at, base, tinf, tlb, mass, a, temperature, zlb, s);
    };

    // The diffusive density `diffusive` of a species of mass `mass` joined to the mixed one,
    // whose value b at the turbopause height zh is given back for the corrections.
    const auto mixed = [&](double diffusive, double zh, double base, double mass, double a, double *b) {
        *b = up(zh, base, mass - xmm, a - 1.0, &t[1]);
        return join(diffusive, up(z, *b, xmm, 0.0, &t[1]), zhm28, xmm, mass);
    };

    // N2
    const double db28 = PDM[2][0] * std::exp(g28) * PD[2][0];
    d[2] = up(z, db28, 28.0, alpha[2], &t[1]);
    const double b28 = up(zh28, db28, 28.0 - xmm, alpha[2] - 1.0, &tz);
    if (z <= mixing_top[2]) {
        mixed_n2 = up(z, b28, xmm, alpha[2], &tz);
        d[2] = join(d[2], mixed_n2, zhm28, xmm, 28.0);
    }

    // He
    const double db04 = PDM[0][0] * std::exp(full(PD[0])) * PD[0][0];
    d[0] = up(z, db04, 4.0, alpha[0], &t[1]);
    if (z < mixing_top[0]) {
        double b04;
        d[0] = mixed(d[0], PDM[0][2], db04, 4.0, alpha[0], &b04);
        const double rl = std::log(b28 * PDM[0][1] / b04);
        d[0] = d[0] * correction(z, rl, PDM[0][5] * PDL[1][1], PDM[0][4] * PDL[1][0]);
    }

    // O
    const double db16 = PDM[1][0] * std::exp(full(PD[1])) * PD[1][0];
    d[1] = up(z, db16, 16.0, alpha[1], &t[1]);
    if (z <= mixing_top[1]) {
        double b16;
        d[1] = mixed(d[1], PDM[1][2], db16, 16.0, alpha[1], &b16);
        const double rl = PDM[1][1] * PDL[1][16] * (1.0 + PDL[0][23] * (f107a - 150.0));
        d[1] = d[1] * correction2(z, rl, PDM[1][5] * PDL[1][3], PDM[1][4] * PDL[1][2], PDM[1][5] * PDL[1][4]);
        d[1] = d[1] * correction(z, PDM[1][3] * PDL[1][14], PDM[1][7] * PDL[1][13], PDM[1][6] * PDL[1][12]);
    }

    // O2
    const double db32 = PDM[3][0] * std::exp(full(PD[4])) * PD[4][0];
    d[3] = up(z, db32, 32.0, alpha[3], &t[1]);
    if (z <= mixing_top[3]) {
        double b32;
        d[3] = mixed(d[3], PDM[3][2], db32, 32.0, alpha[3], &b32);
        const double rl = std::log(b28 * PDM[3][1] / b32);
        d[3] = d[3] * correction(z, rl, PDM[3][5] * PDL[1][7], PDM[3][4] * PDL[1][6]);
    }
    {
        const double rc32 = PDM[3][3] * PDL[1][23] * (1.0 + PDL[0][23] * (f107a - 150.0));
        d[3] = d[3] * correction2(z, rc32, PDM[3][7] * PDL[1][22], PDM[3][6] * PDL[1][21], PDM[3][7] * PDL[0][22]);
    }

    // Ar
    const double db40 = PDM[4][0] * std::exp(full(PD[5])) * PD[5][0];
    d[4] = up(z, db40, 40.0, alpha[4], &t[1]);
    if (z <= mixing_top[4]) {
        double b40;
        d[4] = mixed(d[4], PDM[4][2], db40, 40.0, alpha[4], &b40);
        const double rl = std::log(b28 * PDM[4][1] / b40);
        d[4] = d[4] * correction(z, rl, PDM[4][5] * PDL[1][9], PDM[4][4] * PDL[1][8]);
    }

    // H
    const double db01 = PDM[5][0] * std::exp(full(PD[6])) * PD[6][0];
    d[6] = up(z, db01, 1.0, alpha[6], &t[1]);
    if (z <= mixing_top[6]) {
        double b01;
        d[6] = mixed(d[6], PDM[5][2], db01, 1.0, alpha[6], &b01);
        const double rl = std::log(b28 * PDM[5][1] * std::fabs(PDL[1][17]) / b01);
        d[6] = d[6] * correction(z, rl, PDM[5][5] * PDL[1][11], PDM[5][4] * PDL[1][10]);
        d[6] = d[6] * correction(z, PDM[5][3] * PDL[1][20], PDM[5][7] * PDL[1][19], PDM[5][6] * PDL[1][18]);
    }

    // N
    const double db14 = PDM[6][0] * std::exp(full(PD[7])) * PD[7][0];
    d[7] = up(z, db14, 14.0, alpha[7], &t[1]);
    if (z <= mixing_top[7]) {
        double b14;
        d[7] = mixed(d[7], PDM[6][2], db14, 14.0, alpha[7], &b14);
        const double rl = std::log(b28 * PDM[6][1] * std::fabs(PDL[0][2]) / b14);
        d[7] = d[7] * correction(z, rl, PDM[6][5] * PDL[0][1], PDM[6][4] * PDL[0][0]);
        d[7] = d[7] * correction(z, PDM[6][3] * PDL[0][5], PDM[6][7] * PDL[0][4], PDM[6][6] * PDL[0][3]);
    }

    // Anomalous O: a hot population in isothermal equilibrium with a scale height of its own.
    const double db16h = PDM[7][0] * std::exp(full(PD[8])) * PD[8][0];
    const double tho = PDM[7][9] * PDL[0][6];
    double t2 = 0.0;
    const double dd = upper_density(z, db16h, tho, tho, 16.0, alpha[8], &t2, zlb, s);
    const double zsht = PDM[7][5], zmho = PDM[7][4];
    const double zsho = scale_height(zmho, 16.0, tho);
    d[8] = dd * std::exp(-zsht / zsho * (std::exp(-(z - zmho) / zsht) - 1.0));

    d[5] = ATOMIC_MASS * (4.0 * d[0] + 16.0 * d[1] + 28.0 * d[2] + 32.0 * d[3] + 40.0 * d[4] + d[6] + 14.0 * d[7]);
    upper_density(std::fabs(z), 1.0, tinf, tlb, 0.0, 0.0, &t[1], zlb, s);
}

}  // namespace

Nrlmsise00Result nrlmsise00(double day_of_year, double ut_seconds, double height_km, double latitude_deg,
                            double longitude_deg, double local_solar_time_h, const Nrlmsise00Weather &weather) {
    Evaluation e;
    e.day = day_of_year;
    e.seconds = ut_seconds;
    e.latitude = latitude_deg;
    e.longitude = longitude_deg;
    e.local_time = local_solar_time_h;
    e.f107 = weather.f107;
    e.f107a = weather.f107a;
    e.ap = weather.ap;
    e.ap_history = weather.ap_history;
    e.history = weather.use_history;
    e.setup();

    double d[9], t[2];
    e.height = height_km > HEIGHTS_2[0] ? height_km : HEIGHTS_2[0];
    e.thermosphere(d, t);
    if (height_km < HEIGHTS_2[0]) {
        // The mesosphere's nodes: its top continues the lower thermosphere's bottom.
        e.tgn2[0] = e.tgn1[1];
        e.tn2[0] = e.tn1[4];
        e.tn2[1] = PMA[0][0] * PAVGM[0] / (1.0 - e.lower(PMA[0]));
        e.tn2[2] = PMA[1][0] * PAVGM[1] / (1.0 - e.lower(PMA[1]));
        e.tn2[3] = PMA[2][0] * PAVGM[2] / (1.0 - e.lower(PMA[2]));
        e.tgn2[1] = PAVGM[8] * PMA[9][0] * (1.0 + e.lower(PMA[9])) * e.tn2[3] * e.tn2[3] /
                    ((PMA[2][0] * PAVGM[2]) * (PMA[2][0] * PAVGM[2]));
        e.tn3[0] = e.tn2[3];
        if (height_km < HEIGHTS_3[0]) {
            e.tgn3[0] = e.tgn2[1];
            e.tn3[1] = PMA[3][0] * PAVGM[3] / (1.0 - e.lower(PMA[3]));
            e.tn3[2] = PMA[4][0] * PAVGM[4] / (1.0 - e.lower(PMA[4]));
            e.tn3[3] = PMA[5][0] * PAVGM[5] / (1.0 - e.lower(PMA[5]));
            e.tn3[4] = PMA[6][0] * PAVGM[6] / (1.0 - e.lower(PMA[6]));
            e.tgn3[1] = PMA[7][0] * PAVGM[7] * (1.0 + e.lower(PMA[7])) * e.tn3[4] * e.tn3[4] /
                        ((PMA[6][0] * PAVGM[6]) * (PMA[6][0] * PAVGM[6]));
        }
        // Mixing goes over linearly into full mixing below the mesopause.
        const double mixing =
            height_km > FULL_MIXING ? 1.0 - (HEIGHTS_2[0] - height_km) / (HEIGHTS_2[0] - FULL_MIXING) : 0.0;
        const double xmm = PDM[2][4];
        const double n2_above = d[2];
        double tz = 0.0;
        double dmr = d[2] / e.mixed_n2 - 1.0;
        d[2] = e.lower_density(height_km, e.mixed_n2, xmm, &tz) * (1.0 + dmr * mixing);
        dmr = d[0] / (n2_above * PDM[0][1]) - 1.0;
        d[0] = d[2] * PDM[0][1] * (1.0 + dmr * mixing);
        d[1] = 0.0;
        d[8] = 0.0;
        dmr = d[3] / (n2_above * PDM[3][1]) - 1.0;
        d[3] = d[2] * PDM[3][1] * (1.0 + dmr * mixing);
        dmr = d[4] / (n2_above * PDM[4][1]) - 1.0;
        d[4] = d[2] * PDM[4][1] * (1.0 + dmr * mixing);
        d[6] = 0.0;
        d[7] = 0.0;
        e.lower_density(height_km, 1.0, 0.0, &tz);
        t[1] = tz;
    }
    const double mass = ATOMIC_MASS * (4.0 * d[0] + 16.0 * d[1] + 28.0 * d[2] + 32.0 * d[3] + 40.0 * d[4] + d[6] +
                                       14.0 * d[7] + 16.0 * d[8]);
    Nrlmsise00Result r;
    r.he = d[0] * 1e6;
    r.o = d[1] * 1e6;
    r.n2 = d[2] * 1e6;
    r.o2 = d[3] * 1e6;
    r.ar = d[4] * 1e6;
    r.h = d[6] * 1e6;
    r.n = d[7] * 1e6;
    r.anomalous_o = d[8] * 1e6;
    r.density = mass * 1e3;
    r.exospheric_temperature = t[0];
    r.temperature = t[1];
    return r;
}

double nrlmsise00_density(const double x[3], double day_of_year, double ut_seconds, const Nrlmsise00Weather &weather) {
    double latitude, longitude, height;
    geodetic_coordinates(WGS84, x, &latitude, &longitude, &height);
    if (!(height >= NRLMSISE00_FLOOR)) return std::numeric_limits<double>::quiet_NaN();
    constexpr double degrees = 57.29577951308232;
    const double lon = longitude * degrees;
    double local_time = ut_seconds / 3600.0 + lon / 15.0;
    return nrlmsise00(day_of_year, ut_seconds, height / 1000.0, latitude * degrees, lon, local_time, weather).density;
}

}  // namespace morvantic::model
