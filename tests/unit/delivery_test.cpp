// The delivery of a copy and of a download, killed at each of its steps on each kind of drive,
// then finished by the next job for the same name (see fileio/delivery.hpp).
#include "fileio/delivery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "drive/download.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/mounts.hpp"
#include "fakes/stopped_delivery.hpp"
#include "fakes/test_app.hpp"
#include "fakes/transfer_fixture.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/hasher.hpp"
#include "jobs/control.hpp"
#include "jobs/progress.hpp"

using namespace tarnel;
using tarnel::testing::random_bytes;
using tarnel::testing::read_file;
using tarnel::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

enum class DriveKind { Ext4, Exfat, Fat32, Ntfs, NtfsOnImage };

// One drive of a kind: ext4 on a loop device, exFAT through exfat-fuse on a loop device, FAT32
// through fusefat on an image of 300 MiB (fusefat reads small files wrongly only from this
// size on), NTFS through ntfs-3g on a loop device ("fuseblk") or on the image itself ("fuse").
class Drive {
public:
    explicit Drive(DriveKind kind) {
        switch (kind) {
            case DriveKind::Ext4:
                ext4_ = std::make_unique<tarnel::testing::LoopExt4>(128 * kMiB);
                if (!ext4_->mounted()) unavailable_ = "no ext4 loop device";
                return;
            case DriveKind::Exfat:
                exfat_ = std::make_unique<tarnel::testing::LoopExfat>(128 * kMiB);
                unavailable_ = exfat_->unavailable();
                return;
            case DriveKind::Fat32:
                fuse_ = std::make_unique<tarnel::testing::FuseImage>(tarnel::testing::FuseImage::Driver::Fat32, 320 * kMiB);
                break;
            case DriveKind::Ntfs:
                fuse_ = std::make_unique<tarnel::testing::FuseImage>(tarnel::testing::FuseImage::Driver::Ntfs, 128 * kMiB);
                break;
            case DriveKind::NtfsOnImage:
                fuse_ = std::make_unique<tarnel::testing::FuseImage>(tarnel::testing::FuseImage::Driver::NtfsOnImage,
                                                                     128 * kMiB);
                break;
        }
        unavailable_ = fuse_->unavailable();
    }
    [[nodiscard]] const std::string& unavailable() const { return unavailable_; }
    [[nodiscard]] fs::path path() const {
        if (ext4_) return ext4_->path();
        if (exfat_) return exfat_->path();
        return fuse_->path();
    }

private:
    std::unique_ptr<tarnel::testing::LoopExt4> ext4_;
    std::unique_ptr<tarnel::testing::LoopExfat> exfat_;
    std::unique_ptr<tarnel::testing::FuseImage> fuse_;
    std::string unavailable_;
};

std::string md5_of(const std::vector<char>& bytes) {
    fileio::FileHasher hasher(fileio::HashAlgorithm::Md5);
    hasher.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return std::move(hasher).finalize_hex();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One Drive download job over a fake server of its own; what it answered.
Result<drive::DownloadedFile> download(const std::vector<char>& content, const fs::path& destination) {
    tarnel::testing::DriveFixture f;
    f.sign_in("cloud-gd");
    f.google.set_media("file-1", std::string(content.begin(), content.end()));
    tarnel::testing::TestApp test;
    auto batch = std::make_shared<jobs::BatchProgress>("b", 0, 1, f.clock);
    auto job = std::make_shared<jobs::JobProgress>("j", destination.filename().string(), batch, f.database);
    const jobs::JobProgressReporter reporter{test.app, job, std::make_shared<jobs::CancelFlag>(),
                                             std::make_shared<jobs::TransferControl>(), "j",
                                             std::string(jobs::kLabelDownloading)};
    return drive::download_drive_file(*f.client, "cloud-gd", std::string("file-1"), destination.string(),
                                      md5_of(content), content.size(), [](std::int64_t) {}, reporter);
}

// The next job for the name, a copy of `source` or a download of its bytes, ends done with the
// file at `destination`: its COMPLETED row (or answer) names it, and nothing else is in the folder,
// neither a "(2)" nor a hidden file, and the file holds exactly the bytes, without the mark.
void expect_finished(bool copy, const fs::path& source, const std::vector<char>& content, const fs::path& destination) {
    if (copy) {
        tarnel::testing::TransferFixture t;
        const auto batch = t.start({source.string()}, {destination.parent_path().string()});
        t.wait_done(batch);
        const auto rows = t.sql("SELECT status, destination_path, COALESCE(error_message, '') FROM transfer_jobs "
                                "WHERE batch_id = '" + batch + "'");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "COMPLETED") << rows[0][2];
        EXPECT_EQ(rows[0][1], destination.string());
    } else {
        const auto done = download(content, destination);
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(done->path, destination.string());
        EXPECT_EQ(done->md5, md5_of(content));
    }
    EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{destination.filename().string()});
    EXPECT_TRUE(read_file(destination) == content) << "the final name holds other bytes";
    EXPECT_EQ(::getxattr(destination.c_str(), "user.quorvel.part", nullptr, 0), -1) << "the delivered file keeps the mark";
}

