// The pages' downloads (the diagnostics export). A browser saves such a file and shows it in its
// download bar; this shell has none, so the file goes to the user's Downloads folder under a free
// name and the page that asked for it hears where it went, or why it did not, as
// "download-finished" {fileName, path} or {fileName, error}.
#include <filesystem>
#include <string>
#include <variant>

#include <unistd.h>

#include "platform/download_file.hpp"
#include "platform/gtk/desktop_shell.hpp"
#include "platform/paths.hpp"
#include "platform/shell_common.hpp"
#include "util/log.hpp"

namespace tarnel::platform::gtk {

namespace {

constexpr std::string_view kLogTarget = "tarnel_app_lib::platform::gtk";
constexpr const char* kEventDownloadFinished = "download-finished";

struct PageDownload {
    GtkShell* shell = nullptr;
    std::string label;
    std::string file_name;   // as the page named it
    std::string path;        // the file claimed for it, until the download fails
    std::string error;
};

std::filesystem::path downloads_folder() {
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (configured && *configured) return configured;
    return home_folder() / "Downloads";
}

std::string text_of(const AppError& error) {
    if (const auto* runtime = std::get_if<RuntimeError>(&error.value())) return runtime->text;
    return error.display();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<PageDownload*>(data);
    state->file_name = suggested ? suggested : "";
    auto claimed = claim_download_file(downloads_folder(), state->file_name);
    if (!claimed) {
        state->error = text_of(claimed.error());
        webkit_download_cancel(download);
        return TRUE;
    }
    state->path = claimed->string();
    gchar* uri = g_filename_to_uri(state->path.c_str(), nullptr, nullptr);
    if (!uri) {
        state->error = "Calea fișierului nu poate fi folosită: " + state->path;
        webkit_download_cancel(download);
        return TRUE;
    }
    // Over the empty file just made for it, and nothing else.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* state = static_cast<PageDownload*>(data);
    if (state->error.empty()) state->error = error && error->message ? error->message : "descărcare întreruptă";
    // What is left at the claimed name is ours, and not the file: no half-written export stays.
    if (!state->path.empty()) ::unlink(state->path.c_str());
    state->path.clear();
}

void on_finished(WebKitDownload*, gpointer data) {
    const auto* state = static_cast<PageDownload*>(data);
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
    auto* state = new PageDownload{this, window->label, {}, {}, {}};
    g_object_set_data_full(G_OBJECT(download), "tarnel-page-download", state,
                           [](gpointer p) { delete static_cast<PageDownload*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

void GtkShell::tell_download_finished(const std::string& label, const Json& payload) {
    if (Window* window = find(label)) deliver(*window, kEventDownloadFinished, page_json_text(payload));
}

}  // namespace tarnel::platform::gtk
