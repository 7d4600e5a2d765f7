/*
 * Turns a packed block into a heap string by letting unpack_block fill a buffer sized one byte
 * larger.
 */
#include "beacond/upnp/templates.h"

#include <cstddef>
#include <cstdlib>

namespace beacond {

char* unpack_template(const unsigned char* block, int compressed_length, int unpacked_length) {
    // Cast to size_t, -1 plus one would wrap to a zero-byte request.
    if (unpacked_length < 0) {
        return nullptr;
    }
    // Widening before the addition keeps INT_MAX from overflowing int.
    auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(unpacked_length) + 1));
    if (text == nullptr) {
        return nullptr;
    }
    if (!unpack_block(block, compressed_length, text, unpacked_length)) {
        std::free(text);
        return nullptr;
    }
    text[unpacked_length] = '\0';
    return text;
}

}  // namespace beacond
