#pragma once
// A file of a card or drive reached only through the volume's own folders. A symbolic link on a
// card may lead anywhere (a folder of the user's home, /etc): CARD/DCIM/101CANON -> /home/ana makes
// CARD/DCIM/101CANON/.ssh/id_ed25519 look like a file of the card. So below the volumes root, where
// cards and drives are mounted, no component may be a link, the last one included; the kernel
// enforces it while it resolves the path (openat2 with RESOLVE_NO_SYMLINKS from the root's folder),
// so no link put in between a check and the open can slip through. Elsewhere (a folder of the
// user's, which the user may well reach through links of his own) only the file itself may not be
// a link. A card reached through a link of the user's own from outside the root (~/card ->
// /media/ana/CARD) is a card all the same: the rule holds from where the path enters the root
// (volume_path.hpp). Nothing here reads the mount table: a batch decides once, from the root.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

// True when `path` (absolute, or taken from the working folder) lies below `volumes_root`, with no
// ".." climbing back out of it, or leads there through links of the user's own. Never for an
// empty root.
[[nodiscard]] bool lies_on_a_volume(const std::string& path, const std::filesystem::path& volumes_root);

// Opens a source `path` with `flags` (O_CLOEXEC is added): on a volume with no link below the
// volumes root, elsewhere with the final link refused. ELOOP for a link refused, else the
// system's error number.
[[nodiscard]] std::expected<platform::UniqueFd, int> open_source_path(const std::string& path, int flags,
                                                                     const std::filesystem::path& volumes_root);

// For a path on a volume, its first symbolic link below the volumes root (the path up to and
// including it), to tell the user which one; nothing when there is none.
[[nodiscard]] std::optional<std::string> first_link_on_volume(const std::string& path,
                                                              const std::filesystem::path& volumes_root);

// The reason given for a source reached through `link`.
[[nodiscard]] std::string through_link_text(const std::string& link);
// Why open_source_path refused `path` with ELOOP: "<path> trece prin legătura simbolică <link>,
// ..." for a link on the way, "<path> nu este un fișier obișnuit" when the file itself is one.
[[nodiscard]] std::string link_refusal_text(const std::string& path, const std::filesystem::path& volumes_root);

}  // namespace tarnel::fileio
