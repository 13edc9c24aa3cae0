// Doubles written as Python's repr writes them, and CSV rows: exact texts, the layout at each
// change of notation, read-back, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "morvantic/text.h"

namespace {

// The length returned by morvantic_repr_double bounds the string, so nothing here depends on a
// terminating zero in the buffer.
std::string repr(double x) {
    char out[MORVANTIC_REPR_BYTES];
    return std::string(out, morvantic_repr_double(x, out));
}

TEST(Text, ReprOfEachNotation) {
    // Neighbouring rows straddle the two changes of notation: 0.0001 stays positional and 1e-05
    // takes an exponent, 9999999999999998.0 stays positional and 1e16 takes an exponent.
    const std::vector<std::pair<double, const char *>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {1.5e-05, "1.5e-05"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.2345e16, "1.2345e+16"},
        {1e100, "1e+100"},
        {6778137.0, "6778137.0"},
        {2460370.5006944444, "2460370.5006944444"},
        {5e-324, "5e-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto &[x, text] : cases) EXPECT_EQ(repr(x), text) << text;
}

TEST(Text, ReprReadsBackAndFitsAtEveryMagnitude) {
    std::mt19937_64 random(7);
    for (int k = 0; k < 200000; ++k) {
        // Raw 64-bit patterns spread over every exponent, subnormals included, which a uniform
        // draw of reals would almost never reach.
        std::uint64_t bits = random();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        const std::string text = repr(x);
        // The bound is reached by "-2.2250738585072014e-308": a sign, 17 digits, a point and the
        // five characters of the exponent make 24.
        ASSERT_LE(text.size(), 24u);
        const double back = std::strtod(text.c_str(), nullptr);
        // Bytes are compared because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;
    }
}

TEST(Text, CsvRowsAndTheirRefusals) {
    const double t[2] = {0.0, 60.0}, jd[2] = {2460370.5, 2460370.5006944444};
    const double y[12] = {6778137.0, 0.0, -0.0, 1e-05, 4763.3, 6009.8, 1, 2, 3, 4, 5, 6};
    // Seven fields per row: the second row starts at index 7, where -1 as the year leaves its date
    // column empty.
    std::int32_t fields[14] = {2024, 3, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0};
    std::vector<char> out(2 * MORVANTIC_CSV_ROW_BYTES);
    const std::size_t written = morvantic_csv_rows(2, t, jd, fields, y, out.data(), out.size());
    EXPECT_EQ(std::string(out.data(), written),
              "0.0,2460370.5,2024-03-01T00:00:00.000000000,6778137.0,0.0,-0.0,1e-05,4763.3,6009.8\n"
              "60.0,2460370.5006944444,,1.0,2.0,3.0,4.0,5.0,6.0\n");
    // One byte less than two full rows is already refused.
    EXPECT_EQ(morvantic_csv_rows(2, t, jd, fields, y, out.data(), out.size() - 1), 0u);
    fields[1] = 13;  // no month 13: nothing is written
    EXPECT_EQ(morvantic_csv_rows(2, t, jd, fields, y, out.data(), out.size()), 0u);
    fields[1] = 12, fields[5] = 60, fields[6] = 999999999;  // a leap second
    EXPECT_NE(morvantic_csv_rows(1, t, jd, fields, y, out.data(), out.size()), 0u);
    // The date starts at offset 14, after "0.0," (4 characters) and "2460370.5," (10).
    EXPECT_EQ(std::string(out.data() + 14, 29), "2024-12-01T00:00:60.999999999");
    // Zero is also what a refusal returns, so callers can't tell the two apart by the result.
    EXPECT_EQ(morvantic_csv_rows(0, t, jd, fields, y, nullptr, 0), 0u);
}

}  // namespace
