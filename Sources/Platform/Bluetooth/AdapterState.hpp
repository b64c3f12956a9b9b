#pragma once

namespace tovi::bluetooth {

// The adapter as a program sees it.
enum class AdapterState {
    unknown,    // org.bluez hasn't answered yet
    missing,    // org.bluez has no owner, there is no adapter, or the adapter lacks what is needed
    off,        // the adapter isn't powered
    on,         // powered
    notAllowed, // the bus refused us (AccessDenied)
};

} // namespace tovi::bluetooth
