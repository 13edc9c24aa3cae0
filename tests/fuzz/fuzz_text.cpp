// Doubles and CSV rows as text (engine/text.cpp) from arbitrary bytes: every double's text reads
// back as the double (NaN as "nan"), fits its bound and is Python's layout; rows fit their
// bound, refuse fields out of range and end each row with a newline.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvantic/text.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_double(double x) {
    char out[MORVANTIC_REPR_BYTES];
    const std::size_t length = morvantic_repr_double(x, out);
    check(length > 0 && length <= 24);
    const std::string text(out, length);
    if (std::isnan(x)) {
        check(text == "nan");
        return;
    }
    const double back = std::strtod(text.c_str(), nullptr);
    check(std::memcmp(&back, &x, sizeof x) == 0);
    // Python's layout: an exponent with a sign and two digits at least, else a decimal point.
    const std::size_t e = text.find('e');
    if (std::isfinite(x)) {
        if (e == std::string::npos) {
            check(text.find('.') != std::string::npos && text.back() != '.');
        } else {
            check(text[e + 1] == '+' || text[e + 1] == '-');
            check(text.size() - e - 2 >= 2);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::size_t doubles = size / 8;
    std::vector<double> values(doubles);
    if (doubles) std::memcpy(values.data(), data, doubles * 8);
    for (double x : values) check_double(x);
    // Rows: of 8 values each (t, jd, six states), with fields made from the same bytes.
    const std::size_t rows = doubles / 8;
    if (rows == 0) return 0;
    std::vector<double> t(rows), jd(rows), y(6 * rows);
    std::vector<std::int32_t> fields(7 * rows);
    for (std::size_t i = 0; i < rows; ++i) {
        t[i] = values[8 * i];
        jd[i] = values[8 * i + 1];
        for (int k = 0; k < 6; ++k)
            y[6 * i + static_cast<std::size_t>(k)] = values[8 * i + 2 + static_cast<std::size_t>(k)];
        std::memcpy(fields.data() + 7 * i, data + 64 * i, sizeof(std::int32_t) * 7);
        if (data[64 * i] & 1) {  // half the rows with plausible fields
            const std::int32_t plausible[7] = {static_cast<std::int32_t>(data[64 * i + 1] % 10000) - (data[64 * i] & 2),
                                               1 + data[64 * i + 2] % 12,
                                               1 + data[64 * i + 3] % 31,
                                               data[64 * i + 4] % 24,
                                               data[64 * i + 5] % 60,
                                               data[64 * i + 6] % 61,
                                               static_cast<std::int32_t>(values[8 * i] != values[8 * i]) * 999999999};
            std::memcpy(fields.data() + 7 * i, plausible, sizeof plausible);
        }
    }
    std::vector<char> out(rows * MORVANTIC_CSV_ROW_BYTES + 1, '\x7f');
    const std::size_t written =
        morvantic_csv_rows(rows, t.data(), jd.data(), fields.data(), y.data(), out.data(), out.size() - 1);
    check(out.back() == '\x7f');  // nothing past the capacity
    check(written <= rows * MORVANTIC_CSV_ROW_BYTES);
    if (written) {
        std::size_t newlines = 0;
        for (std::size_t k = 0; k < written; ++k) newlines += out[k] == '\n';
        check(newlines == rows && out[written - 1] == '\n');
    }
    check(morvantic_csv_rows(rows, t.data(), jd.data(), fields.data(), y.data(), out.data(),
                             rows * MORVANTIC_CSV_ROW_BYTES - 1) == 0);
    return 0;
}
