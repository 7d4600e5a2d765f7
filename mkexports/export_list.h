#pragma once

#include <cstddef>

// The program's own entry points, exported unmangled so that the NFS set-up
// scripts of the box can find them in the binary's dynamic symbol table.
extern "C" {

// Stores the IPv4 address of the interface named interface_name in ip_text
// (16 bytes) as dotted-decimal text, or "*" when it cannot be found.
void get_ip(char* ip_text, const char* interface_name);

// Stores the IPv4 netmask of the interface in netmask_text (16 bytes) as
// dotted-decimal text, or "*" when it cannot be found.
void get_netmask(char* netmask_text, const char* interface_name);

// Writes the one-entry export list for "/share" to "/tmp/exports" and moves it
// to "/etc/exports" with the shell. Returns -1 when the temporary list cannot
// be created or written, or when a directory (or a link to one) stands at
// "/etc/exports" (nothing is moved then, and no temporary list is left),
// otherwise the raw result of system() for the move.
int exe_export(const char* ip_text, const char* netmask_text);
}

namespace mkexports {

// Size of the interface name buffer: five characters and the terminator.
inline constexpr std::size_t interface_name_size = 6;

// Size of the address and netmask texts, terminator included.
inline constexpr std::size_t address_text_size = 16;

// Copies at most five characters that follow the first "if=" in argument into
// name (interface_name_size bytes), terminated; an empty name when there is
// no "if=".
void interface_from_argument(const char* argument, char* name);

// Formats the export entry (no line end) for the address and netmask texts
// into entry: the network is the address with the host part cleared, or,
// when the netmask is unknown, the address with its last part replaced by 0.
// Returns its length, or -1 when it does not fit.
[[nodiscard]] int format_entry(const char* ip_text, const char* netmask_text, char* entry,
                               std::size_t entry_size);

// True when path is a directory or a link that leads to one.
bool is_directory(const char* path);

// Creates path afresh with the given mode and writes bytes into it. Whatever
// stood at path before is removed first, and the new file is created
// exclusively without following links, so nothing planted there is written
// through. Returns 0, or -1 with nothing left behind.
[[nodiscard]] int write_new_file(const char* path, const char* bytes, std::size_t length,
                                 unsigned mode);

// The process exit status for a result of exe_export: 0 only when the list
// was written and the move ran and exited with 0.
int exit_status_of(int export_result);

}  // namespace mkexports
