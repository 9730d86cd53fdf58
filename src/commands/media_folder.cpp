#include "commands/media.hpp"

#include <filesystem>

#include <sys/stat.h>

#include "app/args.hpp"
#include "commands/blocking.hpp"
#include "platform/child_process.hpp"
#include "platform/unchangeable_folder.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

namespace tarnel::commands {

namespace fs = std::filesystem;

namespace {

bool readable(const std::string& path) {
    struct stat st{};
    // A NUL ends the path for the system: what it names is not this path.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// An absolute path, so no tool can take it for an option.
std::string absolute_text(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.string();
}

std::string file_uri(const std::string& absolute_path) {
    // Commas too: dbus-send splits array arguments at them.
    return "file://" + util::percent_encode(absolute_path, "/");
}

// The file manager's ShowItems over the session bus; false when no file manager answers.
bool show_items(const std::string& absolute_path) {
    auto run = platform::run_process(
        {.argv = {"dbus-send", "--session", "--print-reply=literal", "--reply-timeout=5000",
                  "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(absolute_path), "string:"},
         .timeout = std::chrono::seconds(10)});
    return run && run->success();
}

bool is_folder(const std::string& path) {
    struct stat st{};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The opener runs whatever it is given as its type says (a ".desktop" file starts its program),
// and looks the path up again when it runs: it is handed only a folder that nobody else can turn
// into something else meanwhile. Fails with the refusal, else says whether the opener started
// and how it ended.
Result<Result<platform::ProcessOutcome>> open_folder(const std::string& folder, const RevealSeam& before_open) {
    const auto settled = platform::unchangeable_folder(folder);
    if (!settled)
        return fail_runtime("Folderul '" + util::to_utf8_lossy(folder) +
                            "' nu este deschis: un alt utilizator al calculatorului îl poate schimba");
    if (before_open) before_open(settled->string());
    return platform::run_process(
        {.argv = {"xdg-open", settled->string()}, .capture_output = false, .ends_with_program = false});
}

// The path without its last component; none for a root or an empty path.
std::optional<std::string> parent_of(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.empty() || trimmed == "/") return std::nullopt;
    return fs::path(trimmed).parent_path().string();
}

std::string trim_ascii_blanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

}  // namespace

std::optional<std::string> pick_folder_blocking(const std::optional<std::string>& prompt) {
    const std::string title = prompt.value_or(std::string(kDefaultPickerPrompt));
    auto run = platform::run_process({.argv = {"zenity", "--file-selection", "--directory", "--title=" + title}});
    if (!run) {
        log::warn(kMediaLogTarget, "Selector folder eșuat sau anulat: {}",
                  std::get<RuntimeError>(run.error().value()).text);
        return std::nullopt;
    }
    if (!run->success()) return std::nullopt;
    // The folder's exact bytes in the form that start_transfer reads back: a name that is not
    // UTF-8 must not become another folder.
    const std::string& out = run->standard_output;
    std::string chosen = util::path_to_text(util::is_valid_utf8(out) ? util::trim_white_space(out) : trim_ascii_blanks(out));
    if (chosen.empty()) return std::nullopt;
    if (!chosen.ends_with('/')) chosen += '/';
    return chosen;
}

Result<bool> reveal_in_finder_blocking(const std::string& path, const RevealSeam& before_open) {
    if (readable(path)) {
        const std::string absolute = absolute_text(path);
        if (show_items(absolute)) return true;
        // No file manager on the bus: open the folder that holds it, never the file itself.
        const std::string folder = fs::path(absolute).parent_path().string();
        if (!is_folder(folder)) return false;
        auto opened = open_folder(folder, before_open);
        if (!opened) return std::unexpected(opened.error());
        if (!*opened)
            return fail_runtime("Eroare deschidere Finder: " +
                                std::get<RuntimeError>(opened->error().value()).text);
        return (*opened)->success();
    }
    const auto parent = parent_of(path);
    // A path that runs through a file (".../evil.desktop/x") has that file for its parent.
    if (parent && is_folder(*parent)) {
        // Whether the opener started and how it ended do not count here; a refusal does.
        if (auto opened = open_folder(absolute_text(*parent), before_open); !opened)
            return std::unexpected(opened.error());
        return true;
    }
    return fail_runtime("Calea '" + util::to_utf8_lossy(path) + "' nu există pe disc");
}

app::CommandOutcome cmd_pick_folder(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(prompt, app::optional_arg<std::string>(call, "prompt"));
    return app::answer(run_blocking(app, "Eroare selector folder: ", [prompt]() -> Result<Json> {
        auto chosen = pick_folder_blocking(prompt);
        return chosen ? Json(*chosen) : Json(nullptr);
    }));
}

app::CommandOutcome cmd_reveal_in_finder(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(path, local_path_arg(call, "path"));
    return app::answer(run_blocking(app, "Eroare thread Finder: ", [path] { return reveal_in_finder_blocking(path); }));
}

}  // namespace tarnel::commands
