// The Earth's gravity field as a spherical-harmonic series with fully normalised coefficients:
// its acceleration and potential at an Earth-fixed position.
//
// The series is summed with the normalised Cunningham recursion: the solid harmonics
// V_nm + i W_nm = (R/r)^(n+1) Pbar_nm(sin phi) e^(i m lambda) are built from the Cartesian
// coordinates, the sectoral ones from the previous sectoral and each column upwards in degree,
// and the acceleration is a combination of the harmonics of the next degree. It was chosen
// over the spherical-coordinate recursions (Holmes and Featherstone's among them) because it
// needs only + - * / and sqrt of the number type, so the same code gives jets and Taylor
// series; and because it never forms the longitude, the colatitude or a division by cos phi,
// it has no singularity at the poles. Its column recursion is the standard forward-column
// recursion of normalised Legendre functions, stable in double precision far beyond degree
// 360; near the poles the high-order sectoral harmonics underflow to zero where their terms
// are below 1e-200 of the sum, which is why the degree is capped at kGravityMaxDegree.
//
// The field is built once from its coefficients and is read-only afterwards, so any number of
// threads may evaluate it at once. Each harmonic is used as it is made (one column at a time),
// so an evaluation holds a few numbers of type T and allocates nothing.
#ifndef MORVANTIC_MODEL_GRAVITY_FIELD_H
#define MORVANTIC_MODEL_GRAVITY_FIELD_H

