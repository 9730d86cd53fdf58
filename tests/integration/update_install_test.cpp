// The running program takes an update: found by the page's check, downloaded with its events,
// verified, swapped in for the program file, and started by the relaunch; a package built for
// another machine is never swapped in; a manifest far over its cap refused without being held.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/quorvel_process.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/update_server.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace fs = std::filesystem;

namespace {

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const std::map<std::string, std::string> kMainWindow{{"X-Tarnel-Window", "main"}};

// A copy of the program in a folder of its own, which an update replaces.
struct InstalledCopy {
    TempDir folder;
    fs::path program = folder.path() / "quorvel";
    InstalledCopy() {
        fs::copy_file(QUORVEL_BINARY, program);
        fs::permissions(program, fs::perms(0755));
    }
};

}  // namespace

TEST(UpdateInstall, TheRunningProgramInstallsASignedUpdateAndStartsIt) {
    TempHome home(false);
    InstalledCopy installed;
    const fs::path& program = installed.program;
    // A new build is a program too: the same one with bytes after it still starts.
    const std::string package = read_whole_file(QUORVEL_BINARY) + "\nupdate 0.2.0\n";
    SigningKey key;
    UpdateServer server;
    server.offer("0.2.0", package, key.sign_release(package, "0.2.0"));

    QuorvelProcess app(home.path(), {.env = {{"TARNEL_UPDATE_ENDPOINT", server.manifest_url()},
                                             {"TARNEL_UPDATE_PUBKEY", key.setting()}},
                                     .binary = program});
    ASSERT_TRUE(app.started()) << app.errors();

    auto offer = app.post("/shell-command/updater:check", "{}", kMainWindow);
    ASSERT_EQ(offer.status, 200) << offer.body;
    EXPECT_EQ(offer.json()["version"], "0.2.0");
    EXPECT_EQ(offer.json()["currentVersion"], "0.1.0");
    EXPECT_EQ(offer.json()["body"], "Note <b>noi</b>");

    auto events = app.events("main");
    ASSERT_TRUE(events->wait_connected());
    const std::string channel = "updater://progress/1-1";
    const Json request{{"rid", offer.json()["rid"]}, {"channel", channel}};
    auto done = app.post("/shell-command/updater:download_and_install", request.dump(), kMainWindow);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(read_whole_file(program), package);
    auto started = events->next(channel);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->data["event"], "Started");
    EXPECT_EQ(started->data["data"]["contentLength"], package.size());

    // A later release whose package does not match its signature is never installed.
    const std::string forged = package + "tampered";
    server.offer("0.3.0", forged, key.sign_release(package, "0.3.0"));
    auto second = app.post("/shell-command/updater:check", "{}", kMainWindow);
    ASSERT_EQ(second.status, 200) << second.body;
    const Json forged_request{{"rid", second.json()["rid"]}, {"channel", "updater://progress/2-1"}};
    auto refused = app.post("/shell-command/updater:download_and_install", forged_request.dump(), kMainWindow);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), "runtime error: Semnătura pachetului de actualizare nu este validă");
    EXPECT_EQ(read_whole_file(program), package);

    // An old package the maker once signed, offered as far newer: never shown as an update.
    const std::string old_release = read_whole_file(QUORVEL_BINARY) + "\nupdate 0.0.9\n";
    server.offer("99.0.0", old_release, key.sign_release(old_release, "0.0.9"));
    auto hostile = app.post("/shell-command/updater:check", "{}", kMainWindow);
    EXPECT_EQ(hostile.status, 400);
    EXPECT_EQ(hostile.json(), "runtime error: Pachetul de actualizare este semnat pentru versiunea 0.0.9, nu pentru "
                              "versiunea 99.0.0 anunțată de server");
    EXPECT_EQ(read_whole_file(program), package);

    // The relaunch starts the installed file in the same process.
    (void)app.invoke("relaunch_app");
    for (int i = 0; i < 600 && count_of(app.output(), "Quorvel UI: ") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(count_of(app.output(), "Quorvel UI: "), 2u) << app.output() << app.errors();
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe", ec), program);
}

