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

// What he keeps doing while a test goes on (holding connections, racing the program): `act` runs
// as the other user in a child process that lives until this object ends it. `act` calls its
// argument once it is in place, which is what wait_ready() waits for.
class OtherUserProcess {
public:
    explicit OtherUserProcess(const std::function<void(const std::function<void()>& ready)>& act);
    OtherUserProcess(const OtherUserProcess&) = delete;
    ~OtherUserProcess();
    // False when the child ended, or could not become the other user, before it was in place.
    [[nodiscard]] bool wait_ready();

private:
    pid_t pid_ = -1;
    int ready_fd_ = -1;
};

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
