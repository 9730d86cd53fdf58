// The desktop shell driven as a user drives it: the real binary on a private X server and a
// private session bus, its windows read and closed through X, its tray menu through the
// menu's D-Bus interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "fakes/other_user.hpp"
#include "fakes/quorvel_process.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnel::Json;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;

// Generous: a loaded two-core machine starts WebKit's processes slowly.
constexpr auto kPatience = 90s;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A helper server of the test (X, D-Bus); killed with its process group when the test ends.
class Child {
public:
    Child() = default;
    // `pass_fd` becomes the child's descriptor 3.
    Child(const std::vector<std::string>& argv, const fs::path& output, int pass_fd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (output.string() + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept {
        std::swap(pid_, other.pid_);
        return *this;
    }
    Child(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);  // with the helpers it started in its group
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Reads what a helper writes to descriptor 3 when it is ready (a display number, a bus address).
std::optional<std::string> start_and_read(Child& child, const std::vector<std::string>& argv, const fs::path& output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    child = Child(argv, output, fds[1]);
    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (text.find('\n') == std::string::npos) return std::nullopt;
    return text.substr(0, text.find('\n'));
}

std::string run_tool(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Without reaping it, so a later wait still sees its status.
bool running(const QuorvelProcess& app) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(app.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

struct WindowInfo {
    ::Window id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        root_ = dir_->path();
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);

        auto display = start_and_read(xvfb_, {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24",
                                               "-nolisten", "tcp", "-noreset"}, root_ / "xvfb.log");
        ASSERT_TRUE(display) << slurp(root_ / "xvfb.log.err");
        display_name_ = ":" + *display;
        auto bus = start_and_read(bus_, {"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                                  root_ / "bus.log");
        ASSERT_TRUE(bus) << slurp(root_ / "bus.log.err");
        bus_address_ = *bus;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
        ::setenv("DISPLAY", display_name_.c_str(), 1);
        x_ = XOpenDisplay(display_name_.c_str());
        ASSERT_NE(x_, nullptr);
        // Windows come and go while they are read: such an error is an empty answer, not the end.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }

    void TearDown() override {
        for (std::size_t i = 0; i < apps_.size(); ++i) {
            apps_[i]->kill_hard();
            if (!HasFailure()) continue;
            const std::string err = apps_[i]->errors();
            std::cerr << "quorvel " << i << " standard error (end):\n"
                      << err.substr(err.size() > 4000 ? err.size() - 4000 : 0) << "\n";
        }
        apps_.clear();
        compositor_ = Child();
        if (x_) XCloseDisplay(x_);
        bus_ = Child();
        xvfb_ = Child();
        dir_.reset();
    }

    std::map<std::string, std::string> app_env(const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> env = {
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", (root_ / "home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"DISPLAY", display_name_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"TARNEL_PAGE_PROBE", "get_window_states"},
        };
        for (const auto& [k, v] : extra) env[k] = v;
        return env;
    }

    QuorvelProcess& start_app(const std::map<std::string, std::string>& extra = {}) {
        apps_.push_back(std::make_unique<QuorvelProcess>(
            root_ / "home", QuorvelProcess::Options{.env = app_env(extra), .unset = {"TARNEL_SHELL", "WAYLAND_DISPLAY"},
                                                    .wait_for_ui = false}));
        return *apps_.back();
    }

    static bool output_has(QuorvelProcess& app, const std::string& text) {
        return app.output().find(text) != std::string::npos;
    }
    // The rest of the first line of the standard output that follows `prefix`.
    static std::optional<std::string> line_after(QuorvelProcess& app, const std::string& prefix) {
        const std::string all = app.output();
        const auto at = all.find(prefix);
        if (at == std::string::npos) return std::nullopt;
        const auto start = at + prefix.size();
        return all.substr(start, all.find('\n', start) - start);
    }

    // A window property's items (8-bit items as chars, 32-bit items as longs), or none.
    template <typename Item>
    std::vector<Item> property(::Window window, const char* name, Atom type, long max_items) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long rest = 0;
        unsigned char* data = nullptr;
        std::vector<Item> items;
        if (XGetWindowProperty(x_, window, XInternAtom(x_, name, False), 0, max_items, False, type, &actual, &format,
                               &count, &rest, &data) == Success && data) {
            const auto* first = reinterpret_cast<const Item*>(data);
            items.assign(first, first + count);
            XFree(data);
        }
        return items;
    }

    std::string title_of(::Window window) {
        const auto bytes = property<char>(window, "_NET_WM_NAME", XInternAtom(x_, "UTF8_STRING", False), 1024);
        return std::string(bytes.begin(), bytes.end());
    }

    // The top-level windows with this title, as the X server sees them now.
    std::vector<WindowInfo> windows_titled(const std::string& title) {
        XSync(x_, False);
        std::vector<WindowInfo> found;
        ::Window root_window = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root_window, &parent, &children, &count)) return found;
        for (unsigned int i = 0; i < count; ++i) {
            if (title_of(children[i]) != title) continue;
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(x_, children[i], &attributes)) continue;
            found.push_back({children[i], attributes.x, attributes.y, attributes.width, attributes.height,
                             attributes.map_state == IsViewable});
        }
        if (children) XFree(children);
        return found;
    }
    std::optional<WindowInfo> visible_window(const std::string& title) {
        for (const auto& w : windows_titled(title))
            if (w.viewable) return w;
        return std::nullopt;
    }
    bool is_viewable(::Window window) {
        XSync(x_, False);
        XWindowAttributes attributes{};
        return XGetWindowAttributes(x_, window, &attributes) && attributes.map_state == IsViewable;
    }

    // The window's pixels: how many distinct colours, and the colour at one point.
    std::pair<std::size_t, unsigned long> screenshot(const WindowInfo& window, int px, int py) {
        XImage* image = XGetImage(x_, window.id, 0, 0, static_cast<unsigned>(window.width),
                                  static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
        if (!image) return {0, 0};
        std::set<unsigned long> colours;
        for (int y = 0; y < window.height; y += 2)
            for (int x = 0; x < window.width; x += 2) colours.insert(XGetPixel(image, x, y) & 0xffffff);
        const unsigned long at = XGetPixel(image, px, py) & 0xffffff;
        XDestroyImage(image);
        return {colours.size(), at};
    }

    // Keys pressed together and let go in the reverse order, into the window under the pointer.
    void press_keys(std::initializer_list<KeySym> keys) {
        for (KeySym key : keys) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), True, CurrentTime);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, CurrentTime);
        XFlush(x_);
    }
    // Without a window manager the keyboard follows the pointer.
    void point_into(const WindowInfo& window) {
        XTestFakeMotionEvent(x_, -1, window.x + window.width / 2, window.y + window.height / 2, CurrentTime);
        XFlush(x_);
    }
    // The pixels of a rectangle of the window, as they stand now.
    std::vector<unsigned long> pixels(const WindowInfo& window, int x, int y, int width, int height) {
        std::vector<unsigned long> out;
        XImage* image = XGetImage(x_, window.id, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        if (!image) return out;
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) out.push_back(XGetPixel(image, column, row) & 0xffffff);
        XDestroyImage(image);
        return out;
    }

    // The first frame a window shows: waits for it to map, then for the client's first drawing
    // (the X server holds the window all black until then). Called as its showing starts.
    struct Frame {
        WindowInfo window;
        std::size_t colours = 0;
        std::vector<unsigned long> pixels;
    };
    // `meanwhile` runs between the looks until the window maps.
    // Opens the diagnostics panel in `main` and presses its "Exportă JSON". The panel sits at the
    // bottom right, over what was there; once it is drawn that button is the page's last stop,
    // one Shift+Tab from the start.
    void press_export(QuorvelProcess& out) {
        std::optional<WindowInfo> main;
        ASSERT_TRUE(eventually([&] { return (main = visible_window("Quorvel")).has_value(); })) << out.output();
        ASSERT_TRUE(eventually([&] {
            return output_has(out, "[webview:main][INFO] probe view main-window") &&
                   output_has(out, "[webview:main][INFO] probe module TelemetryHud-");
        })) << out.output();
        const int corner_x = main->width - 500;
        const int corner_y = main->height - 200;
        const auto before = pixels(*main, corner_x, corner_y, 480, 180);
        point_into(*main);
        press_keys({XK_Control_L, XK_Alt_L, XK_p});
        ASSERT_TRUE(eventually([&] { return pixels(*main, corner_x, corner_y, 480, 180) != before; })) << "no panel";
        press_keys({XK_Shift_L, XK_Tab});
        press_keys({XK_Return});
    }

    std::optional<Frame> first_frame(const std::string& title, const std::function<void()>& meanwhile = {}) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::optional<WindowInfo> shown;
        while (!(shown = visible_window(title)) && std::chrono::steady_clock::now() < deadline) {
            if (meanwhile) meanwhile();
            std::this_thread::sleep_for(1ms);
        }
        if (!shown) return std::nullopt;
        while (std::chrono::steady_clock::now() < deadline) {
            auto all = pixels(*shown, 0, 0, shown->width, shown->height);
            const std::set<unsigned long> colours(all.begin(), all.end());
            if (!all.empty() && !(colours.size() == 1 && *colours.begin() == 0))
                return Frame{*shown, colours.size(), std::move(all)};
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // The id of the tray menu's entry with this text ("<(10, {'label': <'Ieși din Quorvel'>}, @av [])>").
    std::string tray_item(const std::string& bus_name, const std::string& text) {
        const std::string layout = run_tool("gdbus call --session --dest " + bus_name + " --object-path " +
                                            "/org/ayatana/NotificationItem/main_tray/Menu" +
                                            " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
        const auto label_at = layout.find("'label': <'" + text + "'>");
        if (label_at == std::string::npos) return "";
        const auto entry_at = layout.rfind("<(", label_at);
        return entry_at == std::string::npos ? "" : layout.substr(entry_at + 2, layout.find(',', entry_at) - entry_at - 2);
    }

    std::vector<std::string> net_wm_state(::Window window) {
        std::vector<std::string> names;
        for (long atom : property<long>(window, "_NET_WM_STATE", XA_ATOM, 64)) {
            char* name = XGetAtomName(x_, static_cast<Atom>(atom));
            names.emplace_back(name ? name : "");
            if (name) XFree(name);
        }
        return names;
    }
    // Whether the window asks the window manager for no frame (Motif hints: decorations 0).
    bool undecorated(::Window window) {
        const auto fields = property<long>(window, "_MOTIF_WM_HINTS", XInternAtom(x_, "_MOTIF_WM_HINTS", False), 5);
        return fields.size() >= 3 && (fields[0] & 2) && fields[2] == 0;
    }
    XSizeHints size_hints(::Window window) {
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(x_, window, &hints, &supplied);
        return hints;
    }

    // What a window manager sends when the user presses the window's close button.
    void request_close(::Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, window, False, NoEventMask, &event);
        XFlush(x_);
    }

    std::string tray_bus_name() {
        const std::string names = run_tool("gdbus call --session --dest org.freedesktop.DBus --object-path "
                                           "/org/freedesktop/DBus --method org.freedesktop.DBus.ListNames");
        const auto start = names.find("'com.quorvel.tarnel.");
        if (start == std::string::npos) return "";
        return names.substr(start + 1, names.find('\'', start + 1) - start - 1);
    }

    // A compositing manager, as every GNOME or KDE desktop has: windows with an alpha channel
    // show what lies behind them. Ready once it holds the screen's compositing selection.
    bool start_compositor() {
        const Atom selection = XInternAtom(x_, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(x_))).c_str(), False);
        // One that was just ended may still hold it, and the new one would refuse to start.
        if (!eventually([&] { return XGetSelectionOwner(x_, selection) == None; }, 30s)) return false;
        const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        compositor_ = Child({"xcompmgr", "-d", display_name_}, root_ / "xcompmgr.log", none);
        ::close(none);
        return eventually([&] { return XGetSelectionOwner(x_, selection) != None; }, 30s);
    }

    // A screen-wide window of black and white squares of kSquare pixels, under what maps later:
    // through a see-through ground it shows as a sharp pattern.
    static constexpr int kSquare = 8;
    static bool black_square_at(int x, int y) { return ((x / kSquare) + (y / kSquare)) % 2 == 0; }
    ::Window busy_window() {
        const int screen = DefaultScreen(x_);
        const ::Window root_window = DefaultRootWindow(x_);
        const Pixmap tile = XCreatePixmap(x_, root_window, 2 * kSquare, 2 * kSquare,
                                          static_cast<unsigned>(DefaultDepth(x_, screen)));
        GC gc = XCreateGC(x_, tile, 0, nullptr);
        XSetForeground(x_, gc, WhitePixel(x_, screen));
        XFillRectangle(x_, tile, gc, 0, 0, 2 * kSquare, 2 * kSquare);
        XSetForeground(x_, gc, BlackPixel(x_, screen));
        XFillRectangle(x_, tile, gc, 0, 0, kSquare, kSquare);
        XFillRectangle(x_, tile, gc, kSquare, kSquare, kSquare, kSquare);
        XSetWindowAttributes attributes{};
        attributes.background_pixmap = tile;
        attributes.override_redirect = True;
        const ::Window window = XCreateWindow(x_, root_window, 0, 0, 1600, 1000, 0, CopyFromParent, InputOutput,
                                              CopyFromParent, CWBackPixmap | CWOverrideRedirect, &attributes);
        XMapWindow(x_, window);
        XFreeGC(x_, gc);
        XFreePixmap(x_, tile);
        XSync(x_, False);
        return window;
    }

    // What the screen shows there, the compositor's work included (each pixel as 0xRRGGBB).
    std::vector<unsigned long> screen_pixels(int x, int y, int width, int height) {
        return pixels(WindowInfo{DefaultRootWindow(x_), 0, 0, 1600, 1000, true}, x, y, width, height);
    }

    std::unique_ptr<TempDir> dir_;
    fs::path root_;
    std::string display_name_;
    std::string bus_address_;
    Child xvfb_;
    Child bus_;
    Child compositor_;
    Display* x_ = nullptr;
    std::vector<std::unique_ptr<QuorvelProcess>> apps_;
};

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/main_tray/Menu";

