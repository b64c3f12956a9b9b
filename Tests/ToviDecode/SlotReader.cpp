// A stand-in for the main application's reading side: maps a picture file and copies its slots over and over
// while a mirror writes into it, the way the main application must (sequence, copy, sequence again). Every
// copy it keeps must be one whole picture; the test's pictures are each of one flat colour, so a torn copy
// shows as two colours. Runs until its standard input ends, then prints
// "whole <copies> torn <copies> pictures <distinct sequences seen>".

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

std::uint32_t loadSequence(const std::uint8_t* header) {
    return std::atomic_ref<const std::uint32_t>(*reinterpret_cast<const std::uint32_t*>(header))
        .load(std::memory_order_acquire);
}

bool inputEnded() {
    pollfd fd{0, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) {
        return false;
    }
    char byte;
    return ::read(0, &byte, 1) <= 0;
}

bool flat(const std::vector<std::uint8_t>& pixels) {
    for (std::size_t i = 4; i < pixels.size(); ++i) {
        if (std::abs(int{pixels[i]} - int{pixels[i % 4]}) > 12) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: slot-reader <file> <slot width> <slot height>\n");
        return 2;
    }
    const long width = std::atol(argv[2]);
    const long height = std::atol(argv[3]);
    const std::size_t slotBytes = static_cast<std::size_t>(width * height * 4 + 16);
    const int fd = ::open(argv[1], O_RDONLY);
    void* mapped = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 3 * slotBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror("slot-reader");
        return 2;
    }
    const auto* memory = static_cast<const std::uint8_t*>(mapped);
    long whole = 0;
    long torn = 0;
    std::set<std::uint32_t> pictures;
    std::vector<std::uint8_t> copy;
    for (;;) {
        // Decided before the round: a round after the input ended still reads the settled slots once.
        const bool last = inputEnded();
        for (int slot = 0; slot < 3; ++slot) {
            const std::uint8_t* header = memory + static_cast<std::size_t>(slot) * slotBytes;
            const std::uint32_t before = loadSequence(header);
            if (before == 0) {
                continue;
            }
            std::uint32_t size[3];
            std::memcpy(size, header + 4, sizeof size);
            if (size[0] == 0 || size[0] > static_cast<std::uint32_t>(width) || size[1] == 0 ||
                size[1] > static_cast<std::uint32_t>(height) || size[2] != size[0] * 4) {
                ++torn; // a valid sequence with a header that cannot be
                continue;
            }
            copy.assign(header + 16, header + 16 + std::size_t{size[1]} * size[2]);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (loadSequence(header) != before) {
                continue; // rewritten meanwhile: this copy is thrown away, as the protocol says
            }
            if (flat(copy)) {
                ++whole;
                pictures.insert(before);
            } else {
                ++torn;
            }
        }
        if (last) {
            break;
        }
    }
    std::printf("whole %ld torn %ld pictures %zu\n", whole, torn, pictures.size());
    return 0;
}
