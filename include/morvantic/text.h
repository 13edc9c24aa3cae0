/* Numbers as text for the package's ephemeris files, formatted without the interpreter lock
 * (engine/text.cpp): a double exactly as Python's repr writes it, and the rows of a CSV
 * ephemeris. */
#ifndef MORVANTIC_TEXT_H
#define MORVANTIC_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most bytes one double takes ("-2.2250738585072014e-308" is 24), and a CSV row. */
enum { MORVANTIC_REPR_BYTES = 32, MORVANTIC_CSV_ROW_BYTES = 8 * 32 + 40 };

/* Python's repr of `x` (the shortest text that reads back as `x`; "inf", "-inf", "nan"),
 * written to `out` (MORVANTIC_REPR_BYTES at least), without a terminating NUL; its length. */
size_t morvantic_repr_double(double x, char *out);

/* n rows "t,jd,utc,x,y,z,vx,vy,vz\n": each number as morvantic_repr_double writes it, `y` six
 * doubles a row, utc "YYYY-MM-DDTHH:MM:SS.fffffffff" from seven fields a row of `utc_fields`
 * (year, month, day, hour, minute, second, nanoseconds), empty where the year is negative.
 * Returns the bytes written, or 0 (nothing written) when a row's fields are out of range or
 * `capacity` is below n * MORVANTIC_CSV_ROW_BYTES. */
size_t morvantic_csv_rows(size_t n, const double *t, const double *jd, const int32_t *utc_fields, const double *y,
                          char *out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
