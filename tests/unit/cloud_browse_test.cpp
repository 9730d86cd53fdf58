/*
 * Runs the cloud browsing commands (list, total, pick and create folders) from their JSON
 * arguments down to the requests a fake Google server records. The server answers from the files a
 * test adds, except where a test scripts replies to be given first. A folder opened by path needs
 * its id from an earlier listing of its parent in the same account and root mode, so the order of
 * the list calls within a test matters. Accounts that are not on Drive, or never signed in, are
 * answered from a demonstration provider without any request. One separate test covers the parser
 * for Drive's timestamps.
 */
#include "cloud/manager/browse.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "cloud/manager/cloud_manager.hpp"
#include "commands/cloud.hpp"
#include "drive/request_policy.hpp"
#include "drive/tokens.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/test_app.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

using namespace tarnel;
using tarnel::testing::DriveFixture;
using File = tarnel::testing::FakeGoogle::File;

namespace {

const std::string kDrive = "drive-1";
const std::string kFolderMime = "application/vnd.google-apps.folder";
// Listing and creating share this path, so tests tell them apart by method.
const std::string kFiles = "/drive/v3/files";

// Gives each test a server, a database and an app of its own, with drive-1 already signed in.
// Calls enter through the command functions, so argument names and error texts are tested as the
// window meets them.
class Browse : public ::testing::Test {
protected:
    DriveFixture f;
    tarnel::testing::TestApp t;
    std::shared_ptr<cloud::CloudManager> manager;

    void SetUp() override {
        use_client(f.client);
        add_instance(kDrive, "gdrive");
        f.sign_in(kDrive);
    }
    // Builds a new manager around the client and puts it in the app state, where the commands find
    // it. Recorded folder ids live in the client, so passing a new client also starts with none,
    // as after a restart.
    void use_client(std::shared_ptr<drive::DriveClient> client) {
        manager = std::make_shared<cloud::CloudManager>(
            f.database, std::move(client), std::make_shared<drive::DemoProvider>(), nullptr);
        t.app.state.cloud_manager = manager;
    }
    void add_instance(const std::string& id, const std::string& provider,
                      std::optional<std::string> root = std::nullopt) {
        ASSERT_TRUE(f.database->insert_cloud_instance(
            {id, "Cont " + id, provider, std::move(root), "keychain://tarnel/" + provider + "/" + id,
             "2026-01-01 00:00:00"}));
    }
    // The parent need not exist on the server. Tests use made-up parents to keep shared items out
    // of the root of My Drive.
    void folder(const std::string& id, const std::string& name, const std::string& parent, bool shared = false) {
        f.google.add_file({.id = id, .name = name, .mime_type = kFolderMime, .parents = {parent},
                           .shared_with_me = shared});
    }
    // Passing no size leaves the field out, as Drive does for its own document types.
    void file(const std::string& id, const std::string& name, const std::string& parent,
              std::optional<std::string> size = "10") {
        f.google.add_file({.id = id, .name = name, .size = std::move(size), .md5 = "md5-" + id, .parents = {parent}});
    }

    app::CommandOutcome call(app::CommandBody body, std::string_view name, const Json& args) {
        static const std::string window = "main";
        return body(t.app, app::CommandContext{name, args, window});
    }
    app::CommandOutcome list(const std::string& path, Json mode = nullptr, const std::string& instance = kDrive) {
        Json args = {{"instanceId", instance}, {"remotePath", path}};
        // Three cases can be told apart: a string is sent as the mode, null is sent as null, and a
        // discarded value leaves the argument out altogether.
        if (!mode.is_discarded()) args["rootMode"] = mode;
        return call(commands::cmd_list_cloud_directory, "list_cloud_directory", args);
    }
    // Sends no root mode. Without a folder id, the command must therefore find the path among what
    // the listings of any mode recorded.
    app::CommandOutcome size_of(const std::string& path, Json folder_id = nullptr,
                                const std::string& instance = kDrive) {
        return call(commands::cmd_get_cloud_folder_size, "get_cloud_folder_size",
                    {{"instanceId", instance}, {"remotePath", path}, {"folderId", folder_id}});
    }
    app::CommandOutcome folders(const std::string& parent, const std::string& instance = kDrive) {
        return call(commands::cmd_list_cloud_folders, "list_cloud_folders",
                    {{"instanceId", instance}, {"parentId", parent}});
    }
    app::CommandOutcome create(const std::string& parent, const std::string& name,
                               const std::string& instance = kDrive) {
        return call(commands::cmd_create_cloud_folder, "create_cloud_folder",
                    {{"instanceId", instance}, {"parentId", parent}, {"name", name}});
    }
    std::size_t posts() {
        std::size_t n = 0;
        for (const auto& seen : f.google.requests_to(kFiles)) n += seen.method == "POST";
        return n;
    }
    std::size_t folders_named(const std::string& name) {
        std::size_t n = 0;
        for (const auto& file : f.google.files()) n += file.name == name && file.mime_type == kFolderMime;
        return n;
    }
    // Meant for use straight after a listing: a creation goes to the same path but carries no q,
    // and must not be the latest request.
    std::string last_query() {
        auto seen = f.google.requests_to(kFiles);
        return seen.empty() ? "" : seen.back().params.find("q")->second;
    }
};

std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"].get<std::string>());
    return out;
}

