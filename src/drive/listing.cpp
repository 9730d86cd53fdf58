/*
 * Fetches whole result sets from Drive and judges what they hold. File queries and shared drives
 * run through one paging loop, which sends each page by send_drive_request, parses it and gathers
 * its items. A page or element that cannot be read fails the whole listing, so a caller gets the
 * full list or an error, not a part. The remaining functions read sizes, recognise leftover clips
 * and sort folders by name. Nothing is kept between calls.
 */
#include "drive/listing.hpp"

#include <algorithm>
#include <set>

#include "drive/request_policy.hpp"
#include "util/decimal.hpp"
#include "util/file_name.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

namespace {

// A parse failure is a bare description here; the caller puts its own context in front of it and
// makes it an error.
template <typename T>
using Parsed = std::expected<T, std::string>;

Parsed<DriveItem> parse_drive_item(const Json& value) {
    auto record = util::JsonRecord::read(value, "struct DriveItem", {"id", "name"});
    if (!record) return std::unexpected(record.error());
    DriveItem item;
    if (auto failed = record->fill({{"id", &item.id}, {"name", &item.name}})) return std::unexpected(*failed);
    return item;
}

// One page: its items under `list_key` and the token of the next page, if any.
template <typename Item>
struct Page {
    std::vector<Item> items;
    std::optional<std::string> next;
};

// Reads one reply body in two steps: the outer record with the list and the next token, then each
// element through parse_item, which returns the item or a description of what is wrong.
template <typename Item, typename ParseItem>
Parsed<Page<Item>> parse_page(std::string_view body, std::string_view struct_name, std::string_view list_key,
                              ParseItem parse_item) {
    auto json = util::parse_strict_json(body);
    if (!json) return std::unexpected(json.error());
    auto record = util::JsonRecord::read(*json, struct_name, {list_key, "nextPageToken"});
    if (!record) return std::unexpected(record.error());
    Page<Item> page;
    // A record with no value under list_key is a page without items, not an error. Its next token
    // is still read, so an empty page in the middle does not end the listing.
    if (const Json* list = record->value(list_key)) {
        if (!list->is_array()) return std::unexpected("invalid type: expected a sequence");
        for (const Json& element : *list) {
            auto item = parse_item(element);
            // One bad element fails the page; skipping it would hand the caller a list with a
            // silent gap.
            if (!item) return std::unexpected(item.error());
            page.items.push_back(std::move(*item));
        }
    }
    auto next = record->optional_text("nextPageToken");
    if (!next) return std::unexpected(next.error());
    page.next = std::move(*next);
    return page;
}

// Repeats the query with the token of the page before until no token comes back. No job is passed
// to send_drive_request, so when the network stays away the listing fails after the retries
// instead of waiting for it.
template <typename Item, typename ParseItem>
Result<std::vector<Item>> fetch_all_pages(const DriveClient& client, const std::string& instance_id,
                                          std::string_view label, const std::string& path,
                                          const util::QueryPairs& query, std::string_view struct_name,
                                          std::string_view list_key, std::string_view parse_context,
                                          ParseItem parse_item, const std::function<bool()>& stop = {}) {
    std::vector<Item> all;
    std::optional<std::string> page_token;
    std::set<std::string> tokens_seen;
    while (true) {
        // The builder runs anew for each attempt and reads page_token by reference, so a resend
        // asks for the same page. `stop` is passed twice: in the request it ends a transfer or a
        // back-off, as the last argument it covers the fetching of the access token.
        auto reply = send_drive_request(client, instance_id, label, nullptr, [&](const std::string&) {
            util::HttpRequest request{.url = client.endpoints.api_base + path, .query = query, .abort_when = stop};
            if (page_token) request.query.emplace_back("pageToken", *page_token);
            return request;
        }, {}, stop);
        if (!reply) return fail(reply.error());
        auto page = parse_page<Item>(reply->body, struct_name, list_key, parse_item);
        if (!page) return fail_runtime(std::string(parse_context) + page.error());
        std::move(page->items.begin(), page->items.end(), std::back_inserter(all));
        // An empty token ends the list just as a missing one does.
        if (!page->next || page->next->empty()) return all;
        // All tokens are remembered, not just the last, so longer circles are caught too: with the
        // tokens A, B, A the listing fails after its third page.
        if (!tokens_seen.insert(*page->next).second)
            return fail_runtime(std::string(label) +
                                ": Google Drive a trimis din nou un token de pagină primit deja; lista nu se încheie");
        page_token = std::move(page->next);
    }
}

}  // namespace

