/*
 * Answers folder listings without contacting a cloud service, either from a folder on this machine
 * or from a constant table of sample entries. A request enters through list_mock_directory, which
 * normalizes the path, picks the source and, for a local root, refuses a path that leaves it
 * before list_local_folder reads the disk. Local entries are sorted before they are returned,
 * while table entries keep the table's order. No result is kept between calls: the root is looked
 * up on disk anew, so the source changes when that folder appears or vanishes.
 */
#include "drive/demo_provider.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include "util/file_name.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

namespace {

// The views point at string literals, so a row owns no memory. `listed` is the folder whose
// listing shows the row.
struct TreeEntry {
    std::string_view listed;
    std::string_view path;
    std::string_view name;
    bool is_dir;
    std::uint64_t size;
    std::uint64_t modified_at_ms;
    std::string_view mime_type;   // empty: none
    std::string_view hash;        // empty: none
};

// In each row `path` is `listed` joined with `name`, and a new row must keep to that or its folder
// cannot be opened from its parent's listing. Folders have size 0 and neither type nor hash. A
// folder that no row has as `listed`, such as Cadre_Aeriene_RED, lists as empty.
constexpr TreeEntry kDemoCloudTree[] = {
    {"/", "/Proiecte_2026", "Proiecte_2026", true, 0, 1771234567000, "", ""},
    {"/", "/Arhiva_Dailies", "Arhiva_Dailies", true, 0, 1771134567000, "", ""},
    {"/", "/Showreel_4K_ProRes.mov", "Showreel_4K_ProRes.mov", false, 1420000000, 1771034567000, "video/quicktime",
     "e5c6a1b2f4d8e90a"},
    {"/", "/Brand_Guidelines.pdf", "Brand_Guidelines.pdf", false, 12400000, 1770934567000, "application/pdf",
     "88ab42c13f6e9102"},
    {"/Proiecte_2026", "/Proiecte_2026/Campanie_Lansare", "Campanie_Lansare", true, 0, 1771234567000, "", ""},
    {"/Proiecte_2026", "/Proiecte_2026/Cadre_Aeriene_RED", "Cadre_Aeriene_RED", true, 0, 1771150000000, "", ""},
    {"/Proiecte_2026", "/Proiecte_2026/A001_C001_0624_001.R3D", "A001_C001_0624_001.R3D", false, 4200000000,
     1771140000000, "video/x-red-r3d", "3d2e1f0a8c7b6a59"},
    {"/Arhiva_Dailies", "/Arhiva_Dailies/DAY01_CAM_A.zip", "DAY01_CAM_A.zip", false, 15800000000, 1771134000000,
     "application/zip", "aa11bb22cc33dd44"},
    {"/Proiecte_2026/Campanie_Lansare", "/Proiecte_2026/Campanie_Lansare/Master_Color_Grade.mov",
     "Master_Color_Grade.mov", false, 8500000000, 1771230000000, "video/quicktime", "9f8e7d6c5b4a3928"},
    {"/Proiecte_2026/Campanie_Lansare", "/Proiecte_2026/Campanie_Lansare/Soundtrack_Mix_Stereo.wav",
     "Soundtrack_Mix_Stereo.wav", false, 95000000, 1771220000000, "audio/wav", "1a2b3c4d5e6f7081"},
};

std::optional<std::string> text_or_none(std::string_view text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::vector<CloudEntry> demo_tree_listing(std::string_view path) {
    std::vector<CloudEntry> entries;
    for (const auto& e : kDemoCloudTree) {
        // An exact, case-sensitive match: only direct children are taken, and an unknown path
        // gives an empty list, not an error.
        if (e.listed != path) continue;
        entries.push_back(CloudEntry{
            .path = std::string(e.path),
            .name = std::string(e.name),
            .is_dir = e.is_dir,
            .size = e.size,
            .modified_at_ms = e.modified_at_ms,
            .mime_type = text_or_none(e.mime_type),
            .hash = text_or_none(e.hash),
            .hash_type = e.is_dir ? std::nullopt : std::optional<std::string>("XXH64"),
        });
    }
    return entries;
}

// Trimmed, backslashes as slashes, one leading slash; trailing slashes are kept.
std::string normalize_demo_path(std::string_view remote_path) {
    // Text that is not valid UTF-8 skips the trimming and keeps its bytes as they came.
    std::string path = util::is_valid_utf8(remote_path) ? util::trim_white_space(remote_path) : std::string(remote_path);
    if (path.empty()) return "/";
    // Done before the caller looks for "..", so that "a\..\b" becomes "/a/../b" and its middle
    // component is recognized.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return path;
}

// Compares whole components, so "/a/../b" is refused while "/a..b" passes.
bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    // `<=` lets `start` reach the end after a trailing slash: for "/a/" the last part is empty and
    // the loop then breaks.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// stat follows links, so a link to a folder counts as one; a dangling link or any other failure
// gives false.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t millis_since_epoch(const struct timespec& when) {
    // A time before 1970 would wrap to a huge number in the unsigned result, so it becomes 0.
    // Otherwise 2 s and 500,000,000 ns give 2500.
    if (when.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(when.tv_sec) * 1000 + static_cast<std::uint64_t>(when.tv_nsec) / 1'000'000;
}

Result<std::vector<CloudEntry>> list_local_folder(const std::string& root, const std::string& folder,
                                                  const std::string& listed_path) {
    // The deleter closes the directory on every return path, including the read error inside the
    // loop.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return fail(map_local_listing_error(errno));
    // "/photos/" becomes "/photos", so children read "/photos/x.jpg" without a doubled slash; "/"
    // becomes empty.
    std::string parent = listed_path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();

    std::vector<CloudEntry> entries;
    while (true) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0) return fail_runtime("Eroare citire intrare cloud: " + os_error_text(errno));
            break;
        }
        const std::string_view raw = item->d_name;
        if (raw.starts_with('.')) continue;   // ".", ".." and hidden files alike
        // Built from the raw bytes, since the lossy UTF-8 name shown to the user may no longer
        // match the file on disk.
        const std::string full = folder + (folder.ends_with('/') ? "" : "/") + std::string(raw);
        CloudEntry entry;
        entry.name = util::to_utf8_lossy(raw);
        entry.path = (listed_path == "/" ? "" : parent) + "/" + entry.name;
        entry.is_dir = is_folder(full);
        struct stat own {};
        const bool own_read = ::lstat(full.c_str(), &own) == 0;
        // A link is offered only when it is a folder inside the root: a file link, or one that
        // leads out, could hand out any file of the machine.
        if (own_read && S_ISLNK(own.st_mode) && (!entry.is_dir || !stays_inside(root, full))) continue;
        // lstat describes a link itself, so a linked folder carries the link's own size and time.
        // An entry that vanished since readdir is still listed, without these two.
        if (own_read) {
            entry.size = static_cast<std::uint64_t>(own.st_size);
            entry.modified_at_ms = millis_since_epoch(own.st_mtim);
        }
        if (!entry.is_dir) entry.mime_type = "application/octet-stream";
        entry.hash = "mockhash_verified";
        entry.hash_type = "XXH64";
        entries.push_back(std::move(entry));
    }
    sort_cloud_entries(entries);
    return entries;
}

}  // namespace

