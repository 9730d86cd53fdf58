#pragma once
// What the updater's tests need of the outside: a minisign key pair made with Debian's
// `minisign` (so the parsers meet the real tool's files) and an update server on 127.0.0.1
// serving a release manifest and one package.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/quorvel_process.hpp"

namespace httplib { class Server; }

namespace tarnel::testing {

class SigningKey {
public:
    SigningKey();
    // The .minisig text of `data`; `legacy` signs the file itself ("Ed"), else its hash ("ED").
    [[nodiscard]] std::string sign(std::string_view data, bool legacy = false,
                                   std::string_view comment = "build 7") const;
    // A release's .minisig: its trusted comment carries the version and the platform, among
    // minisign's own fields; with no `target`, as releases were signed before they named it.
    [[nodiscard]] std::string sign_release(std::string_view data, const std::string& version,
                                           const std::optional<std::string>& target = this_platform()) const {
        return sign(data, false,
                    "timestamp:1765000000\tfile:quorvel\tversion:" + version + (target ? "\ttarget:" + *target : ""));
    }
    [[nodiscard]] static std::string this_platform();
    [[nodiscard]] std::string public_file() const;
    // The form of the TARNEL_UPDATE_PUBKEY setting: the public-key file in Base64.
    [[nodiscard]] std::string setting() const;

private:
    [[nodiscard]] std::filesystem::path pub() const { return dir_.path() / "k.pub"; }
    [[nodiscard]] std::filesystem::path sec() const { return dir_.path() / "k.sec"; }
    TempDir dir_;
};

class UpdateServer {
public:
    UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    ~UpdateServer();
    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] std::string manifest_url() const { return url("/updates/latest.json"); }
    // Offers `version` for this platform: `package`, with `signature_text` as its .minisig.
    void offer(const std::string& version, const std::string& package, const std::string& signature_text);
    // Answers the manifest address with `text` as it is, whatever its size or form.
    void serve_manifest(std::string text);

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string manifest_ = "{}";
    std::string package_;
};

// A program file for the machine these tests run on (the ELF header of the running test) followed
// by `rest`; with `machine` (EM_AARCH64...), the same header naming that machine instead.
[[nodiscard]] std::string program_file(std::string_view rest, std::optional<std::uint16_t> machine = std::nullopt);

[[nodiscard]] std::string read_whole_file(const std::filesystem::path& path);
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarnel::testing
