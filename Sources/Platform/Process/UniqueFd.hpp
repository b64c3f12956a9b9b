#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tovi::process {

// An owned file descriptor: closed when it goes, unless released first. Moves, never copies; -1 holds none.
class UniqueFd final {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : descriptor_(descriptor) {}
    ~UniqueFd() { close(); }
    UniqueFd(UniqueFd&& other) noexcept : descriptor_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(descriptor_, -1); }

    // Closes the one held (if any) and holds `descriptor` instead.
    void reset(int descriptor = -1) {
        close();
        descriptor_ = descriptor;
    }

    // Closes now and answers 0 or close()'s errno, for writers that must know their bytes reached the file
    // (a delayed write error shows only here). Holds none afterwards, whatever the answer.
    int close() {
        const int descriptor = release();
        if (descriptor < 0 || ::close(descriptor) == 0) {
            return 0;
        }
        return errno;
    }

private:
    int descriptor_ = -1;
};

} // namespace tovi::process
