// The tools the real binary runs: one that hangs does not hold the others back and does not
// outlive the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <csignal>
#include <sys/stat.h>

#include "fakes/media_fixtures.hpp"
#include "fakes/quorvel_process.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

pid_t pid_in(const fs::path& file, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

}  // namespace

// Images are made one at a time: a tool that hangs holds the next one back (until its time
// limit, or the program's end), and it never outlives the program.
TEST(ToolProcesses, AThumbnailToolThatHangsHoldsTheNextBackAndEndsWithTheProgramAtQuit) {
    TempDir home, tools, media;
    const fs::path pid_file = tools.path() / "hung.pid";
    const fs::path overlap = tools.path() / "overlap";
    // Hangs on the file named stuck (a dying card); for any other, notes whether the hung one
    // still runs, then makes the image.
    tarnel::testing::write_tool(tools.path(), "ffmpegthumbnailer",
                        "case \"$2\" in */stuck.mp4) echo $$ > '" + pid_file.string() +
                            "'; exec sleep 300;; esac\nkill -0 \"$(cat '" + pid_file.string() + "')\" 2>/dev/null && touch '" +
                            overlap.string() + "'\nexec /usr/bin/ffmpegthumbnailer \"$@\"");
    tarnel::testing::write_file(media.path() / "stuck.mp4", 4096);
    ASSERT_TRUE(tarnel::testing::make_photo(media.path() / "photo.jpg"));
    const fs::path fifo = media.path() / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    QuorvelProcess::Options options;
    options.env = {{"PATH", tarnel::testing::path_with_first(tools.path())}};
    QuorvelProcess app(home.path(), options);
    ASSERT_TRUE(app.started()) << app.errors();

    // A FIFO holds no picture and would hold the tool: refused before any tool runs.
    const auto piped = app.invoke("get_media_thumbnail", {{"path", fifo.string()}});
    EXPECT_EQ(piped.status, 400);
    EXPECT_EQ(piped.json(), "runtime error: Nicio miniatură disponibilă pentru pipe.mp4");

    std::thread stuck([&] { (void)app.invoke("get_media_thumbnail", {{"path", (media.path() / "stuck.mp4").string()}}); });
    const pid_t tool = pid_in(pid_file, 20s);
    ASSERT_GT(tool, 0) << app.errors();
    EXPECT_TRUE(tarnel::testing::process_running(tool));
    std::thread photo([&] { (void)app.invoke("get_media_thumbnail", {{"path", (media.path() / "photo.jpg").string()}}); });

    (void)app.post("/shell/tray/quit");
    EXPECT_EQ(app.wait_exit(10s), 0);
    stuck.join();
    photo.join();
    for (int i = 0; i < 250 && tarnel::testing::process_running(tool); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(tarnel::testing::process_running(tool)) << "the tool outlived the program";
    if (tarnel::testing::process_running(tool)) ::kill(tool, SIGKILL);
    EXPECT_FALSE(fs::exists(overlap)) << "a second image was made while the first tool ran";
}
