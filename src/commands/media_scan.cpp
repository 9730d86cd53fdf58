/*
 * Lists the mounted volumes and scans folders for media, answering with the whole scan, its files
 * alone or its statistics. The three scan commands read their arguments first, then hand the scan
 * to run_blocking with copies of what it needs, so the work does not depend on the call. Each of
 * them makes a fresh scan; no result is kept between commands.
 */
#include "commands/media.hpp"

#include "app/args.hpp"
#include "commands/blocking.hpp"
#include "scanner/scanner.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::commands {

namespace {
// Scans with more files than this are reported through util::note_large_answer: 1000 files are
// not, 1001 are.
constexpr std::size_t kLargeScan = 1000;
}

app::CommandOutcome cmd_get_mounted_volumes(app::App& app, const app::CommandContext&) {
    Json list = Json::array();
    for (const auto& volume : volumes::list_volumes(volumes::volumes_root(app.settings)))
        list.push_back(volumes::to_json(volume));
    return list;
}

// Where this system mounts its volumes, so that the pages name a drive's folders there.
app::CommandOutcome cmd_get_volumes_root(app::App& app, const app::CommandContext&) {
    return Json(util::to_utf8_lossy(volumes::volumes_root(app.settings).string()));
}

app::CommandOutcome cmd_scan_volume(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(path, local_path_arg(call, "path"));
    return app::answer(run_blocking(app, "Eroare execuție scanare volum: ", [path]() -> Result<Json> {
        auto scanned = scanner::scan_directory(path);
        if (!scanned) return fail(scanned.error());
        if (scanned->files.size() > kLargeScan) util::note_large_answer();
        return scanner::to_json(*scanned);
    }));
}

app::CommandOutcome cmd_scan_media_directory(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(path, local_path_arg(call, "path"));
    TARNEL_ARG(filter_text, app::optional_arg<std::string>(call, "filter"));
    // Stays empty when no filter was sent, which lets every file through; an unknown text is
    // refused below, before any scan starts, rather than treated as no filter.
    std::optional<scanner::MediaType> filter;
    if (filter_text) {
        filter = scanner::parse_media_type(*filter_text);
        if (!filter)
            return std::unexpected(app::invalid_args(
                call, "filter", fmt::format("unknown variant `{}`, expected one of `video`, `photo`, `audio`", *filter_text)));
    }
    return app::answer(run_blocking(app, "Eroare execuție scanare director: ", [path, filter]() -> Result<Json> {
        auto scanned = scanner::scan_directory(path);
        if (!scanned) return fail(scanned.error());
        // Counts the files scanned, not those that pass the filter: 1500 files with three audio
        // files among them still count as large when only audio is asked for.
        if (scanned->files.size() > kLargeScan) util::note_large_answer();
        Json files = Json::array();
        for (const auto& file : scanned->files)
            if (!filter || file.media_type == *filter) files.push_back(scanner::to_json(file));
        return files;
    }));
}

app::CommandOutcome cmd_get_volume_media_stats(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(path, local_path_arg(call, "path"));
    return app::answer(run_blocking(app, "Eroare calcul statistici: ", [path]() -> Result<Json> {
        auto scanned = scanner::scan_directory(path);
        if (!scanned) return fail(scanned.error());
        // Only the statistics leave this command, so the answer does not grow with the file list
        // and no large answer is noted.
        return scanner::to_json(scanned->stats);
    }));
}

}  // namespace tarnel::commands
