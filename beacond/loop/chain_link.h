#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace beacond {

// Head of every record that lives on an event_chain. A null hook is skipped.
struct chain_link {
    // Adds descriptors to watch; may lower *block_ms (milliseconds), never raise it.
    void (*pre_select)(chain_link* link, fd_set* read_set, fd_set* write_set, fd_set* except_set,
                       std::int32_t* block_ms);
    // Handles what became ready. select_result is select()'s result; after a
    // failed select (-1) the three sets are empty.
    void (*post_select)(chain_link* link, int select_result, fd_set* read_set, fd_set* write_set,
                        fd_set* except_set);
    // Releases what the module owns. The chain frees the record's storage afterwards.
    void (*destroy)(chain_link* link);
};

// A module record T starts with `chain_link link;` and is standard-layout, so a
// chain_link* and a T* to the same record are interconvertible.
template <class T>
T* record_of(chain_link* link) {
    static_assert(std::is_standard_layout_v<T>, "module records must be standard-layout");
    static_assert(offsetof(T, link) == 0, "chain_link must be the first member");
    return reinterpret_cast<T*>(link);
}

}  // namespace beacond
