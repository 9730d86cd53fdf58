/*
 * Prepares what media tests find around them: files of a set size and age, shell scripts in place
 * of tools, and environment variables that are restored afterwards.
 */
#include "fakes/media_fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/child_process.hpp"

namespace tarnel::testing {

namespace fs = std::filesystem;

void set_mtime(const fs::path& file, std::int64_t sec, long nsec) {
    // Access and modification time get the same value; a symbolic link is stamped itself, not its
    // target.
    timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void write_file(const fs::path& file, std::size_t size, std::optional<std::int64_t> mtime_sec) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
    // Closed before the time is set, since a later flush would change it again.
    out.close();
    if (mtime_sec) set_mtime(file, *mtime_sec);
}

// The old value is saved before the change; no value unsets the variable. Overrides of one
// variable must end in reverse order to restore the first value.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

void write_tool(const fs::path& folder, const std::string& name, const std::string& script) {
    fs::create_directories(folder);
    const fs::path tool = folder / name;
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(tool) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// With PATH unset, "/t/bin" gives "/t/bin:/usr/bin:/bin".
std::string path_with_first(const fs::path& folder) {
    const char* path = std::getenv("PATH");
    return folder.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool make_photo(const fs::path& file) {
    auto made = platform::run_process({.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                "testsrc2=size=200x150", "-frames:v", "1", "-pix_fmt", "yuvj420p",
                                                "-f", "image2", file.string()}});
    return made && made->success();
}

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in parentheses may hold spaces or a ")" itself, so the last one is sought: in "42
    // (a) b) S 1" the state is S, two places after it. Z is a zombie and X is dead.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

}  // namespace tarnel::testing
