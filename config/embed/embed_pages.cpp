// Build tool: turns the built front end (a folder) into the generated source of the table that
// both shells serve, each file compressed with Brotli. Usage: embed_pages DIST_DIR OUT_CPP
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(const std::string& input, std::string& output) {
    size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    output.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(output.data())))
        return false;
    output.resize(size);
    return true;
}

// A key must be a plain URL path: anything else could break out of the generated literal.
bool plain_path(const std::string& key) {
    return std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: embed_pages DIST_DIR OUT_CPP\n");
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path out = argv[2];
    std::vector<std::string> keys;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) keys.push_back("/" + fs::relative(it->path(), dist).generic_string());
    if (ec || keys.empty()) {
        std::fprintf(stderr, "embed_pages: no built front end in %s\n", dist.c_str());
        return 1;
    }
    std::sort(keys.begin(), keys.end());

    std::ostringstream body;
    std::ostringstream table;
    body << "// Generated from the built front end; do not edit.\n"
            "#include \"config/embedded_pages.hpp\"\n\nnamespace tarnel::config {\nnamespace {\n";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!plain_path(keys[i])) {
            std::fprintf(stderr, "embed_pages: refusing the file name %s\n", keys[i].c_str());
            return 1;
        }
        const std::string raw = read_file(dist / keys[i].substr(1));
        std::string packed;
        if (!compress(raw, packed)) {
            std::fprintf(stderr, "embed_pages: cannot compress %s\n", keys[i].c_str());
            return 1;
        }
        body << "const unsigned char file_" << i << "[] = {";
        for (size_t b = 0; b < packed.size(); ++b) {
            if (b % 24 == 0) body << "\n";
            body << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
        }
        body << "0};\n";
        table << "    {\"" << keys[i] << "\", std::string_view(reinterpret_cast<const char*>(file_" << i << "), "
              << packed.size() << "), " << raw.size() << "},\n";
    }
    body << "const EmbeddedFile files[] = {\n" << table.str() << "};\n}  // namespace\n\n"
         << "std::span<const EmbeddedFile> embedded_files() { return files; }\n\n}  // namespace tarnel::config\n";

    const std::string text = body.str();
    if (fs::exists(out) && read_file(out) == text) return 0;   // unchanged: nothing recompiles
    fs::create_directories(out.parent_path());
    const fs::path tmp = out.string() + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary);
        file << text;
        if (!file) {
            std::fprintf(stderr, "embed_pages: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    fs::rename(tmp, out);
    return 0;
}
