/*
 * Checks Drive listings against a fake Google server: paged file and shared-drive lists, the
 * recursive folder walk, path normalising and the folder-id cache. The tests seed the fake with
 * files or script raw replies for a path, call the client, and then look at both the result and
 * the requests the fake recorded. Scripted replies are used up in order before the fake goes back
 * to answering from its seeded files. The recorded requests add up within a test, so each count
 * covers everything sent since that test began.
 */
#include "drive/folder_walk.hpp"
#include "drive/listing.hpp"

#include <gtest/gtest.h>

#include "fakes/drive_fixture.hpp"

using namespace tarnel;
using namespace tarnel::drive;
using tarnel::testing::DriveFixture;
using File = tarnel::testing::FakeGoogle::File;

namespace {

const std::string kInstance = "cloud-1";
// A std::string rather than the bare constant, so that it can be joined with raw literals in the
// scripted JSON below.
const std::string kFolderMime(DRIVE_FOLDER_MIME);
// Google returns only the fields a mask names, so nextPageToken has to be listed beside files;
// without it a listing would end after its first page.
const std::string kListingFields = "nextPageToken,files(id,name,mimeType,size,modifiedTime,md5Checksum,thumbnailLink)";

class Listing : public ::testing::Test {
protected:
    DriveFixture f;
    // A request for an instance with no stored sign-in fails before anything is sent, so the
    // sign-in comes before every test body.
    void SetUp() override { f.sign_in(kInstance); }

    void folder(const std::string& id, const std::string& name, const std::string& parent) {
        f.google.add_file({.id = id, .name = name, .mime_type = kFolderMime, .parents = {parent}});
    }
    // The size is text because Drive sends it as a JSON string, and that lets tests pass odd
    // values such as "+5". The checksum is built from the id, so "inner" can be recognised later
    // by "md5-inner".
    void file(const std::string& id, const std::string& name, const std::string& parent,
              std::optional<std::string> size = "10") {
        f.google.add_file({.id = id, .name = name, .size = std::move(size), .md5 = "md5-" + id, .parents = {parent}});
    }
    // The base is put in front of each path: with "Base", the file notes.txt comes back as
    // "Base/notes.txt".
    Result<std::vector<RemoteFile>> walk(const std::string& folder_id, const std::string& base = "") {
        return collect_drive_folder_files(f.client, kInstance, folder_id, base);
    }
};

std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.relative_path);
    return out;
}

}  // namespace

TEST_F(Listing, FetchesEveryPageWithTheQueryInOrder) {
    // 2500 files at 1000 a page come as 1000 + 1000 + 500, hence three requests.
    for (int i = 0; i < 2500; ++i) file("f" + std::to_string(i), "n" + std::to_string(i), "root");
    f.google.set_page_cap(1000);
    auto items = list_drive_files(*f.client, kInstance, "'root' in parents and trashed = false", kListingFields,
                                  "folder,name");
    ASSERT_TRUE(items) << items.error().display();
    EXPECT_EQ(items->size(), 2500u);
    auto seen = f.google.requests_to("/drive/v3/files");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].param_order, (std::vector<std::string>{"q", "fields", "pageSize", "supportsAllDrives",
                                                             "includeItemsFromAllDrives", "orderBy"}));
    // The token is added after all the fixed parameters, so on the second page it follows even
    // orderBy.
    EXPECT_EQ(seen[1].param_order.back(), "pageToken");
    EXPECT_EQ(seen[0].params.find("pageSize")->second, "1000");
    EXPECT_EQ(seen[0].params.find("q")->second, "'root' in parents and trashed = false");

    // With no order given, the parameter is left out altogether, not sent empty.
    auto unordered = list_drive_files(*f.client, kInstance, "sharedWithMe = true and trashed = false", kListingFields,
                                      std::nullopt);
    ASSERT_TRUE(unordered);
    EXPECT_EQ(f.google.requests_to("/drive/v3/files").back().params.count("orderBy"), 0u);
}

