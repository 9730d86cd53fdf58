/*
 * Fetches the thumbnail of one local file on the blocking runner. The volumes root is read from
 * the settings beforehand and copied into the work with the path and the optional size, which
 * stays empty when not sent.
 */
#include "commands/media.hpp"

#include "app/args.hpp"
#include "commands/blocking.hpp"
#include "thumbnail/thumbnail.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::commands {

app::CommandOutcome cmd_get_media_thumbnail(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(path, local_path_arg(call, "path"));
    TARNEL_ARG(size, app::optional_arg<std::uint32_t>(call, "size"));
    thumbnail::ThumbnailOptions options;
    options.volumes_root = volumes::volumes_root(app.settings);
    return app::answer(run_blocking(app, "Eroare generare miniatură: ", [path, size, options] {
        return thumbnail::get_media_thumbnail_blocking(path, size, options);
    }));
}

}  // namespace tarnel::commands