// A hostile server offers a real release of another machine, signed as releases are, under a
// far newer version: the running program stays as it is and the page hears why.
TEST(UpdateInstall, AnAarch64PackageSignedAsAReleaseIsNeverInstalledOverThisProgram) {
    TempHome home(false);
    InstalledCopy installed;
    const fs::path& program = installed.program;
    const std::string before = read_whole_file(program);
    const std::string arm = program_file(std::string(4096, 'a'), EM_AARCH64);
    SigningKey key;
    UpdateServer server;
    QuorvelProcess app(home.path(), {.env = {{"TARNEL_UPDATE_ENDPOINT", server.manifest_url()},
                                             {"TARNEL_UPDATE_PUBKEY", key.setting()}},
                                     .binary = program});
    ASSERT_TRUE(app.started()) << app.errors();

    // Signed with `minisign -S -t "version:99.0.0"`, as releases were before they named their target.
    server.offer("99.0.0", arm, key.sign(arm, false, "version:99.0.0"));
    auto offer = app.post("/shell-command/updater:check", "{}", kMainWindow);
    ASSERT_EQ(offer.status, 200) << offer.body;
    const Json request{{"rid", offer.json()["rid"]}, {"channel", "updater://progress/1-1"}};
    auto refused = app.post("/shell-command/updater:download_and_install", request.dump(), kMainWindow);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), "runtime error: Pachetul de actualizare este un program pentru aarch64, iar acest "
                              "calculator rulează x86_64: actualizarea nu a fost instalată");
    EXPECT_EQ(read_whole_file(program), before);

    // Signed for its own target: not even offered.
    server.offer("99.0.0", arm, key.sign(arm, false, "version:99.0.0 target:linux-aarch64"));
    auto hostile = app.post("/shell-command/updater:check", "{}", kMainWindow);
    EXPECT_EQ(hostile.status, 400);
    EXPECT_EQ(hostile.json(), "runtime error: Pachetul de actualizare este semnat pentru platforma linux-aarch64, nu "
                              "pentru linux-x86_64, pe care rulează Quorvel");
    EXPECT_EQ(read_whole_file(program), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(installed.folder.path()), fs::directory_iterator()), 1)
        << "nothing written beside the program";
    EXPECT_EQ(app.invoke("get_window_states").status, 200) << "the program runs on";
}

TEST(UpdateInstall, WithoutSettingsThePageHearsThatUpdatesAreNotConfigured) {
    TempHome home(false);
    QuorvelProcess app(home.path(), {.unset = {"TARNEL_UPDATE_ENDPOINT", "TARNEL_UPDATE_PUBKEY"}});
    ASSERT_TRUE(app.started()) << app.errors();
    auto answer = app.post("/shell-command/updater:check", "{}", kMainWindow);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), "runtime error: Actualizările nu sunt configurate");
    auto other = app.post("/shell-command/updater:check", "{}", {{"X-Tarnel-Window", "nowhere"}});
    EXPECT_EQ(other.status, 400) << "a window without the grant is refused";
}

namespace {

// The peak resident memory of a process, in bytes.
std::uint64_t peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

}  // namespace

TEST(UpdateInstall, AManifestFarOverItsCapIsRefusedWithoutBeingHeldInMemory) {
    TempHome home(false);
    UpdateServer server;
    // Valid JSON all the way, so only the cap can refuse it.
    constexpr std::size_t kManifestBytes = 64u << 20;
    std::string manifest = R"({"version":"0.2.0","url":"http://127.0.0.1/pkg","signature":"c2ln","notes":")";
    manifest.append(kManifestBytes - manifest.size() - 2, 'n');
    manifest += "\"}";
    server.serve_manifest(std::move(manifest));
    SigningKey key;
    QuorvelProcess app(home.path(), {.env = {{"TARNEL_UPDATE_ENDPOINT", server.manifest_url()},
                                             {"TARNEL_UPDATE_PUBKEY", key.setting()}}});
    ASSERT_TRUE(app.started()) << app.errors();
    ASSERT_EQ(app.invoke("get_transfer_batches").status, 200);
    const std::uint64_t before = peak_resident_bytes(app.pid());

    auto answer = app.post("/shell-command/updater:check", "{}", kMainWindow);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), "runtime error: Manifestul actualizării depășește limita de 1048576 octeți și nu a "
                             "fost citit");
    const std::uint64_t after = peak_resident_bytes(app.pid());
    EXPECT_LT(after, before + kManifestBytes / 4) << "peak " << before << " B before the check, " << after << " B after";
}
