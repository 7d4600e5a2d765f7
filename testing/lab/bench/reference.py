"""The minimal HTTP server beacond is measured against, built here: one
thread, select, accept, read to the empty line, one send of a fixed answer,
close."""

import os
import subprocess

from lab.bench.common import write_back

REFERENCE_SOURCE = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static char answer[65536];
    FILE* file = fopen(argv[1], "rb");
    size_t length = fread(answer, 1, sizeof answer, file);
    fclose(file);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[2]));
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 5) != 0) {
        return 1;
    }
    fcntl(listener, F_SETFL, O_NONBLOCK);
    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(listener, &read_set);
        if (select(listener + 1, &read_set, NULL, NULL, NULL) <= 0) {
            continue;
        }
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            continue;
        }
        char request[2048];
        size_t held = 0;
        for (;;) {
            ssize_t got = recv(fd, request + held, sizeof request - held, 0);
            if (got <= 0) {
                break;
            }
            held += (size_t)got;
            if (memmem(request, held, "\r\n\r\n", 4) != NULL || held == sizeof request) {
                send(fd, answer, length, MSG_NOSIGNAL);
                break;
            }
        }
        close(fd);
    }
}
"""


def build_reference(work):
    """Compiles the minimal server into work; returns its path."""
    source = os.path.join(work, "reference.c")
    with open(source, "w") as f:
        f.write(REFERENCE_SOURCE)
    binary = os.path.join(work, "reference")
    subprocess.run(["cc", "-Os", "-o", binary, source], check=True)
    write_back(binary)
    return binary
