#pragma once
// Moving a file to a name only while nothing is there. A verified copy is put in place this way so
// that a file another program or another card put at that name meanwhile is never replaced. Most
// file systems do it in one step (RENAME_NOREPLACE); the FUSE drivers of exFAT, FAT and NTFS
// refuse that flag, and there a hard link does the same where the driver has them, and elsewhere
// the name is first claimed with an exclusive create, so that only our own empty file can be
// replaced by the rename.
#include <expected>
#include <functional>
#include <string>

namespace tarnel::fileio {

// EEXIST when something is at `to` (nothing of it is touched and `from` stays), another error
// number when the move failed otherwise. `in_claimed_gap`, a test's seam, runs between the claim
// of the name and the rename on a driver that needs the claim.
[[nodiscard]] std::expected<void, int> move_without_replacing(const std::string& from, const std::string& to,
                                                              const std::function<void()>& in_claimed_gap = {});

}  // namespace tarnel::fileio
