// The pages' downloads (the diagnostics export). A browser saves such a file and shows it in its
// download bar; this shell has none, so the file goes to the user's Downloads folder under a free
// name and the page that asked for it hears where it went, or why it did not, as
// "download-finished" {fileName, path} or {fileName, error}.
// The web view writes by path, so it never writes in Downloads, which other users may share: it
// writes a scratch file in the user's private runtime folder, and the shell copies that into
// Downloads through the descriptor of the name it claimed there.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/download_file.hpp"
#include "platform/gtk/desktop_shell.hpp"
#include "platform/paths.hpp"
#include "platform/shell_common.hpp"
#include "platform/unique_fd.hpp"
#include "util/log.hpp"

namespace tarnel::platform::gtk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tarnel_app_lib::platform::gtk";
constexpr const char* kEventDownloadFinished = "download-finished";

struct PageDownload {
    GtkShell* shell = nullptr;
    std::string label;
    std::string claim_gap;   // the test seam's FIFO, or empty
    std::string file_name;   // as the page named it
    std::optional<DownloadFolder> folder;
    std::string scratch;     // what the web view writes, until it is saved or dropped
    std::string path;        // where the download was saved
    std::string error;
};

fs::path downloads_folder() {
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (configured && *configured) return configured;
    return home_folder() / "Downloads";
}

std::string text_of(const AppError& error) {
    if (const auto* runtime = std::get_if<RuntimeError>(&error.value())) return runtime->text;
    return error.display();
}

// A file of the user's private runtime folder, which no other user can reach.
Result<std::string> make_scratch_file() {
    const fs::path runtime = g_get_user_runtime_dir();
    const fs::path folder = runtime / kIdentifier;
    if (auto made = ensure_private_folder(folder, runtime); !made) return fail(made.error());
    std::string scratch = (folder / "download-XXXXXX").string();
    UniqueFd fd(::mkostemp(scratch.data(), O_CLOEXEC));
    if (!fd) return fail_runtime(fmt::format("Fișierul temporar {} nu poate fi creat: {}", scratch, os_error_text(errno)));
    return scratch;
}

// The test seam: the claimed path goes out through the FIFO, and the save goes on once the test
// has answered through it (and closed it), so that a test acts at that very step.
void wait_in_claimed_gap(const std::string& fifo, const fs::path& claimed) {
    UniqueFd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out) return;
    const std::string line = claimed.string() + "\n";
    if (::write(out.get(), line.data(), line.size()) < 0) return;
    out.reset();
    UniqueFd in(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[64];
    while (in && ::read(in.get(), buffer, sizeof buffer) > 0) {
    }
}

void drop_scratch(PageDownload& state) {
    if (!state.scratch.empty()) ::unlink(state.scratch.c_str());
    state.scratch.clear();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<PageDownload*>(data);
    state->file_name = suggested ? suggested : "";
    // A Downloads that cannot be used is said before anything is written.
    auto folder = DownloadFolder::open(downloads_folder());
    auto scratch = folder ? make_scratch_file() : Result<std::string>(fail(folder.error()));
    if (!scratch) {
        state->error = text_of(scratch.error());
        webkit_download_cancel(download);
        return TRUE;
    }
    state->folder.emplace(std::move(*folder));
    state->scratch = std::move(*scratch);
    gchar* uri = g_filename_to_uri(state->scratch.c_str(), nullptr, nullptr);
    if (!uri) {
        state->error = "Calea fișierului nu poate fi folosită: " + state->scratch;
        drop_scratch(*state);
        webkit_download_cancel(download);
        return TRUE;
    }
    // Over the scratch file just made for it, in a folder that is ours alone.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* state = static_cast<PageDownload*>(data);
    if (state->error.empty()) state->error = error && error->message ? error->message : "descărcare întreruptă";
    drop_scratch(*state);
}

void save_scratch(PageDownload& state) {
    UniqueFd written(::open(state.scratch.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!written) {
        state.error = fmt::format("Fișierul temporar {} nu poate fi citit: {}", state.scratch, os_error_text(errno));
        return;
    }
    std::function<void(const fs::path&)> gap;
    if (!state.claim_gap.empty()) gap = [&state](const fs::path& claimed) { wait_in_claimed_gap(state.claim_gap, claimed); };
    auto saved = state.folder->save(state.file_name, written.get(), gap);
    if (saved)
        state.path = saved->string();
    else
        state.error = text_of(saved.error());
}

void on_finished(WebKitDownload*, gpointer data) {
    auto* state = static_cast<PageDownload*>(data);
    // After a failure too: then there is only the failure to tell.
    if (state->error.empty() && state->folder && !state->scratch.empty()) save_scratch(*state);
    drop_scratch(*state);
    Json payload = Json::object();
    payload["fileName"] = state->file_name;
    if (state->error.empty() && !state->path.empty()) {
        payload["path"] = state->path;
        log::info(kLogTarget, "window `{}` saved the download {}", state->label, state->path);
    } else {
        payload["error"] = state->error.empty() ? std::string("descărcare întreruptă") : state->error;
        log::error(kLogTarget, "window `{}` could not save the download {}: {}", state->label, state->file_name,
                   payload["error"].get<std::string>());
    }
    state->shell->tell_download_finished(state->label, payload);
}

}  // namespace

void GtkShell::on_download_started(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    Window* window = nullptr;
    for (auto& [label, candidate] : windows_)
        if (view && candidate->view == view) window = candidate.get();
    // Only a page of ours saves anything.
    if (!window) {
        webkit_download_cancel(download);
        return;
    }
    auto* state = new PageDownload{this, window->label, settings_.download_claim_gap, {}, {}, {}, {}, {}};
    g_object_set_data_full(G_OBJECT(download), "tarnel-page-download", state, [](gpointer p) {
        auto* download = static_cast<PageDownload*>(p);
        drop_scratch(*download);
        delete download;
    });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

void GtkShell::tell_download_finished(const std::string& label, const Json& payload) {
    if (Window* window = find(label)) deliver(*window, kEventDownloadFinished, page_json_text(payload));
}

}  // namespace tarnel::platform::gtk
