#pragma once
// A file of a card reached only through the card's own folders. A symbolic link on a card may
// lead anywhere (a folder of the user's home, /etc): CARD/DCIM/101CANON -> /home/ana makes
// CARD/DCIM/101CANON/.ssh/id_ed25519 look like a file of the card. So below the mount that a path
// names (the longest mount point that is a whole-component prefix of it) no component may be a
// link, the last one included; the kernel enforces it while it resolves the path (openat2 with
// RESOLVE_NO_SYMLINKS from the mount's folder), so no link put in between a check and the open
// can slip through. A mount point is the kernel's own, resolved path, so no link lies above it.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

// The mount point of `mounts` under which `path` (absolute, or taken from the working folder) is
// resolved: never one that a ".." of the path climbs back out of. "/" when none is.
[[nodiscard]] std::string mount_point_named_by(const std::string& path,
                                               const std::vector<platform::MountRecord>& mounts);

// Opens `path` with `flags` (O_CLOEXEC is added) with no link below its mount: ELOOP when there
// is one, else the system's error number.
[[nodiscard]] std::expected<platform::UniqueFd, int> open_without_links(
    const std::string& path, int flags, const std::vector<platform::MountRecord>& mounts);
// The same, with the mount table as it is now.
[[nodiscard]] std::expected<platform::UniqueFd, int> open_without_links(const std::string& path, int flags);

// The first symbolic link of `path` below its mount (the path up to and including it), to tell
// the user which one; nothing when there is none.
[[nodiscard]] std::optional<std::string> first_link_below_mount(const std::string& path,
                                                                const std::vector<platform::MountRecord>& mounts);

// The reason given for a source reached through `link`.
[[nodiscard]] std::string through_link_text(const std::string& link);
// Why open_without_links refused `path` with ELOOP: "<path> trece prin legătura simbolică <link>,
// ..." for a link on the way, "<path> nu este un fișier obișnuit" when the file itself is one.
[[nodiscard]] std::string link_refusal_text(const std::string& path, const std::vector<platform::MountRecord>& mounts);

}  // namespace tarnel::fileio
