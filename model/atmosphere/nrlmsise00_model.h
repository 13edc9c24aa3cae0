// NRLMSISE-00 (Picone, Hedin, Drob and Aikin 2002), built on MSISE-90 and MSIS-86 (Hedin 1987,
// 1991): the temperature is a Bates profile above the lower thermosphere and cubic splines in
// geopotential height below it; each species' density is the diffusive profile of its own mass
// joined to the fully mixed one at the turbopause, with corrections for chemistry and
// dissociation; every boundary value is an expansion in spherical harmonics, season, local
// time, solar flux and geomagnetic activity whose coefficients are the tables. Internally in
// cm^-3, g/cm^3 and km, the units of the coefficients.
//
// Written over the number type T of the position and the time (latitude, longitude, height,
// UT and local time); the day of the year and the space weather are doubles. The model's many
// switches (heights, the turbopause, its exponent limits) are branches on value(u): within
// them every density is a smooth function, so a series through it holds while no switch is
// crossed.
#ifndef MORVANTIC_MODEL_ATMOSPHERE_NRLMSISE00_MODEL_H
#define MORVANTIC_MODEL_ATMOSPHERE_NRLMSISE00_MODEL_H

#include <cmath>
#include <limits>

#include "geodetic.h"
#include "nrlmsise00_tables.h"

