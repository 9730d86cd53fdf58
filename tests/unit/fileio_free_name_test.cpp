#include <gtest/gtest.h>

#include "fileio/free_name.hpp"

using namespace tarnel::fileio;

TEST(FreeName, NumbersGoBeforeTheExtensionAndNeverMakeATemporaryName) {
    struct Case { const char* path; unsigned number; const char* expected; };
    const Case cases[] = {
        {"/in/IMG_0001.JPG", 1, "/in/IMG_0001.JPG"},
        {"/in/IMG_0001.JPG", 2, "/in/IMG_0001 (2).JPG"},
        {"/in/IMG_0001.JPG", 10, "/in/IMG_0001 (10).JPG"},
        {"/in/clip.tar.gz", 2, "/in/clip.tar (2).gz"},
        {"/in/README", 3, "/in/README (3)"},
        {"/in/.hidden", 2, "/in/.hidden (2)"},
        {"/in.d/TAKE01", 2, "/in.d/TAKE01 (2)"},
        {"C0001.MP4", 2, "C0001 (2).MP4"},
        // A source named like a temporary file is delivered under another name from the first.
        {"/in/.A.MOV.quorvel-part", 1, "/in/.A.MOV.quorvel-part (1)"},
        {"/in/.A.MOV.QUORVEL-PART", 2, "/in/.A.MOV.QUORVEL-PART (2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(delivery_path(c.path, c.number), c.expected) << c.path << " " << c.number;
    EXPECT_EQ(numbered_name("clip.mov", 2), "clip (2).mov");
}

// A name at the file system's limit still gets a number that fits, cut between characters.
TEST(FreeName, ANumberedNameStaysWithinTheNameLimit) {
    const std::string longest = std::string(251, 'C') + ".MOV";
    EXPECT_EQ(numbered_name(longest, 2), std::string(247, 'C') + " (2).MOV");
    // "ă" is two bytes: the cut never leaves half of one.
    std::string accented;
    while (accented.size() < 250) accented += "ă";
    const std::string cut = numbered_name(accented + ".WAV", 12, 254);
    EXPECT_LE(cut.size(), 254u);
    EXPECT_EQ(cut, accented.substr(0, 244) + " (12).WAV");
    EXPECT_EQ(delivery_path("/in/" + longest, 3, 255), "/in/" + std::string(247, 'C') + " (3).MOV");
}

// A name that numbering made goes on in its series; any other name starts one of its own.
TEST(FreeName, ANumberedNameIsTakenBackToItsSeries) {
    struct Case { const char* name; const char* base; unsigned number; };
    const Case cases[] = {
        {"clip (41).mov", "clip.mov", 41},
        {"clip (2).tar.gz", "clip (2).tar.gz", 1},
        {"clip.tar (2).gz", "clip.tar.gz", 2},
        {"README (3)", "README", 3},
        {".hidden (2)", ".hidden", 2},
        {"clip (1).mov", "clip (1).mov", 1},
        {"clip (02).mov", "clip (02).mov", 1},
        {"clip (x).mov", "clip (x).mov", 1},
        {"clip(2).mov", "clip(2).mov", 1},
        {" (2).mov", " (2).mov", 1},
        {".A.MOV.quorvel-part (2)", ".A.MOV.quorvel-part (2)", 1},
        {"clip.mov", "clip.mov", 1},
    };
    for (const auto& c : cases) {
        const auto series = series_of(c.name);
        EXPECT_EQ(series.name, c.base) << c.name;
        EXPECT_EQ(series.number, c.number) << c.name;
    }
}
