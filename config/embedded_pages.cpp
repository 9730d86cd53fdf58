/*
 * Looks a path up in the generated table by binary search and decompresses the match into a cache
 * slot with the same index. Later requests for that path get a view of the same string, with no
 * second decompression.
 */
#include "config/embedded_pages.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <brotli/decode.h>

namespace tarnel::config {

namespace {

std::string decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // In and out value: the room in the buffer before the call, the bytes written after it. The
    // comparison below thus also catches output shorter than the table promises.
    size_t size = file.size;
    const auto result = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                                &size, reinterpret_cast<uint8_t*>(out.data()));
    // The table is made by the build: a file that does not decompress is a broken binary.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
        std::fprintf(stderr, "embedded front end file %.*s is corrupt\n", static_cast<int>(file.path.size()),
                     file.path.data());
        std::abort();
    }
    return out;
}

}  // namespace

std::optional<std::string_view> embedded_page(std::string_view path) {
    const auto files = embedded_files();
    const auto it = std::lower_bound(files.begin(), files.end(), path,
                                     [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // lower_bound stops at the first path not below the one asked for: "/main" could land on
    // "/main.html", so equality is tested too.
    if (it == files.end() || it->path != path) return std::nullopt;

    static std::mutex mutex;
    static std::vector<std::unique_ptr<const std::string>> cache(files.size());
    // Held through decompression, so two threads asking for one page cannot both fill its slot.
    std::lock_guard lock(mutex);
    auto& slot = cache[static_cast<size_t>(it - files.begin())];
    if (!slot) slot = std::make_unique<const std::string>(decompress(*it));
    return std::string_view(*slot);
}

}  // namespace tarnel::config
