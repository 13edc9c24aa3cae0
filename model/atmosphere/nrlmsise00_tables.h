/*
 * Shares one read-only copy of each coefficient array among the sources that include it.
 */
#pragma once
// The coefficient tables of NRLMSISE-00 (nrlmsise00_tables.cpp).

namespace morvantic::model::nrlmsise00_tables {

// Without extern, a namespace-scope const has internal linkage and needs an initializer here.
extern const double PT[150];
extern const double PD[9][150];
extern const double PS[150];
extern const double PDL[2][25];
extern const double PTM[10];
extern const double PDM[8][10];
extern const double PTL[4][100];
extern const double PMA[10][100];
extern const double SAM[100];
extern const double PAVGM[10];

}  // namespace morvantic::model::nrlmsise00_tables
