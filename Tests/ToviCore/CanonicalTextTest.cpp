/*
 * Checks the text helpers the file index relies on. Equality, ordering and hashing treat composed
 * and decomposed Unicode spellings as one text, and case is folded only in the ignoring-case
 * calls. The helpers also find where a path's part below a prefix starts, trim horizontal space,
 * validate UTF-8 and drop whole user-perceived characters.
 */
#include "ToviCore/Files/Domain/CanonicalText.hpp"

#include <gtest/gtest.h>

using namespace tovi::files;

namespace {
// "café" with a precomposed é, and with e followed by a combining acute accent.
const std::string composed = "caf\xC3\xA9";
// decomposed is six bytes against composed's five, and the byte offsets expected from restAfter
// below depend on that difference.
const std::string decomposed = "cafe\xCC\x81";
} // namespace

TEST(CanonicalText, EquivalentFormsAreEqualOrderedAndHashedAlike) {
    EXPECT_TRUE(text::equivalent(composed, decomposed));
    EXPECT_EQ(text::compare(composed, decomposed), 0);
    // Hash has to agree with equivalent, or a hashed container would keep the two spellings under
    // separate keys.
    EXPECT_EQ(text::Hash{}(composed), text::Hash{}(decomposed));
    // canonical turns the decomposed spelling into the composed bytes.
    EXPECT_EQ(text::canonical(decomposed), composed);
    EXPECT_FALSE(text::equivalent("cafe", composed));
    // Scalar order of the composed form: "cafe" < "cafz" < "café", also when the accent comes decomposed.
    EXPECT_LT(text::compare("cafe", decomposed), 0);
    EXPECT_LT(text::compare("cafz", decomposed), 0);
    // A path sorts before the paths below it.
    EXPECT_LT(text::compare("/sdcard/A", "/sdcard/A/B"), 0);
}

TEST(CanonicalText, CaseIsIgnoredOnlyWhereAskedFor) {
    EXPECT_FALSE(text::equivalent("Android", "ANDROID"));
    // equivalent alone keeps case apart, so only the ignoring-case call matches these two.
    EXPECT_TRUE(text::equivalentIgnoringCase("Android", "ANDROID"));
    // The Kelvin sign is canonically a K; with the case folded it matches k.
    EXPECT_TRUE(text::equivalentIgnoringCase("Audioboo\xE2\x84\xAAs", "audiobooks"));
    // Case folding and canonical equivalence combine here: the uppercase composed spelling matches
    // the lowercase decomposed one.
    EXPECT_TRUE(text::equivalentIgnoringCase("CAF\xC3\x89", decomposed));
    // Folding case does not turn a prefix into a match.
    EXPECT_FALSE(text::equivalentIgnoringCase("Android", "Androids"));
}

TEST(CanonicalText, RestAfterFindsWhereTheSubtreePartBegins) {
    struct Case {
        std::string path;
        std::string prefix;
        std::optional<std::size_t> rest;
    };
    // restAfter answers with a byte offset into path, not into prefix, so the two Unicode cases
    // differ: 1 + 6 = 7 for the decomposed path and 1 + 5 = 6 for the composed one. A match that
    // ends inside a component, as with "/sdcard/ab" under "/sdcard/a", gives nullopt.
    const Case cases[] = {
        {"/sdcard/a", "/sdcard/a", 9},
        {"/sdcard/a/x", "/sdcard/a", 9},
        {"/sdcard/ab", "/sdcard/a", std::nullopt},
        {"/sdcard", "/sdcard/a", std::nullopt},
        {"/a", "/", std::nullopt},
        {"/a//x", "/a/", 3},
        {"/" + decomposed + "/x", "/" + composed, 7},
        {"/" + composed + "/x", "/" + decomposed, 6},
        {"/" + decomposed + "x", "/" + composed, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::restAfter(c.path, c.prefix), c.rest) << c.path << " under " << c.prefix;
    }
}

TEST(CanonicalText, TrimsTabAndSpaceSeparatorsButNotLineBreaks) {
    EXPECT_EQ(text::trimmingHorizontalSpace(" \t\xC2\xA0x y\xE3\x80\x80 "),
              "x y"); // no-break and ideographic space
    // Line breaks are not horizontal space, so they stay.
    EXPECT_EQ(text::trimmingHorizontalSpace("\nx\n"), "\nx\n");
    // A text of nothing but spaces trims to empty.
    EXPECT_EQ(text::trimmingHorizontalSpace("   "), "");
}

TEST(CanonicalText, ValidUTF8) {
    EXPECT_TRUE(text::isValidUTF8(composed));
    // An embedded NUL is valid UTF-8.
    EXPECT_TRUE(text::isValidUTF8(std::string("a\0b", 3)));
    EXPECT_TRUE(text::isValidUTF8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(text::isValidUTF8("\xC3"));             // cut short
    EXPECT_FALSE(text::isValidUTF8("\xC0\xAF"));         // overlong "/"
    EXPECT_FALSE(text::isValidUTF8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(text::isValidUTF8("\xF4\x90\x80\x80")); // beyond U+10FFFF
    EXPECT_FALSE(text::isValidUTF8("a\xFF"));
}

TEST(CanonicalText, DroppingCharactersCountsWhatAReaderSeesAsOne) {
    EXPECT_EQ(text::droppingCharacters("tovi.A1B2", 5), "A1B2");
    EXPECT_EQ(text::droppingCharacters("abc", 5), "");
    EXPECT_EQ(text::droppingCharacters("abcde", 5), "");
    // Here c, a, f, e with its accent, and x are the five characters dropped, which leaves "yz".
    EXPECT_EQ(text::droppingCharacters(decomposed + "xyz", 5), "yz"); // e and its accent are one character
    // "\r\n" counts as a single character, so five drops it along with a, b, c and d, leaving
    // "ef".
    EXPECT_EQ(text::droppingCharacters("\r\nabcdef", 5), "ef");
}
