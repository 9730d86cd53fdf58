/*
 * Maps the pages' JSON calls onto the Updater and turns its results and download events back into
 * JSON. A "check" that finds an update stores the offer under a new id, and the later actions name
 * it by that id. The mutex guards the map and the id counter but is not held during network or
 * install work, so a slow download does not block other calls. "install" needs an earlier
 * successful "download" under the same id, while "download_and_install" does both in one go.
 */
#include "updater/page_updater.hpp"

namespace tarnel::updater {

namespace {

Json event_json(const DownloadEvent& e) {
    switch (e.kind) {
        case DownloadEvent::Kind::Started:
            return Json{{"event", "Started"},
                        {"data", {{"contentLength", e.content_length ? Json(*e.content_length) : Json(nullptr)}}}};
        case DownloadEvent::Kind::Progress:
            return Json{{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
        case DownloadEvent::Kind::Finished:
            // Finished carries no data and shares the return after the switch, which also gives
            // the function a result on every path.
            break;
    }
    return Json{{"event", "Finished"}};
}


}  // namespace

PageUpdater::PageUpdater(std::shared_ptr<const Updater> updater) : updater_(std::move(updater)) {}

Result<PageUpdater::Held> PageUpdater::held(const Json& args) const {
    const auto rid = args.is_object() ? args.find("rid") : args.end();
    if (!args.is_object() || rid == args.end() || !rid->is_number_unsigned())
        return fail_runtime("Cererea de actualizare nu are un identificator valid");
    std::lock_guard lock(mutex_);
    const auto it = held_.find(rid->get<std::uint32_t>());
    if (it == held_.end()) return fail_runtime("Actualizarea nu mai este disponibilă; verifică din nou");
    // The entry is returned as a copy, so the caller can work without the lock even if the page
    // closes the id meanwhile. The package sits behind a shared pointer, so its bytes are not
    // duplicated.
    return it->second;
}

Result<Json> PageUpdater::call(std::string_view action, const Json& args,
                               const std::function<void(const Json&)>& on_event) {
    if (!updater_) return fail_runtime("Actualizările nu sunt configurate");
    const DownloadEvents forward = [&on_event](const DownloadEvent& e) { on_event(event_json(e)); };
    if (action == "check") {
        auto found = updater_->check();
        if (!found) return std::unexpected(found.error());
        if (!*found) return Json(nullptr);
        const UpdateOffer& offer = **found;
        // Locked only now, after the network request is over.
        std::lock_guard lock(mutex_);
        const std::uint32_t rid = next_rid_++;
        held_[rid] = Held{offer, nullptr};
        Json answer{{"rid", rid}, {"version", offer.version}, {"currentVersion", offer.current_version}};
        answer["body"] = offer.notes ? Json(*offer.notes) : Json(nullptr);
        answer["date"] = offer.date ? Json(*offer.date) : Json(nullptr);
        return answer;
    }
    if (action == "close") {
        // Closing an id that is unknown or malformed still succeeds, so a page may close twice.
        if (args.is_object() && args.contains("rid") && args["rid"].is_number_unsigned()) {
            std::lock_guard lock(mutex_);
            held_.erase(args["rid"].get<std::uint32_t>());
        }
        return Json(nullptr);
    }
    // The remaining actions need a held offer, so a bad id is reported before an unknown action
    // name is.
    auto entry = held(args);
    if (!entry) return std::unexpected(entry.error());
    const std::uint32_t rid = args["rid"].get<std::uint32_t>();
    if (action == "download_and_install") {
        if (auto done = updater_->download_and_install(entry->offer, forward); !done) return std::unexpected(done.error());
        return Json(nullptr);
    }
    if (action == "download") {
        auto package = updater_->download(entry->offer, forward);
        if (!package) return std::unexpected(package.error());
        std::lock_guard lock(mutex_);
        // The id is looked up again because it may have been closed during the download; the
        // package is then discarded instead of bringing the entry back.
        if (auto it = held_.find(rid); it != held_.end())
            it->second.package = std::make_shared<const std::string>(std::move(*package));
        return Json(nullptr);
    }
    if (action == "install") {
        // This looks at the copy taken above, so a download that ends after that point is not seen
        // by this call.
        if (!entry->package) return fail_runtime("Actualizarea nu a fost descărcată");
        if (auto done = updater_->install(*entry->package); !done) return std::unexpected(done.error());
        return Json(nullptr);
    }
    return fail_runtime("Comandă de actualizare necunoscută: " + std::string(action));
}

}  // namespace tarnel::updater