TEST_F(Listing, EndsOnAnEmptyTokenAndFailsOnAnUnreadableLaterPage) {
    // An empty token ends the listing just as an absent one does.
    f.google.script("/drive/v3/files", {{200, R"({"files":[{"id":"a","name":"A"}],"nextPageToken":""})"}});
    auto one = list_drive_files(*f.client, kInstance, "q", "fields", std::nullopt);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);

    // A page without "files" adds nothing but is no error, and its token is still accepted: the
    // three pages give 1 + 0 + 0 entries.
    f.google.script("/drive/v3/files", {{200, R"({"files":[{"id":"a","name":"A"}],"nextPageToken":"p2"})"},
                                        {200, R"({"nextPageToken":"p3"})"},
                                        {200, R"({})"}});
    auto missing_files = list_drive_files(*f.client, kInstance, "q", "fields", std::nullopt);
    ASSERT_TRUE(missing_files);
    EXPECT_EQ(missing_files->size(), 1u);

    // Only the start of each message is compared, as the rest is the JSON parser's own detail. The
    // last body shows that a size sent as a JSON number is refused.
    const std::pair<std::string, std::string> broken[] = {
        {"not json", "Eroare parsare listă fișiere Google Drive: "},
        {R"({"files":[{"id":"a"}]})", "Eroare parsare listă fișiere Google Drive: missing field `name`"},
        {R"({"files":[{"id":"a","name":"A","name":"B"}]})", "Eroare parsare listă fișiere Google Drive: duplicate field `name`"},
        {R"({"files":[{"id":"a","name":"A","size":12}]})", "Eroare parsare listă fișiere Google Drive: invalid type"},
    };
    for (const auto& [body, prefix] : broken) {
        // The bad body is always the second page, so the error must win over the good entry
        // already read; no partial list is returned.
        f.google.script("/drive/v3/files", {{200, R"({"files":[{"id":"a","name":"A"}],"nextPageToken":"p2"})"},
                                            {200, body}});
        auto failed = list_drive_files(*f.client, kInstance, "q", "fields", std::nullopt);
        ASSERT_FALSE(failed) << body;
        EXPECT_TRUE(failed.error().display().starts_with("runtime error: " + prefix)) << failed.error().display();
    }
}

TEST_F(Listing, ListsSharedDrivesAcrossPagesAndSortsThem) {
    f.google.add_shared_drive("d1", "beta");
    f.google.add_shared_drive("d2", "Alpha");
    f.google.add_shared_drive("d3", "alpha");
    // Three drives at two a page need two requests.
    f.google.set_page_cap(2);
    auto drives = list_shared_drives(*f.client, kInstance);
    ASSERT_TRUE(drives) << drives.error().display();
    EXPECT_EQ(f.google.requests_to("/drive/v3/drives").size(), 2u);
    EXPECT_EQ(f.google.requests_to("/drive/v3/drives")[0].param_order,
              (std::vector<std::string>{"pageSize", "fields"}));
    // The request carries no order, so the sorting is done here, after all pages are joined.
    sort_drive_folders(*drives);
    std::vector<std::string> names;
    for (const auto& d : *drives) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

    // One drive without a name fails the whole listing.
    f.google.script("/drive/v3/drives", {{200, R"({"drives":[{"id":"x"}]})"}});
    auto broken = list_shared_drives(*f.client, kInstance);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().display().starts_with("runtime error: Eroare parsare unități partajate: "));
}

TEST_F(Listing, WalksAnEmptyFolderWithOneListing) {
    // Nothing is seeded under this id; the walk has to ask once to learn that.
    auto files = walk("empty");
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
    EXPECT_EQ(f.google.requests_to("/drive/v3/files").size(), 1u);
}

