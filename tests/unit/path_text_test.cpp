#include "util/path_text.hpp"

#include <gtest/gtest.h>

#include <string>

using tarnel::util::path_from_text;
using tarnel::util::path_to_text;
using namespace std::string_literals;

// The form a path travels in to the pages and back: a UTF-8 path unchanged, every byte of an
// invalid sequence as NUL and two hex digits.
TEST(PathText, EveryPathHasOneFormThatGivesItsBytesBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"/Volumes/CARD/DCIM/IMG_0001.JPG", "/Volumes/CARD/DCIM/IMG_0001.JPG"},
        {"/media/card/Ședință ✓/clip.mov", "/media/card/Ședință ✓/clip.mov"},
        {"", ""},
        {"/card/A\xff.MOV", "/card/A\0FF.MOV"s},
        {"/card/\xe9t\xe9.MOV", "/card/\0E9t\0E9.MOV"s},          // Latin-1 written by another system
        {"/card/\xe2\x82.MOV", "/card/\0E2\0" "82.MOV"s},         // a cut sequence
        {"/card/\xed\xa0\x80", "/card/\0ED\0A0\080"s},            // a surrogate, not UTF-8
        {"/card/\xc0\xaf", "/card/\0C0\0AF"s},                    // an overlong "/"
        {"/card/€\xff€", "/card/€\0FF€"s},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(path_to_text(bytes), text) << bytes;
        EXPECT_EQ(path_from_text(text), bytes) << bytes;
    }
}

TEST(PathText, TextsThatNoPathGivesAreRefused) {
    const std::string refused[] = {
        "/card/A\0"s,            // a stray NUL
        "/card/A\0F"s,
        "/card/A\0ff"s,          // lower-case digits are not the form
        "/card/A\0GG"s,
        "/card/A\00041"s,        // an escaped "A": UTF-8 carries it as it is
        "/card/\0E2\082\0AC"s,   // an escaped "€"
        "/card/\000000"s,        // a NUL byte, which no path holds
    };
    for (const auto& text : refused) EXPECT_EQ(path_from_text(text), std::nullopt) << text;
}
