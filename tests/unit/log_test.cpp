#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "fakes/other_user.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/scoped_umask.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/rotating_file.hpp"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

std::chrono::system_clock::time_point at(int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(LogLine, FormatIsDateTimeTargetLevelMessageInUtc) {
    EXPECT_EQ(log::format_line(at(16, 1, 2, 3), log::Level::Warn, "tarnel_app_lib::tray", "x y"),
              "[2026-12-16][01:02:03][tarnel_app_lib::tray][WARN] x y\n");
    EXPECT_EQ(log::format_line(at(1, 0, 0, 0), log::Level::Error, "tarnel_app_lib", ""),
              "[2026-12-01][00:00:00][tarnel_app_lib][ERROR] \n");
}

TEST(LogRotation, SetsTheFileAsideBeforeALineWouldCrossTheLimit) {
    tarnel::testing::TempDir dir;
    auto now = at(16, 10, 0, 0);
    log::FileSettings settings{.folder = dir.path(), .stem = "Quorvel", .max_bytes = 100,
                               .clock = [&now] { return now; }};
    auto file = log::RotatingFile::open(settings);
    ASSERT_TRUE(file);
    file->write_line(std::string(90, 'a'));
    file->write_line(std::string(10, 'b'));   // exactly at the limit: stays
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"Quorvel.log"}));
    file->write_line("c");                    // would cross it
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"Quorvel.log", "Quorvel_2026-12-16_10-00-00.log"}));
    EXPECT_EQ(read(dir.path() / "Quorvel.log"), "c");
    EXPECT_EQ(read(dir.path() / "Quorvel_2026-12-16_10-00-00.log").size(), 100u);

    // A second set-aside in the same second moves the older one to ".bak".
    file->write_line(std::string(100, 'd'));
    EXPECT_TRUE(names(dir.path()).contains("Quorvel_2026-12-16_10-00-00.log.bak"));
}

TEST(LogRotation, KeepsFiveSetAsideFilesAndWritesAnOverlongLineWhole) {
    tarnel::testing::TempDir dir;
    auto now = at(16, 10, 0, 0);
    log::FileSettings settings{.folder = dir.path(), .stem = "Quorvel", .max_bytes = 10,
                               .clock = [&now] { return now; }};
    auto file = log::RotatingFile::open(settings);
    ASSERT_TRUE(file);
    file->write_line(std::string(25, 'x'));   // an empty file takes any line whole
    for (int i = 1; i <= 6; ++i) {
        now += std::chrono::seconds(1);
        file->write_line(std::string(8, 'y'));
    }
    auto all = names(dir.path());
    EXPECT_EQ(all.size(), 6u);
    EXPECT_TRUE(all.contains("Quorvel.log"));
    EXPECT_FALSE(all.contains("Quorvel_2026-12-16_10-00-01.log"));   // the oldest went
    EXPECT_TRUE(all.contains("Quorvel_2026-12-16_10-00-06.log"));
}

TEST(LogRotation, ContinuesAnExistingFileAndCountsItsSize) {
    tarnel::testing::TempDir dir;
    std::ofstream(dir.path() / "Quorvel.log") << std::string(1'999'990, 'o');
    auto now = at(16, 12, 30, 0);
    auto file = log::RotatingFile::open({.folder = dir.path(), .stem = "Quorvel", .clock = [&now] { return now; }});
    ASSERT_TRUE(file);
    file->write_line(std::string(20, 'n'));
    EXPECT_EQ(read(dir.path() / "Quorvel.log"), std::string(20, 'n'));
    EXPECT_EQ(fs::file_size(dir.path() / "Quorvel_2026-12-16_12-30-00.log"), 1'999'990u);
}

