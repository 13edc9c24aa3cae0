/*
 * Turns a caller's list of force terms, with the tracks they refer to by index, into a model ready
 * for evaluation. The list is checked first, and one bad term refuses the whole model. The tracks
 * and terms are then copied, with time run backwards if asked, and sorted into a fixed order, from
 * which the zonal groups and the gravity and other lists are built. Those lists hold pointers into
 * the model's own terms, so the terms must not be added to or reordered afterwards.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

struct TermRow {
    const char *name;
    int depends, series;
};

// The rows are indexed by a term's kind, so the list in MORVANTIC_FORCE_TERMS must keep the order
// of the kind numbers.
#define MORVANTIC_TERM_ROW(name, depends, series) {#name, depends, series},
constexpr TermRow kTerms[] = {MORVANTIC_FORCE_TERMS(MORVANTIC_TERM_ROW)};
#undef MORVANTIC_TERM_ROW

bool sound(const MorvanticForceTerm &term, std::size_t track_count) {
    // Must come first: a kind that passes is later used as an index into kTerms.
    if (term.kind < 0 || term.kind >= MORVANTIC_TERM_KINDS) return false;
    if (term.kind == MORVANTIC_TERM_gravity) {
        // Six tracks (the columns of L, then of W), a finite angle and rate, and a field.
        const auto *field = static_cast<const MorvanticGravityField *>(term.field);
        return field != nullptr && field->field != nullptr && term.track >= 0 &&
               static_cast<std::size_t>(term.track) + 6 <= track_count && std::isfinite(term.value[0]) &&
               std::isfinite(term.value[1]);
    }
    // Only gravity may carry a field; on another kind a stray pointer refuses the term, as
    // open_model would read it as a field handle.
    if (term.field != nullptr) return false;
    const auto track_ok = [&](int track, std::size_t count) {
        // The sign is tested before the cast: -1 cast to size_t and increased by 6 wraps round to
        // 5, which could pass. Track 2 with a count of 6 needs at least 8 tracks.
        return track >= 0 && static_cast<std::size_t>(track) + count <= track_count;
    };
    const double *v = term.value;
    switch (term.kind) {
        case MORVANTIC_TERM_sun:
        case MORVANTIC_TERM_moon:
        case MORVANTIC_TERM_mercury:
        case MORVANTIC_TERM_venus:
        case MORVANTIC_TERM_mars:
        case MORVANTIC_TERM_jupiter:
        case MORVANTIC_TERM_saturn:
        case MORVANTIC_TERM_uranus:
        case MORVANTIC_TERM_neptune: return track_ok(term.track, 1) && v[0] > 0.0 && std::isfinite(v[0]);
        case MORVANTIC_TERM_solar_pressure:
            return track_ok(term.track, 1) && v[0] >= 0.0 && std::isfinite(v[0]) &&
                   (v[1] == 0.0 || v[1] == 1.0 || v[1] == 2.0);
        case MORVANTIC_TERM_drag: {
            if (!(track_ok(term.track, 6) && v[0] >= 0.0 && std::isfinite(v[0]) && std::isfinite(v[2]) &&
                  std::isfinite(v[3])))
                return false;
            // v[1] selects the variant, and each variant checks just the values it needs: with 0,
            // v[4] to v[8] go unchecked; with 1, term.sun must also name a track.
            if (v[1] == 0.0) return true;
            if (v[1] == 1.0) return track_ok(term.sun, 1) && v[4] > 0.0 && v[4] <= 64.0;
            if (v[1] != 2.0) return false;
            for (int k = 4; k < 7; ++k)
                if (!(v[k] >= 0.0 && v[k] <= 1e4)) return false;
            return v[7] >= 1.0 && v[7] < 367.0 && v[8] >= 0.0 && v[8] <= 86400.0;
        }
        default: break;
    }
    // From here the term is either one without a zonal degree, which must have no track, or a
    // zonal one, whose axis comes from a track or, with track -1, from value[1] to value[3].
    if (morvantic::model::zonal_degree(term.kind) == 0) return term.track == -1;
    if (!std::isfinite(term.value[0])) return false;
    if (term.track >= 0) return static_cast<std::size_t>(term.track) < track_count;
    if (term.track != -1) return false;
    const double *p = term.value + 1;
    const double norm = std::sqrt((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]);
    return std::isfinite(norm) && std::fabs(norm - 1.0) <= 1e-9;  // a unit axis
}

}  // namespace

namespace morvantic {
namespace model {

void prepare(Model &m) {
    // The list's order, whatever order the caller gave: the sum's order is the model's.
    std::sort(m.terms.begin(), m.terms.end(), [](const Term &a, const Term &b) { return a.kind < b.kind; });
    m.groups.clear();
    m.fields.clear();
    m.others.clear();
    for (const Term &term : m.terms) {
        if (term.kind == MORVANTIC_TERM_gravity) m.fields.push_back(&term);
        if (term.kind >= MORVANTIC_TERM_sun) m.others.push_back(&term);
    }
    bool central = false;
    for (const Term &term : m.terms) {
        if (term.kind == MORVANTIC_TERM_point_mass) central = true;
        const int degree = zonal_degree(term.kind);
        if (degree == 0) continue;
        // Zonal terms share a group when they have the same track or, without one, exactly equal
        // axes; axes that differ in the last bit make two groups. Degrees 2 and 4 about one axis
        // give one group with coefficient[2] and coefficient[4] set and max_degree 4.
        ZonalGroup *group = nullptr;
        for (ZonalGroup &g : m.groups)
            if (g.track == term.track &&
                (term.track >= 0 ||
                 (g.axis[0] == term.value[1] && g.axis[1] == term.value[2] && g.axis[2] == term.value[3])))
                group = &g;
        if (group == nullptr) {
            ZonalGroup g{};
            g.track = term.track;
            for (int i = 0; i < 3; ++i) g.axis[i] = term.track >= 0 ? 0.0 : term.value[1 + i];
            g.max_degree = 2;
            m.groups.push_back(g);
            // Taken after push_back, which may move the groups, and used only within this turn of
            // the loop.
            group = &m.groups.back();
        }
        group->coefficient[degree] = term.value[0];
        if (degree > group->max_degree) group->max_degree = degree;
    }
    // The point mass joins the first group's pass, or stands alone.
    if (central && !m.groups.empty()) m.groups.front().central = true;
    m.point_mass_alone = central && m.groups.empty();
}

}  // namespace model
}  // namespace morvantic

extern "C" {

size_t morvantic_force_term_count(void) { return MORVANTIC_TERM_KINDS; }

const char *morvantic_force_term_name(size_t kind) { return kind < MORVANTIC_TERM_KINDS ? kTerms[kind].name : nullptr; }

int morvantic_force_term_depends(size_t kind) { return kind < MORVANTIC_TERM_KINDS ? kTerms[kind].depends : -1; }

int morvantic_force_term_has_series(size_t kind) { return kind < MORVANTIC_TERM_KINDS ? kTerms[kind].series : -1; }

// Returns the index of the first term refused, or -1 when the list is sound. If terms 0 and 2 have
// the same kind, the answer is 2. A null list with a non-zero count gives 0, just like a bad first
// term.
long morvantic_model_check(const MorvanticForceTerm *terms, size_t count, size_t track_count) {
    if (count > 0 && terms == nullptr) return 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!sound(terms[i], track_count)) return static_cast<long>(i);
        for (std::size_t j = 0; j < i; ++j)
            if (terms[j].kind == terms[i].kind) return static_cast<long>(i);  // listed twice
    }
    return -1;
}

namespace {

// Null means a refused term, missing or rejected tracks, or no memory; a half-built model is
// deleted before returning.
MorvanticModel *open_model(const MorvanticForceTerm *terms, size_t count, const MorvanticTrack *tracks,
                           size_t track_count, bool reversed) {
    if (morvantic_model_check(terms, count, track_count) >= 0 || (track_count > 0 && tracks == nullptr)) return nullptr;
    MorvanticModel *model = new (std::nothrow) MorvanticModel();
    if (model == nullptr) return nullptr;
    try {
        for (std::size_t k = 0; k < track_count; ++k) {
            morvantic::Track track;
            if (!track.assign(tracks[k].count, tracks[k].t0, tracks[k].step, tracks[k].nodes) ||
                (reversed && !track.reverse())) {
                delete model;
                return nullptr;
            }
            // Tracks keep the caller's order, so the indices in the terms stay valid.
            model->tracks.push_back(std::move(track));
        }
        for (std::size_t i = 0; i < count; ++i) {
            morvantic::model::Term term;
            term.kind = terms[i].kind;
            term.track = terms[i].track;
            std::copy(terms[i].value, terms[i].value + 9, term.value);
            term.sun = terms[i].sun;
            // The Earth's rotation angle theta0 + omega t read at t = -s.
            if (reversed && term.kind == MORVANTIC_TERM_gravity) term.value[1] = -term.value[1];
            // Changes sign as gravity's value[1] does, while value[2] stays as given.
            if (reversed && term.kind == MORVANTIC_TERM_drag) term.value[3] = -term.value[3];
            // The handle still owns the field, so it must outlive the model.
            if (terms[i].field != nullptr)
                term.field = static_cast<const MorvanticGravityField *>(terms[i].field)->field.get();
            model->terms.push_back(term);
            // Time dependence comes from having a track, not from the table, so a zonal term about
            // a fixed axis adds none. Only the velocity flag is taken from the table.
            if (term.track >= 0) model->depends |= MORVANTIC_DEPENDS_TIME;
            model->depends |= kTerms[term.kind].depends & MORVANTIC_DEPENDS_VELOCITY;
            // One term without a series is enough to clear this for the whole model.
            if (!kTerms[term.kind].series) model->series = false;
        }
        model->reversed = reversed;
        morvantic::model::prepare(*model);
        const auto &t = model->terms;
        // Reads the terms by position, so it must follow the sort in prepare. The comparisons are
        // exact: an axis of (0, 0, -1) or a slightly different J2 does not count.
        model->seed = t.size() == 2 && t[0].kind == MORVANTIC_TERM_point_mass && t[1].kind == MORVANTIC_TERM_j2 &&
                      t[1].track == -1 && t[1].value[0] == EARTH_J2 && t[1].value[1] == 0.0 && t[1].value[2] == 0.0 &&
                      t[1].value[3] == 1.0;
    } catch (const std::bad_alloc &) {
        delete model;
        return nullptr;
    }
    return model;
}

}  // namespace

MorvanticModel *morvantic_model_open(const MorvanticForceTerm *terms, size_t count, const MorvanticTrack *tracks,
                                     size_t track_count) {
    return open_model(terms, count, tracks, track_count, false);
}

MorvanticModel *morvantic_model_open_reversed(const MorvanticForceTerm *terms, size_t count,
                                              const MorvanticTrack *tracks, size_t track_count) {
    return open_model(terms, count, tracks, track_count, true);
}

int morvantic_model_is_reversed(const MorvanticModel *model) { return model != nullptr && model->reversed ? 1 : 0; }

int morvantic_model_is_seed(const MorvanticModel *model) { return model != nullptr && model->seed ? 1 : 0; }

// A null model gives 0, the same answer as a model with no dependence flags.
int morvantic_model_depends(const MorvanticModel *model) { return model == nullptr ? 0 : model->depends; }

void morvantic_model_close(MorvanticModel *model) { delete model; }
}
