#pragma once
// The media commands: volumes, scans, thumbnails, the folder picker and reveal.
#include <optional>
#include <string>

#include "lib/args.hpp"
#include "lib/dispatcher.hpp"
#include "lib/error.hpp"
#include "util/path_text.hpp"

namespace tarnel::commands {

inline constexpr std::string_view kMediaLogTarget = "tarnel_app_lib::commands::media";
inline constexpr std::string_view kDefaultPickerPrompt = "Selectează folderul de destinație:";

// The folder the user chose, with a trailing "/", or nothing (cancelled, no dialog); never fails.
[[nodiscard]] std::optional<std::string> pick_folder_blocking(const std::optional<std::string>& prompt);
// Shows the item selected in the file manager, or opens the folder it was in when it is gone.
[[nodiscard]] Result<bool> reveal_in_finder_blocking(const std::string& path);

// A local path argument as the pages send it, turned back into the file's exact bytes. A text
// that no path gives stays as sent: it holds a NUL, which no file of the system is found by.
[[nodiscard]] inline std::expected<std::string, Json> local_path_arg(const lib::CommandContext& call,
                                                                     std::string_view key) {
    auto text = lib::required_arg<std::string>(call, key);
    if (!text) return text;
    return util::path_from_text(*text).value_or(std::move(*text));
}

lib::CommandOutcome cmd_get_mounted_volumes(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_get_volumes_root(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_scan_volume(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_scan_media_directory(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_get_volume_media_stats(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_get_media_thumbnail(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_pick_folder(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_reveal_in_finder(lib::App& app, const lib::CommandContext& call);

}  // namespace tarnel::commands
