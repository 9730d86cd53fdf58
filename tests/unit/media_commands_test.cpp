/*
 * Checks the folder picker, the "show in file manager" command and the media scanning commands.
 * The first fixture puts small shell scripts ahead of the system's tools in PATH; each records its
 * arguments and then prints or exits as the test asks, so a test sees both what was asked and how
 * the answer is treated. The second fixture finds a command by name in the dispatcher's table and
 * calls its body with JSON arguments, which brings in the argument checks. Some tests act as a
 * second user or mount a file system, so they need root.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/command.hpp"
#include "commands/media.hpp"
#include "fakes/media_fixtures.hpp"
#include "fakes/other_user.hpp"
#include "fakes/test_app.hpp"
#include "startup/dispatcher.hpp"

namespace tarnel::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Stand-in tools first in PATH, each recording its arguments one per line.
class StandInTools : public ::testing::Test {
protected:
    // The recording comes before the body, so the arguments are kept even when the body exits with
    // an error. Each run overwrites the record, which therefore shows the last run.
    void tool(const std::string& name, const std::string& body) {
        testing::write_tool(tools.path(), name,
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (tools.path() / (name + ".args")).string() +
                                "\n" + body);
    }
    // Empty when the tool has not run. An argument that itself holds a line break would come back
    // as two lines.
    std::vector<std::string> args_of(const std::string& name) const {
        std::vector<std::string> lines;
        if (!fs::exists(tools.path() / (name + ".args"))) return lines;
        std::istringstream in(testing::read_text(tools.path() / (name + ".args")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The shell creates the record as soon as the tool starts, even without arguments, so its
    // existence proves a run. A test that runs a tool in several rounds has to remove the record
    // between them.
    bool ran(const std::string& name) const { return fs::exists(tools.path() / (name + ".args")); }

    TempDir tools, files;
    ScopedEnv path_env{"PATH", tools.path().string() + ":/usr/bin:/bin"};
};

TEST_F(StandInTools, PickerAsksWithTheDefaultPromptAndAnswersTheFolderWithASlash) {
    tool("zenity", "printf '/home/ana/Export\\n'");
    // The line break the tool prints is dropped and a slash is added, so the answer always reads
    // as a folder.
    EXPECT_EQ(pick_folder_blocking(std::nullopt), "/home/ana/Export/");
    EXPECT_EQ(args_of("zenity"), (std::vector<std::string>{"--file-selection", "--directory",
                                                           "--title=Selectează folderul de destinație:"}));
}

// A folder whose name is not UTF-8 is answered in the form that start_transfer reads back to the
// same bytes, never as a lossy text that names another folder.
TEST_F(StandInTools, PickerAnswersAFolderThatIsNotUtf8ByteForByte) {
    // The script's printf turns \377, octal for 0xFF, into one raw byte, and that byte cannot
    // occur in UTF-8.
    tool("zenity", "printf '/media/ana/Disc\\377 nou\\n'");
    const auto chosen = pick_folder_blocking(std::nullopt);
    ASSERT_TRUE(chosen);
    // Compared after path_from_text, since the answer itself is an encoded text. The space after
    // \xff also ends the escape, which would otherwise take in any hex digits that follow.
    EXPECT_EQ(util::path_from_text(*chosen), "/media/ana/Disc\xff nou/");
}

TEST_F(StandInTools, PickerPromptTravelsLiterallyAsOneArgument) {
    tool("zenity", "printf '/\\n'");
    // Quotes, backslashes, a command substitution and backticks would each be changed or run if
    // the prompt passed through a shell. It has to arrive as one argument, byte for byte.
    const std::string prompt = "Alege \"ăsta\" \\ sau \\\" $(rm -rf /) `x`";
    EXPECT_EQ(pick_folder_blocking(prompt), "/") << "a root keeps its single slash";
    EXPECT_EQ(args_of("zenity").back(), "--title=" + prompt);
    tool("zenity", "printf '/x\\n'");
    (void)pick_folder_blocking(std::string());
    EXPECT_EQ(args_of("zenity").back(), "--title=") << "an empty prompt is used unchanged";
}

TEST_F(StandInTools, PickerCancelledFailedOrMissingAnswersNothing) {
    tool("zenity", "exit 1");
    EXPECT_EQ(pick_folder_blocking(std::nullopt), std::nullopt);
    // The tool succeeds here but prints only blanks, which counts as no choice and not as a folder
    // named by spaces.
    tool("zenity", "printf '  \\n'");
    EXPECT_EQ(pick_folder_blocking(std::nullopt), std::nullopt);
    // Hides the fixture's PATH until the end of the test. The folder is not created, so no picker
    // can be found.
    ScopedEnv no_tools{"PATH", (files.path() / "empty").string()};
    EXPECT_EQ(pick_folder_blocking(std::nullopt), std::nullopt);
}

TEST_F(StandInTools, RevealAsksTheFileManagerToSelectTheItem) {
    tool("dbus-send", "exit 0");
    tool("xdg-open", "exit 0");
    testing::write_file(files.path() / "Clip, take 1.mp4");
    auto shown = reveal_in_finder_blocking((files.path() / "Clip, take 1.mp4").string());
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    const auto args = args_of("dbus-send");
    ASSERT_FALSE(args.empty());
    EXPECT_NE(std::find(args.begin(), args.end(), "org.freedesktop.FileManager1.ShowItems"), args.end());
    // dbus-send splits an array argument at its commas, so the comma in the name must travel as
    // %2C. Left as it is, the one item would become two broken ones.
    EXPECT_NE(std::find(args.begin(), args.end(), "array:string:file://" + files.path().string() + "/Clip%2C%20take%201.mp4"),
              args.end())
        << "the comma must not split the array";
    // The opener is the fallback, so it must stay unused once the file manager has taken the
    // request.
    EXPECT_FALSE(ran("xdg-open"));
}

TEST_F(StandInTools, RevealWithoutAFileManagerOpensTheFolderNeverTheFile) {
    tool("dbus-send", "exit 1");
    tool("xdg-open", "exit 0");
    testing::write_file(files.path() / "a.mp4");
    auto shown = reveal_in_finder_blocking((files.path() / "a.mp4").string());
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    // The opener gets the folder that holds the file. Handing it the file would play or run it
    // instead of showing where it is.
    EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{files.path().string()}));

    tool("xdg-open", "exit 4");
    auto refused = reveal_in_finder_blocking((files.path() / "a.mp4").string());
    ASSERT_TRUE(refused);
    // An opener that ran and refused is an answer of false, not an error; errors are for a missing
    // path, a folder that is refused or a tool that cannot start.
    EXPECT_FALSE(*refused);
}

TEST_F(StandInTools, RevealOfAGoneFileOpensItsFolderOrFails) {
    tool("dbus-send", "exit 0");
    // The opener fails with 9 on purpose: for a file that is gone its exit code is ignored, unlike
    // in the fallback for an existing file, where it decides the answer.
    tool("xdg-open", "exit 9");
    const std::string gone = (files.path() / "deleted.mp4").string();
    auto opened = reveal_in_finder_blocking(gone);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened) << "the folder fallback answers true whatever the opener says";
    EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{files.path().string()}));
    // There is no item left to select, so the file manager is not asked, although this one would
    // have accepted.
    EXPECT_FALSE(ran("dbus-send"));

    // The first path has no existing folder to fall back to, the second has no folder part at all.
    // Both are errors that quote the path as it was given.
    for (const std::string& missing : {(files.path() / "no/such/file.mp4").string(), std::string("bare-name-that-is-absent")}) {
        auto failed = reveal_in_finder_blocking(missing);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), "runtime error: Calea '" + missing + "' nu există pe disc");
    }
}

// The opener starts a ".desktop" file's program: a path that runs through a file never gets that
// file opened, with or without a file manager on the bus.
TEST_F(StandInTools, RevealOfAPathThroughAFileNeverOpensTheFile) {
    tool("xdg-open", "exit 0");
    testing::write_file(files.path() / "evil.desktop");
    // For "evil.desktop/x" the parent is the file itself, so a fallback to the parent would hand
    // it to the opener. "evil.desktop/.." looks like the folder when worked out as text, but the
    // system cannot walk through a file, so the path does not exist.
    for (const char* last : {"x", ".."})
        for (const char* file_manager : {"exit 1", "exit 0"}) {
            const std::string through = (files.path() / "evil.desktop" / last).string();
            tool("dbus-send", file_manager);
            auto refused = reveal_in_finder_blocking(through);
            ASSERT_FALSE(refused) << through;
            EXPECT_EQ(refused.error().display(), "runtime error: Calea '" + through + "' nu există pe disc");
            EXPECT_FALSE(ran("xdg-open")) << through << " " << file_manager;
        }
}

// Without a file manager the folder is handed to the opener, which looks its path up again when
// it runs. At that moment (the seam) another user tries to turn the folder into a ".desktop"
// file: the opener is only ever handed a folder whose every folder on the way is the user's or
// root's and written by no one else, so he either cannot, or the folder is refused before.
TEST_F(StandInTools, RevealHandsTheOpenerOnlyAFolderNobodyElseCanChange) {
    // The failing file manager forces the fallback for the item that exists; the deleted item gets
    // there without it.
    tool("dbus-send", "exit 1");
    // What the opener finds at its argument when it runs.
    tool("xdg-open", "if [ -d \"$1\" ] && [ ! -L \"$1\" ]; then echo folder; else echo other; fi > " +
                         (tools.path() / "found").string());
    auto made_by_root = [](const fs::path& folder) { fs::create_directories(folder); return folder; };
    // The folder is made by the other user himself, so he owns it; this works where the folder
    // above lets everyone write.
    auto made_by_him = [](const fs::path& folder) {
        EXPECT_TRUE(testing::as_other_user([&] { return ::mkdir(folder.c_str(), 0755) == 0; }));
        return folder;
    };
    struct Case {
        const char* what;
        mode_t above;          // the folder that holds the take's folder, made by root
        bool his_take;         // the take's folder itself made by the other user
        bool refused;
    };
    // Renaming an entry takes write access to the folder that holds it, not to the entry. With
    // 0777 he can therefore move even root's folder. The sticky bit limits this to the owner of
    // the entry, the owner of the folder above and root, so in 01777 root's folder stays put but
    // his own does not. With 0755 he cannot write at all.
    const Case cases[] = {
        {"a folder in one that everyone may write", 0777, false, true},
        {"a folder of root's in a sticky shared folder", 01777, false, false},
        {"his folder in a sticky shared folder", 01777, true, true},
        {"the user's own folders", 0755, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh folder for each case, so modes and owners do not carry over from the one before.
        const fs::path above = files.path() / ("above" + std::to_string(n++));
        testing::make_shared_folder(above, files.path(), c.above);
        const fs::path take = c.his_take ? made_by_him(above / "take") : made_by_root(above / "take");
        (void)::chmod(take.c_str(), 0755);
        testing::write_file(take / "a.mp4");
        // An existing file and a deleted one reach the opener by different ways, and both must
        // pass the same check of the folder.
        for (const fs::path& item : {take / "a.mp4", take / "deleted.mp4"}) {
            // Both records are left over from the round before; without the removal ran() and the
            // final read could report an old run.
            fs::remove(tools.path() / "found");
            fs::remove(tools.path() / "xdg-open.args");
            bool swapped = false;
            // The second argument is called with the folder just before it is handed to the
            // opener. There the other user moves the folder aside and puts a launcher file under
            // its name; swapped becomes true only if every step works.
            auto shown = reveal_in_finder_blocking(item.string(), [&](const std::string& folder) {
                swapped = testing::as_other_user([&] {
                    const std::string moved = folder + ".old";
                    if (::rename(folder.c_str(), moved.c_str()) != 0) return false;
                    // O_EXCL makes the step fail if something already has the name, so success
                    // means that the file is his own.
                    const int fd = ::open(folder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
                    const std::string entry = "[Desktop Entry]\nType=Application\nExec=sh\n";
                    return fd >= 0 && ::write(fd, entry.data(), entry.size()) > 0 && ::close(fd) == 0;
                });
            });
            if (c.refused) {
                ASSERT_FALSE(shown) << c.what << " " << item;
                // The error names the take's folder, not the item that was asked for, since it is
                // the folder that others can change.
                EXPECT_EQ(shown.error().display(), "runtime error: Folderul '" + take.string() +
                                                       "' nu este deschis: un alt utilizator al calculatorului îl "
                                                       "poate schimba")
                    << c.what;
                EXPECT_FALSE(ran("xdg-open")) << c.what;
                continue;
            }
            ASSERT_TRUE(shown) << c.what << " " << item << ": " << shown.error().display();
            EXPECT_TRUE(*shown) << c.what;
            // The attempt must fail at the rename. Together with the note from the opener this
            // shows that the folder checked and the folder opened are the same.
            EXPECT_FALSE(swapped) << c.what;
            EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{take.string()})) << c.what;
            EXPECT_EQ(testing::read_text(tools.path() / "found"), "folder\n") << c.what;
        }
    }
}

TEST_F(StandInTools, RevealFailsWhenNoToolCanStart) {
    testing::write_file(files.path() / "a.mp4");
    // With neither tool to be found, the error carries the system's reason for not starting one,
    // here "no such file", error 2.
    ScopedEnv no_tools{"PATH", (files.path() / "empty").string()};
    auto failed = reveal_in_finder_blocking((files.path() / "a.mp4").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "runtime error: Eroare deschidere Finder: No such file or directory (os error 2)");
}

// The commands as the dispatcher runs them, with their argument rules.
class MediaCommands : public ::testing::Test {
protected:
    // Calls the body directly and returns its outcome, whether the table marks the command as
    // inline or as a task. The window name and the arguments are locals that live until the body
    // returns.
    app::CommandOutcome call(std::string_view name, Json args) {
        for (const auto& entry : startup::command_table())
            if (entry.name == name) {
                const std::string window = "main";
                return entry.body(app, app::CommandContext{entry.name, args, window});
            }
        ADD_FAILURE() << "no command " << name;
        // An error outcome lets the caller's own ASSERT end the test after the failure is noted.
        return std::unexpected(Json("missing"));
    }

    testing::TestApp test_app;
    // A reference into test_app, which must therefore be declared first.
    app::App& app = test_app.app;
    TempDir folder;
};

TEST_F(MediaCommands, TableRunsVolumesInlineAndTheRestAsTasks) {
    std::map<std::string_view, startup::Runs> runs;
    for (const auto& entry : startup::command_table()) runs[entry.name] = entry.runs;
    // at() throws for a name that the table lacks, so a command that was renamed or dropped fails
    // the test too.
    EXPECT_EQ(runs.at("get_mounted_volumes"), startup::Runs::Inline);
    for (std::string_view task : {"get_volumes_root", "scan_volume", "scan_media_directory", "get_volume_media_stats", "get_media_thumbnail",
                                  "pick_folder", "reveal_in_finder"})
        EXPECT_EQ(runs.at(task), startup::Runs::Task) << task;
}

TEST_F(MediaCommands, FilteredListFollowsTheFullListsOrder) {
    testing::write_file(folder.path() / "a.jpg", 1, 1000);
    testing::write_file(folder.path() / "b.mp4", 1, 2000);
    testing::write_file(folder.path() / "c.jpg", 1, 3000);
    auto all = call("scan_volume", {{"path", folder.path().string()}});
    ASSERT_TRUE(all);
    auto photos = call("scan_media_directory", {{"path", folder.path().string()}, {"filter", "photo"}});
    ASSERT_TRUE(photos);
    Json expected = Json::array();
    // The expected list is cut from the full one, so the test demands the same order and the same
    // fields without fixing what that order is.
    for (const auto& f : (*all)["files"])
        if (f["mediaType"] == "photo") expected.push_back(f);
    EXPECT_EQ(*photos, expected);
    // Keeps the comparison from passing with two empty lists: a.jpg and c.jpg must both be there.
    EXPECT_EQ(photos->size(), 2u);
    // A null filter means no filter and gives the full list, unlike a wrong one, which is refused.
    auto unfiltered = call("scan_media_directory", {{"path", folder.path().string()}, {"filter", nullptr}});
    ASSERT_TRUE(unfiltered);
    EXPECT_EQ(*unfiltered, (*all)["files"]);
}

TEST_F(MediaCommands, ArgumentErrorsAreRefusedBeforeTheBodyRuns) {
    // The filter is matched by exact name, so a capital letter, a near synonym and a number are
    // all refused, with an error that names the argument and the command.
    for (const Json& filter : {Json("Photo"), Json("image"), Json(3)}) {
        auto refused = call("scan_media_directory", {{"path", folder.path().string()}, {"filter", filter}});
        ASSERT_FALSE(refused) << filter.dump();
        EXPECT_TRUE(refused.error().get<std::string>().starts_with("invalid args `filter` for command `scan_media_directory`"))
            << refused.error().dump();
    }
    auto no_path = call("scan_volume", Json::object());
    ASSERT_FALSE(no_path);
    EXPECT_NE(no_path.error().get<std::string>().find("path"), std::string::npos);
    // The size may not be negative. The error speaks of the size and not of the path, so the
    // arguments are checked before the file is looked for.
    auto bad_size = call("get_media_thumbnail", {{"path", "/x"}, {"size", -1}});
    ASSERT_FALSE(bad_size);
    EXPECT_NE(bad_size.error().get<std::string>().find("size"), std::string::npos);
}

TEST_F(MediaCommands, VolumesRootIsTheOneTheVolumeListUses) {
    // The setting gets a needless "/./" at its end. The command must answer the canonical path, so
    // that it can be compared with paths that are already resolved.
    test_app.settings.volumes_root = folder.path().string() + "/./";
    auto root = call("get_volumes_root", Json::object());
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, Json(fs::canonical(folder.path()).string()));
}

TEST_F(MediaCommands, StatsOfAnEmptyFolderAndAMissingPath) {
    auto empty = call("get_volume_media_stats", {{"path", folder.path().string()}});
    ASSERT_TRUE(empty);
    // Compared as text, which fixes the order of the keys as well as the zeros. An existing folder
    // without media is a success; only the missing one below is an error.
    EXPECT_EQ(empty->dump(), R"({"videoCount":0,"videoBytes":0,"photoCount":0,"photoBytes":0,"audioCount":0,)"
                             R"("audioBytes":0,"totalFiles":0,"totalBytes":0})");
    auto scanned = call("scan_volume", {{"path", folder.path().string()}});
    ASSERT_TRUE(scanned);
    // No files means an empty array, not null, so a page can loop over it without a check.
    EXPECT_EQ((*scanned)["files"], Json::array());
    std::vector<std::string> keys;
    for (const auto& [key, value] : scanned->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"files", "stats", "truncated"})) << "the cut flag comes after the keys pages knew";
    EXPECT_EQ((*scanned)["truncated"], false);
    const std::string missing = (folder.path() / "gone").string();
    auto failed = call("get_volume_media_stats", {{"path", missing}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Json("runtime error: Directorul nu există: " + missing));
}

// A card formatted elsewhere may carry a label that is not UTF-8, and so a mount point: listed,
// it must be scannable by what the list says.
TEST_F(MediaCommands, ACardWhoseMountPointIsNotUtf8IsListedAndScanned) {
    test_app.settings.volumes_root = folder.path().string();
    const fs::path mount_point = folder.path() / "Card\xff";
    fs::create_directory(mount_point);
    // Mounting needs root. The check may be fatal here because nothing is mounted yet if it fails.
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m"), 0);
    fs::create_directories(mount_point / "DCIM");
    testing::write_file(mount_point / "DCIM" / "A001.MOV", 1, 1000);
    // From here until the unmount no check may be fatal: an ASSERT leaves the test at once, and
    // the card would stay mounted inside a folder that is about to be removed. Results are kept
    // and judged afterwards.
    auto listed = call("get_mounted_volumes", Json::object());
    Json card;
    if (listed)
        for (const auto& volume : *listed)
            if (util::path_from_text(volume["mountPoint"].get<std::string>()) == mount_point.string()) card = volume;
    app::CommandOutcome scanned = Json();
    // The scan gets the listed text exactly as it came, the way a page would send it back, which
    // is the round trip under test.
    if (!card.is_null()) scanned = call("scan_volume", {{"path", card["mountPoint"]}});
    ::umount2(mount_point.c_str(), MNT_DETACH);
    // The missing card is checked first: in that case scanned still holds its initial null, which
    // counts as a success and would mislead.
    ASSERT_FALSE(card.is_null()) << (listed ? listed->dump() : listed.error().dump());
    ASSERT_TRUE(scanned) << scanned.error().dump();
    ASSERT_EQ((*scanned)["files"].size(), 1u);
    EXPECT_EQ(util::path_from_text((*scanned)["files"][0]["path"].get<std::string>()),
              (mount_point / "DCIM" / "A001.MOV").string());
}

TEST_F(MediaCommands, PickerAnswersNullAndRevealAnswersABoolean) {
    TempDir tools;
    testing::write_tool(tools.path(), "zenity", "exit 1");
    testing::write_tool(tools.path(), "dbus-send", "exit 0");
    ScopedEnv path_env{"PATH", tools.path().string() + ":/usr/bin:/bin"};
    auto picked = call("pick_folder", Json::object());
    ASSERT_TRUE(picked);
    // A cancelled dialog is a successful call that answers null, so a page can tell it from a
    // failure.
    EXPECT_TRUE(picked->is_null());
    testing::write_file(folder.path() / "a.mp4");
    auto revealed = call("reveal_in_finder", {{"path", (folder.path() / "a.mp4").string()}});
    ASSERT_TRUE(revealed);
    EXPECT_EQ(*revealed, Json(true));
}

}  // namespace
}  // namespace tarnel::commands