TEST_F(GtkShellTest, MainWindowShowsItsPageWhichReachesTheCommands) {
    QuorvelProcess& out = start_app();
    std::optional<WindowInfo> main;
    ASSERT_TRUE(eventually([&] { return (main = visible_window("Quorvel")).has_value(); }))
        << out.output() << out.errors();
    EXPECT_EQ(main->width, 1100);
    EXPECT_EQ(main->height, 720);
    // Centred on the 1600 x 1000 screen.
    EXPECT_EQ(main->x, 250);
    EXPECT_EQ(main->y, 140);

    // The root view, not an empty window: the page names the view it rendered, and it is drawn.
    EXPECT_TRUE(eventually([&] { return output_has(out, "[webview:main][INFO] probe view main-window"); })) << out.output()
        << out.output();
    std::pair<std::size_t, unsigned long> shot;
    EXPECT_TRUE(eventually([&] {
        shot = screenshot(*main, 120, 60);
        return shot.first > 2;
    })) << "colours " << shot.first;
    // For a look by eye, beside the browser tests' screenshots.
    const fs::path shots = fs::path(QUORVEL_BINARY).parent_path() / "e2e";
    fs::create_directories(shots);
    run_tool("import -display " + display_name_ + " -window " + std::to_string(main->id) + " " +
             (shots / "gtk-main.png").string());

    const std::string prefix = "[webview:main][INFO] probe get_window_states answered ";
    ASSERT_TRUE(eventually([&] { return output_has(out, prefix); })) << out.output();
    const Json answer = Json::parse(*line_after(out, prefix));
    const Json expected = Json::parse(R"([{"label":"main","visible":true},{"label":"transfers","visible":false},)"
                                      R"({"label":"sd-popup","visible":false}])");
    EXPECT_EQ(answer, expected);
    // The hidden windows have their pages loaded as well.
    EXPECT_TRUE(eventually([&] { return output_has(out, "[webview:transfers][INFO] probe get_window_states answered "); }));
    EXPECT_TRUE(eventually([&] { return output_has(out, "[webview:transfers][INFO] probe view transfers-window"); }));
    EXPECT_TRUE(eventually([&] { return output_has(out, "[webview:sd-popup][INFO] probe view sd-popup"); }));
    EXPECT_FALSE(visible_window("Transferuri"));
    EXPECT_FALSE(visible_window("Card detectat"));

    // The page interface's shell commands: the home folder, and the updater (not configured here).
    EXPECT_TRUE(eventually([&] { return output_has(out, "[webview:main][INFO] probe home " + (root_ / "home").string() + "\n"); }))
        << out.output();
    EXPECT_TRUE(eventually([&] {
        return output_has(out, "[webview:main][ERROR] probe update check failed ") &&
               line_after(out, "probe update check failed ")->find("Actualizările nu sunt configurate") != std::string::npos;
    })) << out.output();
    // The page's own log lines (the first timed update check fails here) name the place in its
    // script that wrote them.
    const std::string warned = "][WARN] Verificare actualizare eșuată sau offline: ";
    ASSERT_TRUE(eventually([&] { return output_has(out, warned); })) << out.output();
    const std::string all = out.output();
    const auto warned_at = all.find(warned);
    const std::string line = all.substr(all.rfind('\n', warned_at) + 1, warned_at - all.rfind('\n', warned_at) - 1);
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(\[webview:main@[^\]\n]*/assets/[^\]\n]+\.js:\d+:\d+\)?$)"))) << line;

    // The views kept out of the first script load as chunks of their own once the page is idle,
    // from the same scheme and under the same policy.
    for (const char* chunk : {"CloudExplorer-", "TransferSetupDialog-", "PreviewOverlay-", "TelemetryHud-", "UpdateModal-"})
        EXPECT_TRUE(eventually([&] { return output_has(out, std::string("[webview:main][INFO] probe module ") + chunk); }))
            << chunk << "\n" << out.output();
    EXPECT_FALSE(output_has(out, "probe error ")) << out.output();
    EXPECT_FALSE(output_has(out, "probe refused ")) << out.output();
}

