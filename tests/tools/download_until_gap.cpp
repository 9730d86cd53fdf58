// A Drive download in a process of its own, from a fake Google server of its own, stopped inside
// the delivery of its file for a test to kill it there, as a crash or a pulled plug would:
//
//   download_until_gap STEP CONTENT DESTINATION
//
// Downloads a Drive file whose content is the file CONTENT (listed with its size and MD5) to
// DESTINATION and stops at STEP, printing "STEP DESTINATION" as one line on its standard output,
// then waits to be killed. The steps are those of copy_until_gap; "written" is half the file
// written. Exits 1 when the download ends without reaching it.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <unistd.h>

#include "drive/download.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/test_app.hpp"
#include "fileio/hasher.hpp"
#include "jobs/control.hpp"
#include "jobs/progress.hpp"

using namespace tarnel;

int main(int argc, char** argv) {
    const std::set<std::string> steps = {"written", "read-back", "claimed", "linked", "named"};
    const std::string step = argc == 4 ? argv[1] : "";
    if (!steps.contains(step)) {
        std::cerr << "usage: download_until_gap written|read-back|claimed|linked|named CONTENT DESTINATION\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fileio::FileHasher hasher(fileio::HashAlgorithm::Md5);
    hasher.update(content);
    const std::string md5 = std::move(hasher).finalize_hex();

    testing::DriveFixture f;
    f.sign_in("cloud-gd");
    f.google.set_media("file-1", content);
    testing::TestApp test;
    auto batch = std::make_shared<jobs::BatchProgress>("b", 0, 1, f.clock);
    auto job = std::make_shared<jobs::JobProgress>("j", "file", batch, f.database);
    const jobs::JobProgressReporter reporter{test.app, job, std::make_shared<jobs::CancelFlag>(),
                                             std::make_shared<jobs::TransferControl>(), "j",
                                             std::string(jobs::kLabelDownloading)};
    const std::string destination = argv[3];
    auto stop = [step](const std::string& at) {
        std::cout << step << " " << at << std::endl;
        for (;;) ::pause();
    };
    drive::DownloadSeams seams;
    if (step == "written")
        seams.after_write = [&](std::uint64_t bytes) {
            if (bytes >= content.size() / 2) stop(destination);
        };
    if (step == "read-back") seams.delivery.after_read_back = stop;
    if (step == "claimed") seams.delivery.in_claimed_gap = stop;
    if (step == "linked") seams.delivery.in_linked_gap = stop;
    if (step == "named") seams.delivery.after_naming = stop;
    auto done = drive::download_drive_file(*f.client, "cloud-gd", std::string("file-1"), destination, md5,
                                           content.size(), [](std::int64_t) {}, reporter, seams);
    std::cerr << "the download ended before it was " << step << ": "
              << (done ? "downloaded to " + done->path : done.error().display()) << "\n";
    return 1;
}
