#pragma once
// A destination path held by one running job of this process, from its first attempt to its end
// (back-off and device waits included). Two batches copying to the same path would otherwise
// write one ".part" file at once and could leave a copy that matches neither source; a job that
// finds its name held takes the next free one, as for a file on disk. A name is claimed as its
// folder counts names: where the folder finds a name in any case (exFAT, FAT, a casefold folder),
// "Clip.mov" and "CLIP.mov" are one file there, and so one claim.
#include <optional>
#include <string>

namespace tarnel::fileio {

class DestinationClaim {
public:
    // Nothing when another job of this process holds the path. `folds_case`: the destination's
    // folder finds a name in any case.
    [[nodiscard]] static std::optional<DestinationClaim> take(const std::string& destination_path,
                                                              bool folds_case = false);

    DestinationClaim(DestinationClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
    DestinationClaim& operator=(DestinationClaim&&) = delete;
    DestinationClaim(const DestinationClaim&) = delete;
    ~DestinationClaim();

private:
    explicit DestinationClaim(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

}  // namespace tarnel::fileio