std::optional<std::string> local_root_folder(const std::optional<std::string>& root_folder_id) {
    // Only an absolute path stands for a local folder; a relative one would depend on the
    // working directory of the process.
    if (root_folder_id && root_folder_id->starts_with('/') && is_folder(*root_folder_id)) return root_folder_id;
    return std::nullopt;
}

// Joins text only and checks nothing: list_mock_directory looks for ".." before the call and for
// links leading out after it. Root "/srv" and "/a/b" give "/srv/a/b".
std::string local_path_of(const std::string& root, std::string_view remote_path) {
    while (remote_path.starts_with('/')) remote_path.remove_prefix(1);
    if (remote_path.empty()) return root;
    return root + (root.ends_with('/') ? "" : "/") + std::string(remote_path);
}

// The path is compared as given, without normalizing it first; folders of the tree give false.
bool is_demo_tree_file(std::string_view remote_path) {
    for (const auto& e : kDemoCloudTree)
        if (!e.is_dir && e.path == remote_path) return true;
    return false;
}

bool stays_inside(const std::string& root, const std::string& target) {
    // realpath with a null buffer allocates its result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> real_root(::realpath(root.c_str(), nullptr), std::free);
    std::unique_ptr<char, void (*)(void*)> real_target(::realpath(target.c_str(), nullptr), std::free);
    if (!real_root || !real_target) return false;
    const std::string_view inside(real_target.get());
    std::string prefix(real_root.get());
    if (inside == prefix) return true;
    // Without the closing slash "/srv/data2" would count as lying inside "/srv/data". The root "/"
    // already ends with one.
    if (!prefix.ends_with('/')) prefix += '/';
    return inside.starts_with(prefix);
}

AppError map_local_listing_error(int errno_value) {
    return AppError::runtime("Eroare listare director cloud local: " + os_error_text(errno_value));
}

void sort_cloud_entries(std::vector<CloudEntry>& entries) {
    // Lower-casing is done once per entry here rather than in each comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(util::to_lower_full(entries[i].name), i);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, not entries, so `keys` and `entries` stay aligned while comparing. Files
    // "B.mov" and "a.txt" with folder "Zeta" come out as Zeta, a.txt, B.mov.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a].first < keys[b].first;
    });
    std::vector<CloudEntry> sorted;
    sorted.reserve(entries.size());
    // Moving has to wait until the sort is over, because the comparator still reads `entries`.
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

Result<std::vector<CloudEntry>> list_mock_directory(const std::optional<std::string>& root_folder_id,
                                                    std::string_view remote_path) {
    const std::string path = normalize_demo_path(remote_path);
    if (const auto root = local_root_folder(root_folder_id)) {
        // Checked on the text before the disk is touched; stays_inside below then resolves links,
        // which the text cannot show.
        if (has_parent_component(path))
            return fail_runtime("Calea cerută iese din folderul rădăcină: '" + std::string(remote_path) + "'");
        const std::string target = local_path_of(*root, path);
        if (is_folder(target)) {
            if (!stays_inside(*root, target))
                return fail_runtime("Calea cerută iese din folderul rădăcină: '" + std::string(remote_path) + "'");
            return list_local_folder(*root, target, path);
        }
    }
    // Also reached with a local root when the path names no folder below it.
    return demo_tree_listing(path);
}

}  // namespace tarnel::drive
