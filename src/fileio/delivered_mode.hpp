#pragma once
// The mode of a delivered file, a copy or a download. Like any new file of the user's it is
// 0666 reduced by the file-creation mask, so a team's group folder gets copies its group can
// write; but a class of users (the group, the others) that may not read the source may not read
// its copy either: a private file chosen in the explorer stays private.
// While it is written and checked, the temporary file is its owner's alone, to read as to write:
// that is how the next attempt knows it for the user's own wherever its group is shared, no one
// else writes into bytes being verified, and no one else can open it to lock it, which would
// hold the job. It takes the delivered mode once it has its final name
// (see delivery.hpp).
#include <sys/stat.h>
#include <sys/types.h>

namespace tarnel::fileio {

// The process's file-creation mask, read without changing it (another thread may be making a file).
// A batch reads it once at its start and gives it to each of its files.
[[nodiscard]] mode_t file_creation_mask();

// 0666 reduced by `mask`, less the read and write of each class that may not read `source_mode`.
[[nodiscard]] mode_t delivered_mode(mode_t source_mode = 0666, mode_t mask = file_creation_mask());

[[nodiscard]] constexpr mode_t in_flight_mode(mode_t delivered) { return delivered & (S_IRUSR | S_IWUSR); }

// Gives the temporary file open at `fd` its delivered mode. Should its file system refuse, it
// keeps the narrower mode it was made with.
void give_delivered_mode(int fd, mode_t delivered);
// The same for a file whose mode is known since it was opened (the temporary file's owner alone
// changes it, and the attempt holds it locked): no second look at it.
void give_delivered_mode(int fd, mode_t delivered, mode_t current);

}  // namespace tarnel::fileio
