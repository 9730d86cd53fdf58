/*
 * Appends lines to one log file and starts a new one when a line would pass the size limit.
 * write_line takes that decision from the running size; set_aside then closes the file, removes
 * old dated ones, renames the current one and calls open_current, which also measures what is
 * already there. A null `file_` after a failed reopening means that lines are dropped silently.
 * The class takes no lock, so calls on one object must not overlap.
 */
#include "util/rotating_file.hpp"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::log {

namespace fs = std::filesystem;

Result<RotatingFile> RotatingFile::open(FileSettings settings) {
    // The object owns the descriptor from the start, so its destructor closes the folder when a
    // later step fails.
    RotatingFile file(std::move(settings));
    file.folder_ = ::open(file.settings_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file.folder_ < 0) {
        const int err = errno;
        return fail(AppError::io(std::error_code(err, std::generic_category()),
                                 file.settings_.folder.string() + ": " + os_error_text(err)));
    }
    if (auto opened = file.open_current(); !opened) return fail(opened.error());
    return file;
}

// `other` is left with -1 and null, so its destructor closes nothing that now belongs here.
RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : settings_(std::move(other.settings_)), folder_(std::exchange(other.folder_, -1)),
      file_(std::exchange(other.file_, nullptr)), size_(other.size_), cut_line_(other.cut_line_) {}

RotatingFile& RotatingFile::operator=(RotatingFile&& other) noexcept {
    // Without this test a move onto itself would close the handles and then keep using them.
    if (this != &other) {
        if (file_) std::fclose(file_);
        if (folder_ >= 0) ::close(folder_);
        settings_ = std::move(other.settings_);
        folder_ = std::exchange(other.folder_, -1);
        file_ = std::exchange(other.file_, nullptr);
        size_ = other.size_;
        cut_line_ = other.cut_line_;
    }
    return *this;
}

RotatingFile::~RotatingFile() {
    if (file_) std::fclose(file_);
    if (folder_ >= 0) ::close(folder_);
}

// Expects `folder_` open and `file_` null; a failure leaves `file_` null, which write_line reads
// as having no file.
Result<> RotatingFile::open_current() {
    const std::string name = settings_.stem + ".log";
    const fs::path path = settings_.folder / name;
    // Whoever could put a link or a FIFO here would have the program append to a file of his
    // choosing, or hang on its first line; a file of another user's takes no lines either.
    // Read as well, to find a line that an earlier run left cut; a file the owner may only write
    // to still takes lines.
    constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(folder_, name.c_str(), O_RDWR | kFlags, 0666);
    if (fd < 0 && errno == EACCES) fd = ::openat(folder_, name.c_str(), O_WRONLY | kFlags, 0666);
    if (fd < 0) {
        int err = errno;
        // O_NOFOLLOW makes the open fail with ELOOP when the name itself is a symbolic link.
        if (err == ELOOP) return fail_runtime("Fișierul jurnal " + path.string() + " este o legătură simbolică; refuzat");
        return fail(AppError::io(std::error_code(err, std::generic_category()),
                                 path.string() + ": " + os_error_text(err)));
    }
    struct stat st{};
    std::string refused;
    // Asks about the open descriptor, not the name, so the file that is checked is the file that
    // gets the lines.
    if (::fstat(fd, &st) != 0) refused = path.string() + ": " + os_error_text(errno);
    else if (!S_ISREG(st.st_mode)) refused = "Fișierul jurnal " + path.string() + " nu este un fișier obișnuit; refuzat";
    else if (st.st_uid != ::geteuid()) refused = "Fișierul jurnal " + path.string() + " aparține altui utilizator; refuzat";
    if (!refused.empty()) {
        ::close(fd);
        return fail_runtime(refused);
    }
    (void)::fcntl(fd, F_SETFL, O_APPEND);
    // On success the stream owns the descriptor, and fclose closes both; on failure it still has
    // to be closed here.
    file_ = ::fdopen(fd, "a");
    if (!file_) {
        int err = errno;
        ::close(fd);
        return fail(AppError::io(std::error_code(err, std::generic_category()),
                                 path.string() + ": " + os_error_text(err)));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    // A full disk or a crash can end the file inside a line: the next line starts on its own.
    char last = '\n';
    // An empty file has no last byte to read. On a write-only descriptor pread fails, and the file
    // counts as not cut.
    cut_line_ = size_ > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    return {};
}

void RotatingFile::set_aside() {
    std::fclose(file_);
    file_ = nullptr;

    const std::string prefix = settings_.stem + "_";
    std::vector<std::string> dated;
    // fdopendir takes over its descriptor, so it gets a fresh one and `folder_` survives the
    // closedir. If the listing cannot be opened, no old file is removed and the rename still goes
    // on.
    if (DIR* listing = ::fdopendir(::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".log"))
                dated.push_back(name);
        }
        ::closedir(listing);
    }
    // The stamps run from year to second with fixed widths, so name order is age order, oldest
    // first.
    std::sort(dated.begin(), dated.end());
    // Leaves a place for the file about to be renamed: with a limit of 3, two dated files stay.
    // The zero case is apart because 0 - 1 would wrap to a huge count.
    const std::size_t keep_before = settings_.kept_set_aside > 0 ? settings_.kept_set_aside - 1 : 0;
    for (std::size_t i = 0; dated.size() - i > keep_before; ++i) (void)::unlinkat(folder_, dated[i].c_str(), 0);

    const std::time_t now = std::chrono::system_clock::to_time_t(settings_.clock());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    const std::string target = prefix + stamp + ".log";
    struct stat st{};
    // Two changes within one second give the same stamp; the file already there moves to a ".bak"
    // name, since the next rename would replace it.
    if (::fstatat(folder_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        (void)::renameat(folder_, target.c_str(), folder_, (target + ".bak").c_str());
    (void)::renameat(folder_, (settings_.stem + ".log").c_str(), folder_, target.c_str());
    (void)open_current();
}

// The line goes out as it stands, so its own line break must be part of it.
void RotatingFile::write_line(std::string_view line) {
    const std::uint64_t line_break = cut_line_ ? 1 : 0;
    // With a limit of 100 and 90 bytes written, a line of 10 still fits and one of 11 starts a new
    // file. A line longer than the limit goes whole into an empty file; without the size_ > 0 test
    // it would set aside empty files.
    if (file_ && size_ > 0 && size_ + line_break + line.size() > settings_.max_bytes) set_aside();
    // set_aside may have failed to open the new file.
    if (!file_) return;
    if (cut_line_ && std::fputc('\n', file_) != EOF) {
        cut_line_ = false;
        ++size_;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    // Handed to the system at once, so the line does not wait in the stream's buffer if the
    // process dies.
    std::fflush(file_);
    size_ += line.size();
}

void RotatingFile::flush() {
    if (file_) std::fflush(file_);
}

}  // namespace tarnel::log
