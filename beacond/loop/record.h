#pragma once

#include <cstdlib>
#include <new>
#include <utility>

namespace beacond {

// Allocates and value-initialises a record; nullptr when memory is short, so
// that a daemon that has started drops the one thing it was making rather
// than itself. Storage comes from malloc so that whoever owns the record (the
// chain, a list, a parser's caller) releases it with free().
template <class T, class... Args>
T* new_record(Args&&... args) {
    void* storage = std::malloc(sizeof(T));
    return storage != nullptr ? ::new (storage) T{std::forward<Args>(args)...} : nullptr;
}

// Destroys and frees a record made by new_record.
template <class T>
void free_record(T* record) {
    if (record != nullptr) {
        record->~T();
        std::free(record);
    }
}

}  // namespace beacond
