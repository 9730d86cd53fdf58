/*
 * Makes signed update packages with the minisign command and serves them from an HTTP server on
 * its own thread. A test signs some bytes with a key, passes them and the signature to offer, and
 * points the updater at the manifest address, whose answer leads to the package. Request handlers
 * and the test's thread share the manifest and package, so both sides take the same mutex.
 */
#include "fakes/update_server.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <elf.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "updater/manifest.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace tarnel::testing {

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string program_file(std::string_view rest, std::optional<std::uint16_t> machine) {
    // Only the ELF header is kept, 64 bytes, so the result identifies a platform but is not a
    // runnable program.
    std::string header = read_whole_file("/proc/self/exe").substr(0, sizeof(Elf64_Ehdr));
    if (machine) {
        // The two bytes below are written low byte first, which fits only a little-endian header.
        // EM_AARCH64 is 183, so they become 0xb7 and 0x00.
        EXPECT_EQ(header[EI_DATA], ELFDATA2LSB);
        header[18] = static_cast<char>(*machine & 0xff);   // e_machine
        header[19] = static_cast<char>(*machine >> 8);
    }
    return header + std::string(rest);
}

std::string SigningKey::this_platform() { return updater::platform_target(); }

SigningKey::SigningKey() {
    // -W creates the key without a password; otherwise minisign would prompt for one.
    const auto cmd = "minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign must be installed";
}

std::string SigningKey::sign(std::string_view data, bool legacy, std::string_view comment) const {
    // Each call overwrites the same payload and signature files, so calls on one key must not
    // overlap. The comment goes into a single-quoted shell argument and must not contain a single
    // quote.
    const auto file = dir_.path() / "payload";
    write_whole_file(file, data);
    const auto cmd = "minisign -S -W " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() + "' -t '" +
                     std::string(comment) + "' -m '" + file.string() + "' -x '" +
                     (dir_.path() / "payload.sig").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_whole_file(dir_.path() / "payload.sig");
}

std::string SigningKey::public_file() const { return read_whole_file(pub()); }

std::string SigningKey::setting() const { return util::base64_encode(public_file()); }

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        res.set_content(manifest_, "application/json");
    });
    server_->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        res.set_content(package_, "application/octet-stream");
    });
    // A whole program goes out as one package: on a loaded machine the reader can stall for longer
    // than the library's few seconds, which would cut the download short.
    server_->set_write_timeout(120, 0);
    // Binding before the thread starts makes the port known to url() as soon as the constructor
    // returns. The loop below then waits until the server is really running.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

UpdateServer::~UpdateServer() {
    // Stopping makes the listen call return, which lets join finish; destroying a thread still
    // joinable would terminate the process.
    server_->stop();
    thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::offer(const std::string& version, const std::string& package, const std::string& signature_text) {
    // One lock covers both values, but a client fetches them in two requests, so a new offer
    // between the two pairs the old signature with the new package.
    std::lock_guard lock(mutex_);
    package_ = package;
    manifest_ = Json{{"version", version},
                     {"notes", "Note <b>noi</b>"},
                     {"platforms",
                      {{updater::platform_target(),
                        {{"url", url("/pkg")}, {"signature", util::base64_encode(signature_text)}}}}}}
                    .dump();
}

void UpdateServer::serve_manifest(std::string text) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
}

}  // namespace tarnel::testing