// Gives a success a text of its own, so that a call which should have failed shows up plainly in
// the comparison with the expected message.
std::string error_of(const app::CommandOutcome& outcome) {
    return outcome ? "(succeeded)" : outcome.error().get<std::string>();
}

}  // namespace

TEST_F(Browse, ListsEveryPageOfALargeFolderWithEntriesInTheirKeyOrder) {
    // The numbers are padded to four digits so that order by name is also order by number.
    for (int i = 0; i < 1500; ++i) file(fmt::format("f{:04}", i), fmt::format("clip_{:04}.bin", i), "root");
    folder("dir1", "Zeta", "root");
    // 1501 entries at 1000 a page make two requests, the second bringing 501.
    f.google.set_page_cap(1000);
    auto answer = list("/");
    ASSERT_TRUE(answer) << error_of(answer);
    ASSERT_EQ(answer->size(), 1501u);
    EXPECT_EQ((*answer)[0]["name"], "Zeta");   // folders first, then by name, as Drive ordered them
    EXPECT_EQ((*answer)[1]["name"], "clip_0000.bin");

    auto seen = f.google.requests_to(kFiles);
    ASSERT_EQ(seen.size(), 2u);
    // The query, the fields and the order are compared as exact text, so any change to what is
    // asked of Drive shows here.
    EXPECT_EQ(seen[0].params.find("q")->second, "'root' in parents and trashed = false");
    EXPECT_EQ(seen[0].params.find("fields")->second,
              "nextPageToken,files(id,name,mimeType,size,modifiedTime,md5Checksum,thumbnailLink)");
    EXPECT_EQ(seen[0].params.find("orderBy")->second, "folder,name");
    // The second request must hand back the token that came with the first page.
    EXPECT_EQ(seen[1].params.find("pageToken")->second, "page-1000");

    const Json& entry = (*answer)[1];
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    // Compares the keys as a sequence, not as a set: their order is part of the answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "isDir", "size", "modifiedAtMs", "mimeType", "hash",
                                              "hashType", "thumbnailUrl", "id"}));
    EXPECT_EQ(entry["path"], "/clip_0000.bin");
    EXPECT_EQ(entry["size"], 10);
    EXPECT_EQ(entry["modifiedAtMs"], 1767323045678u);   // 2026-01-02T03:04:05.678Z
    EXPECT_EQ(entry["hash"], "md5-f0000");
    EXPECT_EQ(entry["hashType"], "MD5");
    EXPECT_TRUE(entry["thumbnailUrl"].is_null());
    EXPECT_EQ(entry["id"], "f0000");
    EXPECT_EQ((*answer)[0]["hashType"], "MD5");   // a folder too
    EXPECT_TRUE((*answer)[0]["hash"].is_null());
}

