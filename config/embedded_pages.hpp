#pragma once
// The pages the windows load, compiled into the binary; nothing is read from disk at run time.
#include <optional>
#include <string_view>
#include <vector>

namespace tarnel::config {

struct EmbeddedPage {
    std::string_view path;   // "/main.html"
    std::string_view bytes;
};

const std::vector<EmbeddedPage>& embedded_pages();

}  // namespace tarnel::config
