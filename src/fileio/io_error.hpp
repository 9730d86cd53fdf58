#pragma once
// How a failed file operation of a copy is told to the engine: the Romanian context, the
// system's text with its "(os error N)", and whether retrying can help.
#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::fileio {

enum class ErrorClass { Fatal, Retryable };

struct ClassifiedError {
    ErrorClass error_class;
    AppError error;
    // The system's error number behind it; 0 for failures that carry none.
    int os_error = 0;
};

// Permission, read-only file system, invalid argument, full disk and a name too long cannot heal
// by waiting; everything else (a removed card among them) may.
[[nodiscard]] ErrorClass classify_errno(int errno_value);

// A write refused because the file would grow past the largest that its file system holds:
// EFBIG, or EPERM from a driver that answers so at 2 GiB (FAT through FUSE). `write_end` is where
// the refused write would have ended.
[[nodiscard]] bool is_past_largest_file(int errno_value, std::uint64_t write_end);

// "context: <system text> (os error N)", classed by the error number.
[[nodiscard]] ClassifiedError io_error_with_context(std::string_view context, int errno_value);
// For failures that carry no error number, such as a write that wrote nothing.
[[nodiscard]] ClassifiedError io_error_with_context(std::string_view context, std::string_view message,
                                                    ErrorClass error_class);

}  // namespace tarnel::fileio
