// Doubles as Python's repr writes them, and CSV rows of them, so that the files of a fleet are
// formatted on many threads at once, byte for byte what the package's Python writers give.
//
// std::to_chars in scientific form gives the shortest digits that read back as the double
// (the nearest of them, as Python's dtoa in its shortest mode); they are then laid out by
// Python's rule: positional for decimal exponents from -4 to 15 (with ".0" after a whole
// number), else d.ddde+XX with at least two exponent digits.
#include "morvantic/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

char *copy(char *out, const char *text, std::size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

char *repr(double x, char *out) {
    if (std::isnan(x)) return copy(out, "nan", 3);
    if (std::isinf(x)) return x > 0 ? copy(out, "inf", 3) : copy(out, "-inf", 4);
    char buffer[MORVANTIC_REPR_BYTES];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
    // buffer: d[.ddd]e±XX[X]
    const char *e = static_cast<const char *>(std::memchr(buffer, 'e', static_cast<std::size_t>(result.ptr - buffer)));
    char digits[20];
    std::size_t count = 0;
    for (const char *p = buffer; p < e; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), result.ptr, exponent);
    if (std::signbit(x)) *out++ = '-';
    const int point = exponent + 1;  // digits before the decimal point
    if (exponent >= -4 && exponent <= 15) {
        if (point <= 0) {
            out = copy(out, "0.", 2);
            for (int k = 0; k < -point; ++k) *out++ = '0';
            return copy(out, digits, count);
        }
        const std::size_t whole = static_cast<std::size_t>(point);
        if (whole >= count) {
            out = copy(out, digits, count);
            for (std::size_t k = count; k < whole; ++k) *out++ = '0';
            return copy(out, ".0", 2);
        }
        out = copy(out, digits, whole);
        *out++ = '.';
        return copy(out, digits + whole, count - whole);
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        out = copy(out, digits + 1, count - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
}

char *two_digits(char *out, int value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

bool valid_fields(const int32_t *f) {
    return f[0] < 0 || (f[0] <= 9999 && f[1] >= 1 && f[1] <= 12 && f[2] >= 1 && f[2] <= 31 && f[3] >= 0 && f[3] <= 23 &&
                        f[4] >= 0 && f[4] <= 59 && f[5] >= 0 && f[5] <= 60 && f[6] >= 0 && f[6] <= 999999999);
}

char *iso(const int32_t *f, char *out) {
    if (f[0] < 0) return out;
    out = two_digits(two_digits(out, f[0] / 100), f[0] % 100);
    *out++ = '-';
    out = two_digits(out, f[1]);
    *out++ = '-';
    out = two_digits(out, f[2]);
    *out++ = 'T';
    out = two_digits(out, f[3]);
    *out++ = ':';
    out = two_digits(out, f[4]);
    *out++ = ':';
    out = two_digits(out, f[5]);
    *out++ = '.';
    for (int k = 8, value = f[6]; k >= 0; --k, value /= 10) out[k] = static_cast<char>('0' + value % 10);
    return out + 9;
}

}  // namespace

extern "C" size_t morvantic_repr_double(double x, char *out) { return static_cast<size_t>(repr(x, out) - out); }

extern "C" size_t morvantic_csv_rows(size_t n, const double *t, const double *jd, const int32_t *utc_fields,
                                     const double *y, char *out, size_t capacity) {
    if (n > capacity / MORVANTIC_CSV_ROW_BYTES) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid_fields(utc_fields + 7 * i)) return 0;
    }
    char *p = out;
    for (std::size_t i = 0; i < n; ++i) {
        p = repr(t[i], p);
        *p++ = ',';
        p = repr(jd[i], p);
        *p++ = ',';
        p = iso(utc_fields + 7 * i, p);
        for (int k = 0; k < 6; ++k) {
            *p++ = ',';
            p = repr(y[6 * i + k], p);
        }
        *p++ = '\n';
    }
    return static_cast<size_t>(p - out);
}
