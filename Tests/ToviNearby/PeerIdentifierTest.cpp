/*
 * `peerIdentifier` upper-cases a colon-separated six-byte address into the last group of a fixed
 * UUID, so "ac:37:43:0b:11:2f" gives "00000000-0000-4000-8000-AC37430B112F". `addressOfPeer`
 * reverses this from either case.
 */
#include "Platform/Bluetooth/PeerIdentifier.hpp"

#include <gtest/gtest.h>

using namespace tovi::bluetooth;

TEST(PeerIdentifier, IsTheAddressInAFixedUuidAndComesBackFromEitherCase) {
    EXPECT_EQ(peerIdentifier("ac:37:43:0b:11:2f"), "00000000-0000-4000-8000-AC37430B112F");
    EXPECT_EQ(addressOfPeer("00000000-0000-4000-8000-AC37430B112F"), "AC:37:43:0B:11:2F");
    EXPECT_EQ(addressOfPeer("00000000-0000-4000-8000-ac37430b112f"), "AC:37:43:0B:11:2F");

    // Rejected: empty, five bytes, dashes as separators, a non-hex digit, and a trailing colon.
    for (const char* address :
         {"", "AC:37:43:0B:11", "AC-37-43-0B-11-2F", "AC:37:43:0B:11:2G", "AC:37:43:0B:11:2F:"}) {
        EXPECT_EQ(peerIdentifier(address), std::nullopt) << address;
    }
    // A UUID that isn't one of ours names no address; text that isn't a UUID isn't one.
    EXPECT_TRUE(isUuid("9D7A0001-51C3-4A8E-B2F4-746F76690001"));
    EXPECT_EQ(addressOfPeer("9D7A0001-51C3-4A8E-B2F4-746F76690001"), std::nullopt);
    // Rejected: one digit short, an underscore in place of a dash, and a non-hex digit.
    for (const char* text :
         {"", "00000000-0000-4000-8000-AC37430B112", "00000000-0000-4000-8000_AC37430B112F",
          "00000000-0000-4000-8000-AC37430B112X"}) {
        EXPECT_FALSE(isUuid(text)) << text;
        EXPECT_EQ(addressOfPeer(text), std::nullopt) << text;
    }
}