TEST_F(Browse, ListsTheThreeRootsAndGoesDownThroughTheCache) {
    folder("proj", "Proiect", "root");
    folder("y2024", "2024", "proj");
    file("cut", "cut.mov", "y2024");
    // Its parent is not the root, so it may appear only under the items shared with the user.
    folder("shared", "De la Ana", "elsewhere", true);
    // Neither in the root nor marked as shared, so neither of those listings may show it.
    file("shared-file", "poza.jpg", "elsewhere");
    f.google.add_shared_drive("drv-b", "Productie");
    file("on-drive", "master.mov", "drv-b");

    // A null, absent or "my-drive" mode, and any blank path, is the root of My Drive.
    for (const Json& mode : {Json(nullptr), Json("my-drive"), Json(Json::value_t::discarded)}) {
        auto root = list("  ", mode);
        ASSERT_TRUE(root) << error_of(root);
        EXPECT_EQ(names(*root), std::vector<std::string>{"Proiect"});
        EXPECT_EQ(last_query(), "'root' in parents and trashed = false");
    }

    // Both spellings name one folder, reached through the ids the listings above recorded.
    auto proiect = list("Proiect/");
    ASSERT_TRUE(proiect) << error_of(proiect);
    EXPECT_EQ((*proiect)[0]["path"], "/Proiect/2024");
    // Backslashes are taken as separators, and the entries come back with forward slashes.
    auto deep = list("\\Proiect\\2024");
    ASSERT_TRUE(deep) << error_of(deep);
    EXPECT_EQ(last_query(), "'y2024' in parents and trashed = false");
    EXPECT_EQ((*deep)[0]["path"], "/Proiect/2024/cut.mov");

    auto shared = list("/", "shared-with-me");
    ASSERT_TRUE(shared);
    EXPECT_EQ(last_query(), "sharedWithMe = true and trashed = false");
    EXPECT_EQ(names(*shared), std::vector<std::string>{"De la Ana"});
    // The modes keep their own ids: a folder listed in one is not known in another.
    EXPECT_EQ(error_of(list("/De la Ana")),
              "runtime error: Folderul '/De la Ana' nu mai este în cache. Revino la rădăcină și reîncarcă.");
    // The same path opens in the mode whose listing recorded it.
    ASSERT_TRUE(list("/De la Ana", "shared-with-me"));

    auto drives = list("/", "shared-drives");
    ASSERT_TRUE(drives) << error_of(drives);
    ASSERT_EQ(drives->size(), 1u);
    // A shared drive has no size, time or checksum of its own, so those fields are zero or null,
    // and hashType is null here although a folder on My Drive says MD5.
    EXPECT_EQ((*drives)[0], (Json{{"path", "/Productie"}, {"name", "Productie"}, {"isDir", true}, {"size", 0},
                                  {"modifiedAtMs", 0}, {"mimeType", kFolderMime}, {"hash", nullptr},
                                  {"hashType", nullptr}, {"thumbnailUrl", nullptr}, {"id", "drv-b"}}));
    // The id of the drive serves as the parent id for its top level.
    auto top = list("/Productie", "shared-drives");
    ASSERT_TRUE(top) << error_of(top);
    EXPECT_EQ(names(*top), std::vector<std::string>{"master.mov"});

    // Any other mode lists My Drive at the root, with ids of its own.
    ASSERT_TRUE(list("/", "other"));
    EXPECT_EQ(last_query(), "'root' in parents and trashed = false");
}

TEST_F(Browse, TwoFoldersOfOneNameEachOpenToTheirOwnFilesAndTotals) {
    folder("foot-1", "Footage", "root");
    folder("foot-2", "Footage", "root");
    file("a1", "zi1.mov", "foot-1", "100");
    file("a2", "zi1_b.mov", "foot-1", "200");
    file("b1", "zi2.mov", "foot-2", "5000");
    auto root = list("/");
    ASSERT_TRUE(root) << error_of(root);
    ASSERT_EQ(root->size(), 2u);
    // With equal paths, a lookup by path could reach only one of the two; from here on only the id
    // tells them apart.
    EXPECT_EQ((*root)[0]["path"], (*root)[1]["path"]) << "the two share a path";

    // Opens an entry as the listing gave it, sending its id along with its path.
    const auto open_entry = [&](const Json& entry) {
        Json args = {{"instanceId", kDrive}, {"remotePath", entry["path"]}, {"rootMode", nullptr},
                     {"folderId", entry["id"]}};
        return call(commands::cmd_list_cloud_directory, "list_cloud_directory", args);
    };
    std::map<std::string, std::vector<std::string>> inside;
    std::map<std::string, Json> totals;
    for (const auto& entry : *root) {
        auto listed = open_entry(entry);
        ASSERT_TRUE(listed) << error_of(listed);
        inside[entry["id"].get<std::string>()] = names(*listed);
        // The total gets the id as well, so it must follow the same folder as the listing did.
        auto total = size_of(entry["path"], entry["id"]);
        ASSERT_TRUE(total) << error_of(total);
        totals[entry["id"].get<std::string>()] = *total;
    }
    EXPECT_EQ(inside["foot-1"], (std::vector<std::string>{"zi1.mov", "zi1_b.mov"}));
    EXPECT_EQ(inside["foot-2"], (std::vector<std::string>{"zi2.mov"}));
    // 100 + 200 bytes from the two clips of foot-1. Had the two folders been mixed up, the 5000 of
    // foot-2 would show.
    EXPECT_EQ(totals["foot-1"], (Json{{"totalBytes", 300}, {"fileCount", 2}, {"folderCount", 0}}));
    EXPECT_EQ(totals["foot-2"], (Json{{"totalBytes", 5000}, {"fileCount", 1}, {"folderCount", 0}}));

    // A folder id that Drive would not issue is refused before it reaches a query.
    EXPECT_EQ(error_of(open_entry(Json{{"path", "/Footage"}, {"id", "x' or name != '"}})).rfind(
                  "runtime error: Identificator Google Drive invalid", 0),
              0u);
}

