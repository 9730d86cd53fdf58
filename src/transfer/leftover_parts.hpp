#pragma once
// Temporary files that can never complete but could not be removed when their job ended, because
// their drive was away (a cancel while the job waited for it). Each is removed once its drive is
// back, so that no hidden copy of a cancelled file is left on the drive unmentioned.
#include <string>

#include "transfer/reachability.hpp"

namespace tarnel::transfer {

// Looks for the drive every 2 s for as long as the process runs; only the program's own temporary
// file, held by no attempt, is removed (fileio::remove_part_file).
void remove_part_when_back(std::string part_path, DestinationDrive drive);

}  // namespace tarnel::transfer
