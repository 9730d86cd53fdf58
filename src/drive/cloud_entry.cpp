/*
 * Turns a cloud listing into JSON, the list overload reusing the single-entry one so that both
 * give the same shape.
 */
#include "drive/cloud_entry.hpp"

namespace tarnel::drive {

namespace {
// Both arms are built as Json because the conditional needs one common type.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
}  // namespace

Json to_json(const CloudEntry& entry) {
    Json json = Json::object();
    json["path"] = entry.path;
    json["name"] = entry.name;
    json["isDir"] = entry.is_dir;
    json["size"] = entry.size;
    json["modifiedAtMs"] = entry.modified_at_ms;
    json["mimeType"] = optional_text(entry.mime_type);
    json["hash"] = optional_text(entry.hash);
    json["hashType"] = optional_text(entry.hash_type);
    json["thumbnailUrl"] = optional_text(entry.thumbnail_url);
    json["id"] = optional_text(entry.id);
    return json;
}

Json to_json(const std::vector<CloudEntry>& entries) {
    // Starting from an array makes an empty listing [] instead of null.
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(to_json(entry));
    return list;
}

}  // namespace tarnel::drive
