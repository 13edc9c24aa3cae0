// NRLMSISE-00's phase tables, made once a process, and its double form.
#include "nrlmsise00.h"

#include <cmath>

namespace morvantic::model {
namespace nrlmsise00_detail {
namespace {

// Each field holds the cosine and sine of one coefficient's phase, named by that coefficient's
// index. The angle factor must match the input it is paired with in cos_less: d17 goes with day2,
// so it is doubled too, while d31 goes with day1 and is not.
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
    // For a short table these four fields stay unset; only full() reads them, and it is given PT,
    // PS and PD tables alone.
    if (full) {  // the lower atmosphere's tables have 100 coefficients
        f.h131 = phase(HOUR_ANGLE * p[131]);
        f.h124 = phase(HOUR_ANGLE * p[124]);
        f.g136 = phase(DEGREE * p[136]);
        f.g118 = phase(DEGREE * p[118]);
    }
    return f;
}

}  // namespace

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
    // Tables are recognised by address, not content, so a copy of one would fall through to PT's
    // phases.
    if (p == PT) return all.pt;
    if (p == PS) return all.ps;
    for (int k = 0; k < 9; ++k)
        if (p == PD[k]) return all.pd[k];
    for (int k = 0; k < 4; ++k)
        if (p == PTL[k]) return all.ptl[k];
    for (int k = 0; k < 10; ++k)
        if (p == PMA[k]) return all.pma[k];
    return all.pt;  // no other table is expanded
}

}  // namespace nrlmsise00_detail

// The local solar time is taken as given, not checked against UT and longitude, and no floor is
// applied here.
Nrlmsise00Result nrlmsise00(double day_of_year, double ut_seconds, double height_km, double latitude_deg,
                            double longitude_deg, double local_solar_time_h, const Nrlmsise00Weather &weather) {
    return nrlmsise00_model(day_of_year, ut_seconds, height_km, latitude_deg, longitude_deg, local_solar_time_h,
                            weather);
}

// Local time is UT hours plus longitude / 15 and may pass 24: 82800 s at 90 degrees east gives 29
// h, which enters only through sines and cosines.
double nrlmsise00_density(const double x[3], double day_of_year, double ut_seconds, const Nrlmsise00Weather &weather) {
    return nrlmsise00_density_at(x, day_of_year, ut_seconds, weather);
}

}  // namespace morvantic::model
