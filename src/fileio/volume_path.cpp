/*
 * Turns a path into the components it has below the volumes root, following on the way the links
 * that lie outside that root. The walk keeps two lists: the components still to visit, and the
 * link-free folder reached so far. A followed link puts its target's components at the front of
 * the first list, so they are walked like the rest. The root is resolved once and remembered under
 * a mutex, which lets the walk compare it with the folder reached, component by component.
 */
#include "fileio/volume_path.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::fileio {

namespace {

// As many as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Empty components vanish, so "/a//b/" gives a and b; "." and ".." are kept for the walk to
// settle.
std::deque<std::string> parts_of(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.emplace_back(path, start, end - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string text_of(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += "/" + part;
    return text.empty() ? "/" : text;
}

std::optional<std::string> link_target(const std::string& link) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink adds no terminator and cuts a long target silently, so a count that fills the
    // buffer may be a cut target and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The volumes root as the kernel reaches it, worked out once a process: it is asked for every
// file of a batch, and the folders above it are the system's or the user's.
std::optional<std::string> canonical_root(const std::filesystem::path& volumes_root) {
    static std::mutex guard;
    static std::map<std::string, std::string> known;
    const std::scoped_lock lock(guard);
    if (const auto found = known.find(volumes_root.string()); found != known.end()) return found->second;
    // A root not made yet (no card mounted since the start) holds no card: one look says so.
    struct stat st {};
    if (::stat(volumes_root.c_str(), &st) != 0) return std::nullopt;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(volumes_root, ec).string();
    if (ec) return std::nullopt;
    // Only a success is remembered: a root that is missing now is looked up again at the next
    // call.
    known.emplace(volumes_root.string(), resolved);
    return resolved;
}

}  // namespace

// With the root /media/ana and ~/card -> /media/ana/CARD, /home/ana/card/DCIM/x.JPG is walked to
// /home/ana, where the link's target replaces "card", and the result is CARD, DCIM, x.JPG.
std::optional<std::vector<std::string>> reached_below_root(const std::string& path,
                                                           const std::filesystem::path& volumes_root) {
    if (volumes_root.empty() || path.empty()) return std::nullopt;
    std::error_code ec;
    const auto root_text = canonical_root(volumes_root);
    if (!root_text) return std::nullopt;
    const auto root = parts_of(*root_text);
    std::string start = path;
    if (!start.starts_with('/')) {
        const auto here = std::filesystem::current_path(ec);
        if (ec) return std::nullopt;
        start = here.string() + "/" + start;
    }

    std::deque<std::string> pending = parts_of(start);
    std::vector<std::string> current;   // where the walk stands, no link in it
    // Whole components are compared, so /media/anabel is not taken for a folder below /media/ana.
    // The root itself passes too.
    const auto at_or_below_root = [&] {
        return current.size() >= root.size() && std::equal(root.begin(), root.end(), current.begin());
    };
    const auto below_root = [&](auto first, auto last) {
        std::vector<std::string> rest(current.begin() + static_cast<std::ptrdiff_t>(root.size()), current.end());
        rest.insert(rest.end(), first, last);
        return rest;
    };
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // Dropping the last component is right only because no link is left in `current`. At
            // "/" there is nothing to drop and the walk stays there.
            if (!current.empty()) current.pop_back();
            continue;
        }
        // The last component is added without an lstat, so a link there is named and not followed.
        if (pending.empty()) {
            current.push_back(std::move(name));
            break;
        }
        current.push_back(name);
        struct stat st {};
        // A component that cannot be looked at is kept as a plain name, and the walk goes on.
        if (::lstat(text_of(current).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        // The link's own name comes off first, so that the test below asks about the folder
        // holding it: a link lying directly in the root already counts as the card's.
        current.pop_back();
        if (at_or_below_root()) {
            // The card's own link: left for the kernel to refuse.
            pending.push_front(std::move(name));
            return below_root(pending.begin(), pending.end());
        }
        current.push_back(name);
        // The count also ends a loop of links: the 41st link gives nothing.
        const auto target = ++links <= kMaxLinks ? link_target(text_of(current)) : std::nullopt;
        current.pop_back();
        if (!target) return std::nullopt;
        // A relative target goes on from the folder that holds the link, an absolute one from "/".
        if (target->starts_with('/')) current.clear();
        auto expanded = parts_of(*target);
        pending.insert(pending.begin(), expanded.begin(), expanded.end());
    }
    // The root itself names nothing below it, hence `<=`.
    if (current.size() <= root.size() || !at_or_below_root()) return std::nullopt;
    const std::vector<std::string> none;
    return below_root(none.begin(), none.end());
}

}  // namespace tarnel::fileio
