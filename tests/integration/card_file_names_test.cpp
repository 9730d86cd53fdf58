// File names that are not UTF-8 (a card written by another system) on a real ext4 card,
// through the real binary: listed, copied to the same bytes, previewed, and kept in the history
// in the form that a retry sends back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/media_fixtures.hpp"
#include "fakes/mounts.hpp"
#include "fakes/quorvel_process.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using namespace std::string_literals;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const Json* file_at(const Json& files, const std::string& path) {
    for (const auto& file : files)
        if (file["path"].get<std::string>() == path) return &file;
    return nullptr;
}

// The jobs of the batch once it has ended; empty after the time-out.
Json ended_jobs(QuorvelProcess& app, const std::string& batch_id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& batch : app.invoke("get_transfer_batches").json())
            if (batch["id"] == batch_id && batch["status"] != "IN_PROGRESS")
                return app.invoke("get_transfer_jobs", {{"batchId", batch_id}}).json();
        std::this_thread::sleep_for(50ms);
    }
    return Json::array();
}

}  // namespace

TEST(CardFileNames, ANameThatIsNotUtf8IsListedCopiedToTheSameBytesAndPreviewed) {
    tarnel::testing::LoopExt4 card(64u * 1024 * 1024);
    ASSERT_TRUE(card.mounted()) << "a loop-mounted ext4 image needs root";
    const fs::path folder = card.path() / "DCIM" / "100CANON";
    fs::create_directories(folder);
    // Two names that read the same (A\uFFFD.MOV) and one in Latin-1: three different files.
    const std::string latin1 = "\xc9t\xe9.MOV";
    const std::string names[] = {"A\xff.MOV", "A\xfe.MOV", latin1, "B.MOV"};
    std::vector<std::vector<char>> contents;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        contents.push_back(tarnel::testing::random_bytes((1u << 20) + i, static_cast<std::uint32_t>(i + 1)));
        tarnel::testing::write_file(folder / names[i], contents.back());
    }
    const std::string photo = "P\xe9.JPG";
    ASSERT_TRUE(tarnel::testing::make_photo(folder / photo));

    TempDir home, backup;
    QuorvelProcess app(home.path());
    ASSERT_TRUE(app.started()) << app.errors();

    const auto scan = app.invoke("scan_volume", {{"path", card.path().string()}});
    ASSERT_EQ(scan.status, 200) << scan.body;
    const Json files = scan.json()["files"];
    ASSERT_EQ(files.size(), 5u) << files.dump();
    const std::string base = folder.string() + "/";
    const std::string forms[] = {base + "A\0FF.MOV"s, base + "A\0FE.MOV"s, base + "\0C9t\0E9.MOV"s, base + "B.MOV"};
    for (const auto& form : forms) ASSERT_TRUE(file_at(files, form)) << files.dump();
    EXPECT_EQ((*file_at(files, forms[0]))["name"], "A\uFFFD.MOV") << "the name is for reading";
    EXPECT_EQ((*file_at(files, forms[1]))["name"], "A\uFFFD.MOV");
    EXPECT_EQ((*file_at(files, forms[2]))["relativePath"], "DCIM/100CANON/\uFFFDt\uFFFD.MOV");

    Json sources = Json::array();
    for (const auto& form : forms) sources.push_back(form);
    const auto started = app.invoke(
        "start_transfer", {{"request", {{"sourcePaths", sources}, {"destinationDirectories", {backup.path().string()}}}}});
    ASSERT_EQ(started.status, 200) << started.body;
    const Json jobs = ended_jobs(app, started.json().get<std::string>());
    ASSERT_EQ(jobs.size(), 4u);
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(jobs[i]["status"], "COMPLETED") << jobs[i].dump();
        // History hands the path back in the form a retry sends to start_transfer.
        EXPECT_EQ(jobs[i]["sourcePath"], forms[i]);
        EXPECT_TRUE(tarnel::testing::read_file(backup.path() / names[i]) == contents[i]) << i;
    }
    std::size_t copied = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(backup.path())) ++copied;
    EXPECT_EQ(copied, std::size(names)) << "every copy under its own bytes, nothing else";

    const Json* listed_photo = nullptr;
    for (const auto& file : files)
        if (file["mediaType"] == "photo") listed_photo = &file;
    ASSERT_TRUE(listed_photo);
    EXPECT_EQ((*listed_photo)["path"], base + "P\0E9.JPG"s);
    const auto preview = app.invoke("get_media_thumbnail", {{"path", (*listed_photo)["path"]}, {"size", 1024}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_TRUE(preview.json().get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));

    // A text that no scan gives is not taken for another file.
    const auto stray = app.invoke("get_media_thumbnail", {{"path", base + "P\0e9.JPG"s}});
    EXPECT_EQ(stray.status, 400);
}
