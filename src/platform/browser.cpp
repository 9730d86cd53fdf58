/*
 * Starts the desktop's opener on an address, and writes a short-lived HTML page that forwards to
 * one. `write` makes the folder private, creates a new file in it, fills it and returns the object
 * that owns it. The caller has to keep that object until the browser has read the page, since its
 * destructor deletes the file.
 */
#include "platform/browser.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tarnel::platform {

namespace {

std::string forwarding_html(const std::string& address) {
    // The address lands in two double-quoted attributes, where a raw quote would end the value
    // early.
    const std::string escaped = util::html_escape(address);
    return "<!DOCTYPE html>\n<html lang=\"ro\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">\n"
           "<title>Conectare Google Drive</title>\n</head>\n<body>\n"
           "<p>Se deschide pagina de autorizare Google…</p>\n"
           "<p><a href=\"" + escaped + "\">Continuă spre Google</a></p>\n"
           "</body>\n</html>\n";
}

}  // namespace

Result<> open_in_browser(const std::string& url) {
    auto started = run_process({.argv = {"xdg-open", url}, .capture_output = false, .wait = false});
    if (!started) return fail(started.error());
    return {};
}

Result<ForwardingPage> ForwardingPage::write(const std::filesystem::path& folder, const std::string& address) {
    if (auto made = ensure_private_folder(folder, home_folder()); !made) return fail(made.error());
    // The folder may be older than this rule; it is ours (checked above), so it is narrowed.
    if (::chmod(folder.c_str(), 0700) != 0)
        return fail_runtime("Eroare acces folder " + folder.string() + ": " + os_error_text(errno));
    const std::filesystem::path path = folder / ("conectare-" + util::new_uuid_v4() + ".html");
    // O_EXCL makes an existing name an error, so nothing already there is overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail_runtime("Eroare creare pagină de conectare: " + os_error_text(errno));
    // Takes ownership before the first write, so each failed return below also deletes the
    // half-written page.
    ForwardingPage page(path);
    const std::string html = forwarding_html(address);
    std::size_t written = 0;
    while (written < html.size()) {
        const ssize_t n = ::write(fd.get(), html.data() + written, html.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it.
            return fail_runtime("Eroare scriere pagină de conectare: " + os_error_text(n < 0 ? errno : EIO));
        }
        written += static_cast<std::size_t>(n);
    }
    // The close can report what the writes could not: it counts.
    if (::close(fd.release()) != 0) return fail_runtime("Eroare scriere pagină de conectare: " + os_error_text(errno));
    return page;
}

// The source path is emptied so that only the new object deletes the file.
ForwardingPage::ForwardingPage(ForwardingPage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ForwardingPage::~ForwardingPage() {
    if (!path_.empty()) (void)std::remove(path_.c_str());
}

}  // namespace tarnel::platform
