#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "fakes/media_fixtures.hpp"
#include "fakes/mounts.hpp"
#include "platform/child_process.hpp"
#include "thumbnail/thumbnail.hpp"
#include "util/base64.hpp"

namespace tarnel::thumbnail {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kPngDataUrl = "data:image/png;base64,iVBORw0KGgo";   // the PNG signature

void make_media(const fs::path& file, const std::string& source) {
    fs::create_directories(file.parent_path());
    const bool video = file.extension() == ".mp4";
    auto made = platform::run_process({.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                                                "-frames:v", video ? "10" : "1", "-pix_fmt", video ? "yuv420p" : "yuvj420p",
                                                file.string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->standard_error : made.error().display());
}

class Thumbnails : public ::testing::Test {
protected:
    void SetUp() override {
        make_media(media / "clip.mp4", "testsrc=size=320x240:rate=10");
        make_media(media / "photo.jpg", "testsrc2=size=200x150");
        // A stand-in that records every run and hands it to the real tool.
        testing::write_tool(tools.path(), "ffmpegthumbnailer",
                            "printf '%s\\n' \"$*\" >> " + (tools.path() / "runs.log").string() +
                                "\nexec /usr/bin/ffmpegthumbnailer \"$@\"");
    }

    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_text(tools.path() / "runs.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path cache() const { return home / "Library/Caches/com.quorvel.tarnel/thumbnails"; }

    TempDir home_folder, media_folder, tools;
    const fs::path& home = home_folder.path();
    const fs::path& media = media_folder.path();
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv path_env{"PATH", testing::path_with_first(tools.path())};
};

TEST_F(Thumbnails, RealVideoAndPhotoBecomePngDataUrlsInTheCache) {
    for (const char* name : {"clip.mp4", "photo.jpg"}) {
        auto url = get_media_thumbnail_blocking((media / name).string(), std::nullopt);
        ASSERT_TRUE(url) << url.error().display();
        EXPECT_TRUE(url->starts_with(kPngDataUrl)) << url->substr(0, 40);
        EXPECT_EQ(url->size() % 4, ("data:image/png;base64,"sv).size() % 4) << "padded Base64";
    }
    const fs::path folder = cache() / (path_hash((media / "clip.mp4").string()) + "_256");
    ASSERT_TRUE(fs::is_directory(folder));
    std::size_t images = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_TRUE(entry.path().filename().string().starts_with("clip.mp4.")) << entry.path();
        EXPECT_EQ(entry.path().extension(), ".png") << "no partial image is left behind";
        ++images;
    }
    EXPECT_EQ(images, 1u);
}

TEST_F(Thumbnails, RequestedSizeIsClampedAndBucketedPerFile) {
    struct Case {
        std::optional<std::uint32_t> size;
        const char* tool_size;
        const char* bucket;
    };
    const Case cases[] = {{std::nullopt, "256", "_256"}, {100, "100", "_256"}, {257, "257", "_1024"},
                          {300, "300", "_1024"},         {2000, "1024", "_1024"}, {10, "64", "_256"}};
    int i = 0;
    for (const auto& c : cases) {
        const fs::path source = media / ("f" + std::to_string(i++)) / "photo.jpg";
        fs::create_directories(source.parent_path());
        fs::copy_file(media / "photo.jpg", source);
        ASSERT_TRUE(get_media_thumbnail_blocking(source.string(), c.size));
        const std::string run = runs().back();
        EXPECT_NE(run.find(std::string("-s ") + c.tool_size + " "), std::string::npos) << run;
        EXPECT_NE(run.find("-i " + source.string() + " "), std::string::npos) << run;
        EXPECT_TRUE(fs::is_directory(cache() / (path_hash(source.string()) + c.bucket))) << c.bucket;
    }
    EXPECT_EQ(size_bucket(256), 256u);
    EXPECT_EQ(size_bucket(257), 1024u);
}

TEST_F(Thumbnails, ACachedImageIsServedUntilTheSourceChanges) {
    const std::string source = (media / "photo.jpg").string();
    auto first = get_media_thumbnail_blocking(source, 100);
    ASSERT_TRUE(first);
    auto again = get_media_thumbnail_blocking(source, 200);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "the 100-pixel image serves the whole bucket";
    EXPECT_EQ(runs().size(), 1u) << "no second tool run";

    struct stat st{};
    ::stat(source.c_str(), &st);
    testing::set_mtime(source, st.st_mtim.tv_sec + 60);
    ASSERT_TRUE(get_media_thumbnail_blocking(source, 200));
    EXPECT_EQ(runs().size(), 2u) << "a newer source is made again";
}

TEST_F(Thumbnails, AnotherFileAtTheSamePathNeverShowsTheOldImageEvenWhenOlder) {
    // A second card at the same mount point: same path, other content, an older time.
    const std::string source = (media / "card/DCIM/IMG_0001.JPG").string();
    fs::create_directories(fs::path(source).parent_path());
    fs::copy_file(media / "photo.jpg", source);
    testing::set_mtime(source, 2'000'000'000);
    auto first = get_media_thumbnail_blocking(source, std::nullopt);
    ASSERT_TRUE(first);

    fs::remove(source);
    make_media(fs::path(source).parent_path() / "other.jpg", "color=c=red:size=64x64");
    fs::rename(fs::path(source).parent_path() / "other.jpg", source);
    testing::set_mtime(source, 1'500'000'000);
    auto second = get_media_thumbnail_blocking(source, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(Thumbnails, SameNameInTwoFoldersGetsTwoCacheFolders) {
    for (const char* folder : {"a", "b"}) {
        fs::create_directories(media / folder);
        fs::copy_file(media / "photo.jpg", media / folder / "IMG_0001.JPG");
        ASSERT_TRUE(get_media_thumbnail_blocking((media / folder / "IMG_0001.JPG").string(), std::nullopt));
    }
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_NE(path_hash((media / "a/IMG_0001.JPG").string()), path_hash((media / "b/IMG_0001.JPG").string()));
    EXPECT_EQ(path_hash("/Volumes/CARD/x"), path_hash("/Volumes/CARD/x"));
    EXPECT_EQ(path_hash("").size(), 16u);
}

TEST_F(Thumbnails, AHangingToolIsKilledAndLaterRequestsStillWork) {
    testing::write_tool(tools.path(), "ffmpegthumbnailer", "sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto hung = get_media_thumbnail_blocking((media / "clip.mp4").string(), std::nullopt,
                                             {.timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().display(),
              "runtime error: Execuția ffmpegthumbnailer a eșuat: oprit după 300 ms fără rezultat");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ThumbnailOptions{}.timeout, std::chrono::seconds(30));

    testing::write_tool(tools.path(), "ffmpegthumbnailer", "exec /usr/bin/ffmpegthumbnailer \"$@\"");
    EXPECT_TRUE(get_media_thumbnail_blocking((media / "clip.mp4").string(), std::nullopt));
}

TEST_F(Thumbnails, ToolFailureAndStartFailure) {
    testing::write_tool(tools.path(), "ffmpegthumbnailer", "echo 'cannot decode' >&2; exit 1");
    auto failed = get_media_thumbnail_blocking((media / "photo.jpg").string(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "runtime error: Nicio miniatură disponibilă pentru photo.jpg");

    ScopedEnv only_empty_path{"PATH", (home / "empty-bin").string()};
    auto missing_tool = get_media_thumbnail_blocking((media / "clip.mp4").string(), std::nullopt);
    ASSERT_FALSE(missing_tool);
    EXPECT_EQ(missing_tool.error().display(),
              "runtime error: Execuția ffmpegthumbnailer a eșuat: No such file or directory (os error 2)");
}

// The file changed and the tool fails on its new version: the image of the version before is
// still the best there is.
TEST_F(Thumbnails, AFailedRunAnswersTheOlderImageOfThatFile) {
    const std::string source = (media / "photo.jpg").string();
    auto first = get_media_thumbnail_blocking(source, std::nullopt);
    ASSERT_TRUE(first);
    struct stat st{};
    ::stat(source.c_str(), &st);
    testing::set_mtime(source, st.st_mtim.tv_sec + 60);
    testing::write_tool(tools.path(), "ffmpegthumbnailer", "echo 'cannot decode' >&2; exit 1");
    auto failed = get_media_thumbnail_blocking(source, std::nullopt);
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_EQ(*failed, *first);
    // Another file of the folder's name space is never taken for it.
    fs::copy_file(media / "photo.jpg", media / "photo.jpg.jpg");
    auto other = get_media_thumbnail_blocking((media / "photo.jpg.jpg").string(), std::nullopt);
    EXPECT_FALSE(other);
}

// Images are made one at a time in the whole process, whatever the files.
TEST_F(Thumbnails, OneImageIsMadeAtATime) {
    const fs::path busy = tools.path() / "busy";
    const fs::path overlaps = tools.path() / "overlaps.log";
    testing::write_tool(tools.path(), "ffmpegthumbnailer",
                        "mkdir '" + busy.string() + "' 2>/dev/null || echo overlap >> '" + overlaps.string() +
                            "'\nsleep 0.2\nrmdir '" + busy.string() + "' 2>/dev/null\nexec /usr/bin/ffmpegthumbnailer \"$@\"");
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back((media / ("copy" + std::to_string(i) + ".jpg")).string());
        fs::copy_file(media / "photo.jpg", names.back());
    }
    std::vector<std::thread> requests;
    std::atomic<int> made{0};
    for (const auto& name : names)
        requests.emplace_back([&made, name] { made += get_media_thumbnail_blocking(name, std::nullopt).has_value(); });
    for (auto& request : requests) request.join();
    EXPECT_EQ(made.load(), 4);
    EXPECT_FALSE(fs::exists(overlaps)) << testing::read_text(overlaps);
}

// A FIFO would hold the tool until its time runs out; a name that is not UTF-8 is a file like
// any other.
TEST_F(Thumbnails, AFifoStartsNoToolAndANameThatIsNotUtf8GetsItsImage) {
    const fs::path fifo = media / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = get_media_thumbnail_blocking(fifo.string(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: Nicio miniatură disponibilă pentru pipe.mp4");
    EXPECT_TRUE(runs().empty());

    const fs::path odd = media / "caf\xe9.jpg";
    fs::copy_file(media / "photo.jpg", odd);
    auto made = get_media_thumbnail_blocking(odd.string(), 1024);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(made->starts_with(kPngDataUrl));
}

// A link on a card may lead to any file of the machine: the tool never parses what it points to.
TEST_F(Thumbnails, ALinkToAFileOutsideTheCardStartsNoTool) {
    TempDir elsewhere;
    make_media(elsewhere.path() / "secret.jpg", "testsrc2=size=200x150");
    const fs::path link = media / "IMG_0001.JPG";
    fs::create_symlink(elsewhere.path() / "secret.jpg", link);
    auto refused = get_media_thumbnail_blocking(link.string(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: Nicio miniatură disponibilă pentru IMG_0001.JPG");
    EXPECT_TRUE(runs().empty());
}

// CARD/DCIM/101CANON -> a folder off the card: its file's path reads as one of the card's, and the
// tool must not parse it, however the card is reached.
TEST_F(Thumbnails, AFileBehindAFolderLinkOnTheCardStartsNoTool) {
    testing::CardWithFolderLink card({});
    fs::copy_file(media / "photo.jpg", card.outside_file, fs::copy_options::overwrite_existing);
    fs::copy_file(media / "photo.jpg", card.own_file, fs::copy_options::overwrite_existing);
    const ThumbnailOptions on_volumes{.volumes_root = card.volumes.path()};
    auto refused = get_media_thumbnail_blocking(card.linked_file.string(), std::nullopt, on_volumes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: Nicio miniatură disponibilă pentru IMG_0666.JPG");
    // The same card reached through the user's own link to it, from outside the volumes root.
    const fs::path via = home / "card";
    fs::create_directory_symlink(card.card.path(), via);
    refused = get_media_thumbnail_blocking((via / "DCIM/101CANON/IMG_0666.JPG").string(), std::nullopt, on_volumes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: Nicio miniatură disponibilă pentru IMG_0666.JPG");
    EXPECT_TRUE(runs().empty());

    auto own = get_media_thumbnail_blocking(card.own_file.string(), std::nullopt, on_volumes);
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_TRUE(own->starts_with(kPngDataUrl));
}

// The tool opens the path on its own: an image made while a link took the file's place is not kept.
TEST_F(Thumbnails, AnImageMadeAfterTheFileGaveWayToALinkIsNotKept) {
    TempDir elsewhere;
    make_media(elsewhere.path() / "DCIM/IMG_0001.JPG", "color=c=red:size=64x64");
    const fs::path folder = media / "DCIM";
    const fs::path source = folder / "IMG_0001.JPG";
    fs::create_directories(folder);
    fs::copy_file(media / "photo.jpg", source);
    // The stand-in swaps the card's folder for a link before the real tool opens the path.
    testing::write_tool(tools.path(), "ffmpegthumbnailer",
                        "printf '%s\\n' \"$*\" >> " + (tools.path() / "runs.log").string() + "\nmv '" + folder.string() +
                            "' '" + folder.string() + ".away'\nln -s '" + (elsewhere.path() / "DCIM").string() + "' '" +
                            folder.string() + "'\nexec /usr/bin/ffmpegthumbnailer \"$@\"");
    auto refused = get_media_thumbnail_blocking(source.string(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: Nicio miniatură disponibilă pentru IMG_0001.JPG");
    EXPECT_EQ(runs().size(), 1u);
}

// What stands at a cached image's name and is not a file of the cache's own: a folder is
// replaced and a link is never read (the image is made again); a folder that cannot go (a
// mount point) is stepped around, the image answered without being kept.
TEST_F(Thumbnails, AFolderOrALinkAtACachedImagesNameIsMadeAgainNeverRead) {
    const fs::path photo = media / "photo.jpg";
    auto first = get_media_thumbnail_blocking(photo.string(), std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    const fs::path folder = cache() / (path_hash(photo.string()) + "_256");
    fs::path image;
    for (const auto& entry : fs::directory_iterator(folder)) image = entry.path();
    ASSERT_FALSE(image.empty());
    const std::string secret = "not a picture: the user's private notes";
    testing::write_file(media / "notes.txt", std::vector<char>(secret.begin(), secret.end()));

    const std::vector<std::pair<const char*, std::function<void()>>> planted = {
        {"a folder", [&] { fs::create_directories(image / "inner"); }},
        {"a link to a file", [&] { fs::create_symlink(media / "notes.txt", image); }},
        {"a link to a folder", [&] { fs::create_directory_symlink(media, image); }},
    };
    for (const auto& [what, plant] : planted) {
        fs::remove(image);
        plant();
        const std::size_t before = runs().size();
        auto url = get_media_thumbnail_blocking(photo.string(), std::nullopt);
        ASSERT_TRUE(url) << what << ": " << url.error().display();
        EXPECT_TRUE(url->starts_with(kPngDataUrl)) << what;
        EXPECT_EQ(url->find(util::base64_encode(secret).substr(0, 20)), std::string::npos) << what;
        EXPECT_EQ(runs().size(), before + 1) << what << ": made again";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(image))) << what << ": the cache holds the image again";
        EXPECT_TRUE(fs::exists(media / "notes.txt")) << what;
        ASSERT_TRUE(get_media_thumbnail_blocking(photo.string(), std::nullopt));
        EXPECT_EQ(runs().size(), before + 1) << what << ": served from the cache after that";
    }

    fs::remove(image);
    testing::TmpfsMount stuck(1u << 20, image);
    ASSERT_TRUE(stuck.mounted());
    for (int round = 0; round < 2; ++round) {
        auto url = get_media_thumbnail_blocking(photo.string(), std::nullopt);
        ASSERT_TRUE(url) << url.error().display();
        EXPECT_TRUE(url->starts_with(kPngDataUrl));
    }
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(folder)) left += entry.path() != image;
    EXPECT_EQ(left, 0u) << "no partial image is left beside it";
}

// Like the folders of the database and the log: the cache tells which files the user looked at.
TEST_F(Thumbnails, CacheFoldersArePrivateAndALooseOneIsNarrowed) {
    const fs::path photo = media / "photo.jpg";
    const fs::path per_file = cache() / (path_hash(photo.string()) + "_256");
    auto private_folders = [&] {
        for (const fs::path& folder : {cache().parent_path(), cache(), per_file}) {
            struct stat st{};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
    };
    ASSERT_TRUE(get_media_thumbnail_blocking(photo.string(), std::nullopt));
    private_folders();
    ASSERT_EQ(::chmod(per_file.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(cache().c_str(), 0777), 0);
    ASSERT_TRUE(get_media_thumbnail_blocking(photo.string(), std::nullopt));
    private_folders();
}

// ~/Library and its Caches are the user's and other programs': the first thumbnail keeps their
// mode, and makes nothing in one that is somebody else's or a link to somebody else's.
TEST_F(Thumbnails, TheUsersFoldersAboveTheCacheKeepTheirModeAndMustBeHis) {
    const fs::path library = home / "Library";
    const fs::path caches = library / "Caches";
    fs::create_directories(caches);
    for (const fs::path& folder : {library, caches}) ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    ASSERT_TRUE(get_media_thumbnail_blocking((media / "photo.jpg").string(), std::nullopt));
    for (const fs::path& folder : {library, caches}) {
        struct stat st{};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0775u) << folder;
    }
    struct stat own{};
    ASSERT_EQ(::lstat(cache().parent_path().c_str(), &own), 0);
    EXPECT_EQ(own.st_mode & 0777, 0700u);

    fs::remove_all(caches);
    fs::create_directory(caches);
    ASSERT_EQ(::chown(caches.c_str(), 65534, 65534), 0);
    auto his = get_media_thumbnail_blocking((media / "clip.mp4").string(), std::nullopt);
    ASSERT_FALSE(his);
    EXPECT_EQ(his.error().display(),
              "runtime error: Creare cache dir eșuată: Folderul " + caches.string() + " aparține altui utilizator; refuzat");
    EXPECT_TRUE(fs::is_empty(caches));

    fs::remove(caches);
    TempDir elsewhere;
    ASSERT_EQ(::chown(elsewhere.path().c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(elsewhere.path(), caches);
    auto linked = get_media_thumbnail_blocking((media / "clip.mp4").string(), std::nullopt);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().display().starts_with("runtime error: Creare cache dir eșuată: Folderul " + caches.string()))
        << linked.error().display();
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(Thumbnails, BadPaths) {
    auto root = get_media_thumbnail_blocking("/", std::nullopt);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().display(), "runtime error: Nume de fișier invalid");
    auto parent = get_media_thumbnail_blocking((media / "..").string(), std::nullopt);
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().display(), "runtime error: Nume de fișier invalid");
    const std::string missing = (media / "nope.jpg").string();
    auto gone = get_media_thumbnail_blocking(missing, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "runtime error: Fișierul nu există: " + missing);
    EXPECT_TRUE(runs().empty());
}

TEST_F(Thumbnails, TheSharedTmpFallbackIsPrivateAndRefusedWhenTampered) {
    ScopedEnv tmp_home{"HOME", "/tmp"};
    const fs::path root = cache_root();
    EXPECT_EQ(root, fs::path("/tmp") / ("com.quorvel.tarnel-" + std::to_string(::geteuid())) / "thumbnails");
    const fs::path mine = root.parent_path();
    std::error_code ec;
    fs::remove_all(mine, ec);

    ASSERT_TRUE(get_media_thumbnail_blocking((media / "photo.jpg").string(), std::nullopt));
    struct stat st{};
    ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove_all(mine);
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), mine);
    auto linked = get_media_thumbnail_blocking((media / "photo.jpg").string(), std::nullopt);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().display().starts_with("runtime error: Creare cache dir eșuată: ")) << linked.error().display();
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    fs::remove(mine);
    fs::create_directory(mine);
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    auto foreign = get_media_thumbnail_blocking((media / "photo.jpg").string(), std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().display().starts_with("runtime error: Creare cache dir eșuată: "));
    fs::remove_all(mine, ec);
}

}  // namespace
}  // namespace tarnel::thumbnail