struct DriveSteps {
    DriveKind kind;
    const char* name;
    std::vector<std::string> steps;
};

void PrintTo(const DriveSteps& drive, std::ostream* out) { *out << drive.name; }

class KilledDelivery : public ::testing::TestWithParam<DriveSteps> {};

// Killed at each step of its delivery, a copy or a download is finished by the next job for its
// name: the file is delivered once, exactly, under its own name, and nothing hidden is left.
TEST_P(KilledDelivery, IsFinishedByTheNextJobForItsName) {
    const auto& param = GetParam();
    Drive drive(param.kind);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    tarnel::testing::TempDir scratch;
    std::uint32_t seed = 700;
    for (const bool copy : {true, false}) {
        for (const std::string& step : param.steps) {
            SCOPED_TRACE(std::string(copy ? "a copy" : "a download") + " killed at " + step);
            // More than two chunks, so that it is read back while it is written.
            const auto content = random_bytes(9 * kMiB + 7, seed);
            const fs::path source = scratch.path() / ("card" + std::to_string(seed)) / "C001.MOV";
            fs::create_directories(source.parent_path());
            write_file(source, content);
            const fs::path folder = drive.path() / ("Backup" + std::to_string(seed++));
            const fs::path destination = folder / "C001.MOV";
            {
                tarnel::testing::StoppedDelivery stopped(copy ? COPY_UNTIL_GAP : DOWNLOAD_UNTIL_GAP, step, source,
                                                         copy ? folder : destination);
                ASSERT_EQ(stopped.step(), step + " " + destination.string());
                ASSERT_TRUE(stopped.kill());
            }
            expect_finished(copy, source, content, destination);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryDriver, KilledDelivery,
    ::testing::Values(DriveSteps{DriveKind::Ext4, "Ext4", {"written", "read-back", "named"}},
                      DriveSteps{DriveKind::Exfat, "Exfat", {"written", "read-back", "claimed", "named"}},
                      DriveSteps{DriveKind::Fat32, "Fat32", {"written", "read-back", "claimed", "named"}},
                      DriveSteps{DriveKind::Ntfs, "Ntfs", {"written", "read-back", "linked", "named"}},
                      DriveSteps{DriveKind::NtfsOnImage, "NtfsOnImage", {"read-back", "linked"}}),
    [](const ::testing::TestParamInfo<DriveSteps>& info) { return std::string(info.param.name); });

// An empty file killed between its claim and its rename leaves two empty files: the claim and
// the temporary file. The next job finds the name holding the bytes (none) and leaves neither.
TEST(Delivery, AnEmptyFileKilledOnExfatLeavesNothingHidden) {
    Drive drive(DriveKind::Exfat);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    tarnel::testing::TempDir scratch;
    const fs::path source = scratch.path() / "card" / "EMPTY.TXT";
    fs::create_directories(source.parent_path());
    write_file(source, {});
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "a copy" : "a download");
        const fs::path destination = drive.path() / (copy ? "Copy" : "Download") / "EMPTY.TXT";
        {
            tarnel::testing::StoppedDelivery stopped(copy ? COPY_UNTIL_GAP : DOWNLOAD_UNTIL_GAP, "claimed", source,
                                                     copy ? destination.parent_path() : destination);
            ASSERT_EQ(stopped.step(), "claimed " + destination.string());
            ASSERT_TRUE(stopped.kill());
        }
        ASSERT_TRUE(fs::exists(fileio::part_path_for(destination.string())));
        expect_finished(copy, source, {}, destination);
    }
}

// Killed between the link of its final name and the removal of its temporary one, a copy or a
// download leaves one file under both names; the user deletes the copy. The temporary name is
// still the job's own verified file: the next job delivers it under its own name, not as a "(2)".
TEST(Delivery, AFileLeftUnderItsTemporaryNameAloneIsDeliveredByTheNextJob) {
    Drive drive(DriveKind::Ntfs);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    tarnel::testing::TempDir scratch;
    const auto content = random_bytes(5 * kMiB + 3, 730);
    const fs::path source = scratch.path() / "card" / "B003.MOV";
    fs::create_directories(source.parent_path());
    write_file(source, content);
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "a copy" : "a download");
        const fs::path destination = drive.path() / (copy ? "Copy" : "Download") / "B003.MOV";
        {
            tarnel::testing::StoppedDelivery stopped(copy ? COPY_UNTIL_GAP : DOWNLOAD_UNTIL_GAP, "linked", source,
                                                     copy ? destination.parent_path() : destination);
            ASSERT_EQ(stopped.step(), "linked " + destination.string());
            ASSERT_TRUE(stopped.kill());
        }
        fs::remove(destination);
        expect_finished(copy, source, content, destination);
    }
}

