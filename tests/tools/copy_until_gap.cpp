// The copy engine in a process of its own, stopped inside the delivery of its file for a test to
// kill it there, as a crash or a pulled plug would:
//
//   copy_until_gap STEP SOURCE FOLDER
//
// Copies SOURCE into FOLDER and stops at STEP, printing "STEP DESTINATION" as one line on its
// standard output, then waits to be killed. The steps are those of fileio/delivery.hpp:
// "written" (chunks of the temporary file have reached the device, the copy not yet finished),
// "read-back" (read back and verified, not yet given its final name), "claimed" (the destination's
// name claimed and the copy not yet moved onto it, on a drive without hard links or a no-replace
// rename), "linked" (the copy given the destination's name and its temporary name not yet
// removed, on a drive with hard links) and "named" (under its final name, its mode, its mark and
// the folder's flush still to come).
// Exits 1 when the copy ends without reaching it.
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include <unistd.h>

#include "fakes/transfer_fixture.hpp"

int main(int argc, char** argv) {
    const std::set<std::string> steps = {"written", "read-back", "claimed", "linked", "named"};
    const std::string step = argc == 4 ? argv[1] : "";
    if (!steps.contains(step)) {
        std::cerr << "usage: copy_until_gap written|read-back|claimed|linked|named SOURCE FOLDER\n";
        return 2;
    }
    tarnel::testing::TransferFixture t;
    auto stop = [step](const std::filesystem::path& destination) {
        std::cout << step << " " << destination.string() << std::endl;
        for (;;) ::pause();
    };
    auto& hooks = t.manager->hooks;
    const std::filesystem::path destination = std::filesystem::path(argv[3]) / std::filesystem::path(argv[2]).filename();
    if (step == "written") hooks.on_device = [stop, destination](std::uint64_t) { stop(destination); };
    if (step == "read-back") hooks.after_read_back = [stop](const std::string& to) { stop(to); };
    if (step == "claimed") hooks.in_rename_gap = stop;
    if (step == "linked") hooks.in_link_gap = stop;
    if (step == "named") hooks.after_naming = [stop](const std::string& to) { stop(to); };
    const std::string batch = t.start({argv[2]}, {argv[3]});
    if (batch.empty()) return 1;
    t.wait_done(batch);
    std::cerr << "the copy ended before it was " << step << ": " << t.batch_status(batch) << "\n";
    return 1;
}
