#pragma once
// The delivery of a verified file, a local copy and a download alike: from its temporary file in
// the held folder to its final name, and the finishing of whatever a kill leaves on the way. The
// temporary file is written and flushed by its job; from there on every step is here, and a job
// for a name first finishes what an earlier, killed one left of it (finish_left_delivery), so
// that no kill leaves a final name holding anything but the user's earlier file or an exact
// copy, nor a hidden file that a later batch trips on.
//
// The drivers name a file in one of three ways (HeldFolder::deliver tries them in this order):
//   link    link and unlink: the final name is linked to the file, then the temporary name
//           dropped (ntfs-3g, as "fuseblk" or "fuse");
//   rename  no-replace rename, one step (ext4, xfs, btrfs, tmpfs, the kernel's vfat and exfat);
//   claim   exclusive claim and rename: an empty file is made at the final name with O_EXCL,
//           then the temporary file renamed over it (exfat-fuse, fusefat).
//
// step                          | on disk after a kill there           | the next job for the name
// ------------------------------+--------------------------------------+---------------------------------------
// 1 temporary file written,     | a hidden marked file, any length     | resumes it (a copy hashes the source's
//   flushed (the job's own)     |                                      | prefix, a download the file's bytes
//                               |                                      | and asks for the rest); read back wrong
//                               |                                      | or not at all after a resume: from zero,
//                               |                                      | once
// 2 read back through a new     | the same, whole and verified; still  | resumes it at its full length: nothing
//   open, checked to be the     | marked and writable by its owner     | written, read back again, delivered
//   inode written               | alone, so it is still the job's own  |
// 3 link: final name linked     | one file under both names            | drops the temporary name (it is the
//                               |                                      | final file's), then finds the final
//                               |                                      | name holding the bytes: done. Renamed
//                               |                                      | by the user meanwhile: the temporary
//                               |                                      | name is dropped, a new copy made
// 3 rename: renamed             | the final file (step 4 not done)     | as after step 4
// 3 claim: name claimed         | an empty file at the final name, the | only on a claim driver: the empty file
//                               | verified file beside it              | is its claim; the file is verified and
//                               |                                      | renamed onto it (removed when the file
//                               |                                      | proves wrong). Elsewhere an empty file
//                               |                                      | is the user's, never replaced
// 3 claim: renamed              | the final file (step 4 not done)     | as after step 4
// 4 temporary name dropped,     | the final file, perhaps still in its | finds the final name holding exactly
//   mode given, mark taken off, | narrow mode or marked; the folder    | the bytes (a download: the listing's
//   folder flushed              | perhaps not yet flushed              | size and MD5): done without a copy; the
//                               |                                      | folder flushed, its own temporary file
//                               |                                      | of the name (an empty one) removed
//
// The mark stays on the temporary file until it has its final name, and its delivered mode is given
// after: a file killed between the read-back and the naming is still known for the job's own.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "fileio/hasher.hpp"
#include "fileio/held_folder.hpp"
#include "fileio/io_error.hpp"
#include "fileio/uncached_reader.hpp"

namespace tarnel::fileio {

// What a job finds of an earlier, killed delivery to its name once the rest is finished.
struct LeftDelivery {
    // The empty file at the final name is the claim of a run killed before its rename, beside
    // its temporary file: the delivery may rename onto it.
    bool claim_to_adopt = false;
    // The final name's status (a link not followed) as looked at, or the error number: a small
    // file's job looks at the name once.
    std::expected<struct stat, int> at_final = std::unexpected(ENOENT);
};

// Before a job for `final_name` (temporary name `part_name`) in `folder` writes anything: drops a
// temporary name that is a second name of the file at the final name, and tells whether an empty
// file there is a claim to adopt (only on a driver that claims names). Nothing at the final name
// (the usual case) leaves nothing to finish: a temporary file alone is resumed by its job.
[[nodiscard]] LeftDelivery finish_left_delivery(const HeldFolder& folder, const std::string& final_name,
                                                const std::string& part_name);

// A job found its final name holding exactly its bytes (delivered by a run killed after the
// naming): the mark a kill may have left on that file goes, and so does the job's own temporary
// file of the name (an empty one a kill left beside it), which holds nothing more.
void finish_settled(const HeldFolder& folder, const std::string& final_name, const std::string& part_name);

// Whether the folder's driver gives names by claim and rename (no hard links, no no-replace rename).
[[nodiscard]] bool names_by_claim(const HeldFolder& folder);

struct ReadBackFailure {
    enum class Kind { Cancelled, Replaced, Open, Read } kind = Kind::Read;
    int os_error = 0;
};

// The hash of the file written, read from its device through a new read-only open of its name in
// the held folder, checked to be the file written (`file`'s device and inode): some drivers
// (fusefat) answer a read through the descriptor that wrote a small file with other bytes.
// `hashed`/`from`: what was read back while it was written. Replaced: another file is under the name.
[[nodiscard]] std::expected<std::string, ReadBackFailure> read_back(
    const NamedFile& file, FileHasher hashed, std::uint64_t from, std::span<std::byte> buffer,
    const std::function<bool()>& cancelled, ReadMode mode = ReadMode::Auto,
    const std::function<void(ReadPath)>& path_taken = {});

// Seams for tests that stop a delivery between its steps, each told the final name's path.
struct DeliverySeams {
    std::function<void(const std::string&)> after_read_back;
    std::function<void(const std::string&)> in_claimed_gap;
    std::function<void(const std::string&)> in_linked_gap;
    std::function<void(const std::string&)> after_naming;
    // An error number other than 0 fails the folder's flush with it.
    int folder_flush_error = 0;
};

struct DeliveryFailure {
    enum class Kind {
        Taken,       // something is at the final name; the file keeps its temporary name
        Replaced,    // the temporary name no longer holds the file written
        Move,        // the move failed otherwise: `os_error`
        Flush,       // the folder could not be flushed: `flush`
        DriveGone,   // the folder's drive is no longer mounted where it was
        FolderMoved, // the folder was renamed or deleted under its path: `named` says whether the
                     // file took its name in it all the same, where nobody will look for it
    } kind = Kind::Move;
    int os_error = 0;
    std::optional<ClassifiedError> flush;
    bool named = false;
};

// The verified temporary file, open at `file.fd` and named `part_name` in `folder`, takes the
// final name (never over a file there, except the claim to adopt), then its delivered mode
// (`delivered`, from `current`), loses its mark, and the folder is flushed.
[[nodiscard]] std::expected<void, DeliveryFailure> put_in_place(const HeldFolder& folder, OpenInFolder file,
                                                                const std::string& part_name,
                                                                const std::string& final_name, mode_t delivered,
                                                                mode_t current, bool adopt_claim,
                                                                const DeliverySeams& seams = {});

}  // namespace tarnel::fileio
