#pragma once
// The names a file takes when its own is taken in its folder: "IMG_0001 (2).JPG", "(3)" and on.
// Cameras restart their numbers on every card, so same-named files are the rule, and nothing may
// be replaced for it. Local copies and downloads number alike.
#include <cstddef>
#include <string>

namespace tarnel::fileio {

// "clip.mov" as "clip (2).mov"; a leading dot starts no extension. Never a temporary file's name
// (those end in their marker, so the number goes after it). A name that the number would take
// past `name_limit` bytes gives up the end of its stem, never part of a character.
[[nodiscard]] std::string numbered_name(const std::string& name, unsigned number, std::size_t name_limit = 255);

// The name that numbered_name numbered into `name`, and its number: "clip (41).mov" is
// "clip.mov" numbered 41, so the name after it is "clip (42).mov", not "clip (41) (2).mov".
// A name that is no such numbering is itself, number 1.
struct NameInSeries {
    std::string name;
    unsigned number = 1;
};
[[nodiscard]] NameInSeries series_of(const std::string& name);

// Try `number` at a name for a file to be delivered as `path`, in the same folder: the path itself
// for 1, unless its name is a temporary file's, then the numbered names.
[[nodiscard]] std::string delivery_path(const std::string& path, unsigned number, std::size_t name_limit = 255);

}  // namespace tarnel::fileio