TEST_F(Browse, KeepsEachInstanceAndEachClientToItsOwnIds) {
    const std::string other = "drive-2";
    add_instance(other, "gdrive");
    f.sign_in(other, "ya29.other");
    folder("proj-a", "Proiect", "root");
    // Records /Proiect as proj-a, for drive-1 only.
    ASSERT_TRUE(list("/"));
    // The second account's Drive has its own folder of that name.
    f.google.script(kFiles, {{200, R"({"files":[{"id":"proj-b","name":"Proiect","mimeType":")" + kFolderMime +
                                       R"("}]})"}});
    // Fails before any request goes out, so the scripted reply above is still there for the
    // listing that follows.
    EXPECT_EQ(error_of(list("/Proiect", nullptr, other)),
              "runtime error: Folderul '/Proiect' nu mai este în cache. Revino la rădăcină și reîncarcă.");
    ASSERT_TRUE(list("/", nullptr, other));
    ASSERT_TRUE(list("/Proiect", nullptr, other));
    EXPECT_EQ(last_query(), "'proj-b' in parents and trashed = false");
    // The other account's listing of the same path has not replaced this one's id.
    ASSERT_TRUE(list("/Proiect"));
    EXPECT_EQ(last_query(), "'proj-a' in parents and trashed = false");

    // After a restart the cache is empty again.
    use_client(drive::DriveClient::create(f.database, f.client->endpoints, f.client->services));
    const std::size_t before = f.google.requests_to(kFiles).size();
    EXPECT_EQ(error_of(list("Proiect")),
              "runtime error: Folderul '/Proiect' nu mai este în cache. Revino la rădăcină și reîncarcă.");
    // An unknown path is refused from the cache alone; Drive is not asked.
    EXPECT_EQ(f.google.requests_to(kFiles).size(), before);
}

TEST_F(Browse, DropsZeroByteClipsAndReadsSizesAndTimesStrictly) {
    std::vector<std::string> warnings;
    // Guards the list, in case a line is logged from another thread while it is read.
    std::mutex lock;
    log::set_webview_sink([&](log::Level level, const std::string& line) {
        std::lock_guard guard(lock);
        if (level == log::Level::Warn) warnings.push_back(line);
    });
    // One entry of the listing: the size text Drive sends, whether the entry is shown, and the
    // number its size is read as.
    struct Case {
        std::string name;
        std::optional<std::string> size;
        std::string mime = "application/octet-stream";
        bool listed = true;
        std::uint64_t read_size = 0;
    };
    const std::string bin = "application/octet-stream";
    // An entry is dropped only if its size reads as 0, its name is that of a clip and it is not a
    // folder: CLIP.MOV goes, while notes.txt and the folder Gol.mov stay. The last two rows sit on
    // either side of the 64-bit limit: 2^64 - 1 is read in full, and 2^64 does not fit and becomes
    // 0.
    const Case cases[] = {
        {"CLIP.MOV", "0", bin, false, 0},
        {"fara_marime.mp4", std::nullopt, bin, false, 0},
        {"minus.mov", "-42", bin, false, 0},   // unreadable sizes are 0, then filtered
        {"notes.txt", "0", bin, true, 0},
        {"Document", std::nullopt, "application/vnd.google-apps.document", true, 0},
        {"Gol.mov", std::nullopt, kFolderMime, true, 0},
        {"plus.bin", "+42", bin, true, 42},
        {"minus.bin", "-42", bin, true, 0},
        {"litere.bin", "12a", bin, true, 0},
        {"urias.bin", "18446744073709551616", bin, true, 0},
        {"maxim.bin", "18446744073709551615", bin, true, 18446744073709551615u},
    };
    int n = 0;
    for (const auto& c : cases)
        f.google.add_file({.id = "id" + std::to_string(n++), .name = c.name, .mime_type = c.mime, .size = c.size,
                           .parents = {"root"}});
    auto answer = list("/");
    // Taken out before the first assertion, which may leave the test early: the sink refers to the
    // list and the lock, and these end with the test.
    log::set_webview_sink(nullptr);
    ASSERT_TRUE(answer) << error_of(answer);
    std::map<std::string, Json> by_name;
    for (const auto& e : *answer) by_name[e["name"].get<std::string>()] = e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asked before the indexing below, because operator[] would insert a missing name.
        ASSERT_EQ(by_name.contains(c.name), c.listed);
        if (c.listed) {
            EXPECT_EQ(by_name[c.name]["size"].get<std::uint64_t>(), c.read_size);
        }
    }
    std::lock_guard guard(lock);
    // One warning for each dropped clip: CLIP.MOV, fara_marime.mp4 and minus.mov.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].find("[tarnel_app_lib::cloud::gdrive][WARN] Filtrare fișier fantomă cu 0 bytes "
                                 "ignorat: CLIP.MOV") != std::string::npos)
        << warnings[0];
    // A dropped clip leaves no id behind.
    EXPECT_FALSE(f.client->folder_ids.find(drive::FolderIdCache::key(kDrive, "my-drive", "/CLIP.MOV")));
    // Files get an id recorded too, not just folders.
    EXPECT_TRUE(f.client->folder_ids.find(drive::FolderIdCache::key(kDrive, "my-drive", "/notes.txt")));
}

