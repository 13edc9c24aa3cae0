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
// 360. Near the poles the high-order sectoral harmonics underflow to zero: up to
// kGravityMaxDegree what is lost that way is below 1e-100 of the sum, beyond it it would not be.
//
// The field is built once from its coefficients and is read-only afterwards, so any number of
// threads may evaluate it at once. Each harmonic is used as it is made (two columns at a
// time), so an evaluation holds a few numbers of type T and allocates nothing.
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
struct GravityFieldSource {
    int source_degree;
    const double *c;
    const double *s;
    int degree, order, central;
    double mu, radius;  // m^3/s^2, m
    int tide_system;    // a GravityTideSystem
};

class GravityField {
   public:
    // Null when the source is not a field (an order above the degree, a degree above the source's
    // or kGravityMaxDegree, a non-positive or non-finite mu or radius, a non-finite coefficient,
    // an unknown tide system) or memory is short.
    static std::unique_ptr<GravityField> make(const GravityFieldSource &source) {
        if (!valid(source)) return nullptr;
        std::unique_ptr<GravityField> field(new (std::nothrow) GravityField());
        if (!field) return nullptr;
        try {
            field->build(source);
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
    // harmonic contributes to the acceleration and how it is made from the two below it. The
    // records of columns 2p and 2p + 1 are stored side by side (lanes 0 and 1) for rows 2p ..
    // degree + 1, so that both columns go up at once from adjacent numbers; lane 1 of row 2p,
    // below its column's start, is zero.
    struct Pair {
        double a[2], b[2];    // V_kj = a (z R / r^2) V_(k-1)j - b (R^2 / r^2) V_(k-2)j, for k > j
        double ax[2], bx[2];  // its share of the acceleration: x += ax V + bx W
        double ay[2], by[2];  //                                y += ay V + by W
        double az[2], bz[2];  //                                z += az V + bz W
    };
    // The records of columns j and j + 1 (j even) from row j.
    const Pair *pair(int j) const { return pairs_.data() + pair_start_[j / 2]; }
    const double *kept_column(int j) const { return kept_.data() + 2 * start_[j]; }
    double sectoral(int j) const { return sectoral_[j]; }  // V_jj / (x V - y W)_(j-1)(j-1) scaled
    double acceleration_scale() const { return mu_ / (radius_ * radius_); }

   private:
    GravityField() = default;

    static bool valid(const GravityFieldSource &p) {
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

    void build(const GravityFieldSource &p) {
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
        pair_start_.resize(std::size_t((columns + 1) / 2));
        std::size_t pairs = 0;
        for (int j = 0; j < columns; j += 2) {
            pair_start_[j / 2] = pairs;
            pairs += std::size_t(rows - j);
        }
        pairs_.assign(pairs, Pair{});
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
                Pair &pr = pairs_[pair_start_[j / 2] + std::size_t(k - (j - j % 2))];
                const int lane = j % 2;
                Lane r{pr.a[lane],  pr.b[lane],  pr.ax[lane], pr.bx[lane],
                       pr.ay[lane], pr.by[lane], pr.az[lane], pr.bz[lane]};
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
    // One lane of a Pair, written through references while the field is built.
    struct Lane {
        double &a, &b, &ax, &bx, &ay, &by, &az, &bz;
    };
    std::vector<std::size_t> start_;       // first row of each column in kept_
    std::vector<std::size_t> pair_start_;  // first Pair of each pair of columns
    std::vector<Pair> pairs_;
    std::vector<double> kept_;  // (C, S) of each row of each column, for the potential
    std::vector<double> sectoral_;
};

// The acceleration (m/s^2) at the Earth-fixed position x (m), in the Earth-fixed frame.
// Undefined at the centre; inside the sphere of the field's radius the series is summed all
// the same (it converges on and outside it).
namespace detail {

// Two numbers side by side, one for each column of a pair: each lane is the operations of one
// column in their order, so the bits are those of the columns one at a time, while for doubles
// the compiler may use packed instructions.
template <class T>
struct Two {
    T v[2];
};
template <class T>
Two<T> operator+(const Two<T> &p, const Two<T> &q) {
    return {{p.v[0] + q.v[0], p.v[1] + q.v[1]}};
}
template <class T>
Two<T> operator-(const Two<T> &p, const Two<T> &q) {
    return {{p.v[0] - q.v[0], p.v[1] - q.v[1]}};
}
template <class T>
Two<T> operator*(const Two<T> &p, const Two<T> &q) {
    return {{p.v[0] * q.v[0], p.v[1] * q.v[1]}};
}
template <class T>
Two<T> lanes(const double k[2], const T &q) {
    return {{k[0] * q, k[1] * q}};
}
template <class T>
Two<T> lanes(const double k[2], const Two<T> &q) {
    return {{k[0] * q.v[0], k[1] * q.v[1]}};
}

}  // namespace detail

// The acceleration (m/s^2) at the Earth-fixed position x (m), in the Earth-fixed frame.
// Undefined at the centre; inside the sphere of the field's radius the series is summed all
// the same (it converges on and outside it).
template <class T>
void gravity_acceleration(const GravityField &field, const T x[3], T a[3]) {
    using std::sqrt;
    using Pair = GravityField::Pair;
    using Two = detail::Two<T>;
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
    // Columns go up in pairs: each column's recursion is a chain of dependent operations, and
    // two independent chains side by side keep the processor busy. The sums are those of one
    // column at a time, in the same order.
    const int rows = field.degree() + 2, last = field.order() + 1;
    for (int j = 0; j <= last; j += 2) {
        const Pair *rec = field.pair(j);
        if (j > 0) next_sectoral(j);
        // The first column from its sectoral row j.
        T v1 = vs, w1 = ws, v2 = zero, w2 = zero;
        T cx = (rec->ax[0] * vs) + (rec->bx[0] * ws), cy = (rec->ay[0] * vs) + (rec->by[0] * ws),
          cz = (rec->az[0] * vs) + (rec->bz[0] * ws);
        auto up_first = [&](const Pair &r) {
            const T rise = r.a[0] * zr, back = r.b[0] * rr;
            const T v = rise * v1 - back * v2;
            const T w = rise * w1 - back * w2;
            cx = cx + ((r.ax[0] * v) + (r.bx[0] * w));
            cy = cy + ((r.ay[0] * v) + (r.by[0] * w));
            cz = cz + ((r.az[0] * v) + (r.bz[0] * w));
            v2 = v1;
            w2 = w1;
            v1 = v;
            w1 = w;
        };
        if (j + 1 > last) {
            for (int k = j + 1; k < rows; ++k) up_first(rec[k - j]);
            ax = ax + cx;
            ay = ay + cy;
            az = az + cz;
            continue;
        }
        up_first(rec[1]);  // row j + 1, where the second column starts from its sectoral
        next_sectoral(j + 1);
        const Pair &start = rec[1];
        Two V1{{v1, vs}}, W1{{w1, ws}}, V2{{v2, zero}}, W2{{w2, zero}};
        Two CX{{cx, (start.ax[1] * vs) + (start.bx[1] * ws)}}, CY{{cy, (start.ay[1] * vs) + (start.by[1] * ws)}},
            CZ{{cz, (start.az[1] * vs) + (start.bz[1] * ws)}};
        for (int k = j + 2; k < rows; ++k) {
            const Pair &r = rec[k - j];
            const Two rise = detail::lanes(r.a, zr), back = detail::lanes(r.b, rr);
            const Two v = rise * V1 - back * V2;
            const Two w = rise * W1 - back * W2;
            CX = CX + (detail::lanes(r.ax, v) + detail::lanes(r.bx, w));
            CY = CY + (detail::lanes(r.ay, v) + detail::lanes(r.by, w));
            CZ = CZ + (detail::lanes(r.az, v) + detail::lanes(r.bz, w));
            V2 = V1;
            W2 = W1;
            V1 = v;
            W1 = w;
        }
        for (int i = 0; i < 2; ++i) {
            ax = ax + CX.v[i];
            ay = ay + CY.v[i];
            az = az + CZ.v[i];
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
        const GravityField::Pair *rec = field.pair(j - j % 2) + j % 2;  // row j of column j
        const int lane = j % 2;
        const double *cs = field.kept_column(j);
        T v1 = vs, w1 = ws, v2 = u, w2 = u;
        T column = (cs[0] * vs) + (cs[1] * ws);
        for (int k = j + 1; k <= field.degree(); ++k) {
            const GravityField::Pair &r = rec[k - j];
            const T up = r.a[lane] * zr, back = r.b[lane] * rr;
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
