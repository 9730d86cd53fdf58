#include "fileio/delivery.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "fileio/attempt_files.hpp"
#include "fileio/delivered_mode.hpp"
#include "fileio/medium.hpp"
#include "fileio/ownership.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

namespace {

constexpr unsigned long kFuseMagic = 0x65735546;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Drops `part_name` when it is one more name of the file at the final name: the file keeps its
// final name and its bytes, whoever the driver says owns it.
void drop_second_name(const HeldFolder& folder, const std::string& part_name, const struct stat& final_file) {
    const platform::UniqueFd part(::openat(folder.fd(), part_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!part || ::fstat(part.get(), &st) != 0 || !same_file(st, final_file)) return;
    // A delivered file is the user's, not a temporary one.
    unmark_part(part.get());
    if (folder.names(part_name, st)) (void)::unlinkat(folder.fd(), part_name.c_str(), 0);
}

// Why the folder no longer takes a file at its path, if it does not; `named`: the file has taken
// its name in it.
std::optional<DeliveryFailure> folder_left(const HeldFolder& folder, bool named) {
    switch (folder.at_its_path()) {
    case HeldFolder::AtPath::Held: return std::nullopt;
    case HeldFolder::AtPath::Moved: return DeliveryFailure{DeliveryFailure::Kind::FolderMoved, 0, std::nullopt, named};
    case HeldFolder::AtPath::Away: break;
    }
    return DeliveryFailure{DeliveryFailure::Kind::DriveGone};
}

}  // namespace

bool names_by_claim(const HeldFolder& folder) {
    struct statfs fs {};
    // Every kernel file system the program meets has the no-replace rename.
    if (::fstatfs(folder.fd(), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kFuseMagic) return false;
    MediumFinder media;
    const auto medium = media.of_fd(folder.fd());
    // The FUSE drivers of FAT and exFAT have no hard links; that of NTFS has.
    return medium && (medium->format == "vfat" || medium->format == "exfat");
}

LeftDelivery finish_left_delivery(const HeldFolder& folder, const std::string& final_name,
                                  const std::string& part_name) {
    LeftDelivery left{false, folder.stat_at(final_name)};
    const auto& at_final = left.at_final;
    if (!at_final || !S_ISREG(at_final->st_mode)) return left;
    const auto part = folder.stat_at(part_name);
    if (!part || !S_ISREG(part->st_mode)) return left;
    if (same_file(*part, *at_final)) {
        drop_second_name(folder, part_name, *at_final);
        return left;
    }
    // Only a driver that claims names leaves an empty file there; anywhere else it is the user's.
    left.claim_to_adopt = at_final->st_size == 0 && part->st_size > 0 &&
                          is_users_own(folder.path() / final_name, *at_final) && names_by_claim(folder);
    return left;
}

void finish_settled(const HeldFolder& folder, const std::string& final_name, const std::string& part_name) {
    unmark_part_at(folder.fd(), final_name);
    folder.remove_part(part_name);
}

std::expected<std::string, ReadBackFailure> read_back(const NamedFile& file, FileHasher hashed, std::uint64_t from,
                                                      std::span<std::byte> buffer,
                                                      const std::function<bool()>& cancelled, ReadMode mode,
                                                      const std::function<void(ReadPath)>& path_taken) {
    auto reader = UncachedReader::open(file, buffer, mode, from);
    if (!reader && reader.error() == ESTALE) return std::unexpected(ReadBackFailure{ReadBackFailure::Kind::Replaced, ESTALE});
    if (!reader) return std::unexpected(ReadBackFailure{ReadBackFailure::Kind::Open, reader.error()});
    if (path_taken) path_taken(reader->path());
    if (cancelled && cancelled()) return std::unexpected(ReadBackFailure{ReadBackFailure::Kind::Cancelled});
    while (true) {
        auto read = reader->next();
        if (!read) return std::unexpected(ReadBackFailure{ReadBackFailure::Kind::Read, read.error()});
        if (read->empty()) break;
        hashed.update(*read);
        if (cancelled && cancelled()) return std::unexpected(ReadBackFailure{ReadBackFailure::Kind::Cancelled});
    }
    return std::move(hashed).finalize_hex();
}

std::expected<void, DeliveryFailure> put_in_place(const HeldFolder& folder, OpenInFolder file,
                                                  const std::string& part_name, const std::string& final_name,
                                                  mode_t delivered, mode_t current, bool adopt_claim,
                                                  const DeliverySeams& seams) {
    const std::string shown = (folder.path() / final_name).string();
    if (seams.after_read_back) seams.after_read_back(shown);
    std::function<void()> in_claimed;
    if (seams.in_claimed_gap) in_claimed = [&] { seams.in_claimed_gap(shown); };
    std::function<void()> in_linked;
    if (seams.in_linked_gap) in_linked = [&] { seams.in_linked_gap(shown); };
    // Named in a folder no longer at its path, the file would be where nobody looks.
    if (auto left = folder_left(folder, false)) return std::unexpected(std::move(*left));
    auto moved = folder.deliver(file, part_name, final_name, adopt_claim, in_claimed, in_linked);
    if (!moved) {
        if (moved.error() == EEXIST) return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::Taken, EEXIST});
        // A folder deleted between the look and the move refuses the name for that alone.
        if (auto left = folder_left(folder, false)) return std::unexpected(std::move(*left));
        if (moved.error() == ESTALE) return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::Replaced, ESTALE});
        return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::Move, moved.error()});
    }
    if (seams.after_naming) seams.after_naming(shown);
    give_delivered_mode(file.fd, delivered, current);
    unmark_part(file.fd);
    // The new name must survive a power cut as well as the bytes did; should the flush fail,
    // the next job finds the file in place and checks it.
    if (auto flushed = folder.flush(seams.folder_flush_error); !flushed)
        return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::Flush, 0, std::move(flushed.error())});
    // Delivered onto a drive that is no longer there is delivered nowhere: it is not where the
    // user will find it, and the drive put back may be mounted anew beside it. Nor is a file
    // delivered into a folder renamed away meanwhile.
    if (auto left = folder_left(folder, true)) return std::unexpected(std::move(*left));
    return {};
}

}  // namespace tarnel::fileio
