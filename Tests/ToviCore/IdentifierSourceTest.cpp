#include "ToviCore/Shared/Ports/IdentifierSource.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tovi::core::IdentifierSource;

// Version 4 UUIDs in upper-case text, never the same twice, from several threads at once and across the
// pages of random bytes they are cut from.
TEST(RandomIdentifiers, AreDistinctVersionFourUuidsInUpperCaseText) {
    constexpr int perThread = 3000;
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& mine : made) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < perThread; ++i) {
                mine.push_back(IdentifierSource::random().next());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> seen;
    for (const auto& mine : made) {
        for (const std::string& id : mine) {
            ASSERT_EQ(id.size(), 36u) << id;
            for (std::size_t i = 0; i < id.size(); ++i) {
                if (i == 8 || i == 13 || i == 18 || i == 23) {
                    ASSERT_EQ(id[i], '-') << id;
                } else {
                    ASSERT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')) << id;
                }
            }
            EXPECT_EQ(id[14], '4') << id;                                         // the version
            EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id; // the variant
            seen.insert(id);
        }
    }
    EXPECT_EQ(seen.size(), made.size() * perThread);
}
