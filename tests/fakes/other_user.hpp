#pragma once
// Another local user of the machine, for what he can plant where the program works: the tests
// run as root, and a child process under another uid (no groups of root's) acts for him.
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

namespace tarnel::testing {

// nobody: on every Debian system, and in no group of root's.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

// Runs `act` as the other user with umask 0, in a child process; true when it returned true.
[[nodiscard]] bool as_other_user(const std::function<bool()>& act);

// A process of his that runs `act` and then stays (keeping what it opened and locked) until the
// object ends. `act` tells what it did, a line at a time, on the descriptor it is given.
class OtherUserProcess {
public:
    explicit OtherUserProcess(const std::function<void(int report)>& act);
    OtherUserProcess(const OtherUserProcess&) = delete;
    ~OtherUserProcess();
    // The next line it told, without its line feed; empty once it has ended without one.
    [[nodiscard]] std::string next_line();
    // What it has told so far and not yet read, without waiting.
    [[nodiscard]] std::string told_so_far();

private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::string pending_;
};
void tell(int report, const std::string& line);

// What such a process of his commonly does, telling it on `report`: locks the file at `path`
// ("locked", or "refused" when he cannot open it); or watches `folder` and opens, and locks when
// it can, each temporary file of the program's the moment it is made ("watching", then
// "opened <name>" for each one he could open).
void lock_file(const std::filesystem::path& path, int report);
void lock_each_new_temporary_file(const std::filesystem::path& folder, int report);

// What he commonly plants, each made by him: a file with `mode` and `bytes`, optionally with
// the extended attribute `attribute` (value "1"); a symbolic link; a folder.
[[nodiscard]] bool plant_file(const std::filesystem::path& path, mode_t mode, const std::string& bytes,
                              const std::string& attribute = {});
[[nodiscard]] bool plant_link(const std::filesystem::path& link, const std::filesystem::path& target);

// A folder that everyone may write (0777, or 01777 with the sticky bit), on a path that
// everyone may walk: each folder above it up to `reachable_from` is opened to 0755.
void make_shared_folder(const std::filesystem::path& folder, const std::filesystem::path& reachable_from,
                        mode_t mode = 0777);

}  // namespace tarnel::testing