namespace morvantic::model {

struct Nrlmsise00Weather {
    double f107 = 150.0;   // the 10.7 cm solar flux of the day before (sfu)
    double f107a = 150.0;  // its 81-day mean centred on the day (sfu)
    double ap = 4.0;       // the daily geomagnetic Ap
    // Ap now, 3, 6 and 9 hours before, the mean of the eight 3-hourly values from 12 to 33
    // hours before and of those from 36 to 57 hours before; used when use_history is set.
    double ap_history[7] = {4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0};
    bool use_history = false;
};

template <class T>
struct Nrlmsise00ResultOf {
    // Number densities (m^-3): He, O, N2, O2, Ar, H, N, anomalous O; then the total mass
    // density with anomalous oxygen (kg/m^3), the exospheric and the local temperature (K).
    T he, o, n2, o2, ar, h, n, anomalous_o;
    T density;
    T exospheric_temperature, temperature;
};

// m: the ground, less a metre for the rounding of heights of points on the surface.
constexpr double NRLMSISE00_FLOOR = -1.0;

namespace nrlmsise00_detail {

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
template <class T>
struct Phase {
    T c, s;
};

struct Phases {
    Phase<double> d31, d17, d13, d38, h131, h124, g97, g136, g63, g118, s58, s71, s79, s75, d81, d86, d84, d88;
};

// The phases of a table (one of PT, PS, PD[k], PTL[k], PMA[k]), made once a process.
const Phases &phases_of(const double *p);

template <class T>
T cos_less(const Phase<T> &a, const Phase<double> &b) {
    return a.c * b.c + a.s * b.s;
}

template <class T>
Phase<T> phase(const T &angle) {
    using std::cos;
    using std::sin;
    return {cos(angle), sin(angle)};
}

// Natural cubic spline with end slopes, its value and its integral from the first node.
template <class T>
void spline(const T *x, const T *y, int n, const T &slope_0, const T &slope_n, T *y2) {
    T u[NODES_1];
    y2[0] = slope_0 * 0.0 - 0.5;
    u[0] = (3.0 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - slope_0);
    for (int i = 1; i < n - 1; ++i) {
        const T sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const T p = sig * y2[i - 1] + 2.0;
        y2[i] = (sig - 1.0) / p;
        u[i] = (6.0 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1])) /
                    (x[i + 1] - x[i - 1]) -
                sig * u[i - 1]) /
               p;
    }
    const double qn = 0.5;
    const T un = (3.0 / (x[n - 1] - x[n - 2])) * (slope_n - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
    y2[n - 1] = (un - qn * u[n - 2]) / (qn * y2[n - 2] + 1.0);
    for (int k = n - 2; k >= 0; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
}

template <class T>
T spline_value(const T *xa, const T *ya, const T *y2a, int n, const T &x) {
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {  // the interval from the values: which cubic holds the point
        const int k = (hi + lo) / 2;
        if (value(xa[k]) > value(x))
            hi = k;
        else
            lo = k;
    }
    const T h = xa[hi] - xa[lo];
    const T a = (xa[hi] - x) / h, b = (x - xa[lo]) / h;
    return a * ya[lo] + b * ya[hi] + ((a * a * a - a) * y2a[lo] + (b * b * b - b) * y2a[hi]) * h * h / 6.0;
}

template <class T>
T spline_integral(const T *xa, const T *ya, const T *y2a, int n, const T &x) {
    T sum = x * 0.0;
    for (int lo = 0, hi = 1; value(x) > value(xa[lo]) && hi < n; ++lo, ++hi) {
        const T xx = (hi < n - 1 && value(x) >= value(xa[hi])) ? xa[hi] : x;
        const T h = xa[hi] - xa[lo];
        const T a = (xa[hi] - xx) / h, b = (xx - xa[lo]) / h;
        const T a2 = a * a, b2 = b * b;
        sum = sum +
              ((1.0 - a2) * ya[lo] / 2.0 + b2 * ya[hi] / 2.0 +
               ((-(1.0 + a2 * a2) / 4.0 + a2 / 2.0) * y2a[lo] + (b2 * b2 / 4.0 - b2 / 2.0) * y2a[hi]) * h * h / 6.0) *
                  h;
    }
    return sum;
}

// Chemistry and dissociation corrections, as factors of the density; far from their heights
// they are constants (the model's own limits, taken on the values).
template <class T, class R>
T correction(const T &z, const R &r, double h1, const T &zh) {
    using std::exp;
    const T e = (z - zh) / h1;
    if (value(e) > 70.0) return z * 0.0 + 1.0;
    if (value(e) < -70.0) return z * 0.0 + exp(r);
    return exp(r / (1.0 + exp(e)));
}

template <class T>
T correction2(const T &z, double r, double h1, double zh, double h2) {
    using std::exp;
    const T e1 = (z - zh) / h1, e2 = (z - zh) / h2;
    if (value(e1) > 70.0 || value(e2) > 70.0) return z * 0.0 + 1.0;
    if (value(e1) < -70.0 && value(e2) < -70.0) return z * 0.0 + std::exp(r);
    return exp(r / (1.0 + 0.5 * (exp(e1) + exp(e2))));
}

// The diffusive density dd joined to the mixed one dm at the turbopause.
template <class T>
T join(const T &dd_in, const T &dm, double zhm, double xmm, double xm) {
    using std::exp;
    using std::log;
    const double a = zhm / (xmm - xm);
    T dd = dd_in;
    if (!(value(dm) > 0.0 && value(dd) > 0.0)) {
        if (value(dd) == 0.0 && value(dm) == 0.0) dd = dd * 0.0 + 1.0;
        if (value(dm) == 0.0) return dd;
        if (value(dd) == 0.0) return dm;
    }
    const T ylog = a * log(dm / dd);
    if (value(ylog) < -10.0) return dd;
    if (value(ylog) > 10.0) return dm;
    return dd * exp(log(1.0 + exp(ylog)) / a);
}

// The geomagnetic response to the 3-hourly Ap history.
inline double ap_response(double a, const double *p) {
    const double p24 = p[24] < 1e-4 ? 1e-4 : p[24];
    return a - 4.0 + (p[25] - 1.0) * (a - 4.0 + (std::exp(-std::fabs(p24) * (a - 4.0)) - 1.0) / std::fabs(p24));
}

template <class T>
T ap_history_mean(const T &ex, const double *p, const double *ap) {
    using std::sqrt;
    const T ex2 = ex * ex, ex3 = ex2 * ex, ex4 = ex2 * ex2, ex8 = ex4 * ex4, ex12 = ex8 * ex4;
    const T ex19 = ex12 * ex4 * ex3;
    const T weights = 1.0 + (1.0 - ex19) / (1.0 - ex) * sqrt(ex);
    return (ap_response(ap[1], p) +
            (ap_response(ap[2], p) * ex + ap_response(ap[3], p) * ex2 + ap_response(ap[4], p) * ex3 +
             (ap_response(ap[5], p) * ex4 + ap_response(ap[6], p) * ex12) * (1.0 - ex8) / (1.0 - ex))) /
           weights;
}

// The temperature profile above the mesosphere at one height: the Bates profile down to the
// first node of the lower thermosphere, the spline below it, and what the densities of every
// species there share (the logarithms of the temperature ratios, the spline's integral).
template <class T>
struct Profile {
    bool made = false;
    T zg2, tt, log_tt, temperature, t1, log_t1, zgdif, integral;
};

// Which profile a call asks for: the height itself, each species' turbopause, the hot oxygen.
enum Slot {
    AT_HEIGHT,
    TURBOPAUSE_N2,
    TURBOPAUSE_HE,
    TURBOPAUSE_O,
    TURBOPAUSE_O2,
    TURBOPAUSE_AR,
    TURBOPAUSE_H,
    TURBOPAUSE_N,
    HOT_OXYGEN,
    SLOTS
};

template <class T>
struct Evaluation {
    // inputs
    double day;
    T seconds, height, latitude, longitude, local_time;
    double f107, f107a, ap;
    const double *ap_history;
    bool history;
    // derived from the inputs, the same for every expansion
    T zero;
    T gravity, radius;  // surface gravity (cm/s^2) and effective radius (km) at the latitude
    T plg[4][9];
    T sin_t, cos_t, sin_2t, cos_2t, sin_3t, cos_3t;
    Phase<double> day1, day2;
    Phase<T> hour1, lon1, ut1, ut_lon2;
    double dfa;
    // set by each call of the full expansion and read by the lower-atmosphere one after it
    double apdf = 0.0;
    T apt;
    // the temperature nodes and end gradients of the three spline regions
    double heights_1[NODES_1] = {120.0, 110.0, 100.0, 90.0, 72.5};
    T tn1[NODES_1], tgn1[2], tn2[NODES_2], tgn2[2], tn3[NODES_3], tgn3[2];
    T mixed_n2;
    Profile<T> profiles[SLOTS];

    template <class U>
    T zeta(const U &z, double base) const {
        return (z - base) * (radius + base) / (radius + z);
    }
    T scale_height(double z, double mass, const T &temperature) const {
        const T g = gravity / ((1.0 + z / radius) * (1.0 + z / radius));
        return GAS_CONSTANT * temperature / (g * mass);
    }

    void setup() {
        using std::cos;
        using std::sin;
        zero = latitude * 0.0;
        apt = zero;
        mixed_n2 = zero;
        for (auto &v : tn1) v = zero;
        for (auto &v : tn2) v = zero;
        for (auto &v : tn3) v = zero;
        tgn1[0] = tgn1[1] = tgn2[0] = tgn2[1] = tgn3[0] = tgn3[1] = zero;
        const T c2 = cos(2.0 * DEGREE * latitude);
        gravity = 980.616 * (1.0 - 0.0026373 * c2);
        radius = 2.0 * gravity / (3.085462e-6 + 2.27e-9 * c2) * 1.0e-5;

        const T c = sin(latitude * DEGREE), s = cos(latitude * DEGREE);
        const T cc = c * c, c4 = cc * cc, ss = s * s;
        for (auto &row : plg)
            for (T &v : row) v = zero;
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

        sin_t = sin(HOUR_ANGLE * local_time);
        cos_t = cos(HOUR_ANGLE * local_time);
        sin_2t = sin(2.0 * HOUR_ANGLE * local_time);
        cos_2t = cos(2.0 * HOUR_ANGLE * local_time);
        sin_3t = sin(3.0 * HOUR_ANGLE * local_time);
        cos_3t = cos(3.0 * HOUR_ANGLE * local_time);
        dfa = f107a - 150.0;
        day1 = phase(DAY_ANGLE * day);
        day2 = phase(2.0 * DAY_ANGLE * day);
        hour1 = {cos_t, sin_t};
        lon1 = phase(DEGREE * longitude);
        ut1 = phase(SECOND_ANGLE * seconds);
        ut_lon2 = phase(SECOND_ANGLE * seconds + 2.0 * DEGREE * longitude);
    }

    // The full expansion G(L) of the thermosphere's boundary values.
    T full(const double *p) {
        using std::exp;
        T t[14];
        for (T &v : t) v = zero;
        const Phases &ph = phases_of(p);
        const double cd32 = cos_less(day1, ph.d31), cd18 = cos_less(day2, ph.d17);
        const double cd14 = cos_less(day1, ph.d13), cd39 = cos_less(day2, ph.d38);

        const double df = f107 - f107a;
        const double t0 = p[19] * df * (1.0 + p[59] * dfa) + p[20] * df * df + p[21] * dfa + p[29] * dfa * dfa;
        t[0] = zero + t0;
        const double f1 = 1.0 + (p[47] * dfa + p[19] * df + p[20] * df * df);
        const double f2 = 1.0 + (p[49] * dfa + p[19] * df + p[20] * df * df);
        t[1] =
            (p[1] * plg[0][2] + p[2] * plg[0][4] + p[22] * plg[0][6]) + (p[14] * plg[0][2]) * dfa + p[26] * plg[0][1];
        t[2] = zero + p[18] * cd32;
        t[3] = (p[15] + p[16] * plg[0][2]) * cd18;
        t[4] = f1 * (p[9] * plg[0][1] + p[10] * plg[0][3]) * cd14;
        t[5] = p[37] * plg[0][1] * cd39;
        {
            const T t71 = (p[11] * plg[1][2]) * cd14, t72 = (p[12] * plg[1][2]) * cd14;
            t[6] = f2 * ((p[3] * plg[1][1] + p[4] * plg[1][3] + p[27] * plg[1][5] + t71) * cos_t +
                         (p[6] * plg[1][1] + p[7] * plg[1][3] + p[28] * plg[1][5] + t72) * sin_t);
        }
        {
            const T t81 = (p[23] * plg[2][3] + p[35] * plg[2][5]) * cd14;
            const T t82 = (p[33] * plg[2][3] + p[36] * plg[2][5]) * cd14;
            t[7] = f2 * ((p[5] * plg[2][2] + p[41] * plg[2][4] + t81) * cos_2t +
                         (p[8] * plg[2][2] + p[42] * plg[2][4] + t82) * sin_2t);
        }
        t[13] = f2 * ((p[39] * plg[3][3] + (p[93] * plg[3][4] + p[46] * plg[3][6]) * cd14) * sin_3t +
                      (p[40] * plg[3][3] + (p[94] * plg[3][4] + p[48] * plg[3][6]) * cd14) * cos_3t);

        if (history) {
            if (p[51] != 0.0) {
                const T abs_latitude = value(latitude) < 0.0 ? -latitude : latitude;
                T ex = exp(-10800.0 * std::fabs(p[51]) / (1.0 + p[138] * (45.0 - abs_latitude)));
                if (value(ex) > 0.99999) ex = zero + 0.99999;
                apt = ap_history_mean(ex, p, ap_history);
                t[8] =
                    apt * (p[50] + p[96] * plg[0][2] + p[54] * plg[0][4] +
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
        t[11] = t[11] + (p[76] * plg[2][3] + p[77] * plg[2][5] + p[78] * plg[2][7]) * cos_less(ut_lon2, ph.s79) *
                            (1.0 + p[137] * dfa);
        if (history) {
            if (p[51] != 0.0)
                t[12] = apt * (1.0 + p[132] * plg[0][1]) *
                            ((p[52] * plg[1][2] + p[98] * plg[1][4] + p[67] * plg[1][6]) * cos_less(lon1, ph.g97)) +
                        apt * (p[133] * plg[1][1] + p[134] * plg[1][3] + p[135] * plg[1][5]) * cd14 *
                            cos_less(lon1, ph.g136) +
                        apt * (p[55] * plg[0][1] + p[56] * plg[0][3] + p[57] * plg[0][5]) * cos_less(ut1, ph.s58);
        } else {
            t[12] =
                apdf * (1.0 + p[120] * plg[0][1]) *
                    ((p[60] * plg[1][2] + p[61] * plg[1][4] + p[62] * plg[1][6]) * cos_less(lon1, ph.g63)) +
                apdf * (p[115] * plg[1][1] + p[116] * plg[1][3] + p[117] * plg[1][5]) * cd14 * cos_less(lon1, ph.g118) +
                apdf * (p[83] * plg[0][1] + p[84] * plg[0][3] + p[85] * plg[0][5]) * cos_less(ut1, ph.s75);
        }
        T sum = zero + p[30];
        for (int i = 0; i < 14; ++i) sum = sum + t[i];
        return sum;
    }

    // The shorter expansion of the lower atmosphere's temperatures: it reads the geomagnetic
    // terms of the last full expansion.
    T lower(const double *p) const {
        T t[14];
        for (T &v : t) v = zero;
        const Phases &ph = phases_of(p);
        const double cd32 = cos_less(day1, ph.d31), cd18 = cos_less(day2, ph.d17);
        const double cd14 = cos_less(day1, ph.d13), cd39 = cos_less(day2, ph.d38);
        t[0] = zero + p[21] * dfa;
        t[1] = p[1] * plg[0][2] + p[2] * plg[0][4] + p[22] * plg[0][6] + p[26] * plg[0][1] + p[14] * plg[0][3] +
               p[59] * plg[0][5];
        t[2] = (p[18] + p[47] * plg[0][2] + p[29] * plg[0][4]) * cd32;
        t[3] = (p[15] + p[16] * plg[0][2] + p[30] * plg[0][4]) * cd18;
        t[4] = (p[9] * plg[0][1] + p[10] * plg[0][3] + p[20] * plg[0][5]) * cd14;
        t[5] = (p[37] * plg[0][1]) * cd39;
        {
            const T t71 = p[11] * plg[1][2] * cd14, t72 = p[12] * plg[1][2] * cd14;
            t[6] = ((p[3] * plg[1][1] + p[4] * plg[1][3] + t71) * cos_t +
                    (p[6] * plg[1][1] + p[7] * plg[1][3] + t72) * sin_t);
        }
        {
            const T t81 = (p[23] * plg[2][3] + p[35] * plg[2][5]) * cd14;
            const T t82 = (p[33] * plg[2][3] + p[36] * plg[2][5]) * cd14;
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
        T sum = zero;
        for (int i = 0; i < 14; ++i) sum = sum + t[i];
        return sum;
    }

    const Profile<T> &profile(Slot slot, const T &z_in, const T &tinf, const T &tlb, double zlb, const T &shape) {
        using std::exp;
        using std::log;
        Profile<T> &p = profiles[slot];
        if (p.made) return p;
        p.made = true;
        const double za = heights_1[0];
        const T z = value(z_in) > za ? z_in : zero + za;
        p.zg2 = zeta(z, zlb);
        p.tt = tinf - (tinf - tlb) * exp(-shape * p.zg2);
        p.temperature = p.tt;
        p.log_tt = value(p.tt) > 0.0 ? log(tlb / p.tt) : zero;
        p.t1 = p.log_t1 = p.zgdif = p.integral = zero;
        if (value(z_in) < za) {
            T tn[NODES_1], xs[NODES_1], ys[NODES_1], y2[NODES_1];
            for (int k = 0; k < NODES_1; ++k) tn[k] = tn1[k];
            const T ratio = (radius + zlb) / (radius + za);
            const T slope_top = (tinf - p.tt) * shape * ratio * ratio;
            tn[0] = p.tt;
            const T zz = value(z_in) > heights_1[NODES_1 - 1] ? z_in : zero + heights_1[NODES_1 - 1];
            const double z1 = heights_1[0], z2 = heights_1[NODES_1 - 1];
            p.t1 = tn[0];
            const T t2 = tn[NODES_1 - 1];
            const T zg = zeta(zz, z1);
            p.zgdif = zeta(z2, z1);
            for (int k = 0; k < NODES_1; ++k) {
                xs[k] = zeta(heights_1[k], z1) / p.zgdif;
                ys[k] = 1.0 / tn[k];
            }
            const T yd1 = -slope_top / (p.t1 * p.t1) * p.zgdif;
            const T yd2 =
                -tgn1[1] / (t2 * t2) * p.zgdif * ((radius + z2) / (radius + z1)) * ((radius + z2) / (radius + z1));
            spline(xs, ys, NODES_1, yd1, yd2, y2);
            const T x = zg / p.zgdif;
            p.temperature = 1.0 / spline_value(xs, ys, y2, NODES_1, x);
            p.integral = spline_integral(xs, ys, y2, NODES_1, x);
            p.log_t1 = value(p.temperature) > 0.0 ? log(p.t1 / p.temperature) : zero;
        }
        return p;
    }

    // The density of a species of mass `mass` (the temperature for mass 0) with the thermal
    // diffusion coefficient alpha, from its value at zlb: diffusive equilibrium along the
    // profile. pow(a, b) * exp(c) is formed as exp(b log a + c), one exponential where there
    // were three.
    T upper_density(Slot slot, const T &z_in, const T &base_density, const T &tinf, const T &tlb, double mass,
                    double alpha, T *temperature, double zlb, const T &shape) {
        using std::exp;
        const Profile<T> &p = profile(slot, z_in, tinf, tlb, zlb, shape);
        *temperature = p.temperature;
        if (mass == 0.0) return p.temperature;

        const T glb = gravity / ((1.0 + zlb / radius) * (1.0 + zlb / radius));
        const T gamma = mass * glb / (shape * GAS_CONSTANT * tinf);
        // Where the Bates temperature is not positive the model has no density.
        if (!(value(p.tt) > 0.0)) return zero + std::numeric_limits<double>::quiet_NaN();
        const T result = base_density * exp((1.0 + alpha + gamma) * p.log_tt - shape * gamma * p.zg2);
        if (value(z_in) >= heights_1[0]) return result;

        const T glb1 = gravity / ((1.0 + heights_1[0] / radius) * (1.0 + heights_1[0] / radius));
        const T gamm = mass * glb1 * p.zgdif / GAS_CONSTANT;
        T e = gamm * p.integral;
        if (!(value(p.temperature) > 0.0)) return zero + std::numeric_limits<double>::quiet_NaN();
        if (value(e) > 50.0) e = zero + 50.0;
        return result * exp((1.0 + alpha) * p.log_t1 - e);
    }

    // Temperature (mass 0) or density below the mesopause, from the mesosphere's and the
    // stratosphere-troposphere's splines.
    T lower_density(const T &z_in, const T &base_density, double mass, T *temperature) const {
        using std::exp;
        T result = base_density;
        const auto region = [&](const double *nodes, int n, const T *tn, const T *tgn, const T &z) {
            const double z1 = nodes[0], z2 = nodes[n - 1];
            const T t1 = tn[0], t2 = tn[n - 1];
            const T zg = zeta(z, z1), zgdif = zeta(z2, z1);
            T xs[NODES_3], ys[NODES_3], y2[NODES_3];
            for (int k = 0; k < n; ++k) {
                xs[k] = zeta(nodes[k], z1) / zgdif;
                ys[k] = 1.0 / tn[k];
            }
            const T yd1 = -tgn[0] / (t1 * t1) * zgdif;
            const T yd2 =
                -tgn[1] / (t2 * t2) * zgdif * ((radius + z2) / (radius + z1)) * ((radius + z2) / (radius + z1));
            spline(xs, ys, n, yd1, yd2, y2);
            const T x = zg / zgdif;
            *temperature = 1.0 / spline_value(xs, ys, y2, n, x);
            if (mass != 0.0) {
                const T glb = gravity / ((1.0 + z1 / radius) * (1.0 + z1 / radius));
                const T gamm = mass * glb * zgdif / GAS_CONSTANT;
                T e = gamm * spline_integral(xs, ys, y2, n, x);
                if (value(e) > 50.0) e = zero + 50.0;
                result = result * (t1 / *temperature) * exp(-e);
            }
        };
        region(HEIGHTS_2, NODES_2, tn2, tgn2,
               value(z_in) > HEIGHTS_2[NODES_2 - 1] ? z_in : zero + HEIGHTS_2[NODES_2 - 1]);
        if (value(z_in) > HEIGHTS_3[0]) return mass == 0.0 ? *temperature : result;
        region(HEIGHTS_3, NODES_3, tn3, tgn3, z_in);
        return mass == 0.0 ? *temperature : result;
    }

    // The thermosphere from 72.5 km up: d as He, O, N2, O2, Ar, mass, H, N, anomalous O (cm^-3,
    // g/cm^3), t the exospheric and the local temperature.
    void thermosphere(T *d, T *t) {
        using std::exp;
        using std::log;
        using std::sin;
        constexpr double alpha[9] = {-0.38, 0.0, 0.0, 0.0, 0.17, 0.0, -0.38, 0.0, 0.0};
        constexpr double mixing_top[8] = {200.0, 300.0, 160.0, 250.0, 240.0, 450.0, 320.0, 450.0};
        const double za = PDL[1][15];
        heights_1[0] = za;
        for (int j = 0; j < 9; ++j) d[j] = zero;
        const T z = height;
        const double zv = value(z);

        const T tinf = zv > heights_1[0] ? PTM[0] * PT[0] * (1.0 + full(PT)) : zero + PTM[0] * PT[0];
        t[0] = tinf;
        const T g0 = zv > heights_1[4] ? PTM[3] * PS[0] * (1.0 + full(PS)) : zero + PTM[3] * PS[0];
        const T tlb = PTM[1] * (1.0 + full(PD[3])) * PD[3][0];
        const T s = g0 / (tinf - tlb);
        if (zv < 300.0) {
            tn1[1] = PTM[6] * PTL[0][0] / (1.0 - lower(PTL[0]));
            tn1[2] = PTM[2] * PTL[1][0] / (1.0 - lower(PTL[1]));
            tn1[3] = PTM[7] * PTL[2][0] / (1.0 - lower(PTL[2]));
            tn1[4] = PTM[4] * PTL[3][0] / (1.0 - lower(PTL[3]));
            tgn1[1] = PTM[8] * PMA[8][0] * (1.0 + lower(PMA[8])) * tn1[4] * tn1[4] /
                      ((PTM[4] * PTL[3][0]) * (PTM[4] * PTL[3][0]));
        } else {
            tn1[1] = zero + PTM[6] * PTL[0][0];
            tn1[2] = zero + PTM[2] * PTL[1][0];
            tn1[3] = zero + PTM[7] * PTL[2][0];
            tn1[4] = zero + PTM[4] * PTL[3][0];
            tgn1[1] = zero + PTM[8] * PMA[8][0] * tn1[4] * tn1[4] / ((PTM[4] * PTL[3][0]) * (PTM[4] * PTL[3][0]));
        }

        const T g28 = full(PD[2]);
        const T zhf = PDL[1][24] * (1.0 + PDL[0][24] * sin(DEGREE * latitude) * std::cos(DAY_ANGLE * (day - PT[13])));
        const double xmm = PDM[2][4];
        const double zlb = PTM[5];
        const T zh28 = PDM[2][2] * zhf;
        const double zhm28 = PDM[2][3] * PDL[1][5];
        T tz = zero;
        const auto up = [&](Slot slot, const T &at, const T &base, double mass, double a, T *temperature) {
            return upper_density(slot, at, base, tinf, tlb, mass, a, temperature, zlb, s);
        };

        // The diffusive density `diffusive` of a species of mass `mass` joined to the mixed
        // one, whose value b at the turbopause height zh is given back for the corrections.
        const auto mixed = [&](Slot slot, const T &diffusive, double zh, const T &base, double mass, double a, T *b) {
            *b = up(slot, zero + zh, base, mass - xmm, a - 1.0, &t[1]);
            return join(diffusive, up(AT_HEIGHT, z, *b, xmm, 0.0, &t[1]), zhm28, xmm, mass);
        };

        // N2
        const T db28 = PDM[2][0] * exp(g28) * PD[2][0];
        d[2] = up(AT_HEIGHT, z, db28, 28.0, alpha[2], &t[1]);
        const T b28 = up(TURBOPAUSE_N2, zh28, db28, 28.0 - xmm, alpha[2] - 1.0, &tz);
        if (zv <= mixing_top[2]) {
            mixed_n2 = up(AT_HEIGHT, z, b28, xmm, alpha[2], &tz);
            d[2] = join(d[2], mixed_n2, zhm28, xmm, 28.0);
        }

        // He
        const T db04 = PDM[0][0] * exp(full(PD[0])) * PD[0][0];
        d[0] = up(AT_HEIGHT, z, db04, 4.0, alpha[0], &t[1]);
        if (zv < mixing_top[0]) {
            T b04;
            d[0] = mixed(TURBOPAUSE_HE, d[0], PDM[0][2], db04, 4.0, alpha[0], &b04);
            const T rl = log(b28 * PDM[0][1] / b04);
            d[0] = d[0] * correction(z, rl, PDM[0][5] * PDL[1][1], zero + PDM[0][4] * PDL[1][0]);
        }

        // O
        const T db16 = PDM[1][0] * exp(full(PD[1])) * PD[1][0];
        d[1] = up(AT_HEIGHT, z, db16, 16.0, alpha[1], &t[1]);
        if (zv <= mixing_top[1]) {
            T b16;
            d[1] = mixed(TURBOPAUSE_O, d[1], PDM[1][2], db16, 16.0, alpha[1], &b16);
            const double rl = PDM[1][1] * PDL[1][16] * (1.0 + PDL[0][23] * (f107a - 150.0));
            d[1] = d[1] * correction2(z, rl, PDM[1][5] * PDL[1][3], PDM[1][4] * PDL[1][2], PDM[1][5] * PDL[1][4]);
            d[1] = d[1] * correction(z, PDM[1][3] * PDL[1][14], PDM[1][7] * PDL[1][13], zero + PDM[1][6] * PDL[1][12]);
        }

        // O2
        const T db32 = PDM[3][0] * exp(full(PD[4])) * PD[4][0];
        d[3] = up(AT_HEIGHT, z, db32, 32.0, alpha[3], &t[1]);
        if (zv <= mixing_top[3]) {
            T b32;
            d[3] = mixed(TURBOPAUSE_O2, d[3], PDM[3][2], db32, 32.0, alpha[3], &b32);
            const T rl = log(b28 * PDM[3][1] / b32);
            d[3] = d[3] * correction(z, rl, PDM[3][5] * PDL[1][7], zero + PDM[3][4] * PDL[1][6]);
        }
        {
            const double rc32 = PDM[3][3] * PDL[1][23] * (1.0 + PDL[0][23] * (f107a - 150.0));
            d[3] = d[3] * correction2(z, rc32, PDM[3][7] * PDL[1][22], PDM[3][6] * PDL[1][21], PDM[3][7] * PDL[0][22]);
        }

        // Ar
        const T db40 = PDM[4][0] * exp(full(PD[5])) * PD[5][0];
        d[4] = up(AT_HEIGHT, z, db40, 40.0, alpha[4], &t[1]);
        if (zv <= mixing_top[4]) {
            T b40;
            d[4] = mixed(TURBOPAUSE_AR, d[4], PDM[4][2], db40, 40.0, alpha[4], &b40);
            const T rl = log(b28 * PDM[4][1] / b40);
            d[4] = d[4] * correction(z, rl, PDM[4][5] * PDL[1][9], zero + PDM[4][4] * PDL[1][8]);
        }

        // H
        const T db01 = PDM[5][0] * exp(full(PD[6])) * PD[6][0];
        d[6] = up(AT_HEIGHT, z, db01, 1.0, alpha[6], &t[1]);
        if (zv <= mixing_top[6]) {
            T b01;
            d[6] = mixed(TURBOPAUSE_H, d[6], PDM[5][2], db01, 1.0, alpha[6], &b01);
            const T rl = log(b28 * PDM[5][1] * std::fabs(PDL[1][17]) / b01);
            d[6] = d[6] * correction(z, rl, PDM[5][5] * PDL[1][11], zero + PDM[5][4] * PDL[1][10]);
            d[6] = d[6] * correction(z, PDM[5][3] * PDL[1][20], PDM[5][7] * PDL[1][19], zero + PDM[5][6] * PDL[1][18]);
        }

        // N
        const T db14 = PDM[6][0] * exp(full(PD[7])) * PD[7][0];
        d[7] = up(AT_HEIGHT, z, db14, 14.0, alpha[7], &t[1]);
        if (zv <= mixing_top[7]) {
            T b14;
            d[7] = mixed(TURBOPAUSE_N, d[7], PDM[6][2], db14, 14.0, alpha[7], &b14);
            const T rl = log(b28 * PDM[6][1] * std::fabs(PDL[0][2]) / b14);
            d[7] = d[7] * correction(z, rl, PDM[6][5] * PDL[0][1], zero + PDM[6][4] * PDL[0][0]);
            d[7] = d[7] * correction(z, PDM[6][3] * PDL[0][5], PDM[6][7] * PDL[0][4], zero + PDM[6][6] * PDL[0][3]);
        }

        // Anomalous O: a hot population in isothermal equilibrium with a scale height of its own.
        const T db16h = PDM[7][0] * exp(full(PD[8])) * PD[8][0];
        const T tho = zero + PDM[7][9] * PDL[0][6];
        T t2 = zero;
        const T dd = upper_density(HOT_OXYGEN, z, db16h, tho, tho, 16.0, alpha[8], &t2, zlb, s);
        const double zsht = PDM[7][5], zmho = PDM[7][4];
        const T zsho = scale_height(zmho, 16.0, tho);
        d[8] = dd * exp(-zsht / zsho * (exp(-(z - zmho) / zsht) - 1.0));

        d[5] = ATOMIC_MASS * (4.0 * d[0] + 16.0 * d[1] + 28.0 * d[2] + 32.0 * d[3] + 40.0 * d[4] + d[6] + 14.0 * d[7]);
        t[1] = profile(AT_HEIGHT, z, tinf, tlb, zlb, s).temperature;
    }
};

}  // namespace nrlmsise00_detail

// The model at geodetic latitude and longitude (degrees), height (km), day of the year
// (1 = 1 January; a whole number), UT seconds of the day and local apparent solar time (hours).
template <class T>
Nrlmsise00ResultOf<T> nrlmsise00_model(double day_of_year, const T &ut_seconds, const T &height_km,
                                       const T &latitude_deg, const T &longitude_deg, const T &local_solar_time_h,
                                       const Nrlmsise00Weather &weather) {
    using namespace nrlmsise00_detail;
    Evaluation<T> e;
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

    T d[9], t[2];
    e.height = value(height_km) > HEIGHTS_2[0] ? height_km : e.zero + HEIGHTS_2[0];
    e.thermosphere(d, t);
    if (value(height_km) < HEIGHTS_2[0]) {
        // The mesosphere's nodes: its top continues the lower thermosphere's bottom.
        e.tgn2[0] = e.tgn1[1];
        e.tn2[0] = e.tn1[4];
        e.tn2[1] = PMA[0][0] * PAVGM[0] / (1.0 - e.lower(PMA[0]));
        e.tn2[2] = PMA[1][0] * PAVGM[1] / (1.0 - e.lower(PMA[1]));
        e.tn2[3] = PMA[2][0] * PAVGM[2] / (1.0 - e.lower(PMA[2]));
        e.tgn2[1] = PAVGM[8] * PMA[9][0] * (1.0 + e.lower(PMA[9])) * e.tn2[3] * e.tn2[3] /
                    ((PMA[2][0] * PAVGM[2]) * (PMA[2][0] * PAVGM[2]));
        e.tn3[0] = e.tn2[3];
        if (value(height_km) < HEIGHTS_3[0]) {
            e.tgn3[0] = e.tgn2[1];
            e.tn3[1] = PMA[3][0] * PAVGM[3] / (1.0 - e.lower(PMA[3]));
            e.tn3[2] = PMA[4][0] * PAVGM[4] / (1.0 - e.lower(PMA[4]));
            e.tn3[3] = PMA[5][0] * PAVGM[5] / (1.0 - e.lower(PMA[5]));
            e.tn3[4] = PMA[6][0] * PAVGM[6] / (1.0 - e.lower(PMA[6]));
            e.tgn3[1] = PMA[7][0] * PAVGM[7] * (1.0 + e.lower(PMA[7])) * e.tn3[4] * e.tn3[4] /
                        ((PMA[6][0] * PAVGM[6]) * (PMA[6][0] * PAVGM[6]));
        }
        // Mixing goes over linearly into full mixing below the mesopause.
        const T mixing =
            value(height_km) > FULL_MIXING ? 1.0 - (HEIGHTS_2[0] - height_km) / (HEIGHTS_2[0] - FULL_MIXING) : e.zero;
        const double xmm = PDM[2][4];
        const T n2_above = d[2];
        T tz = e.zero;
        T dmr = d[2] / e.mixed_n2 - 1.0;
        d[2] = e.lower_density(height_km, e.mixed_n2, xmm, &tz) * (1.0 + dmr * mixing);
        dmr = d[0] / (n2_above * PDM[0][1]) - 1.0;
        d[0] = d[2] * PDM[0][1] * (1.0 + dmr * mixing);
        d[1] = e.zero;
        d[8] = e.zero;
        dmr = d[3] / (n2_above * PDM[3][1]) - 1.0;
        d[3] = d[2] * PDM[3][1] * (1.0 + dmr * mixing);
        dmr = d[4] / (n2_above * PDM[4][1]) - 1.0;
        d[4] = d[2] * PDM[4][1] * (1.0 + dmr * mixing);
        d[6] = e.zero;
        d[7] = e.zero;
        e.lower_density(height_km, e.zero + 1.0, 0.0, &tz);
        t[1] = tz;
    }
    const T mass = ATOMIC_MASS * (4.0 * d[0] + 16.0 * d[1] + 28.0 * d[2] + 32.0 * d[3] + 40.0 * d[4] + d[6] +
                                  14.0 * d[7] + 16.0 * d[8]);
    Nrlmsise00ResultOf<T> r;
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

// The total mass density (kg/m^3) with anomalous oxygen at an Earth-fixed position x (m), the
// day of the year and the UT (s) of a number type T, the local solar time from the UT and the
// longitude: NaN below the floor.
template <class T>
T nrlmsise00_density_at(const T x[3], double day_of_year, const T &ut_seconds, const Nrlmsise00Weather &weather) {
    using std::atan2;
    using std::sqrt;
    T s;
    const T height = geodetic_height(WGS84, x, &s);
    if (!(value(height) >= NRLMSISE00_FLOOR)) return height * 0.0 + std::numeric_limits<double>::quiet_NaN();
    constexpr double degrees = 57.29577951308232;
    // The latitude from its sine and cosine, atan2 being what every number type has.
    const T latitude = atan2(s, sqrt(1.0 - s * s)) * degrees;
    const T longitude = atan2(x[1], x[0]) * degrees;
    const T local_time = ut_seconds / 3600.0 + longitude / 15.0;
    return nrlmsise00_model(day_of_year, ut_seconds, height / 1000.0, latitude, longitude, local_time, weather).density;
}

}  // namespace morvantic::model

#endif
