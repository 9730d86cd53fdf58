#include "util/file_name.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

using tarnel::util::sanitize_file_name;

TEST(SanitizeFileName, MakesEveryNameOneSafeComponent) {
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
