#pragma once

#include <cstdint>

#include "packed_templates.h"  // generated in the build directory

namespace beacond {

// The stored HTTP responses, packed at build time from the texts in
// templates/ (see unpack_block for the format), with their packed and
// unpacked lengths; unpack_template turns one into text.

// The device description response: a printf format with three "%s" for the
// friendly name, the serial number and the UUID, in that order.
inline constexpr const auto& description_template = packed::description_template_block;
inline constexpr int description_template_packed =
    static_cast<int>(sizeof packed::description_template_block);
inline constexpr int description_template_unpacked = packed::description_template_unpacked_length;

// The complete response for the service description URL.
inline constexpr const auto& scpd_response = packed::scpd_response_block;
inline constexpr int scpd_response_packed = static_cast<int>(sizeof packed::scpd_response_block);
inline constexpr int scpd_response_unpacked = packed::scpd_response_unpacked_length;

// Unpacks a block into out, which holds exactly unpacked_length bytes. A block
// is a sequence of records: a length byte L, L literal bytes, then two bytes
// c h that copy N = c & 0x3F bytes from D = h * 4 + (c >> 6) bytes before the
// end of the output. Returns false, with out partly written, when the block
// ends early, a copy reaches outside the bytes already produced, or the
// output would run past unpacked_length.
[[nodiscard]] constexpr bool unpack_block(const unsigned char* block, int packed_length, char* out,
                                          int unpacked_length) {
    int in = 0;
    int produced = 0;
    while (produced < unpacked_length) {
        if (in >= packed_length) {
            return false;
        }
        const int literals = block[in++];
        if (literals > packed_length - in || literals > unpacked_length - produced) {
            return false;
        }
        for (int i = 0; i < literals; ++i) {
            out[produced++] = static_cast<char>(block[in++]);
        }
        if (produced == unpacked_length && in == packed_length) {
            return true;  // a final record may end without its empty reference
        }
        if (packed_length - in < 2) {
            return false;
        }
        const int c = block[in];
        const int h = block[in + 1];
        in += 2;
        const int length = c & 0x3F;
        const int distance = h * 4 + (c >> 6);
        if (length > unpacked_length - produced ||
            (length > 0 && (distance == 0 || distance > produced))) {
            return false;
        }
        // Copied byte by byte, so a reference that overlaps its own output
        // repeats the pattern instead of reading bytes not yet written.
        for (int i = 0; i < length; ++i) {
            out[produced] = out[produced - distance];
            ++produced;
        }
    }
    return true;
}

// Unpacks a stored template block into a new malloc'ed text of unpacked_length
// bytes plus a terminating zero; the caller frees it. Returns nullptr when the
// block is malformed or memory is short.
[[nodiscard]] char* unpack_template(const unsigned char* block, int compressed_length,
                                    int unpacked_length);

}  // namespace beacond
