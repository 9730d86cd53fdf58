#pragma once
// The built front end, compiled into the binary as Brotli-compressed files; nothing is read from
// disk at run time. A file is decompressed the first time a page asks for it and kept from then
// on, so the bytes handed out live as long as the process.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarnel::config {

struct EmbeddedFile {
    std::string_view path;     // "/main.html", "/assets/main-1a2b3c.js"
    std::string_view brotli;   // the compressed bytes
    std::size_t size;          // the size once decompressed
};

// The generated table, sorted by path.
[[nodiscard]] std::span<const EmbeddedFile> embedded_files();

// The decompressed bytes of the file at `path`, or nothing for a path the table does not hold.
[[nodiscard]] std::optional<std::string_view> embedded_page(std::string_view path);

}  // namespace tarnel::config
