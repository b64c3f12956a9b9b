// Starts a program with its standard input and output switched to non-blocking mode, as some parents hand
// them over: non-blocking-exec <program> [arguments...]

#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: non-blocking-exec <program> [arguments...]\n");
        return 2;
    }
    for (int descriptor : {0, 1}) {
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    }
    ::execv(argv[1], argv + 1);
    std::perror("non-blocking-exec");
    return 127;
}
