/*
 * Expands one macro list, MORVANTIC_METHODS, into a table of integration methods and answers
 * queries on it by index. The count comes from the same list, so it bounds the table exactly, and
 * an index names the same method in each query.
 */
#include "morvantic/methods.h"

#include <cstddef>

namespace morvantic {
namespace {

struct Method {
    const char *name;
    int32_t family;
    bool has_record;
    Solver record;
};

// Overloaded on the record's type, so the table's macros make the same call for both families.
Solver as_solver(RKSolver rk) {
    Solver solver{};
    solver.rk = rk;
    return solver;
}

Solver as_solver(SymplecticSolver symplectic) {
    Solver solver{};
    solver.symplectic = symplectic;
    return solver;
}

#define MORVANTIC_COUNT(name, family) +1
// Each entry expands to +1: three would give 0 +1 +1 +1 = 3, a constant that can size the array.
constexpr std::size_t kMethodCount = 0 MORVANTIC_METHODS(MORVANTIC_COUNT);
#undef MORVANTIC_COUNT

// Built on first use by a thread-safe static initialisation; read-only afterwards.
const Method *methods() {
    static const Method table[kMethodCount] = {
#define MORVANTIC_RECORD_OF_RK(name) true, as_solver(name())
#define MORVANTIC_RECORD_OF_SYMPLECTIC(name) true, as_solver(name())
#define MORVANTIC_RECORD_OF_TAYLOR(name) \
    false, Solver {}
#define MORVANTIC_ENTRY(name, family) {#name, family, MORVANTIC_RECORD_OF_##family(name)},
        MORVANTIC_METHODS(MORVANTIC_ENTRY)
#undef MORVANTIC_ENTRY
#undef MORVANTIC_RECORD_OF_RK
#undef MORVANTIC_RECORD_OF_SYMPLECTIC
#undef MORVANTIC_RECORD_OF_TAYLOR
    };
    return table;
}

}  // namespace
}  // namespace morvantic

extern "C" {

size_t morvantic_method_count(void) { return morvantic::kMethodCount; }

const char *morvantic_method_name(size_t index) {
    return index < morvantic::kMethodCount ? morvantic::methods()[index].name : nullptr;
}

int32_t morvantic_method_family(size_t index) {
    return index < morvantic::kMethodCount ? morvantic::methods()[index].family : -1;
}

const Solver *morvantic_method_record(size_t index) {
    // The bound is tested first, as the table must not be read past its end; a Taylor method also
    // gives null, having no record.
    if (index >= morvantic::kMethodCount || !morvantic::methods()[index].has_record) return nullptr;
    return &morvantic::methods()[index].record;
}
}
