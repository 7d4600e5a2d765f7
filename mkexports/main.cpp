#include <csignal>

#include "mkexports/export_list.h"

int main(int argc, char** argv) {
    // An ignored SIGCHLD is inherited from whoever started us; it would make
    // the kernel reap the move's shell, so that system() could not tell how
    // the move ended and would report a failure after a success.
    std::signal(SIGCHLD, SIG_DFL);
    if (argc < 2) {
        return 0;
    }
    char interface_name[mkexports::interface_name_size];
    mkexports::interface_from_argument(argv[1], interface_name);
    char ip_text[mkexports::address_text_size];
    char netmask_text[mkexports::address_text_size];
    get_ip(ip_text, interface_name);
    get_netmask(netmask_text, interface_name);
    return mkexports::exit_status_of(exe_export(ip_text, netmask_text));
}