// Digits beyond the millisecond are cut, not rounded: .999999 gives 999. An offset is taken off to
// reach UTC, so 10:20:30.5-01:30 is 11:50:30.5Z. The result is unsigned, so a time before 1970 has
// no value, and neither has a time without an offset, a day that does not exist or text with
// anything after it.
TEST(Rfc3339, ReadsDriveTimesToTheMillisecond) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"2024-05-01T10:20:30.123Z", 1714558830123},
        {"2024-05-01T12:20:30.999999+02:00", 1714558830999},
        {"2024-05-01t10:20:30z", 1714558830000},
        {"2024-05-01 10:20:30.5-01:30", 1714564230500},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:61:00Z", std::nullopt},
        {"2024-05-01T10:20:30", std::nullopt},
        {"2024-05-01T10:20:30.Z", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"1 May 2024", std::nullopt},
        {"2024-05-01T10:20:30Z ", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(util::parse_rfc3339_millis(text), expected) << text;
}

TEST_F(Browse, OtherInstancesGetTheDemonstrationListing) {
    add_instance("s3-1", "s3");
    add_instance("drive-out", "gdrive");   // never signed in
    add_instance("Gdrive-1", "Gdrive");
    // Three different reasons for the sample listing: another provider, a Drive account without a
    // sign-in, and a provider name that differs from gdrive by its capital letter.
    for (const std::string id : {"s3-1", "drive-out", "Gdrive-1"}) {
        auto answer = list("/Proiecte_2026", nullptr, id);
        ASSERT_TRUE(answer) << error_of(answer);
        EXPECT_EQ(names(*answer),
                  (std::vector<std::string>{"Campanie_Lansare", "Cadre_Aeriene_RED", "A001_C001_0624_001.R3D"}));
    }
    EXPECT_TRUE(f.google.requests_to(kFiles).empty());
    // An instance that is not in the database is an error, not a reason to show samples.
    EXPECT_EQ(error_of(list("/", nullptr, "missing")), "runtime error: Instanța cloud 'missing' nu a fost găsită");
}

TEST_F(Browse, TotalsTheWholeTreeOnDrive) {
    folder("top", "Proiect", "root");
    file("a", "a.bin", "top", "10");
    f.google.add_file({.id = "doc", .name = "Plan", .mime_type = "application/vnd.google-apps.document",
                       .parents = {"top"}});
    // A clip of zero bytes is left out of totals as it is out of listings, so it does not raise
    // the file count.
    file("phantom", "A001.MOV", "top", "0");
    folder("sub", "Sub", "top");
    file("b", "b.bin", "sub", "5");
    folder("empty", "Gol", "sub");

    // 10 + 5 bytes. The files are a.bin, b.bin and the document, which counts although it has no
    // size; the folders are Sub and Gol, as the starting folder is not counted.
    const Json expected = {{"totalBytes", 15}, {"fileCount", 3}, {"folderCount", 2}};
    // When an id is given, the path plays no part, even one that names nothing.
    auto by_id = size_of("ignored", "top");
    ASSERT_TRUE(by_id) << error_of(by_id);
    EXPECT_EQ(*by_id, expected);
    // Comparing the text also fixes the order of the keys.
    EXPECT_EQ(by_id->dump(), R"({"totalBytes":15,"fileCount":3,"folderCount":2})");

    auto empty = size_of("", "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Json{{"totalBytes", 0}, {"fileCount", 0}, {"folderCount", 0}}));

    // Without an id, the path goes through what the listings recorded; "/" is the whole Drive.
    EXPECT_EQ(error_of(size_of("Proiect/")),
              "runtime error: Folderul 'Proiect/' nu a fost găsit. Reîncarcă lista și încearcă din nou.");
    // Records the id of Proiect. The same call failed just above for want of it.
    ASSERT_TRUE(list("/"));
    auto by_path = size_of("Proiect/");
    ASSERT_TRUE(by_path) << error_of(by_path);
    EXPECT_EQ(*by_path, expected);
    // The number of requests so far is also the index of the next one, which is the first the
    // total sends.
    const std::size_t before = f.google.requests_to(kFiles).size();
    ASSERT_TRUE(size_of("/"));
    EXPECT_EQ(f.google.requests_to(kFiles)[before].params.find("q")->second, "'root' in parents and trashed = false");

    // A path listed in two modes takes My Drive's id first.
    f.google.script(kFiles, {{200, R"({"files":[{"id":"sub","name":"Proiect","mimeType":")" + kFolderMime +
                                       R"("}]})"}});
    // Now /Proiect is also recorded under the shared items, with the id of Sub. A total taken from
    // that one would be 5 bytes, 1 file and 1 folder, so the check can tell which id was used.
    ASSERT_TRUE(list("/", "shared-with-me"));
    auto first_mode = size_of("/Proiect");
    ASSERT_TRUE(first_mode);
    EXPECT_EQ(*first_mode, expected);
}

