// The copy engine in a process of its own, stopped inside the delivery of its file for a test to
// kill it there, as a crash or a pulled plug would:
//
//   copy_until_gap SOURCE FOLDER
//
// Copies SOURCE into FOLDER. Between the claim of the destination's name and the move onto it (a
// drive without hard links or a no-replace rename), prints "claimed DESTINATION" as one line on
// its standard output and waits to be killed. Exits 1 when the copy ends without reaching it.
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "fakes/transfer_fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: copy_until_gap SOURCE FOLDER\n";
        return 2;
    }
    tarnel::testing::TransferFixture t;
    t.manager->hooks.in_rename_gap = [](const std::filesystem::path& destination) {
        std::cout << "claimed " << destination.string() << std::endl;
        for (;;) ::pause();
    };
    const std::string batch = t.start({argv[1]}, {argv[2]});
    if (batch.empty()) return 1;
    t.wait_done(batch);
    std::cerr << "the copy ended before its move: " << t.batch_status(batch) << "\n";
    return 1;
}
