// The fake Google server as a program of its own, for tests that are not C++ (the browser tests).
//
//   fake_google_server [--fixture FILE] [--secret-service]
//
// Prints the base URL as its first line and, with --secret-service, "DBUS_SESSION_BUS_ADDRESS=..."
// of a private session bus with an unlocked keyring as its second. Then it reads one JSON command
// a line from standard input and answers each with one JSON line ({"ok":true,...} or
// {"error":"..."}), until standard input closes or SIGTERM comes.
//
// Commands ("do" names the command; a fixture file holds one "fixture" command's fields):
//   {"do":"fixture", "files":[File...], "drives":[{"id","name"}...], "accessTokens":[...],
//    "consent":{"deny":false, "refreshToken":"..."}, "accountEmail":"..."}
//       File: {"id","name","mimeType","size","md5","modifiedTime","thumbnailLink","parents",
//              "sharedWithMe","trashed","contentBase64"}; with a content, the size and MD5
//              default to the content's own and its media downloads serve it.
//   {"do":"hold_chunks", "inFlight":N, "atMostMs":M}   upload chunks wait as FakeGoogle does
//   {"do":"requests", "path":"/drive/v3/files"}         {"requests":[{method,path,params}...]}
//   {"do":"files"}                                      {"files":[{id,name,size,md5,parents}...]}
//   {"do":"keyring", "account":"..."}                   {"secret": the item's secret or null}
//       (with --secret-service: the application's item in the private keyring)
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "fakes/fake_google.hpp"
#include "fakes/secret_service_session.hpp"
#include "fileio/hasher.hpp"
#include "platform/key_store.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

using tarnel::Json;
using tarnel::testing::FakeGoogle;

namespace {

std::optional<std::string> optional_text(const Json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) return std::nullopt;
    return object[key].get<std::string>();
}

std::string md5_hex(const std::string& bytes) {
    tarnel::fileio::FileHasher md5(tarnel::fileio::HashAlgorithm::Md5);
    md5.update(bytes);
    return std::move(md5).finalize_hex();
}

void add_file(FakeGoogle& google, const Json& entry) {
    FakeGoogle::File file;
    file.id = entry.at("id").get<std::string>();
    file.name = entry.at("name").get<std::string>();
    file.mime_type = entry.value("mimeType", file.mime_type);
    file.size = optional_text(entry, "size");
    file.md5 = optional_text(entry, "md5");
    file.modified_time = entry.value("modifiedTime", file.modified_time);
    file.thumbnail_link = optional_text(entry, "thumbnailLink");
    file.parents = entry.value("parents", std::vector<std::string>{});
    file.shared_with_me = entry.value("sharedWithMe", false);
    file.trashed = entry.value("trashed", false);
    if (auto encoded = optional_text(entry, "contentBase64")) {
        auto content = tarnel::util::base64_decode(*encoded);
        if (!content) throw std::invalid_argument("contentBase64 of " + file.id + " is not Base64");
        if (!file.size) file.size = std::to_string(content->size());
        if (!file.md5) file.md5 = md5_hex(*content);
        google.set_media(file.id, std::move(*content));
    }
    google.add_file(std::move(file));
}

void apply_fixture(FakeGoogle& google, const Json& fixture) {
    for (const auto& file : fixture.value("files", Json::array())) add_file(google, file);
    for (const auto& drive : fixture.value("drives", Json::array()))
        google.add_shared_drive(drive.at("id").get<std::string>(), drive.at("name").get<std::string>());
    for (const auto& token : fixture.value("accessTokens", Json::array())) google.accept_access_token(token);
    if (auto email = optional_text(fixture, "accountEmail")) google.set_account_email(*email);
    if (fixture.contains("consent")) {
        const Json& consent = fixture["consent"];
        google.set_consent({.deny = consent.value("deny", false),
                            .grant = {.refresh_token = optional_text(consent, "refreshToken")}});
    }
}

Json answer(FakeGoogle& google, const Json& command) {
    const std::string what = command.value("do", "");
    if (what == "fixture") {
        apply_fixture(google, command);
        return {{"ok", true}};
    }
    if (what == "hold_chunks") {
        google.hold_chunks_until(command.at("inFlight").get<std::size_t>(),
                                 std::chrono::milliseconds(command.at("atMostMs").get<std::int64_t>()));
        return {{"ok", true}};
    }
    if (what == "requests") {
        const std::string path = command.value("path", "");
        Json list = Json::array();
        for (const auto& seen : path.empty() ? google.requests() : google.requests_to(path)) {
            Json params = Json::object();
            for (const auto& [key, value] : seen.params) params[key] = value;
            list.push_back({{"method", seen.method}, {"path", seen.path}, {"params", params}});
        }
        return {{"ok", true}, {"requests", list}};
    }
    if (what == "files") {
        Json list = Json::array();
        for (const auto& file : google.files())
            list.push_back({{"id", file.id}, {"name", file.name}, {"size", file.size ? Json(*file.size) : Json(nullptr)},
                            {"md5", file.md5 ? Json(*file.md5) : Json(nullptr)}, {"parents", file.parents}});
        return {{"ok", true}, {"files", list}};
    }
    if (what == "keyring") {
        auto secret = tarnel::platform::secret_service_key_store()->read(command.at("account").get<std::string>());
        if (!secret) return {{"error", secret.error().display()}};
        return {{"ok", true}, {"secret", *secret ? Json(**secret) : Json(nullptr)}};
    }
    return {{"error", "unknown command: " + what}};
}

void reply(const Json& line) {
    std::cout << line.dump() << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> fixture_path;
    bool with_secret_service = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fixture" && i + 1 < argc) {
            fixture_path = argv[++i];
        } else if (arg == "--secret-service") {
            with_secret_service = true;
        } else {
            std::cerr << "usage: fake_google_server [--fixture FILE] [--secret-service]\n";
            return 2;
        }
    }

    std::unique_ptr<tarnel::testing::SecretServiceSession> keyring;
    if (with_secret_service) {
        keyring = std::make_unique<tarnel::testing::SecretServiceSession>();
        if (keyring->bus_address().empty()) {
            std::cerr << "fake_google_server: no Secret Service: " << keyring->failure() << '\n';
            return 1;
        }
        keyring->use_in_this_process();
    }
    // SIGTERM is read as an event below, so the keyring session still ends with the program. It
    // is blocked only after the session has started: its processes would inherit the block.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const int signals = signalfd(-1, &term, SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);

    FakeGoogle google;
    if (fixture_path) {
        std::ifstream in(*fixture_path);
        std::stringstream text;
        text << in.rdbuf();
        const Json fixture = Json::parse(text.str(), nullptr, false);
        if (!in || fixture.is_discarded()) {
            std::cerr << "fake_google_server: cannot read the fixture " << *fixture_path << '\n';
            return 2;
        }
        try {
            apply_fixture(google, fixture);
        } catch (const std::exception& e) {
            std::cerr << "fake_google_server: bad fixture: " << e.what() << '\n';
            return 2;
        }
    }
    std::cout << google.base_url() << '\n';
    if (keyring) std::cout << "DBUS_SESSION_BUS_ADDRESS=" << keyring->bus_address() << '\n';
    std::cout << std::flush;

    std::string pending;
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char buffer[64 * 1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            const Json command = Json::parse(line, nullptr, false);
            if (command.is_discarded() || !command.is_object()) {
                reply({{"error", "not a JSON object"}});
                continue;
            }
            try {
                reply(answer(google, command));
            } catch (const std::exception& e) {
                reply({{"error", e.what()}});
            }
        }
    }
    return 0;
}
