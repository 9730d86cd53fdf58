#pragma once
// The pages' updater calls, the same from both shells. An offer found by "check" is held under a
// resource id until the page closes it; a package fetched by "download" waits there for "install".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "updater/updater.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tarnel::updater {

class PageUpdater {
public:
    // Without an updater every call fails with the not-configured text.
    explicit PageUpdater(std::shared_ptr<const Updater> updater);

    // `action`: "check", "download", "install", "download_and_install" or "close"; `args` holds
    // "rid" for all but "check". Download events reach `on_event` as {"event": "Started",
    // "data": {"contentLength": n}}, {"event": "Progress", "data": {"chunkLength": n}} and
    // {"event": "Finished"}. Blocks for the network: never call it on the main thread.
    [[nodiscard]] Result<Json> call(std::string_view action, const Json& args,
                                    const std::function<void(const Json&)>& on_event);

private:
    struct Held {
        UpdateOffer offer;
        std::shared_ptr<const std::string> package;   // verified, not yet installed
    };
    [[nodiscard]] Result<Held> held(const Json& args) const;

    std::shared_ptr<const Updater> updater_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t next_rid_ = 1;
};

}  // namespace tarnel::updater