// A download whose name held the user's other file went to the next name, and was killed there
// before it could say so: the file under that numbered name is the download, not a third one.
TEST(Delivery, ADownloadKilledUnderANumberedNameIsFoundThere) {
    Drive drive(DriveKind::Ext4);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    tarnel::testing::TempDir scratch;
    const auto content = random_bytes(2 * kMiB + 5, 740);
    const auto theirs = random_bytes(content.size(), 741);
    const fs::path source = scratch.path() / "C002.MOV";
    write_file(source, content);
    const fs::path destination = drive.path() / "Download" / "C002.MOV";
    fs::create_directories(destination.parent_path());
    write_file(destination, theirs);
    const fs::path numbered = destination.parent_path() / "C002 (2).MOV";
    {
        tarnel::testing::StoppedDelivery stopped(DOWNLOAD_UNTIL_GAP, "named", source, destination);
        ASSERT_EQ(stopped.step(), "named " + numbered.string());
        ASSERT_TRUE(stopped.kill());
    }
    const auto done = download(content, destination);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->path, numbered.string());
    EXPECT_EQ(names_in(destination.parent_path()), (std::vector<std::string>{"C002 (2).MOV", "C002.MOV"}));
    EXPECT_TRUE(read_file(numbered) == content);
    EXPECT_TRUE(read_file(destination) == theirs);
    EXPECT_EQ(::getxattr(numbered.c_str(), "user.quorvel.part", nullptr, 0), -1);
}

// Photos of a few KiB onto FAT32 through fusefat, whose answer to a read through the descriptor
// that wrote such a file is wrong: each is read back through a new open, and delivered.
TEST(Delivery, SmallPhotosArriveOnFat32ThroughFuse) {
    Drive drive(DriveKind::Fat32);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    tarnel::testing::TempDir scratch;
    const std::size_t sizes[] = {2000, 2061, 3073, 4096};
    std::vector<std::string> sources;
    for (const std::size_t size : sizes) {
        const fs::path source = scratch.path() / "card" / ("IMG_" + std::to_string(size) + ".JPG");
        fs::create_directories(source.parent_path());
        write_file(source, random_bytes(size, static_cast<std::uint32_t>(size)));
        sources.push_back(source.string());
    }
    tarnel::testing::TransferFixture t;
    const auto batch = t.start(sources, {(drive.path() / "Photos").string()});
    t.wait_done(batch);
    for (const auto& row : t.sql("SELECT status, source_path, destination_path, COALESCE(error_message, '') "
                                 "FROM transfer_jobs WHERE batch_id = '" + batch + "'")) {
        EXPECT_EQ(row[0], "COMPLETED") << row[2] << ": " << row[3];
        EXPECT_TRUE(read_file(row[2]) == read_file(row[1])) << row[2];
    }
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("a download of " + std::to_string(size) + " bytes");
        const auto content = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
        const fs::path destination = drive.path() / "Downloads" / ("IMG_" + std::to_string(size) + ".JPG");
        const auto done = download(content, destination);
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_TRUE(read_file(destination) == content);
    }
}

// Only a driver that claims names leaves an empty file at a final name: on ext4 an empty file of
// the user's beside a verified temporary file of that name is the user's, and stays as it is.
TEST(Delivery, AnEmptyFileOfTheUsersIsNoClaimWhereTheDriverNeedsNone) {
    Drive drive(DriveKind::Ext4);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    tarnel::testing::TempDir scratch;
    const auto content = random_bytes(3 * kMiB + 1, 720);
    const fs::path source = scratch.path() / "card" / "IMG_0003.JPG";
    fs::create_directories(source.parent_path());
    write_file(source, content);
    const fs::path folder = drive.path() / "Backup";
    const fs::path photo = folder / "IMG_0003.JPG";
    {
        tarnel::testing::StoppedDelivery stopped(COPY_UNTIL_GAP, "read-back", source, folder);
        ASSERT_EQ(stopped.step(), "read-back " + photo.string());
        ASSERT_TRUE(stopped.kill());
    }
    write_file(photo, {});
    struct stat before {};
    ASSERT_EQ(::stat(photo.c_str(), &before), 0);

    tarnel::testing::TransferFixture t;
    const auto batch = t.start({source.string()}, {folder.string()});
    t.wait_done(batch);
    const auto rows = t.sql("SELECT status, destination_path FROM transfer_jobs WHERE batch_id = '" + batch + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "COMPLETED");
    EXPECT_EQ(fs::path(rows[0][1]).filename(), "IMG_0003 (2).JPG");
    EXPECT_TRUE(read_file(rows[0][1]) == content);
    struct stat after {};
    ASSERT_EQ(::stat(photo.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the user's empty file was replaced";
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"IMG_0003 (2).JPG", "IMG_0003.JPG"}));
}

}  // namespace
