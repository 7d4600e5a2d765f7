/*
 * Sends text to standard output with plain write calls.
 */
#include "beacond/entry/console.h"

#include <unistd.h>

namespace beacond {

void print_text(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, text, length);
        if (written <= 0) {
            return;
        }
        // A write may take only part; the rest follows.
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace beacond