TEST_F(Listing, WalksTheTreeWithSafeRelativePaths) {
    folder("p", "Proiect", "top");
    // Both files are empty, but only CLIP.MOV is dropped from the result: a zero size alone does
    // not exclude a file. The folder x.mp4 stays despite its video-like name.
    file("clip", "CLIP.MOV", "top", "0");
    file("notes", "notes.txt", "top", "0");
    folder("xmp4", "x.mp4", "top");
    // Google's own documents have no size; the walk keeps them and reports 0.
    f.google.add_file({.id = "doc", .name = "Plan", .mime_type = "application/vnd.google-apps.document",
                       .parents = {"top"}});
    // A name of "." would point at the directory itself, so it becomes "_". The size text "+5" is
    // read as 5.
    file("dot", ".", "p", "+5");
    // The slash would add a directory level that Drive does not have, so it becomes "_".
    file("slash", "a/b", "p", "99999999999999999999");
    folder("deep", "Deep", "p");
    file("inner", "inner.wav", "deep", "7");

    auto files = walk("top", "Base");
    ASSERT_TRUE(files) << files.error().display();
    std::map<std::string, RemoteFile> by_id;
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < files->size(); ++i) {
        by_id[(*files)[i].id] = (*files)[i];
        position[(*files)[i].id] = i;
    }
    // The two counts must come before the lookups below, because operator[] on a map inserts a
    // missing key. The eight are p, notes, xmp4, doc, dot, slash, deep and inner.
    EXPECT_EQ(by_id.count("clip"), 0u);
    EXPECT_EQ(by_id.size(), 8u) << ::testing::PrintToString(paths(*files));
    EXPECT_EQ(by_id["notes"].relative_path, "Base/notes.txt");
    EXPECT_TRUE(by_id["xmp4"].is_folder);
    EXPECT_EQ(by_id["doc"].size, 0u);
    EXPECT_EQ(by_id["doc"].mime_type, "application/vnd.google-apps.document");
    EXPECT_FALSE(by_id["doc"].is_folder);
    EXPECT_EQ(by_id["dot"].relative_path, "Base/Proiect/_");
    EXPECT_EQ(by_id["dot"].size, 5u);
    EXPECT_EQ(by_id["slash"].relative_path, "Base/Proiect/a_b");
    EXPECT_EQ(by_id["slash"].size, 0u);   // beyond 64 bits
    EXPECT_EQ(by_id["inner"].relative_path, "Base/Proiect/Deep/inner.wav");
    EXPECT_EQ(by_id["inner"].md5_checksum, "md5-inner");
    // A folder must come before what it holds; the order among siblings is left open.
    EXPECT_LT(position["p"], position["dot"]);
    EXPECT_LT(position["deep"], position["inner"]);
    // The walk asks for its own, shorter field list, without modifiedTime and thumbnailLink.
    EXPECT_EQ(f.google.requests_to("/drive/v3/files")[0].params.find("fields")->second,
              "nextPageToken,files(id,name,mimeType,size,md5Checksum)");
    EXPECT_EQ(f.google.requests_to("/drive/v3/files")[0].params.count("orderBy"), 0u);
}

TEST_F(Listing, KeepsAtMostEightListingsInFlight) {
    for (int i = 0; i < 9; ++i) {
        folder("sub" + std::to_string(i), "S" + std::to_string(i), "top");
        file("f" + std::to_string(i), "clip.mov", "sub" + std::to_string(i));
    }
    // A ninth listing in flight would be seen; eight are waited for, so they are seen too. The
    // hold is long enough for eight requests to start on a loaded two-core machine.
    f.google.hold_listings_until(kMaxListingsInFlight + 1, std::chrono::milliseconds(3000));
    auto files = walk("top");
    ASSERT_TRUE(files) << files.error().display();
    // Nine folders and nine files make 18 entries; one listing of "top" and one for each folder
    // make 10 requests.
    EXPECT_EQ(files->size(), 18u);
    EXPECT_EQ(f.google.requests_to("/drive/v3/files").size(), 10u);
    // Equality checks both sides: the limit is kept, and it is really reached.
    EXPECT_EQ(f.google.max_concurrent_listings(), kMaxListingsInFlight);
}

