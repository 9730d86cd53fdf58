#include "platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::platform {

namespace fs = std::filesystem;

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home);
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return fs::path("/tmp");
}

Result<> check_home() {
    const char* home = std::getenv("HOME");
    if (!home || home[0] == '\0' || home[0] == '/') return {};
    return fail_runtime(std::string("HOME este o cale relativă (\"") + home +
                        "\"); Quorvel are nevoie de calea întreagă a folderului tău, de la \"/\". Pornește-l cu HOME "
                        "setat la ea.");
}

fs::path app_support_folder() { return home_folder() / "Library" / "Application Support" / kIdentifier; }
fs::path log_folder() { return home_folder() / "Library" / "Logs" / kIdentifier; }
fs::path cache_folder() { return home_folder() / "Library" / "Caches" / kIdentifier; }

namespace {

// The user's own home, not the shared /tmp that stands in when no home is known.
bool is_users_home(const fs::path& root) {
    const fs::path home = home_folder().lexically_normal();
    return root.lexically_normal() == home && home != fs::path("/tmp");
}

// A folder of the program's own is private; one above it (~/Library, Caches) is open to other
// programs of the user's, but never writable by other users, whatever the mask: whoever may
// write there may swap the program's folder for a link to his own.
Result<> make_folder(const fs::path& path, std::string_view context, bool program_own) {
    if (::mkdir(path.c_str(), program_own ? 0700 : 0755) != 0 && errno != EEXIST) {
        if (!context.empty()) return fail_runtime(std::string(context) + os_error_text(errno));
        return fail_runtime("Eroare creare folder " + path.string() + ": " + os_error_text(errno));
    }
    if (program_own) ::chmod(path.c_str(), 0700);
    return {};
}

Result<> make_private_folder(const fs::path& path, std::string_view context) { return make_folder(path, context, true); }

// The program's own folders are the one named by its identifier (the shared /tmp's one carries
// the user's number after it) and everything below it.
bool names_program_folder(const fs::path& path) { return path.filename().string().starts_with(kIdentifier); }

// A folder of the user's that others may read or write (made by hand, or by a loose umask) is
// made private like one made here: others could plant files in it, or read the history.
Result<> narrow_to_owner(const fs::path& path, const struct stat& st) {
    if ((st.st_mode & 077) == 0) return {};
    if (::chmod(path.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat now{};
    // A file system that keeps no modes (a home on FAT) says no; what it reports then counts.
    if (::stat(path.c_str(), &now) == 0 && (now.st_mode & 022) == 0) return {};
    return fail_runtime("Folderul " + path.string() + " poate fi scris de alți utilizatori și nu a putut fi făcut privat: " +
                        os_error_text(err));
}

}  // namespace

Result<> ensure_private_folder(const fs::path& folder, const fs::path& trusted_root, std::string_view context) {
    auto system_failure = [&](const fs::path& path, int error) {
        if (!context.empty()) return fail_runtime(std::string(context) + os_error_text(error));
        return fail_runtime("Eroare acces folder " + path.string() + ": " + os_error_text(error));
    };
    const bool strict = !is_users_home(trusted_root);
    fs::path current = trusted_root;
    const fs::path relative = folder.lexically_relative(trusted_root);
    std::vector<fs::path> chain;
    const bool outside = relative.empty() || *relative.begin() == "..";
    if (outside) {
        chain.push_back(folder);
        current.clear();
    } else {
        // A home that does not exist yet is made like the folders inside it.
        struct stat st{};
        if (!strict && !trusted_root.empty() && ::stat(trusted_root.c_str(), &st) != 0 && errno == ENOENT) {
            std::vector<fs::path> missing;
            for (fs::path p = trusted_root; p.has_relative_path() && ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
                 p = p.parent_path())
                missing.push_back(p);
            for (auto it = missing.rbegin(); it != missing.rend(); ++it)
                if (auto made = make_private_folder(*it, context); !made) return made;
        }
        for (const auto& part : relative) {
            current /= part;
            chain.push_back(current);
        }
    }
    // A chain outside the root is the program's own folder alone; the folder asked for is always
    // the program's.
    bool program_own = outside;
    for (const auto& path : chain) {
        program_own = program_own || names_program_folder(path) || path == chain.back();
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                if (strict) return fail_runtime("Folderul " + path.string() + " este o legătură simbolică; refuzat");
                // The folder the link leads to is judged instead.
                if (::stat(path.c_str(), &st) != 0) return system_failure(path, errno);
            }
            if (!S_ISDIR(st.st_mode)) {
                // The system's word for it: a file in the way of the chain is no folder.
                if (!context.empty()) return system_failure(path, path == chain.back() ? EEXIST : ENOTDIR);
                return fail_runtime("Calea " + path.string() + " nu este un folder");
            }
            if (st.st_uid != ::geteuid())
                return fail_runtime("Folderul " + path.string() + " aparține altui utilizator; refuzat");
            if (program_own)
                if (auto narrowed = narrow_to_owner(path, st); !narrowed) return narrowed;
            continue;
        }
        if (errno != ENOENT) return system_failure(path, errno);
        if (auto made = make_folder(path, context, program_own); !made) return made;
    }
    return {};
}

}  // namespace tarnel::platform
