#pragma once

namespace tovi::nearby {

// The Bluetooth LE service that phones and this computer offer each other.
inline constexpr const char* serviceId = "9D7A0001-51C3-4A8E-B2F4-746F76690001";
inline constexpr const char* tokenId = "9D7A0002-51C3-4A8E-B2F4-746F76690001"; // read by peers
inline constexpr const char* inboxId = "9D7A0003-51C3-4A8E-B2F4-746F76690001"; // written by peers

} // namespace tovi::nearby
