/*
 * Takes a non-blocking exclusive flock on a file in the data folder, creating it if needed. The
 * descriptor moves into the returned InstanceLock, and every failure closes it and comes back as
 * an error.
 */
#include "platform/instance_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnel::platform {

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& folder) {
    const auto path = folder / "quorvel.lock";
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started by exec.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail_runtime("Eroare blocare folder date " + path.string() + ": " + os_error_text(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return fail_runtime("Quorvel rulează deja pentru folderul de date " + folder.string());
        return fail_runtime("Eroare blocare folder date " + path.string() + ": " + os_error_text(err));
    }
    return InstanceLock(std::move(fd));
}

}  // namespace tarnel::platform
