#include "commands/media.hpp"

#include "app/args.hpp"
#include "commands/blocking.hpp"
#include "thumbnail/thumbnail.hpp"

namespace tarnel::commands {

app::CommandOutcome cmd_get_media_thumbnail(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(path, local_path_arg(call, "path"));
    TARNEL_ARG(size, app::optional_arg<std::uint32_t>(call, "size"));
    return app::answer(run_blocking(app, "Eroare generare miniatură: ", [path, size] {
        return thumbnail::get_media_thumbnail_blocking(path, size);
    }));
}

}  // namespace tarnel::commands