// The web view has no download bar: the diagnostics export lands in the Downloads folder, and the
// panel says where, or why it could not.
TEST_F(GtkShellTest, TheDiagnosticsExportIsSavedInDownloadsAndThePanelSaysWhereOrWhyNot) {
    QuorvelProcess& out = start_app();
    ASSERT_NO_FATAL_FAILURE(press_export(out));

    const fs::path downloads = root_ / "home" / "Downloads";
    const std::string said = "[INFO] Export telemetrie: Exportat în " + downloads.string() + "/quorvel-telemetry-";
    ASSERT_TRUE(eventually([&] { return output_has(out, said); })) << out.output();
    const fs::path saved = downloads / ("quorvel-telemetry-" + *line_after(out, said));
    ASSERT_TRUE(fs::is_regular_file(saved)) << saved;
    EXPECT_TRUE(std::regex_match(saved.filename().string(),
                                 std::regex(R"(quorvel-telemetry-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json)")))
        << saved;
    const Json record = Json::parse(slurp(saved), nullptr, false);
    ASSERT_TRUE(record.is_object()) << slurp(saved);
    EXPECT_EQ(record["app"], "Quorvel macOS");
    EXPECT_TRUE(record["summary"].contains("currentAppActivity"));
    EXPECT_EQ(record["graphPointsCount"], record["graphData"].size());
    EXPECT_TRUE(output_has(out, "window `main` saved the download " + saved.string()));

    // A Downloads that is a file: the export fails, the panel says so, and nothing is left behind.
    fs::rename(downloads, root_ / "home" / "Saved");
    std::ofstream(downloads) << "in the way";
    press_keys({XK_Return});
    const std::string failed = "[ERROR] Export telemetrie: Eroare la export: Dosarul de descărcări " +
                               downloads.string() + " nu poate fi folosit: Not a directory (os error 20)";
    EXPECT_TRUE(eventually([&] { return output_has(out, failed); })) << out.output();
    EXPECT_EQ(slurp(downloads), "in the way");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "home" / "Saved"), fs::directory_iterator()), 1);
}

