/*
 * Derives a short thread name from a queue label and sets it with pthread_setname_np.
 */
#include "Platform/Dispatch/ThreadName.hpp"

#include <pthread.h>

namespace tovi::dispatch {

std::string threadName(std::string_view label) {
    const auto dot = label.rfind('.');
    // A trailing dot is ignored: "a.b." keeps the whole label, cut to 15 bytes.
    if (dot != std::string_view::npos && dot + 1 < label.size()) {
        label.remove_prefix(dot + 1);
    }
    return std::string(label.substr(0, 15));
}

void nameThisThread(std::string_view label) {
    ::pthread_setname_np(::pthread_self(), threadName(label).c_str());
}

void nameThread(std::thread& thread, std::string_view label) {
    ::pthread_setname_np(thread.native_handle(), threadName(label).c_str());
}

} // namespace tovi::dispatch
