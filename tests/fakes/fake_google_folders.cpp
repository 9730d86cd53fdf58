/*
 * Turns an authorized, well-formed request into a File appended to files_ and replies with its
 * metadata. The folder is stored before any scripted reply is looked up, so a test can have a
 * creation succeed while the client sees an error or a lost connection. Refused requests neither
 * add a folder nor use up a scripted reply.
 */
#include <algorithm>

#include <fmt/format.h>
#include <httplib.h>

#include "fakes/fake_google.hpp"
#include "util/json.hpp"

namespace tarnel::testing {

// POST /drive/v3/files with a JSON body: a new folder (Drive's own media type required) with
// the given name under its one parent, answered with the fields asked for.
void FakeGoogle::install_folder_routes() {
    server_->Post("/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (!authorize(req, res)) return;
        // With exceptions off, malformed JSON gives a discarded value, which is not an object and
        // so ends in the 400 below.
        const Json body = Json::parse(req.body, nullptr, false);
        const bool folder = body.is_object() && body.value("mimeType", "") == "application/vnd.google-apps.folder";
        // The order matters: each contains() guards the lookups after it, because operator[] on a
        // const Json must not be given a missing key.
        if (!folder || !body.contains("name") || !body["name"].is_string() || !body.contains("parents") ||
            !body["parents"].is_array() || body["parents"].size() != 1 || !body["parents"][0].is_string()) {
            res.status = 400;
            res.set_content(R"({"error":{"code":400,"message":"Bad Request"}})", "application/json");
            return;
        }
        File created;
        created.name = body["name"].get<std::string>();
        created.mime_type = "application/vnd.google-apps.folder";
        created.parents = {body["parents"][0].get<std::string>()};
        std::optional<Reply> instead;
        {
            std::lock_guard lock(mutex_);
            // Taking the larger value keeps ids from repeating when files_ shrinks, and skips past
            // files added elsewhere: with 3 made and 5 stored the next is folder-6.
            created.id = fmt::format("folder-{}", files_made_ = std::max(files_made_ + 1, files_.size() + 1));
            files_.push_back(created);
            if (!after_creating_.empty()) {
                instead = std::move(after_creating_.front());
                after_creating_.pop_front();
            }
        }
        if (instead && instead->drop) {
            res.status = 200;
            // Promises 1024 bytes and delivers none, so the client gets a 200 header and then a
            // broken connection.
            res.set_content_provider(
                1024, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (instead) {
            res.status = instead->status;
            res.set_content(instead->body, "application/json; charset=UTF-8");
            return;
        }
        Json all = Json::object();
        all["kind"] = "drive#file";
        all["id"] = created.id;
        all["name"] = created.name;
        all["mimeType"] = created.mime_type;
        Json reply = Json::object();
        const std::string fields = req.get_param_value("fields");
        // A plain substring search, so "id,name" selects those two; without a fields parameter all
        // four are returned.
        for (const char* key : {"kind", "id", "name", "mimeType"})
            if (fields.empty() || fields.find(key) != std::string::npos) reply[key] = all[key];
        res.status = 200;
        res.set_content(reply.dump(), "application/json; charset=UTF-8");
    });
}

}  // namespace tarnel::testing
