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