TEST_F(Browse, RefusesABadFolderIdBeforeAnyRequest) {
    // Empty, with a space, with dots and a slash, with a quote that would end the text inside a
    // query, and too long at 129 characters.
    for (const std::string& bad : std::vector<std::string>{"", "a b", "../x", "x'", std::string(129, 'a')}) {
        EXPECT_EQ(error_of(size_of("/x", bad)), "runtime error: Identificator Google Drive invalid: '" + bad + "'");
        EXPECT_EQ(error_of(folders(bad)), "runtime error: Identificator Google Drive invalid: '" + bad + "'");
    }
    // Ten refusals and not one listing request.
    EXPECT_TRUE(f.google.requests_to(kFiles).empty());
}

TEST_F(Browse, CountsOneLevelOfTheDemonstrationProvider) {
    add_instance("s3-1", "s3");
    auto root = size_of("/", nullptr, "s3-1");
    ASSERT_TRUE(root) << error_of(root);
    // Only the top level is counted, unlike on Drive, where the whole tree is walked.
    EXPECT_EQ(*root, (Json{{"totalBytes", 1432400000}, {"fileCount", 2}, {"folderCount", 2}}));

    const std::filesystem::path local = f.home.path() / "cloud";
    std::filesystem::create_directories(local / "Sub" / "Deep");
    { std::ofstream(local / "a.bin") << "12345"; }
    { std::ofstream(local / "Sub" / "b.bin") << "1234567"; }
    // With a root given, the demonstration provider reads that folder on disk.
    add_instance("local-1", "s3", local.string());
    auto counted = size_of("/", nullptr, "local-1");
    ASSERT_TRUE(counted) << error_of(counted);
    // Only a.bin (5 bytes) and the folder Sub count; b.bin and Deep lie one level further down.
    EXPECT_EQ(*counted, (Json{{"totalBytes", 5}, {"fileCount", 1}, {"folderCount", 1}}));
    // The path climbs out of Sub and then out of the root itself, so it is refused.
    EXPECT_FALSE(size_of("/Sub/../..", nullptr, "local-1"));
}

TEST_F(Browse, PicksFoldersFromEveryRootSorted) {
    folder("f-b", "Beta", "root");
    folder("f-a", "Alfa", "root");
    // Named like a folder but a file, so the picker must leave it out.
    file("x", "Alfa.txt", "root");
    folder("s-1", "Partajat", "nowhere", true);
    f.google.add_file({.id = "s-file", .name = "nu.jpg", .parents = {"nowhere"}, .shared_with_me = true});
    for (const auto& [id, name] : {std::pair{"d-g", "gamma"}, {"d-b", "Beta"}, {"d-a", "alpha"}, {"d-b2", "beta"}})
        f.google.add_shared_drive(id, name);
    // Two entries a page spread the four shared drives over two requests, so they must be sorted
    // after all pages are in, not page by page.
    f.google.set_page_cap(2);

    auto root = folders("root");
    ASSERT_TRUE(root) << error_of(root);
    // The picker gets id and name only, not the full entries of a listing.
    EXPECT_EQ(*root, (Json{{{"id", "f-a"}, {"name", "Alfa"}}, {{"id", "f-b"}, {"name", "Beta"}}}));
    auto seen = f.google.requests_to(kFiles);
    EXPECT_EQ(seen.back().params.find("q")->second,
              "'root' in parents and mimeType = '" + kFolderMime + "' and trashed = false");
    EXPECT_EQ(seen.back().params.find("fields")->second, "nextPageToken,files(id,name)");
    EXPECT_EQ(seen.back().params.find("orderBy")->second, "name");

    auto shared = folders("shared-with-me");
    ASSERT_TRUE(shared);
    EXPECT_EQ(names(*shared), std::vector<std::string>{"Partajat"});
    EXPECT_EQ(last_query(), "sharedWithMe = true and mimeType = '" + kFolderMime + "' and trashed = false");

    auto drives = folders("shared-drives");
    ASSERT_TRUE(drives) << error_of(drives);
    // Sorted without regard to case: by plain character order Beta would come before alpha.
    EXPECT_EQ(names(*drives), (std::vector<std::string>{"alpha", "Beta", "beta", "gamma"}));
    EXPECT_EQ(f.google.requests_to("/drive/v3/drives").size(), 2u);

    add_instance("s3-1", "s3");
    EXPECT_EQ(error_of(folders("root", "s3-1")),
              "runtime error: Selectarea folderului de destinație este disponibilă doar pentru Google Drive.");
}