#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace morvantic {
namespace model {

// Beyond this degree the sectoral harmonics near the poles underflow while terms built on
// them still matter; a larger field needs the scaled recursions.
constexpr int kGravityMaxDegree = 1000;

// Recorded with the coefficients: which permanent tide C20 includes (the field applies the
// coefficients as they are).
enum GravityTideSystem { kTideUnknown = 0, kTideFree = 1, kZeroTide = 2, kMeanTide = 3 };

// What a field is built from. c and s hold the fully normalised coefficients of every degree
// n <= source_degree and order m <= n, packed as index n (n + 1) / 2 + m; the field keeps those
// of degree <= degree and order <= order. With central = 0 the degree-0 term (the point mass)
// is left out.
struct GravityFieldSpec {
    int source_degree;
    const double *c;
    const double *s;
    int degree, order, central;
    double mu, radius;  // m^3/s^2, m
    int tide_system;    // a GravityTideSystem
};

class GravityField {
   public:
    // Null when the spec is not a field (an order above the degree, a degree above the source's
    // or kGravityMaxDegree, a non-positive or non-finite mu or radius, a non-finite coefficient,
    // an unknown tide system) or memory is short.
    static std::unique_ptr<GravityField> make(const GravityFieldSpec &spec) {
        if (!valid(spec)) return nullptr;
        std::unique_ptr<GravityField> field(new (std::nothrow) GravityField());
        if (!field) return nullptr;
        try {
            field->build(spec);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        return field;
    }

    int degree() const { return degree_; }
    int order() const { return order_; }
    bool central() const { return central_; }
    double mu() const { return mu_; }
    double radius() const { return radius_; }
    int tide_system() const { return tide_system_; }
    // A kept coefficient (zero beyond the field's degree and order, and C00 without the point mass).
    double c(int n, int m) const { return kept_[2 * (start_[m] + (n - m))]; }
    double s(int n, int m) const { return kept_[2 * (start_[m] + (n - m)) + 1]; }

    // Column j holds rows k = j .. degree + 1 of the harmonics; each row's record is what that
    // harmonic contributes to the acceleration and how it is made from the two below it.
    struct Record {
        double a, b;    // V_kj = a (z R / r^2) V_(k-1)j - b (R^2 / r^2) V_(k-2)j, for k > j
        double ax, bx;  // its share of the acceleration: x += ax V + bx W
        double ay, by;  //                                y += ay V + by W
        double az, bz;  //                                z += az V + bz W
    };
    const Record *column(int j) const { return records_.data() + start_[j]; }
    const double *kept_column(int j) const { return kept_.data() + 2 * start_[j]; }
    double sectoral(int j) const { return sectoral_[j]; }  // V_jj / (x V - y W)_(j-1)(j-1) scaled
    double acceleration_scale() const { return mu_ / (radius_ * radius_); }

   private:
    GravityField() = default;

    static bool valid(const GravityFieldSpec &p) {
        if (p.c == nullptr || p.s == nullptr) return false;
        if (!(p.order >= 0 && p.order <= p.degree && p.degree <= p.source_degree && p.degree <= kGravityMaxDegree))
            return false;
        if (!(std::isfinite(p.mu) && p.mu > 0 && std::isfinite(p.radius) && p.radius > 0)) return false;
        if (p.tide_system < kTideUnknown || p.tide_system > kMeanTide) return false;
        for (int n = 0; n <= p.degree; ++n)
            for (int m = 0; m <= n && m <= p.order; ++m) {
                const std::size_t i = std::size_t(n) * std::size_t(n + 1) / 2 + std::size_t(m);
                if (!std::isfinite(p.c[i]) || !std::isfinite(p.s[i])) return false;
            }
        return true;
    }

    void build(const GravityFieldSpec &p) {
        degree_ = p.degree;
        order_ = p.order;
        central_ = p.central != 0;
        mu_ = p.mu;
        radius_ = p.radius;
        tide_system_ = p.tide_system;
        const int rows = degree_ + 2;  // k = 0 .. degree + 1
        const int columns = order_ + 2;
        start_.resize(std::size_t(columns) + 1);
        start_[0] = 0;
        for (int j = 0; j < columns; ++j) start_[j + 1] = start_[j] + std::size_t(rows - j);
        records_.assign(start_[columns], Record{0, 0, 0, 0, 0, 0, 0, 0});
        kept_.assign(2 * start_[columns], 0.0);

        auto kept_c = [&](int n, int m) -> double {
            if (n < 0 || m < 0 || m > n || n > degree_ || m > order_ || (n == 0 && !central_)) return 0.0;
            return p.c[std::size_t(n) * std::size_t(n + 1) / 2 + std::size_t(m)];
        };
        // S_n0 multiplies sin(0) in the series: whatever a file holds there is no term.
        auto kept_s = [&](int n, int m) -> double {
            if (n < 0 || m <= 0 || m > n || n > degree_ || m > order_ || (n == 0 && !central_)) return 0.0;
            return p.s[std::size_t(n) * std::size_t(n + 1) / 2 + std::size_t(m)];
        };

        sectoral_.assign(std::size_t(columns), 0.0);
        for (int j = 1; j < columns; ++j) sectoral_[j] = j == 1 ? std::sqrt(3.0) : std::sqrt((2.0 * j + 1) / (2.0 * j));

        for (int j = 0; j < columns; ++j) {
            for (int k = j; k < rows; ++k) {
                Record &r = records_[start_[j] + std::size_t(k - j)];
                kept_[2 * (start_[j] + std::size_t(k - j))] = kept_c(k, j);
                kept_[2 * (start_[j] + std::size_t(k - j)) + 1] = kept_s(k, j);
                const double dk = k, dj = j;
                if (k > j) r.a = std::sqrt(((2 * dk - 1) * (2 * dk + 1)) / ((dk - dj) * (dk + dj)));
                if (k > j + 1)
                    r.b = std::sqrt(((2 * dk + 1) * (dk + dj - 1) * (dk - dj - 1)) /
                                    ((2 * dk - 3) * (dk + dj) * (dk - dj)));
                // The harmonic of degree k enters the acceleration of the terms of degree n = k - 1.
                const int n = k - 1;
                if (n < 0) continue;
                const double dn = n, ratio = (2 * dn + 1) / (2 * dn + 3);
                double pc = 0, ps = 0, qc = 0, qs = 0, rc = 0, rs = 0;
                if (j >= 1) {  // the term of order j - 1, through its harmonic of order m + 1
                    const double m = j - 1;
                    const double p = m == 0 ? std::sqrt(ratio * (dn + 1) * (dn + 2) / 2)
                                            : std::sqrt(ratio * (dn + m + 1) * (dn + m + 2)) / 2;
                    pc = p * kept_c(n, j - 1);
                    ps = p * kept_s(n, j - 1);
                }
                if (j + 1 <= n) {  // the term of order j + 1, through its harmonic of order m - 1
                    const double m = j + 1;
                    const double f = j + 1 == 1 ? 2.0 : 1.0;
                    const double q = std::sqrt(f * ratio * (dn - m + 1) * (dn - m + 2)) / 2;
                    qc = q * kept_c(n, j + 1);
                    qs = q * kept_s(n, j + 1);
                }
                if (j <= n) {  // the term of order j, through its harmonic of order m (the z part)
                    const double z = std::sqrt(ratio * (dn + dj + 1) * (dn - dj + 1));
                    rc = z * kept_c(n, j);
                    rs = z * kept_s(n, j);
                }
                r.ax = qc - pc;
                r.bx = qs - ps;
                r.ay = ps + qs;
                r.by = -(pc + qc);
                r.az = -rc;
                r.bz = -rs;
            }
        }
    }

    int degree_ = 0, order_ = 0;
    bool central_ = true;
    double mu_ = 0, radius_ = 0;
    int tide_system_ = kTideUnknown;
    std::vector<std::size_t> start_;  // first record of each column
    std::vector<Record> records_;
    std::vector<double> kept_;  // (C, S) of each row of each column, for the potential
    std::vector<double> sectoral_;
};

// The acceleration (m/s^2) at the Earth-fixed position x (m), in the Earth-fixed frame.
// Undefined at the centre; inside the sphere of the field's radius the series is summed all
// the same (it converges on and outside it).
template <class T>
void gravity_acceleration(const GravityField &field, const T x[3], T a[3]) {
    using std::sqrt;
    using Record = GravityField::Record;
    const double R = field.radius();
    const T r2 = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T rho = R / r2;
    const T xr = x[0] * rho, yr = x[1] * rho, zr = x[2] * rho, rr = R * rho;
    const T zero = 0.0 * x[0];
    T ax = zero, ay = zero, az = zero;
    // The sectoral harmonic of the current column, starting from V_00 = R / r.
    T vs = R / sqrt(r2), ws = zero;
    auto next_sectoral = [&](int j) {
        const double f = field.sectoral(j);
        const T v = f * (xr * vs - yr * ws);
        ws = f * (xr * ws + yr * vs);
        vs = v;
    };
    // One row up a column: the harmonic of row k from rows k - 1 and k - 2, and its share.
    auto up = [&](const Record &r, T &v1, T &w1, T &v2, T &w2, T &cx, T &cy, T &cz) {
        const T rise = r.a * zr, back = r.b * rr;
        const T v = rise * v1 - back * v2;
        const T w = rise * w1 - back * w2;
        cx = cx + ((r.ax * v) + (r.bx * w));
        cy = cy + ((r.ay * v) + (r.by * w));
        cz = cz + ((r.az * v) + (r.bz * w));
        v2 = v1;
        w2 = w1;
        v1 = v;
        w1 = w;
    };
    // Columns go up in groups of kGroup: each column's recursion is a chain of dependent
    // operations, and independent chains side by side keep the processor busy. The sums are
    // those of one column at a time, in the same order, whatever the grouping.
    constexpr int kGroup = 2;
    const int rows = field.degree() + 2, last = field.order() + 1;
    for (int j = 0; j <= last; j += kGroup) {
        const int g = last - j + 1 < kGroup ? last - j + 1 : kGroup;
        const Record *column[kGroup];
        // Copies, so that a number type need not be default-constructible.
        static_assert(kGroup == 2, "one initialiser for each column of a group");
        T v1[kGroup] = {zero, zero}, w1[kGroup] = {zero, zero}, v2[kGroup] = {zero, zero}, w2[kGroup] = {zero, zero};
        T cx[kGroup] = {zero, zero}, cy[kGroup] = {zero, zero}, cz[kGroup] = {zero, zero};
        for (int i = 0; i < g; ++i) {
            if (j + i > 0) next_sectoral(j + i);
            column[i] = field.column(j + i);
            const Record &r = column[i][0];  // the sectoral row j + i, where column j + i starts
            v1[i] = vs;
            w1[i] = ws;
            v2[i] = zero;
            w2[i] = zero;
            cx[i] = (r.ax * vs) + (r.bx * ws);
            cy[i] = (r.ay * vs) + (r.by * ws);
            cz[i] = (r.az * vs) + (r.bz * ws);
        }
        int k = j + 1;
        for (; k < j + g && k < rows; ++k)
            for (int i = 0; i < k - j; ++i) up(column[i][k - j - i], v1[i], w1[i], v2[i], w2[i], cx[i], cy[i], cz[i]);
        for (; k < rows; ++k)
            for (int i = 0; i < g; ++i) up(column[i][k - j - i], v1[i], w1[i], v2[i], w2[i], cx[i], cy[i], cz[i]);
        for (int i = 0; i < g; ++i) {
            ax = ax + cx[i];
            ay = ay + cy[i];
            az = az + cz[i];
        }
    }
    const double scale = field.acceleration_scale();
    a[0] = scale * ax;
    a[1] = scale * ay;
    a[2] = scale * az;
}

// The potential (m^2/s^2, positive: the acceleration is its gradient) at the Earth-fixed position x.
template <class T>
T gravity_potential(const GravityField &field, const T x[3]) {
    using std::sqrt;
    const double R = field.radius();
    const T r2 = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T rho = R / r2;
    const T xr = x[0] * rho, yr = x[1] * rho, zr = x[2] * rho, rr = R * rho;
    T u = 0.0 * x[0];
    T vs = R / sqrt(r2), ws = u;
    for (int j = 0; j <= field.order(); ++j) {
        if (j > 0) {
            const double f = field.sectoral(j);
            const T v = f * (xr * vs - yr * ws);
            ws = f * (xr * ws + yr * vs);
            vs = v;
        }
        const GravityField::Record *rec = field.column(j);
        const double *cs = field.kept_column(j);
        T v1 = vs, w1 = ws, v2 = u, w2 = u;
        T column = (cs[0] * vs) + (cs[1] * ws);
        for (int k = j + 1; k <= field.degree(); ++k) {
            const GravityField::Record &r = rec[k - j];
            const T up = r.a * zr, back = r.b * rr;
            const T v = up * v1 - back * v2;
            const T w = up * w1 - back * w2;
            column = column + ((cs[2 * (k - j)] * v) + (cs[2 * (k - j) + 1] * w));
            v2 = v1;
            w2 = w1;
            v1 = v;
            w1 = w;
        }
        u = u + column;
    }
    return (field.mu() / R) * u;
}

}  // namespace model
}  // namespace morvantic

// The C handle of a field (morvantic/gravity.h), which force models read too.
struct MorvanticGravityField {
    std::unique_ptr<morvantic::model::GravityField> field;
};

#endif
