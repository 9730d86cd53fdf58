#include "fileio/io_error.hpp"

#include <cerrno>
#include <string>

namespace tarnel::fileio {

ErrorClass classify_errno(int errno_value) {
    switch (errno_value) {
    case EPERM:
    case EACCES:
    case EROFS:
    case EINVAL:
    case ENOSPC:
    // A path too long stays too long: it is no drive that has gone.
    case ENAMETOOLONG:
        return ErrorClass::Fatal;
    default:
        return ErrorClass::Retryable;
    }
}

bool is_past_largest_file(int errno_value, std::uint64_t write_end) {
    constexpr std::uint64_t kTwoGiB = std::uint64_t{1} << 31;
    return errno_value == EFBIG || (errno_value == EPERM && write_end > kTwoGiB - 1);
}

ClassifiedError io_error_with_context(std::string_view context, int errno_value) {
    return {classify_errno(errno_value),
            AppError::runtime(std::string(context) + ": " + os_error_text(errno_value)), errno_value};
}

ClassifiedError io_error_with_context(std::string_view context, std::string_view message,
                                      ErrorClass error_class) {
    return {error_class, AppError::runtime(std::string(context) + ": " + std::string(message))};
}

}  // namespace tarnel::fileio
