// Says, for each path given, whether the program takes the file for its user's own, looked at by
// path and through a descriptor: one line "<path> own" or "<path> not own" (or "... missing").
// Run under a stand-in user database by the ownership tests.
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#include "fileio/ownership.hpp"
#include "platform/unique_fd.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        const tarnel::platform::UniqueFd fd(::open(argv[i], O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            std::printf("%s missing\n", argv[i]);
            continue;
        }
        const bool by_path = tarnel::fileio::is_users_own(argv[i], st);
        const bool by_fd = tarnel::fileio::is_users_own(fd.get(), st);
        std::printf("%s %s\n", argv[i], by_path && by_fd ? "own" : by_path || by_fd ? "undecided" : "not own");
    }
    return 0;
}
