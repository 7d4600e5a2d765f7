#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace beacond {

// Allocates and value-initialises a record; nullptr when memory is short, so
// that a daemon that has started drops the one thing it was making rather
// than itself. Storage comes from malloc so that whoever owns the record (the
// chain, a list, a parser's caller) releases it with free().
//
// A record of plain data with no arguments comes from calloc instead: it is
// the same zero-filled record, but a large one that gets a mapping of its own
// is not written over, so its pages stay untouched (and off the process's
// private memory) until the record uses them.
template <class T, class... Args>
T* new_record(Args&&... args) {
    if constexpr (sizeof...(Args) == 0 && std::is_trivially_default_constructible_v<T> &&
                  std::is_trivially_destructible_v<T>) {
        // calloc creates the record itself: it has an implicit lifetime.
        return static_cast<T*>(std::calloc(1, sizeof(T)));
    }
    void* storage = std::malloc(sizeof(T));
    return storage != nullptr ? ::new (storage) T{std::forward<Args>(args)...} : nullptr;
}

// A value-initialised record followed by `tail` bytes of its own in the same
// allocation (a copied text, records that belong to it); nullptr when memory
// is short. free_record releases both.
template <class T>
T* new_record_with_tail(std::size_t tail) {
    void* storage = std::malloc(sizeof(T) + tail);
    return storage != nullptr ? ::new (storage) T{} : nullptr;
}

// Destroys and frees a record made by new_record or new_record_with_tail.
template <class T>
void free_record(T* record) {
    if (record != nullptr) {
        record->~T();
        std::free(record);
    }
}

}  // namespace beacond
