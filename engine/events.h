// Events of a run: functions of the time and the state whose zero crossings are located on
// each accepted step's dense output while the run goes (events.cpp). The kinds are listed in
// morvantic/engine.h; a kind that needs another body reads it from a track of its own.
#ifndef MORVANTIC_ENGINE_EVENTS_H
#define MORVANTIC_ENGINE_EVENTS_H

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "morvantic/engine.h"
#include "number.h"
#include "shadow.h"
#include "track.h"

namespace morvantic {

// The states of one step at tau seconds from its start, 0 <= tau <= h.
class StepStates {
   public:
    virtual ~StepStates() = default;
    virtual void at(double tau, double y[6]) const = 0;
};

// The angle between the Earth's and the Sun's centres seen from the spacecraft (its cosine),
// and their apparent radii (sines and cosines), with their rates: model/shadow.h's geometry.
using Shadow = model::ShadowGeometry<model::Jet<2>>;

struct FoundEvent {
    std::size_t which;  // the event's index, in the order the events were added
    int direction;      // +1: the function rose through zero; -1: fell
    double t;           // seconds from the start
    double y[6];
};

namespace model {
struct Model;
}

// Whether a kind's function changes sign with the velocity (r . v, the rate of an elevation):
// it then rises in a backward run's s = -t where it rises in t, and the others fall.
constexpr bool odd_in_time(int kind) { return kind == MORVANTIC_EVENT_APSIS || kind == MORVANTIC_EVENT_CULMINATION; }

class EventSet {
   public:
    // `model` (null: the library's own) gives the accelerations the apsis rate and the reach read.
    EventSet(double mass, const model::Model *model) : mass_(mass), model_(model) {}
    // False for an event function no run can follow (an unknown kind or direction, a non-finite value, a
    // track that is not there).
    bool add(const MorvanticEventFunction &function);
    // `reversed`: the track as a backward run reads it, in s = -t (Track::reverse).
    int add_track(std::size_t count, double t0, double step, const double *nodes, bool reversed = false);
    int kind(std::size_t which) const { return functions_[which].kind; }
    bool set_pole(const double pole[3]);
    // The pole from a track instead (a unit vector at its nodes): for an axis that moves.
    bool set_pole_track(int track);
    bool empty() const { return functions_.empty(); }
    // As made afresh for (mass, model), keeping the room of its lists: a thread's runs reuse one.
    void reset(double mass, const model::Model *model) {
        EventSet fresh(mass, model);
        functions_.clear();
        counts_.clear();
        tracks_.clear();
        start_.clear();
        fresh.functions_.swap(functions_);
        fresh.counts_.swap(counts_);
        fresh.tracks_.swap(tracks_);
        fresh.start_.swap(start_);
        *this = std::move(fresh);
    }

    // Checks the step from (t0, y0) to (t1, y1), whose states in between `states` gives (called
    // only where a crossing may lie): its events go to `found` in time order. True when a
    // terminal event ends the run there; `stop` is then that event.
    bool check(double t0, const double y0[6], double t1, const double y1[6], const StepStates &states,
               std::vector<FoundEvent> &found, FoundEvent &stop);

   private:
    struct Sample {
        double value, rate;  // the rate NaN until a step needs it
        bool floor = false;  // the value only a lower bound of a height, far from its threshold (NaN:
                             // formed from the step's start where a step needs it)
    };
    // The function at (t, y), and its rate where a formula gives it at little cost (else NaN).
    double value(const MorvanticEventFunction &function, double t, const double y[6], double *rate = nullptr) const;
    double rate(const MorvanticEventFunction &function, double t, const double y[6]) const;
    // How far the function can move in a step of h seconds from y, where its rate is `rate`
    // (NaN if not known): farther from zero than this at both ends, it cannot have crossed in
    // between.
    double reach(const MorvanticEventFunction &function, const double y[6], double h, double rate) const;

    double mass_;
    const model::Model *model_;
    double pole_[3] = {0.0, 0.0, 1.0};
    int pole_track_ = -1;
    std::vector<MorvanticEventFunction> functions_;
    std::vector<std::size_t> counts_;
    std::vector<Track> tracks_;
    std::vector<Sample> start_;  // each event's function at the start of the next step
    mutable Shadow shadow_{};    // of the last (t, position) an eclipse function saw
    mutable double shadow_t_ = NAN, shadow_y_[6] = {NAN, NAN, NAN, NAN, NAN, NAN};
    mutable int shadow_track_ = -1;
    bool start_ready_ = false;
};

}  // namespace morvantic

#endif
