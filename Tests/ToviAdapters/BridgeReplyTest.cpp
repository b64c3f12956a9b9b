/*
 * Checks that reading a "list" reply while it is parsed gives the same listing as reading its
 * whole document, for each line in a set of awkward replies, by handing each line to
 * listingsAgree().
 */
#include "FilesBridge/ListingsAgree.hpp"

#include <gtest/gtest.h>
#include <string>

// A "list" reply read as it is parsed gives what its whole document gives, however odd its members: repeated
// ones (the last counts), nested values, values of the wrong type, failures and lines that need repair.
TEST(BridgeReply, AListingReadAsItIsParsedIsTheListingOfItsDocument) {
    // The cases cover well-formed replies, repeated keys, values of the wrong type, non-object
    // entries, a top-level array, path-like and empty names, numbers beyond double and 64-bit
    // range, a byte that is never valid UTF-8, trailing text, nesting 63 and 64 arrays deep and an
    // empty line; only agreement is asserted, not what either reading yields.
    const std::string cases[] = {
        R"({"ok":true,"entries":[{"name":"a","kind":"file","size":3,"modified":1.5},{"name":"b","kind":"folder"}]})",
        R"({"entries":[{"name":"a","kind":"file"}],"ok":true})",
        R"({"ok":true,"entries":[{"name":"a","kind":"file","name":5}],"entries":[{"name":"b","kind":"link"}]})",
        R"({"ok":true,"entries":[{"name":"a","kind":"file"}],"entries":5})",
        R"({"ok":true,"ok":false,"entries":[]})",
        R"({"ok":false,"ok":true,"entries":[]})",
        R"({"ok":true,"entries":[{"name":"a","kind":"file","size":3,"size":"x","modified":2,"modified":[]}]})",
        R"({"ok":true,"entries":[{"name":{"x":"y"},"kind":"file"},{"name":"c","kind":["file"]},{"name":"d","kind":"dir"}]})",
        R"({"ok":true,"entries":[{"name":"a","kind":"file","extra":{"name":"b","kind":"folder","deep":[[{}]]}}]})",
        R"({"ok":true,"entries":[{"name":"a","kind":"file"},[]]})",
        R"({"ok":true,"entries":[{"name":"a","kind":"file"},null]})",
        R"({"ok":true,"entries":{"name":"a","kind":"file"}})",
        R"({"ok":true,"other":[{"name":"a","kind":"file"}]})",
        R"({"ok":"true","entries":[]})",
        R"({"ok":false,"error":"missing","entries":[]})",
        R"({"ok":false,"error":"denied"})",
        R"([{"ok":true,"entries":[]}])",
        R"({"ok":true,"entries":[{"name":"..","kind":"folder"},{"name":"a/b","kind":"file"},{"name":"","kind":"file"}]})",
        R"({"ok":true,"entries":[{"name":"big","kind":"file","size":1e999,"modified":-1e999}]})",
        R"({"ok":true,"entries":[{"name":"max","kind":"file","size":18446744073709551616,"modified":-9007199254740993}]})",
        "{\"ok\":true,\"entries\":[{\"name\":\"bad\xFF\",\"kind\":\"file\"},{\"name\":\"good\",\"kind\":"
        "\"file\"}]}",
        R"({"ok":true,"entries":[]} trailing)",
        R"({"ok":true,"entries":[],"x":)" + std::string(63, '[') + std::string(63, ']') + "}",
        R"({"ok":true,"entries":[],"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
        "",
    };
    // The failing line is streamed into the message, so a disagreement shows which reply caused
    // it.
    for (const std::string& line : cases) {
        EXPECT_TRUE(tovi::testing::listingsAgree(line)) << line;
    }
}