// With the program's user and another one sharing Downloads (a folder anyone may write), the other
// one swaps the export's claimed name for his link to a file of root's the moment it is claimed:
// nothing is written through it, and the export lands under the next free name.
TEST_F(GtkShellTest, TheDiagnosticsExportWritesNothingThroughALinkSwappedInForItsClaim) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path downloads = root_ / "home" / "Downloads";
    tarnel::testing::make_shared_folder(downloads, root_);
    fs::create_directories(root_ / "etc");
    const fs::path victim = root_ / "etc" / "quorvel.conf";
    std::ofstream(victim) << "root's own";
    const fs::path gap = root_ / "claim-gap";
    ASSERT_EQ(::mkfifo(gap.c_str(), 0600), 0);

    QuorvelProcess& out = start_app({{"TARNEL_DOWNLOAD_CLAIM_GAP", gap.string()}});
    ASSERT_NO_FATAL_FAILURE(press_export(out));

    // Each name the shell claims comes through the FIFO; it writes once it has the answer.
    auto serve_gap = [&](const std::function<void(const fs::path&)>& act) -> std::optional<fs::path> {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::string line;
        {
            const int in = ::open(gap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (in < 0) return std::nullopt;
            while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                pollfd p{in, POLLIN, 0};
                char buffer[512];
                if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
                    const ssize_t n = ::read(in, buffer, sizeof buffer);
                    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
                }
            }
            // Closed before the answer: with a reader of ours left, the answer could be lost.
            ::close(in);
        }
        if (line.find('\n') == std::string::npos) return std::nullopt;
        const fs::path claimed = line.substr(0, line.find('\n'));
        act(claimed);
        int reply = -1;
        while ((reply = ::open(gap.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (reply < 0) return std::nullopt;
        const bool told = ::write(reply, "go", 2) == 2;
        // One FIFO serves both ways: the answer must be the shell's before the next look reads it.
        int unread = 0;
        while (told && ::ioctl(reply, FIONREAD, &unread) == 0 && unread > 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ::close(reply);
        return told ? std::optional<fs::path>(claimed) : std::nullopt;
    };
    bool swapped = false;
    const auto first = serve_gap([&](const fs::path& claimed) {
        swapped = tarnel::testing::as_other_user([&] {
            const fs::path his = downloads / ".his";
            return ::symlink(victim.c_str(), his.c_str()) == 0 && std::rename(his.c_str(), claimed.c_str()) == 0;
        });
    });
    ASSERT_TRUE(first) << out.output();
    ASSERT_TRUE(swapped);
    const auto second = serve_gap([](const fs::path&) {});
    ASSERT_TRUE(second) << out.output();

    const std::string said = "[INFO] Export telemetrie: Exportat în ";
    ASSERT_TRUE(eventually([&] { return output_has(out, said); })) << out.output();
    EXPECT_EQ(fs::path(*line_after(out, said)), *second);
    EXPECT_EQ(slurp(victim), "root's own");
    EXPECT_TRUE(fs::is_symlink(*first)) << "his link was taken back";
    EXPECT_EQ(first->parent_path(), downloads);
    EXPECT_EQ(second->filename().string(), first->stem().string() + " (2).json");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(*second)));
    const Json record = Json::parse(slurp(*second), nullptr, false);
    ASSERT_TRUE(record.is_object()) << slurp(*second);
    EXPECT_EQ(record["app"], "Quorvel macOS");
    // What the web view wrote on the way is gone too.
    for (const auto& entry : fs::directory_iterator(root_ / "run" / "com.quorvel.tarnel"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("download-")) << entry.path();
}

// A Linux desktop draws no window material behind a see-through window, so the page's grounds are
// those of reduced transparency: over a busy window under a compositor, the main window's empty
// ground is one colour (the ground's own, within the 2 % that the reduced ground lets through), while
// the card pop-up keeps its rounded corners, through which what lies behind still shows.
TEST_F(GtkShellTest, OverABusyWindowTheGroundIsOneColourAndThePopUpStaysRounded) {
    struct Case {
        const char* scheme;
        const char* theme;
        unsigned long ground;   // the reduced-transparency ground, without its alpha
    };
    for (const Case c : {Case{"light", "Adwaita", 0xf6f6f8}, Case{"dark", "Adwaita:dark", 0x1c1c1e}}) {
        SCOPED_TRACE(c.scheme);
        ASSERT_TRUE(start_compositor()) << slurp(root_ / "xcompmgr.log.err");
        const ::Window busy = busy_window();
        QuorvelProcess& out = start_app({{"TARNEL_DEV_WINDOWS", "main,sd-popup"}, {"GTK_THEME", c.theme}});
        std::optional<WindowInfo> main;
        std::optional<WindowInfo> popup;
        ASSERT_TRUE(eventually([&] {
            main = visible_window("Quorvel");
            popup = visible_window("Card detectat");
            return main && popup && output_has(out, "[webview:main][INFO] probe view main-window") &&
                   output_has(out, "[webview:sd-popup][INFO] probe view sd-popup");
        })) << out.output();

        // Empty ground: the sidebar between its sections and its buttons at the bottom, clear of the pop-up.
        const int gx = main->x + 20;
        const int gy = main->y + 250;
        const int gw = 160;
        const int gh = 200;
        auto within = [](unsigned long pixel, unsigned long colour, int levels) {
            for (int shift : {0, 8, 16}) {
                const int a = static_cast<int>((pixel >> shift) & 0xff);
                const int b = static_cast<int>((colour >> shift) & 0xff);
                if (std::abs(a - b) > levels) return false;
            }
            return true;
        };
        std::vector<unsigned long> ground;
        const bool one_colour = eventually([&] {
            ground = screen_pixels(gx, gy, gw, gh);
            return !ground.empty() &&
                   std::all_of(ground.begin(), ground.end(), [&](unsigned long p) { return within(p, c.ground, 6); });
        }, 30s);
        const std::string shot = (fs::path(QUORVEL_BINARY).parent_path() / "e2e" /
                                  (std::string("gtk-composited-") + c.scheme + ".png")).string();
        fs::create_directories(fs::path(shot).parent_path());
        run_tool("import -display " + display_name_ + " -window root " + shot);
        std::set<unsigned long> seen(ground.begin(), ground.end());
        EXPECT_TRUE(one_colour) << seen.size() << " colours, e.g. " << std::hex << *seen.begin() << " and "
                                << *seen.rbegin() << "; see " << shot;

        // The pop-up's very corner lies outside its rounded panel: there the squares behind show.
        // Centred, it lies over the main window; moved (there is no window manager to ask), over them.
        // On a corner of four squares, so that a window drawn black there does not pass for one.
        XMoveWindow(x_, popup->id, 39, 39);
        XSync(x_, False);
        std::vector<unsigned long> corner;
        const auto squares = [&] {
            std::vector<unsigned long> expected;
            for (int y = 39; y < 41; ++y)
                for (int x = 39; x < 41; ++x) expected.push_back(black_square_at(x, y) ? 0x000000ul : 0xfffffful);
            return expected;
        }();
        EXPECT_TRUE(eventually([&] {
            const auto moved = visible_window("Card detectat");
            corner = screen_pixels(39, 39, 2, 2);
            return moved && moved->x == 39 && moved->y == 39 && corner == squares;
        }, 30s)) << std::hex << (corner.empty() ? 0ul : corner.front());
        apps_.back()->kill_hard();
        XDestroyWindow(x_, busy);
        compositor_ = Child();
        XSync(x_, False);
    }
}

// A hidden view draws nothing: a window shown as it was stayed a grey box until its page painted.
TEST_F(GtkShellTest, AWindowAppearsWithItsPageDrawn) {
    QuorvelProcess& out = start_app({{"TARNEL_DEV_WINDOWS", ""}});
    ASSERT_TRUE(eventually([&] {
        return output_has(out, "[webview:transfers][INFO] probe view transfers-window") &&
               output_has(out, "[webview:main][INFO] probe view main-window");
    })) << out.output();
    std::string name;
    ASSERT_TRUE(eventually([&] { return !(name = tray_bus_name()).empty(); }));
    const std::string transfers_item = tray_item(name, "Transferuri");
    ASSERT_FALSE(transfers_item.empty());

    std::thread from_tray([&] {
        run_tool("gdbus call --session --dest " + name + " --object-path " + kMenuPath +
                 " --method com.canonical.dbusmenu.Event -- " + transfers_item + " clicked '<int32 0>' 0");
    });
    const auto transfers = first_frame("Transferuri");
    from_tray.join();
    ASSERT_TRUE(transfers) << out.output();
    EXPECT_GT(transfers->colours, 2u) << "the first showing is a blank box";
    // What it showed: the page as it stood, which had listed no batch.
    EXPECT_TRUE(eventually([&] {
        return output_has(out, "[webview:transfers][INFO] probe settled Transferuri") &&
               line_after(out, "[webview:transfers][INFO] probe settled ")->find("Niciun transfer în curs") != std::string::npos;
    })) << out.output();

    const fs::path shots = fs::path(QUORVEL_BINARY).parent_path() / "e2e";
    fs::create_directories(shots);
    run_tool("import -display " + display_name_ + " -window " + std::to_string(transfers->window.id) + " " +
             (shots / "gtk-transfers.png").string());

    // The main window, brought up by a second start once no window is on screen.
    request_close(transfers->window.id);
    ASSERT_TRUE(eventually([&] { return !is_viewable(transfers->window.id); }));
    std::thread second([&] { start_app({{"TARNEL_DEV_WINDOWS", ""}}).wait_exit(kPatience); });
    const auto main = first_frame("Quorvel");
    second.join();
    ASSERT_TRUE(main) << out.output();
    EXPECT_GT(main->colours, 2u) << "the first showing is a blank box";
}

// A card whose reads crawl, like a slow reader: an ext4 image on a loop device, mounted once it is
// written, its reads by the program held to `bytes_per_second` through the block I/O cgroup.
class SlowCard {
public:
    SlowCard(const fs::path& work, const fs::path& at, pid_t reader) : image_(work / "card.img"), at_(at) {
        const fs::path stage = work / "stage";
        fs::create_directories(stage);
        run_tool("truncate -s 64M " + image_.string() + " && mkfs.ext4 -q -F " + image_.string() + " && mount -o loop " +
                 image_.string() + " " + stage.string() + " && mkdir -p " + (stage / "DCIM/100CANON").string() +
                 " && head -c 16M /dev/urandom > " + (stage / "DCIM/100CANON/A001.MOV").string() + " && umount " +
                 stage.string());
        fs::create_directories(at_);
        run_tool("mount -o loop " + image_.string() + " " + at_.string());
        std::string device = run_tool("findmnt -n -o MAJ:MIN " + at_.string());
        device.erase(device.find_last_not_of(" \n") + 1);
        device.erase(0, device.find_first_not_of(' ') == std::string::npos ? device.size() : device.find_first_not_of(' '));
        if (device.empty()) return;
        const bool v1 = fs::exists("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device");
        group_ = (v1 ? fs::path("/sys/fs/cgroup/blkio") : fs::path("/sys/fs/cgroup")) / ("quorvel-gtk-" + std::to_string(reader));
        if (!v1) std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+io";
        fs::create_directories(group_);
        std::ofstream(group_ / "cgroup.procs") << reader;
        limit_ = v1 ? group_ / "blkio.throttle.read_bps_device" : group_ / "io.max";
        device_ = device;
        std::ofstream(limit_) << (v1 ? device + " 262144" : device + " rbps=262144");
        throttled_ = slurp(limit_).find(device) != std::string::npos;
    }
    SlowCard(const SlowCard&) = delete;
    ~SlowCard() {
        if (!limit_.empty()) std::ofstream(limit_) << (limit_.filename() == "io.max" ? device_ + " rbps=max" : device_ + " 0");
        run_tool("umount -l " + at_.string());
        if (group_.empty()) return;
        // Whatever is still in the group goes back to the root, so the group can go.
        std::istringstream members(slurp(group_ / "cgroup.procs"));
        for (std::string member; std::getline(members, member);)
            std::ofstream(group_.parent_path() / "cgroup.procs") << member;
        ::rmdir(group_.c_str());
    }
    [[nodiscard]] bool throttled() const { return throttled_; }

private:
    fs::path image_;
    fs::path at_;
    fs::path group_;
    fs::path limit_;
    std::string device_;
    bool throttled_ = false;
};

// The card pop-up's quick copy starts a batch and shows the transfers window: from its first
// showing that window lists the batch, and never says that nothing runs.
TEST_F(GtkShellTest, TheTransfersWindowOfAQuickCopyShowsItsBatchFromItsFirstShowing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop-device card";
    if (!fs::exists("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device") &&
        slurp("/sys/fs/cgroup/cgroup.controllers").find("io") == std::string::npos)
        GTEST_SKIP() << "no block I/O cgroup to slow the card's reads";
    const fs::path volumes = root_ / "Volumes";
    fs::create_directories(volumes);
    QuorvelProcess& out = start_app({{"TARNEL_DEV_WINDOWS", ""}, {"TARNEL_VOLUMES_ROOT", volumes.string()}});
    ASSERT_TRUE(eventually([&] {
        return output_has(out, "[webview:transfers][INFO] probe view transfers-window") &&
               output_has(out, "[webview:sd-popup][INFO] probe view sd-popup");
    })) << out.output();

    fs::create_directories(root_ / "card");
    SlowCard card(root_ / "card", volumes / "EOS_DIGITAL", out.pid());
    ASSERT_TRUE(card.throttled());
    std::optional<WindowInfo> popup;
    ASSERT_TRUE(eventually([&] { return (popup = visible_window("Card detectat")).has_value(); })) << out.output();

    // "Copiere rapidă", the wide button above the last row, does nothing until the card is scanned;
    // once it has started the batch the pop-up goes away.
    auto next_click = std::chrono::steady_clock::now();
    const auto transfers = first_frame("Transferuri", [&] {
        if (std::chrono::steady_clock::now() < next_click || !is_viewable(popup->id)) return;
        XTestFakeMotionEvent(x_, -1, popup->x + popup->width / 2, popup->y + popup->height - 74, CurrentTime);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
        next_click = std::chrono::steady_clock::now() + 500ms;
    });
    ASSERT_TRUE(transfers) << out.output();
    EXPECT_GT(transfers->colours, 2u) << "the first showing is a blank box";
    const std::string prefix = "[webview:transfers][INFO] probe settled ";
    ASSERT_TRUE(eventually([&] { return output_has(out, prefix); })) << out.output();
    const std::string shown = *line_after(out, prefix);
    EXPECT_NE(shown.find("Transfer în execuție"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Ingest_EOS_DIGITAL_"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Niciun transfer în curs"), std::string::npos) << shown;
    const fs::path shots = fs::path(QUORVEL_BINARY).parent_path() / "e2e";
    fs::create_directories(shots);
    run_tool("import -display " + display_name_ + " -window " + std::to_string(transfers->window.id) + " " +
             (shots / "gtk-transfers-quick-copy.png").string());
    out.kill_hard();
}

TEST_F(GtkShellTest, CloseHidesTheWindowAndTheTrayQuitEndsWithStatusZero) {
    // An icon file left by a start that was killed, which this start clears away.
    fs::create_directories(root_ / "run" / "com.quorvel.tarnel");
    fs::permissions(root_ / "run" / "com.quorvel.tarnel", fs::perms::owner_all);
    std::ofstream(root_ / "run" / "com.quorvel.tarnel" / "tray-2147480000.png") << "stale";
    QuorvelProcess& out = start_app();
    std::optional<WindowInfo> main;
    ASSERT_TRUE(eventually([&] { return (main = visible_window("Quorvel")).has_value(); })) << out.output();
    ASSERT_TRUE(eventually([&] { return output_has(out, "[webview:transfers][INFO] probe get_window_states answered "); }))
        << out.output();

    request_close(main->id);
    EXPECT_TRUE(eventually([&] { return !is_viewable(main->id); }));
    // Every page hears of it, as JSON data.
    EXPECT_TRUE(eventually([&] {
        return output_has(out, R"([webview:transfers][INFO] probe event window-state-changed {"label":"main","visible":false})");
    })) << out.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(running(out)) << "the process ended on close";

    const std::string name = tray_bus_name();
    ASSERT_FALSE(name.empty());
    // The icon: the program's image in a private file, named to the host by its path.
    const std::string icon = run_tool("gdbus call --session --dest " + name +
                                      " --object-path /org/ayatana/NotificationItem/main_tray --method "
                                      "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName");
    const auto path_at = icon.find("<'");
    ASSERT_NE(path_at, std::string::npos) << icon;
    const fs::path icon_file = icon.substr(path_at + 2, icon.find("'>", path_at) - path_at - 2);
    EXPECT_EQ(icon_file.parent_path(), root_ / "run" / "com.quorvel.tarnel");
    EXPECT_EQ(slurp(icon_file).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(fs::status(icon_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(root_ / "run" / "com.quorvel.tarnel" / "tray-2147480000.png"));

    const std::string layout = run_tool("gdbus call --session --dest " + name + " --object-path " + kMenuPath +
                                        " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    for (const char* text : {"Deschide Quorvel", "Transferuri", "Unități montate", "Niciun card detectat", "Setări…"})
        EXPECT_NE(layout.find(std::string("'label': <'") + text + "'>"), std::string::npos) << text << "\n" << layout;
    // The item's number opens its entry: "<(10, {'label': <'Ieși din Quorvel'>}, @av [])>".
    const auto label_at = layout.find("'label': <'Ieși din Quorvel'>");
    ASSERT_NE(label_at, std::string::npos) << layout;
    const auto entry_at = layout.rfind("<(", label_at);
    ASSERT_NE(entry_at, std::string::npos);
    const std::string quit_id = layout.substr(entry_at + 2, layout.find(',', entry_at) - entry_at - 2);
    ASSERT_FALSE(quit_id.empty());
    ASSERT_EQ(quit_id.find_first_not_of("0123456789"), std::string::npos) << quit_id;
    run_tool("gdbus call --session --dest " + name + " --object-path " + kMenuPath +
             " --method com.canonical.dbusmenu.Event -- " + quit_id + " clicked '<int32 0>' 0");
    const auto status = out.wait_exit(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::is_empty(root_ / "run" / "com.quorvel.tarnel")) << "the tray icon file is left behind";
}

TEST_F(GtkShellTest, WindowsCarryTheirConfiguredShape) {
    QuorvelProcess& out = start_app({{"TARNEL_DEV_WINDOWS", "main,sd-popup"}});
    std::optional<WindowInfo> main;
    std::optional<WindowInfo> popup;
    ASSERT_TRUE(eventually([&] {
        main = visible_window("Quorvel");
        popup = visible_window("Card detectat");
        return main && popup;
    })) << out.output() << out.errors();

    const XSizeHints main_hints = size_hints(main->id);
    EXPECT_TRUE(main_hints.flags & PMinSize);
    EXPECT_EQ(main_hints.min_width, 1000);
    EXPECT_EQ(main_hints.min_height, 640);
    EXPECT_FALSE(undecorated(main->id));

    // The card notice: fixed 420 x 320, centred, no frame, above the others, outside the lists.
    EXPECT_EQ(popup->width, 420);
    EXPECT_EQ(popup->height, 320);
    EXPECT_EQ(popup->x, (1600 - 420) / 2);
    EXPECT_EQ(popup->y, (1000 - 320) / 2);
    const XSizeHints popup_hints = size_hints(popup->id);
    EXPECT_TRUE((popup_hints.flags & PMinSize) && (popup_hints.flags & PMaxSize));
    EXPECT_EQ(popup_hints.min_width, popup_hints.max_width);
    EXPECT_EQ(popup_hints.min_height, popup_hints.max_height);
    EXPECT_TRUE(undecorated(popup->id));
    const auto state = net_wm_state(popup->id);
    for (const char* expected : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(std::find(state.begin(), state.end(), expected), state.end()) << expected;
    EXPECT_TRUE(net_wm_state(main->id).empty());
}

TEST_F(GtkShellTest, ASecondStartShowsTheHiddenMainWindowAndLeaves) {
    QuorvelProcess& first = start_app({{"TARNEL_DEV_WINDOWS", ""}});
    ASSERT_TRUE(eventually([&] { return output_has(first, "Quorvel started"); })) << first.errors();
    EXPECT_FALSE(visible_window("Quorvel"));

    QuorvelProcess& second = start_app({{"TARNEL_DEV_WINDOWS", ""}});
    const auto status = second.wait_exit(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << second.errors();
    EXPECT_FALSE(output_has(second, "Quorvel started"));
    EXPECT_TRUE(eventually([&] { return visible_window("Quorvel").has_value(); }));
    EXPECT_TRUE(running(first));
}

TEST_F(GtkShellTest, PressingTheDragStripMovesTheWindow) {
    QuorvelProcess& out = start_app();
    std::optional<WindowInfo> main;
    ASSERT_TRUE(eventually([&] { return (main = visible_window("Quorvel")).has_value(); })) << out.output();
    // The strip is part of the root view, so the press waits until the view is rendered.
    ASSERT_TRUE(eventually([&] { return output_has(out, "[webview:main][INFO] probe view main-window"); }));

    // Press on the strip the page marks, then move with the button held.
    const int x = main->x + 300;
    const int y = main->y + 10;
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XFlush(x_);
    std::this_thread::sleep_for(1s);
    for (int step = 1; step <= 10; ++step) {
        XTestFakeMotionEvent(x_, -1, x + step * 20, y + step * 10, CurrentTime);
        XFlush(x_);
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    EXPECT_TRUE(eventually([&] {
        auto now = visible_window("Quorvel");
        return now && now->x == main->x + 200 && now->y == main->y + 100;
    }, 10s));
    const auto moved = visible_window("Quorvel");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x - main->x, 200);
    EXPECT_EQ(moved->y - main->y, 100);
}

TEST_F(GtkShellTest, ControlQQuitsWithStatusZero) {
    QuorvelProcess& out = start_app();
    std::optional<WindowInfo> main;
    ASSERT_TRUE(eventually([&] { return (main = visible_window("Quorvel")).has_value(); })) << out.output();
    ASSERT_TRUE(eventually([&] { return output_has(out, "[webview:main][INFO] probe get_window_states answered "); }));
    // Without a window manager the keyboard follows the pointer.
    XTestFakeMotionEvent(x_, -1, main->x + 500, main->y + 300, CurrentTime);
    XFlush(x_);
    std::this_thread::sleep_for(300ms);
    const KeyCode control = XKeysymToKeycode(x_, XK_Control_L);
    const KeyCode q = XKeysymToKeycode(x_, XK_q);
    XTestFakeKeyEvent(x_, control, True, CurrentTime);
    XTestFakeKeyEvent(x_, q, True, CurrentTime);
    XTestFakeKeyEvent(x_, q, False, CurrentTime);
    XTestFakeKeyEvent(x_, control, False, CurrentTime);
    XFlush(x_);
    const auto status = out.wait_exit(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(GtkShellTest, RelaunchFromAPageStartsTheApplicationAnew) {
    // Every page asks for the relaunch as it loads, so the process starts over and over.
    QuorvelProcess& out = start_app({{"TARNEL_PAGE_PROBE", "relaunch_app"}});
    auto starts = [&out] {
        std::size_t count = 0;
        const std::string all = out.output();
        for (auto at = all.find("Quorvel started"); at != std::string::npos; at = all.find("Quorvel started", at + 1))
            ++count;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return starts() >= 3; })) << out.output() << out.errors();
    // The same process each time, the first instance each time: no start handed over and left.
    EXPECT_TRUE(running(out));
    EXPECT_EQ(out.errors().find("Failed to setup app"), std::string::npos) << out.errors();
    EXPECT_TRUE(eventually([&] { return visible_window("Quorvel").has_value(); }));
}

TEST(GtkShellChoice, AnUnreachableDisplayFailsTheStartClearly) {
    TempDir home;
    QuorvelProcess app(home.path(), {.env = {{"DISPLAY", ":65011"}, {"GDK_BACKEND", "x11"}},
                                     .unset = {"TARNEL_SHELL", "WAYLAND_DISPLAY"}, .wait_for_ui = false});
    const auto status = app.wait_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(app.errors().find("Quorvel failed to start: cannot open the display :65011"), std::string::npos)
        << app.errors();
}

TEST(GtkShellChoice, TheHeadlessSettingWinsOverADisplay) {
    TempDir home;
    QuorvelProcess app(home.path(), {.env = {{"DISPLAY", ":65011"}, {"TARNEL_SHELL", "headless"}}});
    EXPECT_TRUE(app.started()) << app.errors();
    EXPECT_TRUE(running(app));
}

}  // namespace