// The queries ask for different sets of fields, so whatever may be left out goes into optionals.
// The reply to a folder creation, which asks for id and name only, is read here as well.
std::expected<DriveFileItem, std::string> parse_drive_file_item(const Json& value) {
    auto record = util::JsonRecord::read(value, "struct DriveFileItem",
                                         {"id", "name", "mimeType", "size", "modifiedTime", "md5Checksum",
                                          "thumbnailLink"});
    if (!record) return std::unexpected(record.error());
    DriveFileItem item;
    if (auto failed = record->fill({{"id", &item.id}, {"name", &item.name}},
                                   {{"mimeType", &item.mime_type},
                                    {"size", &item.size},
                                    {"modifiedTime", &item.modified_time},
                                    {"md5Checksum", &item.md5_checksum},
                                    {"thumbnailLink", &item.thumbnail_link}}))
        return std::unexpected(*failed);
    return item;
}

bool is_phantom_clip(const DriveFileItem& item, std::uint64_t size) {
    // Folders come without a size and so arrive here as 0; without this test a folder named
    // "takes.mov" would vanish from the walk.
    if (size != 0 || item.is_folder()) return false;
    // Lower-cased first, so "CLIP.MOV" counts as well.
    const std::string lower = util::to_lower_full(item.name);
    return lower.ends_with(".mov") || lower.ends_with(".mp4");
}

// The caller cannot tell an unknown size from a real zero: "12" gives 12, while a missing size,
// "1.5" and "0" all give 0.
std::uint64_t parse_drive_size(const std::optional<std::string>& size) {
    return size ? util::parse_unsigned_decimal(*size).value_or(0) : 0;
}

// `fields` has to name nextPageToken: Drive returns only the fields asked for, and without the
// token the listing would end after its first page, with no error.
Result<std::vector<DriveFileItem>> list_drive_files(const DriveClient& client, const std::string& instance_id,
                                                    const std::string& q, const std::string& fields,
                                                    const std::optional<std::string>& order_by,
                                                    const std::function<bool()>& stop) {
    // Both all-drives parameters are needed for entries that live in shared drives to appear.
    util::QueryPairs query = {{"q", q},
                              {"fields", fields},
                              {"pageSize", "1000"},
                              {"supportsAllDrives", "true"},
                              {"includeItemsFromAllDrives", "true"}};
    if (order_by) query.emplace_back("orderBy", *order_by);
    return fetch_all_pages<DriveFileItem>(client, instance_id, "Listare Google Drive", "/drive/v3/files", query,
                                          "struct DriveFileListResponse", "files",
                                          "Eroare parsare listă fișiere Google Drive: ", parse_drive_file_item, stop);
}

Result<std::vector<DriveItem>> list_shared_drives(const DriveClient& client, const std::string& instance_id) {
    const util::QueryPairs query = {{"pageSize", "100"}, {"fields", "nextPageToken,drives(id,name)"}};
    return fetch_all_pages<DriveItem>(client, instance_id, "Interogare Unități partajate", "/drive/v3/drives", query,
                                      "struct DriveListResponse", "drives", "Eroare parsare unități partajate: ",
                                      parse_drive_item);
}

void sort_drive_folders(std::vector<DriveItem>& folders) {
    if (folders.size() < 2) return;
    std::vector<std::pair<std::string, DriveItem>> keyed;
    keyed.reserve(folders.size());
    // std::move is only a cast at this point: the key is made from the name before emplace_back
    // moves the folder away.
    for (auto& f : folders) keyed.emplace_back(util::to_lower_full(f.name), std::move(f));
    // Only the keys are compared, so equal names keep the order they came in: "beta", "Alpha",
    // "alpha" becomes "Alpha", "alpha", "beta".
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    folders.clear();
    for (auto& [key, f] : keyed) folders.push_back(std::move(f));
}

}  // namespace tarnel::drive
