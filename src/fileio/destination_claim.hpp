#pragma once
// A destination name held by one running job of this process, from its first attempt to its end
// (back-off and device waits included). Two batches copying to the same name would otherwise
// write one ".part" file at once and could leave a copy that matches neither source. A name is
// claimed in its folder as that folder's drive counts names: the folder by its place (the volume
// and the path on it, however it was reached), and, where the drive finds a name in any case
// (exFAT, FAT, NTFS, a casefold folder), the folder's path and the name folded as such drives fold
// them: "Day/x.mov" and "DAY/X.MOV" are one file there, and so are "σ.mov" and "ς.mov". A FUSE
// driver may give one file two inode numbers under two spellings, so the file lock alone cannot
// keep them apart.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "fileio/same_file.hpp"

namespace tarnel::fileio {

class DestinationClaim {
public:
    // Nothing when another job of this process holds the name. `folder`: the place of the
    // destination's folder (PlaceFinder); without one the path's text stands for it, folded
    // whole when `folds_case`.
    [[nodiscard]] static std::optional<DestinationClaim> take(const std::optional<Place>& folder,
                                                              const std::string& destination_path);
    [[nodiscard]] static std::optional<DestinationClaim> take(const std::string& destination_path,
                                                              bool folds_case = false);
    // Waits until no other job of this process holds the name, then takes it; nothing when `stop`
    // said true first. `stop` is asked at least every `step`.
    [[nodiscard]] static std::optional<DestinationClaim> take_when_free(const std::optional<Place>& folder,
                                                                        const std::string& destination_path,
                                                                        const std::function<bool()>& stop,
                                                                        std::chrono::milliseconds step);

    DestinationClaim(DestinationClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
    DestinationClaim& operator=(DestinationClaim&&) = delete;
    DestinationClaim(const DestinationClaim&) = delete;
    ~DestinationClaim();

private:
    explicit DestinationClaim(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

}  // namespace tarnel::fileio
