#pragma once
// The updater: finds a strictly newer release in the manifest, downloads its package with
// progress, proves it comes from the maker (minisign, key from the settings) and only then
// swaps it atomically for the installed program file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/http_client.hpp"

namespace tarnel::updater {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;                    // Base64 of the minisign public-key file
    std::string current_version;
    std::filesystem::path program;         // the file an update replaces
    std::string target;                    // platform key in the manifest
    std::uint64_t max_package_bytes = 512ull << 20;
    // The check runs by itself after every start, so what a server sends for the manifest is
    // never held past this.
    std::size_t max_manifest_bytes = 1 << 20;
};

struct UpdateOffer {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
};

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;   // Started
    std::uint64_t chunk_length = 0;                 // Progress
};
using DownloadEvents = std::function<void(const DownloadEvent&)>;

class Updater {
public:
    Updater(UpdaterSettings settings, std::shared_ptr<util::HttpClient> http);

    // Nothing when the server offers no newer version.
    [[nodiscard]] Result<std::optional<UpdateOffer>> check() const;
    // The package's bytes, already verified against the configured key.
    [[nodiscard]] Result<std::string> download(const UpdateOffer& offer, const DownloadEvents& events) const;
    // Installs a verified package in place of the program file; the old file stays on failure.
    [[nodiscard]] Result<> install(const std::string& package) const;
    [[nodiscard]] Result<> download_and_install(const UpdateOffer& offer, const DownloadEvents& events) const;

    [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

private:
    UpdaterSettings settings_;
    std::shared_ptr<util::HttpClient> http_;
};

}  // namespace tarnel::updater
