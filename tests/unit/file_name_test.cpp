/*
 * Covers the helpers that turn arbitrary text into a file name: replacing what cannot stand in one
 * path component, lower-casing beyond ASCII, and cutting a name to a byte limit while keeping its
 * extension and an optional number.
 */
#include "util/file_name.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

using tarnel::util::sanitize_file_name;

TEST(SanitizeFileName, MakesEveryNameOneSafeComponent) {
    // Trimming comes before the check for empty, "." and "..", so " .. " also ends as "_". The NUL
    // case passes its length because a plain literal would stop after "a".
    const std::pair<std::string, std::string> cases[] = {
        {"clip.mov", "clip.mov"},
        {"a/b:c", "a_b:c"},
        {"a\\b", "a_b"},
        {std::string("a\0b", 3), "a_b"},
        {"", "_"},
        {" \t\u00a0", "_"},
        {".", "_"},
        {"..", "_"},
        {" .. ", "_"},
        {"...", "..."},
        {"/", "_"},
        {" x.mov\u3000", "x.mov"},
        {".hidden", ".hidden"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_file_name(name), expected) << name;
}

TEST(LowerCase, UsesTheFullMapping) {
    EXPECT_EQ(tarnel::util::to_lower_full("CLIP.MOV"), "clip.mov");
    EXPECT_EQ(tarnel::util::to_lower_full("ŞTEFAN"), "ştefan");
    EXPECT_EQ(tarnel::util::to_lower_full("\u0130"), "i\u0307");   // one letter becomes two
}

TEST(FitFileName, KeepsTheExtensionAndTheNumberWithinTheLimit) {
    const std::string romanian = "ăș";   // four bytes, two characters
    struct Case {
        std::string name;
        std::size_t limit;
        std::string suffix;
        std::string expected;
    };
    // For limit 10 and " (2)", the suffix and ".mov" take 4 bytes each, which leaves 2 for the
    // stem: "ab (2).mov". When not even one character fits, "_" stands in for the stem.
    const Case cases[] = {
        {"clip.mov", 255, "", "clip.mov"},
        {"clip.mov", 255, " (2)", "clip (2).mov"},
        {"abcdefgh.mov", 10, "", "abcdef.mov"},
        {"abcdefgh.mov", 10, " (2)", "ab (2).mov"},
        {"abcdefgh", 5, "", "abcde"},
        {".hidden_file", 7, "", ".hidden"},
        {".hidden", 255, " (3)", ".hidden (3)"},
        // A character is never split: 4 bytes of room hold "ă" and half of "ș".
        {romanian + romanian + ".mov", 9, "", "ăș.mov"},
        {romanian + romanian + ".mov", 7, "", "ă.mov"},
        {romanian + ".mov", 5, "", "_.mov"},
        // An extension that is most of the name is no extension.
        {"a." + std::string(40, 'x'), 10, "", "a.xxxxxxxx"},
    };
    for (const auto& c : cases) {
        const std::string fitted = tarnel::util::fit_file_name(c.name, c.limit, c.suffix);
        EXPECT_EQ(fitted, c.expected) << c.name << " in " << c.limit;
        // Both sides count bytes. The result may fall short of the limit: "ă.mov" is 6 bytes under
        // a limit of 7, since half of "ș" is dropped.
        EXPECT_LE(fitted.size(), c.limit) << c.name;
        EXPECT_TRUE(tarnel::util::is_valid_utf8(fitted)) << c.name;
    }
}
