#include "commands/media.hpp"

#include "commands/blocking.hpp"
#include "lib/args.hpp"
#include "thumbnail/thumbnail.hpp"

namespace tarnel::commands {

lib::CommandOutcome cmd_get_media_thumbnail(lib::App& app, const lib::CommandContext& call) {
    TARNEL_ARG(path, local_path_arg(call, "path"));
    TARNEL_ARG(size, lib::optional_arg<std::uint32_t>(call, "size"));
    return lib::answer(run_blocking(app, "Eroare generare miniatură: ", [path, size] {
        return thumbnail::get_media_thumbnail_blocking(path, size);
    }));
}

}  // namespace tarnel::commands