TEST_F(Browse, CreatesAFolderWithATrimmedName) {
    auto made = create("root", "  Proiect nou \t");
    ASSERT_TRUE(made) << error_of(made);
    // Blanks and the tab around the name are gone, both in the answer and in the body sent to
    // Drive.
    EXPECT_EQ(made->dump(), R"({"id":"folder-1","name":"Proiect nou"})");
    std::vector<tarnel::testing::FakeGoogle::Seen> sent;
    for (auto& seen : f.google.requests_to(kFiles))
        if (seen.method == "POST") sent.push_back(seen);
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as text, so the order of its keys counts too.
    EXPECT_EQ(sent[0].body, R"({"mimeType":"application/vnd.google-apps.folder","name":"Proiect nou","parents":["root"]})");
    EXPECT_EQ(sent[0].param_order, (std::vector<std::string>{"supportsAllDrives", "fields"}));
    EXPECT_EQ(sent[0].params.find("fields")->second, "id,name");
    EXPECT_EQ(sent[0].authorization, "Bearer ya29.fresh");
    auto listed = folders("root");
    ASSERT_TRUE(listed);
    EXPECT_EQ(names(*listed), std::vector<std::string>{"Proiect nou"});
    ASSERT_TRUE(create("folder-1", "a\\b"));   // a backslash is a name character

    add_instance("s3-1", "s3");
    add_instance("drive-out", "gdrive");
    // Where a request has several faults, the message shows which check comes first: the one for
    // s3-1 has a bad parent and a bad name as well, yet is told about its provider.
    const std::pair<app::CommandOutcome, std::string> refused[] = {
        {create("root", "   "), "Numele folderului este invalid (gol sau conține '/')."},
        {create("root", "a/b"), "Numele folderului este invalid (gol sau conține '/')."},
        {create("bad id", "ok"), "Identificator Google Drive invalid: 'bad id'"},
        {create("bad id", "a/b", "s3-1"), "Crearea folderelor este disponibilă doar pentru Google Drive."},
        {create("root", "ok", "missing"), "Instanța cloud 'missing' nu a fost găsită"},
        {create("root", "ok", "drive-out"), "Contul Google nu este autentificat. Reconectează instanța cloud."},
    };
    for (const auto& [outcome, message] : refused) EXPECT_EQ(error_of(outcome), "runtime error: " + message);
    // The two folders made above; none of the six refusals was sent.
    EXPECT_EQ(posts(), 2u);
}

TEST_F(Browse, RetriesFolderCreationLikeEveryDriveRequest) {
    const std::string rate = R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})";
    // Three answers worth another try: 429, 503, and a 403 whose reason is a rate limit. The
    // fourth attempt finds the script used up and succeeds.
    f.google.script(kFiles, {{429, "slow down", false, "POST"}, {503, "busy", false, "POST"}, {403, rate, false, "POST"}});
    auto made = create("root", "Dupa reincercari");
    ASSERT_TRUE(made) << error_of(made);
    EXPECT_EQ(posts(), 4u);
    const auto sleeps = f.sleeper->sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        // The wait doubles each time, with less than 250 ms added: 1000 to 1249 ms, then from
        // 2000, then from 4000.
        EXPECT_GE(sleeps[i], std::chrono::milliseconds(1000 << i));
        EXPECT_LT(sleeps[i], std::chrono::milliseconds((1000 << i) + 250));
    }

    // These are final. A 403 is judged by its reason, so this one ends at once while the rate
    // limit above was tried again.
    const std::pair<int, std::string> final_answers[] = {
        {404, R"({"error":{"code":404,"message":"File not found: nope"}})"},
        {403, R"({"error":{"errors":[{"reason":"insufficientFilePermissions"}]}})"},
    };
    for (const auto& [status, body] : final_answers) {
        const std::size_t before = posts();
        f.google.script(kFiles, {{status, body, false, "POST"}});
        EXPECT_EQ(error_of(create("nope", "X")),
                  fmt::format("runtime error: Creare folder Google Drive: HTTP {} — {}",
                              drive::status_text(static_cast<std::uint16_t>(status)), body));
        // One request only, with no second try.
        EXPECT_EQ(posts(), before + 1);
    }

    // Seven attempts at most.
    std::vector<tarnel::testing::FakeGoogle::Reply> busy(7, {500, "down", false, "POST"});
    f.google.script(kFiles, busy);
    const std::size_t before = posts();
    EXPECT_EQ(error_of(create("root", "X")),
              "runtime error: Creare folder Google Drive: HTTP 500 Internal Server Error — down");
    // An eighth attempt would have found the script empty and succeeded, so the error also shows
    // where the tries stop.
    EXPECT_EQ(posts(), before + 7);
}

