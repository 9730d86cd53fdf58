// The copy engine in a process of its own, stopped inside the delivery of its file for a test to
// kill it there, as a crash or a pulled plug would:
//
//   copy_until_gap STEP SOURCE FOLDER
//
// Copies SOURCE into FOLDER and stops at STEP, printing "STEP DESTINATION" as one line on its
// standard output, then waits to be killed. STEP is "claimed" (the destination's name claimed and
// the copy not yet moved onto it, on a drive without hard links or a no-replace rename) or
// "linked" (the copy given the destination's name and its temporary name not yet removed, on a
// drive with hard links). Exits 1 when the copy ends without reaching it.
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include <unistd.h>

#include "fakes/transfer_fixture.hpp"

int main(int argc, char** argv) {
    const std::string step = argc == 4 ? argv[1] : "";
    if (step != "claimed" && step != "linked") {
        std::cerr << "usage: copy_until_gap claimed|linked SOURCE FOLDER\n";
        return 2;
    }
    tarnel::testing::TransferFixture t;
    auto stop = [step](const std::filesystem::path& destination) {
        std::cout << step << " " << destination.string() << std::endl;
        for (;;) ::pause();
    };
    (step == "claimed" ? t.manager->hooks.in_rename_gap : t.manager->hooks.in_link_gap) = stop;
    const std::string batch = t.start({argv[2]}, {argv[3]});
    if (batch.empty()) return 1;
    t.wait_done(batch);
    std::cerr << "the copy ended before it was " << step << ": " << t.batch_status(batch) << "\n";
    return 1;
}