TEST_F(Listing, AFailingListingFailsTheWholeWalk) {
    for (int i = 0; i < 5; ++i) folder("sub" + std::to_string(i), "S", "top");
    // The scripted first reply replaces the seeded five folders with two. Whichever of their
    // listings arrives first takes the 404, and since the message names neither folder the result
    // is the same either way.
    f.google.script("/drive/v3/files", {{200, R"({"files":[{"id":"sub0","name":"S","mimeType":")" + kFolderMime +
                                                   R"("},{"id":"sub1","name":"S","mimeType":")" + kFolderMime + R"("}]})"},
                                        {404, "File not found: sub"}});
    auto files = walk("top");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().display(), "runtime error: Listare Google Drive: HTTP 404 Not Found — File not found: sub");
}

TEST_F(Listing, ChecksEveryFolderIdBeforeItGoesIntoAQuery) {
    // The quote would close the id's string inside the query and turn the rest into query syntax.
    // The check comes first, so not even one request goes out.
    auto bad = walk("x' or name contains '");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "runtime error: Identificator Google Drive invalid: 'x' or name contains ''");
    EXPECT_TRUE(f.google.requests().empty());

    // Ids read from a reply pass the same check before they are listed: only the request for "top"
    // is sent.
    f.google.script("/drive/v3/files",
                    {{200, R"({"files":[{"id":"a' or '1","name":"S","mimeType":")" + kFolderMime + R"("}]})"}});
    auto from_reply = walk("top");
    ASSERT_FALSE(from_reply);
    EXPECT_EQ(from_reply.error().display(), "runtime error: Identificator Google Drive invalid: 'a' or '1'");
    EXPECT_EQ(f.google.requests_to("/drive/v3/files").size(), 1u);
}

TEST(RemotePaths, NormalizeToOneForm) {
    // Outer blanks go, backslashes become slashes, one leading slash is ensured and trailing ones
    // are dropped. A path with nothing left is the root, "/".
    const std::pair<std::string, std::string> cases[] = {
        {" Proiect\\Clipuri\\ ", "/Proiect/Clipuri"}, {"a/", "/a"}, {"", "/"}, {"/", "/"},
        {"//", "/"}, {"\\\\", "/"}, {"/a/b", "/a/b"}, {"\t", "/"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(normalize_remote_path(path), expected) << path;
}

TEST(FolderIdLookup, TriesTheModesInOrderForOneInstanceOnly) {
    DriveFixture f;
    auto& cache = f.client->folder_ids;
    EXPECT_EQ(lookup_cached_folder_id(*f.client, "a", "/"), "root");
    // The entries go in from the weakest mode to the strongest, so each insert must take over from
    // the one before: my-drive wins over shared-with-me, which wins over shared-drives.
    cache.insert(FolderIdCache::key("a", "shared-drives", "/Echipa"), "drive-1");
    EXPECT_EQ(lookup_cached_folder_id(*f.client, "a", "/Echipa"), "drive-1");
    cache.insert(FolderIdCache::key("a", "shared-with-me", "/Echipa"), "shared-1");
    EXPECT_EQ(lookup_cached_folder_id(*f.client, "a", "/Echipa"), "shared-1");
    cache.insert(FolderIdCache::key("a", "my-drive", "/Echipa"), "mine-1");
    EXPECT_EQ(lookup_cached_folder_id(*f.client, "a", "/Echipa"), "mine-1");
    // The instance is part of the key, so "b" does not see the folders cached for "a".
    EXPECT_EQ(lookup_cached_folder_id(*f.client, "b", "/Echipa"), std::nullopt);
    EXPECT_EQ(lookup_cached_folder_id(*f.client, "a", "/Altceva"), std::nullopt);
}