TEST_F(Browse, AFolderDriveMadeBeforeFailingIsTakenNotMadeAgain) {
    folder("old", "Footage", "root");   // the user's own, which a new one must not be taken for
    // The server makes the folder and then answers 503, so the client hears of a failure that did
    // its work.
    f.google.answer_after_creating({{503, "busy"}});
    auto made = create("root", "Footage");
    ASSERT_TRUE(made) << error_of(made);
    // No second POST: the folder already made is found and returned. Sending again would have left
    // a third Footage.
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(folders_named("Footage"), 2u);
    EXPECT_NE((*made)["id"], "old");
    EXPECT_EQ((*made)["name"], "Footage");

    // A reply lost on the way, after the folder was made.
    f.google.answer_after_creating({tarnel::testing::FakeGoogle::Reply::dropped()});
    auto again = create("root", "Reel");
    ASSERT_TRUE(again) << error_of(again);
    // A lost connection leaves the same doubt as a 503 and is settled the same way.
    EXPECT_EQ(folders_named("Reel"), 1u);
    EXPECT_EQ(posts(), 2u);

    // A failure before anything was made is sent again as always.
    f.google.script(kFiles, {{503, "busy", false, "POST"}});
    ASSERT_TRUE(create("root", "Sunet"));
    EXPECT_EQ(folders_named("Sunet"), 1u);
    // Two more than before: the one answered 503, which made nothing, and the one that made Sunet.
    EXPECT_EQ(posts(), 4u);
}

TEST_F(Browse, AListingWhosePageTokenComesBackEndsWithAnError) {
    file("a", "a.mov", "root");
    const std::string page = R"({"nextPageToken":"again","files":[]})";
    // The first page hands out the token and the second hands out the same one again, which is
    // where the listing must stop. The third reply is there so that a client that went on would be
    // seen doing so.
    f.google.script(kFiles, {{200, page}, {200, page}, {200, page}});
    EXPECT_EQ(error_of(list("/")),
              "runtime error: Listare Google Drive: Google Drive a trimis din nou un token de pagină primit deja; "
              "lista nu se încheie");
    EXPECT_EQ(f.google.requests_to(kFiles).size(), 2u);
    f.google.script(kFiles, {{200, page}, {200, page}});
    // The walk for a total reads its pages under the same rule.
    EXPECT_TRUE(error_of(size_of("/", "root")).starts_with("runtime error: Listare Google Drive: Google Drive a trimis"));
}

TEST_F(Browse, AnAccountWhoseSignInIsGoneIsToldSoNotShownSampleFiles) {
    // Expiring at this very moment, the stored access token cannot be used as it is, so each call
    // has to try the refresh token.
    const auto expired = static_cast<std::uint64_t>(f.now_seconds());
    add_instance("revoked", "gdrive");
    f.store_credentials("revoked", {.client_id = "c", .client_secret = "s", .auth_code = "used-code",
                                    .access_token = "ya29.old", .refresh_token = "revoked-token",
                                    .expires_at = expired});
    add_instance("never", "gdrive");
    // Client details but no code and no tokens: this connection was set up and never signed in.
    f.store_credentials("never", {.client_id = "c", .client_secret = "s"});
    const std::string lost = std::string("runtime error: ") + drive::kNotSignedIn;
    EXPECT_EQ(error_of(list("/", nullptr, "revoked")), lost);
    EXPECT_EQ(error_of(list("/Proiecte_2026", nullptr, "revoked")), lost);
    EXPECT_EQ(error_of(size_of("/", nullptr, "revoked")), lost);
    // Giving a folder id does not get round the sign-in.
    EXPECT_EQ(error_of(size_of("/Proiecte_2026", "root", "revoked")), lost);
    EXPECT_EQ(error_of(folders("root", "revoked")), lost);
    EXPECT_EQ(error_of(create("root", "X", "revoked")), lost);
    // The lost sign-in is found out before any listing or creation is sent.
    EXPECT_TRUE(f.google.requests_to(kFiles).empty());

    // A token endpoint that cannot be reached is said as such, not as a lost sign-in.
    f.client->endpoints.token_url = "http://127.0.0.1:9/token";
    // Only the start is compared, as the rest of the text depends on how the connection failed.
    EXPECT_TRUE(error_of(list("/", nullptr, "revoked"))
                    .starts_with("runtime error: Eroare conexiune la token endpoint Google: "));

    // Only a connection that never signed in gets the sample tree.
    add_instance("drive-out", "gdrive");
    // One has client details stored and the other no credentials at all; both count as never
    // signed in.
    for (const std::string id : {"never", "drive-out"}) {
        auto answer = list("/", nullptr, id);
        ASSERT_TRUE(answer) << error_of(answer);
        EXPECT_FALSE(answer->empty()) << id;
        EXPECT_TRUE(size_of("/", nullptr, id)) << id;
    }
}
