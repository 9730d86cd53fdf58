#pragma once
// The media commands: volumes, scans, thumbnails, the folder picker and reveal.
#include <functional>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/command.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"

namespace tarnel::commands {

inline constexpr std::string_view kMediaLogTarget = "tarnel_app_lib::commands::media";
inline constexpr std::string_view kDefaultPickerPrompt = "Selectează folderul de destinație:";

// The folder the user chose, with a trailing "/", or nothing (cancelled, no dialog); never fails.
[[nodiscard]] std::optional<std::string> pick_folder_blocking(const std::optional<std::string>& prompt);
// Runs with the folder's path just before the opener is started on it: a test's seam.
using RevealSeam = std::function<void(const std::string& folder)>;
// Shows the item selected in the file manager, or opens the folder it was in when it is gone.
[[nodiscard]] Result<bool> reveal_in_finder_blocking(const std::string& path, const RevealSeam& before_open = {});

// A local path argument as the pages send it, turned back into the file's exact bytes. A text
// that no path gives stays as sent: it holds a NUL, which no file of the system is found by.
[[nodiscard]] inline std::expected<std::string, Json> local_path_arg(const app::CommandContext& call,
                                                                     std::string_view key) {
    auto text = app::required_arg<std::string>(call, key);
    if (!text) return text;
    return util::path_from_text(*text).value_or(std::move(*text));
}

app::CommandOutcome cmd_get_mounted_volumes(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_volumes_root(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_scan_volume(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_scan_media_directory(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_volume_media_stats(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_media_thumbnail(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_pick_folder(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_reveal_in_finder(app::App& app, const app::CommandContext& call);

}  // namespace tarnel::commands