// A run stopped by a full disk or a crash leaves its last line cut: the next start's first line
// must not be glued to it, and a whole last line must not gain an empty one.
TEST(LogRotation, AStartAfterACutLineBeginsOnALineOfItsOwn) {
    struct Case {
        std::string left;
        std::string written;
    };
    const Case cases[] = {
        {"[2026-12-16][09:59:59][tarnel_app_lib][INFO] Copie înc", "[2026-12-16][09:59:59][tarnel_app_lib][INFO] Copie înc\nnext\n"},
        {"whole\n", "whole\nnext\n"},
        {"", "next\n"},
    };
    for (const auto& c : cases) {
        tarnel::testing::TempDir dir;
        std::ofstream(dir.path() / "Quorvel.log") << c.left;
        auto file = log::RotatingFile::open({.folder = dir.path(), .stem = "Quorvel"});
        ASSERT_TRUE(file);
        file->write_line("next\n");
        file->write_line("then\n");
        EXPECT_EQ(read(dir.path() / "Quorvel.log"), c.written + "then\n") << c.left;
    }

    // The line break counts toward the limit; a file set aside takes it no more.
    tarnel::testing::TempDir dir;
    std::ofstream(dir.path() / "Quorvel.log") << std::string(95, 'o');
    auto now = at(16, 12, 30, 0);
    auto file = log::RotatingFile::open(
        {.folder = dir.path(), .stem = "Quorvel", .max_bytes = 100, .clock = [&now] { return now; }});
    ASSERT_TRUE(file);
    file->write_line("1234\n");
    EXPECT_EQ(read(dir.path() / "Quorvel.log"), "1234\n");
    EXPECT_EQ(read(dir.path() / "Quorvel_2026-12-16_12-30-00.log"), std::string(95, 'o'));
}

TEST(LogLine, TextFromOutsideNeverForgesALine) {
    struct Case {
        std::string_view message;
        std::string_view written;
    };
    const Case cases[] = {
        {"one\ntwo", "one\n    two"},
        {"one\r\n[2026-12-16][00:00:00][tarnel_app_lib][ERROR] forged", "one\n    [2026-12-16][00:00:00][tarnel_app_lib][ERROR] forged"},
        {"cr\ronly", "cr\n    only"},
        {"bell\x07 esc\x1b[31m tab\t del\x7f", "bell\\x07 esc\\x1b[31m tab\\x09 del\\x7f"},
        {"next line\xc2\x85 separator\xe2\x80\xa8!", "next line\\u0085 separator\\u2028!"},
        {"ăîșț ok", "ăîșț ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log::format_line(at(16, 1, 2, 3), log::Level::Info, "webview:main", c.message),
                  "[2026-12-16][01:02:03][webview:main][INFO] " + std::string(c.written) + "\n")
            << c.message;
}

// Whoever may write the folder above the log's (an earlier run with a mask of 000 left Library/Logs
// open to all) can move the log's folder aside and put a link to his own in its place. The
// set-aside at 2 MB happens in the folder the log was opened in: nothing reaches his, and the
// folders made now are closed to others whatever the mask.
TEST(LogRotation, ASetAsideStaysInItsFolderWhenAnotherUserSwapsALinkInItsPlace) {
    tarnel::testing::TempDir home;
    const fs::path logs = home.path() / "Library/Logs";
    const fs::path folder = logs / "com.quorvel.tarnel";
    {
        tarnel::testing::ScopedUmask loose(0);
        ASSERT_TRUE(platform::ensure_private_folder(folder, home.path()));
    }
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const fs::path& above : {home.path() / "Library", logs})
        EXPECT_EQ(fs::status(above).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << above;

    tarnel::testing::make_shared_folder(logs, home.path());
    tarnel::testing::TempDir his;
    ASSERT_EQ(::chown(his.path().c_str(), tarnel::testing::kOtherUid, tarnel::testing::kOtherGid), 0);
    ASSERT_EQ(::chmod(his.path().c_str(), 0777), 0);

    auto file = log::RotatingFile::open({.folder = folder, .stem = "Quorvel", .clock = [] { return at(16, 10, 0, 0); }});
    ASSERT_TRUE(file);
    const std::string line(999, 'a');
    for (int i = 0; i < 1999; ++i) file->write_line(line + "\n");   // 1,998,000 bytes: room for one more
    const fs::path moved = logs / "moved";
    ASSERT_TRUE(tarnel::testing::as_other_user([&] {
        return ::rename(folder.c_str(), moved.c_str()) == 0 && ::symlink(his.path().c_str(), folder.c_str()) == 0;
    }));
    file->write_line(line + "\n");
    file->write_line("after\n");   // past 2,000,000: the file is set aside

    EXPECT_TRUE(fs::is_empty(his.path()));
    EXPECT_EQ(names(moved), (std::set<std::string>{"Quorvel.log", "Quorvel_2026-12-16_10-00-00.log"}));
    EXPECT_EQ(read(moved / "Quorvel.log"), "after\n");
    EXPECT_EQ(fs::file_size(moved / "Quorvel_2026-12-16_10-00-00.log"), 2'000'000u);
}
