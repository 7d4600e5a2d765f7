#pragma once

namespace beacond {

// Lists whose records carry their own links: a `next` field, and a `prev`
// field where records leave from the middle. The caller keeps the first (and
// where it appends, the last) record; nothing here allocates.

// Puts node at the end; *last is null exactly when the list is empty.
template <class T>
void list_append(T** first, T** last, T* node) {
    node->next = nullptr;
    if constexpr (requires { node->prev; }) {
        node->prev = *last;
    }
    if (*last == nullptr) {
        *first = node;
    } else {
        (*last)->next = node;
    }
    *last = node;
}

// Takes node out of the doubly linked list that starts at *first, and out of
// its end at *last too where the list keeps one.
template <class T>
void list_unlink(T** first, T* node, T** last = nullptr) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        *first = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else if (last != nullptr) {
        *last = node->prev;
    }
    node->prev = nullptr;
    node->next = nullptr;
}

}  // namespace beacond
