// Memory a thread keeps for the next object of a kind, for objects a run makes and drops once
// each (its stepper, its model's series): a propagation of a step or two would otherwise spend
// as long in the allocator as on its steps. A class takes it by deriving from
// KeptAllocation<itself>; only `new` and `delete` change.
#ifndef MORVANTIC_MODEL_KEPT_ALLOCATION_H
#define MORVANTIC_MODEL_KEPT_ALLOCATION_H

#include <cstddef>
#include <new>

namespace morvantic {

namespace kept_detail {
struct Slot {
    void *memory = nullptr;
    bool gone = false;  // the thread's exit has released it: what is deleted later is freed
};
template <class T>
thread_local Slot slot;  // trivially destroyed: usable until the thread's very end
template <class T>
struct Release {
    ~Release() {
        ::operator delete(slot<T>.memory);
        slot<T>.memory = nullptr;
        slot<T>.gone = true;
    }
};
// A function's own thread_local: made when the thread first passes here, so its destructor is
// registered for the thread's exit (the address of a thread_local variable template is not
// enough: GCC made no object and nothing was released).
template <class T>
void release_at_exit() {
    thread_local Release<T> release;
    (void)release;
}
}  // namespace kept_detail

template <class T>
struct KeptAllocation {
    static void *operator new(std::size_t size) {
        kept_detail::Slot &slot = kept_detail::slot<T>;
        if (slot.memory != nullptr && size == sizeof(T)) {
            void *memory = slot.memory;
            slot.memory = nullptr;
            return memory;
        }
        kept_detail::release_at_exit<T>();
        return ::operator new(size);
    }
    static void operator delete(void *memory, std::size_t size) {
        kept_detail::Slot &slot = kept_detail::slot<T>;
        if (memory != nullptr && slot.memory == nullptr && !slot.gone && size == sizeof(T))
            slot.memory = memory;
        else
            ::operator delete(memory);
    }
};

}  // namespace morvantic

#endif
