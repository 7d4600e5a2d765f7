#include "beacond/upnp/description.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "beacond/loop/sockets.h"
#include "beacond/upnp/templates.h"

namespace beacond {

namespace {

// The address text of the device's identity, fixed once per process.
char ip_text[INET_ADDRSTRLEN];
bool ip_text_fixed = false;

// The five XML special characters and their entities, in the same order.
constexpr char xml_specials[] = "&<>\"'";
constexpr const char* xml_entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};

// The length of the character that starts at text when XML can carry it, else
// 0. Reads no further than a byte that ends the character early, so never
// beyond a terminating zero.
std::size_t xml_character_length(const unsigned char* text) {
    const unsigned lead = text[0];
    if (lead < 0x80) {
        return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    }
    if (lead < 0xC2 || lead > 0xF4) {
        return 0;  // a continuation byte, or a lead that only starts overlong or too large forms
    }
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t value = lead & (0x3Fu >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (text[i] & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates, values beyond Unicode, and the two
    // non-characters that XML excludes.
    constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF ||
        (value >= 0xFFFE && value <= 0xFFFF)) {
        return 0;
    }
    return length;
}

// Writes the template with each "%s" replaced by the next of the three texts,
// as XML character data so that any host name gives a well-formed
// description, and "%%" by "%"; out must hold the template's length plus the
// texts' escaped lengths. Returns the length written.
int fill_template(char* out, const char* format, const char* const (&texts)[3]) {
    char* start = out;
    int next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < 3) {
            out += xml_escape(out, texts[next]);
            ++next;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            *out++ = '%';
            ++p;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return static_cast<int>(out - start);
}

// The UDN and the description, from the address text; they never change
// afterwards. Returns -1, with neither built, when memory is short.
[[nodiscard]] int build_identity(upnp_device* device) {
    // "uuid:", the prefix, the address text and the terminating zero.
    const std::size_t udn_size = std::strlen(device->udn_prefix) + std::strlen(ip_text) + 6;
    char* udn = static_cast<char*>(std::malloc(udn_size));
    if (udn == nullptr) {
        return -1;
    }
    std::snprintf(udn, udn_size, "uuid:%s%s", device->udn_prefix, ip_text);
    const char* const texts[3] = {device->friendly_name, device->serial_number, udn + 5};
    // The template's "%s" marks and "%%" pairs only shrink, so its length
    // plus the texts' escaped lengths is enough, and the 1 holds the
    // terminating zero that fill_template writes.
    std::size_t size = static_cast<std::size_t>(description_template_unpacked) + 1;
    for (const char* text : texts) {
        size += xml_escape(nullptr, text);
    }
    char* format = unpack_template(description_template, description_template_packed,
                                   description_template_unpacked);
    char* description = static_cast<char*>(std::malloc(size));
    if (format == nullptr || description == nullptr) {
        std::free(format);
        std::free(description);
        std::free(udn);
        return -1;
    }
    device->description_length = fill_template(description, format, texts);
    std::free(format);
    device->description = description;
    device->udn = udn;
    device->uuid = udn + 5;
    return 0;
}

}  // namespace

std::size_t xml_escape(char* out, const char* text) {
    std::size_t length = 0;
    const auto* next = reinterpret_cast<const unsigned char*>(text);
    while (*next != 0) {
        const auto* special =
            static_cast<const char*>(std::memchr(xml_specials, *next, sizeof xml_specials - 1));
        std::size_t step = 1;
        const char* piece = "?";
        std::size_t size = 1;
        if (special != nullptr) {
            piece = xml_entities[special - xml_specials];
            size = std::strlen(piece);
        } else if (const std::size_t character = xml_character_length(next); character > 0) {
            piece = reinterpret_cast<const char*>(next);
            size = step = character;
        }
        if (out != nullptr) {
            std::memcpy(out + length, piece, size);
        }
        length += size;
        next += step;
    }
    return length;
}

const char* device_get_ip_text() {
    return ip_text_fixed ? ip_text : nullptr;
}

int fix_process_identity(upnp_device* device, std::uint32_t address) {
    if (device->udn != nullptr) {
        return 0;
    }
    format_ipv4(ip_text, address);
    ip_text_fixed = true;
    if (build_identity(device) != 0) {
        ip_text_fixed = false;
        return -1;
    }
    return 0;
}

void forget_process_ip_text() {
    ip_text_fixed = false;
}

}  // namespace beacond
