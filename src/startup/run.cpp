/*
 * Starts the program, runs the shell's event loop and ends the process. Settings come first, then
 * the configuration, the log and the shell, since each is needed by the next; after that the app
 * object is made and its handlers are tied to the shell. Most of the app's state is filled later,
 * when the loop calls on_ready. After the loop the owed rows and the log are written, child
 * processes are ended and the process exits without running destructors.
 */
#include "startup/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <pthread.h>

#include "app/app.hpp"
#include "db/database.hpp"
#include "platform/child_process.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/paths.hpp"
#include "platform/relaunch.hpp"
#include "startup/dispatcher.hpp"
#include "startup/setup.hpp"
#include "tray/tray.hpp"
#include "updater/manifest.hpp"
#include "updater/page_updater.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "windows/window_manager.hpp"

namespace tarnel::startup {

namespace {

// Lives in the starter's frame and is written by the new thread. It needs no lock, because the
// starter reads it only after the join.
struct ContextBuild {
    std::optional<config::AppConfig> config;
    bool panicked = false;
};

void* build_context(void* arg) {
    auto* build = static_cast<ContextBuild*>(arg);
    // An exception that left a thread's start function would terminate the program, so it is
    // turned into a flag for the joining thread.
    try {
        build->config = config::build_app_context();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread 'context_thread' panicked: %s\n", e.what());
        build->panicked = true;
    }
    return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack, joined at once.
std::optional<config::AppConfig> build_config_on_context_thread() {
    ContextBuild build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size has to be in the attributes before the thread is created, as it cannot be changed
    // afterwards.
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context, &build);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code and does not set errno, so the returned number is the
    // one printed.
    if (created != 0) {
        std::fprintf(stderr, "Quorvel failed to start: cannot create context_thread (os error %d)\n", created);
        std::exit(1);
    }
    if (pthread_join(thread, nullptr) != 0) {
        std::fprintf(stderr, "Quorvel failed to start: cannot join context_thread\n");
        std::exit(1);
    }
    // The thread has already printed the cause; status 101 sets this case apart from the 1 of the
    // other start failures.
    if (build.panicked) std::exit(101);
    return std::move(build.config);
}

Result<std::unique_ptr<platform::Shell>> build_shell(const config::AppConfig& config,
                                                     const platform::Settings& settings,
                                                     const DesktopShellFactory& desktop) {
    // The order matters: the home folder is checked before the log folder is made under it, and
    // the log is started before a shell exists, so the shell can already log. The first failure
    // ends the start.
    if (auto home = platform::check_home(); !home) return fail(home.error());
    const auto folder = platform::log_folder();
    if (auto r = platform::ensure_private_folder(folder, platform::home_folder()); !r) return fail(r.error());
    if (auto r = log::start({.folder = folder, .stem = config.product_name}); !r) return fail(r.error());
    // The desktop shell needs a factory, a display and no request for "headless"; if one of them
    // is missing, the headless shell is used.
    if (desktop && settings.has_display && settings.shell != "headless") return desktop(config, settings);
    auto headless = platform::HeadlessShell::create(config, settings);
    if (!headless) return fail(headless.error());
    return std::unique_ptr<platform::Shell>(std::move(*headless));
}

// The pages' updater calls, each run on the blocking pool; a download's events are sent as the
// event the page named for that call.
std::function<void(platform::UpdaterCall&&)> make_updater_handler(app::App& app) {
    // Stays null when the endpoints or the key are empty. The PageUpdater is made all the same, so
    // the pages' calls still reach it and get a reply.
    std::shared_ptr<const updater::Updater> updater;
    if (!app.config.updater.endpoints.empty() && !app.config.updater.pubkey.empty())
        updater = std::make_shared<updater::Updater>(
            updater::UpdaterSettings{.endpoints = app.config.updater.endpoints,
                                     .pubkey = app.config.updater.pubkey,
                                     .current_version = app.config.version,
                                     .program = platform::program_path(),
                                     .target = updater::platform_target()},
            util::HttpClient::create({.connect_timeout = std::chrono::seconds(15),
                                      .read_timeout = std::chrono::seconds(60)}));
    // Shared by the handler and each posted job, so it outlives whichever of them ends first, and
    // all calls see the same updater state.
    auto page = std::make_shared<updater::PageUpdater>(std::move(updater));
    return [&app, page](platform::UpdaterCall&& call) {
        // The call moves into the job and the handler returns at once, so a long download does not
        // hold up the thread that delivered it.
        app.runtime.blocking().post([&app, page, call = std::move(call)]() mutable {
            // Cuts off eight characters, the length of "updater:", so "updater:check" becomes
            // "check". The name must have at least eight, since substr throws beyond the end.
            const std::string action = call.command == "resources:close" ? "close" : call.command.substr(8);
            std::string channel;
            if (const auto it = call.args.find("channel"); it != call.args.end() && it->is_string())
                channel = it->get<std::string>();
            // The page picks the event's name, so it is held to one prefix and fewer than 128
            // bytes: after the 19 of the prefix at most 108 remain. With a missing or unfit name
            // the action still runs, but its events are dropped.
            const bool can_report = channel.starts_with("updater://progress/") && channel.size() < 128;
            // The callback refers to locals of this job, so it must not be called after page->call
            // has returned.
            auto answer = page->call(action, call.args, [&](const Json& event) {
                if (can_report) (void)app.shell.emit_to(call.window_label, channel, event);
            });
            if (answer) call.reply(true, std::move(*answer));
            else call.reply(false, Json(answer.error().display()));
        });
    };
}

}  // namespace

int run(int argc, char** argv, DesktopShellFactory desktop) {
    util::bound_allocator_arenas();
    const platform::Settings settings = platform::read_settings(argc, argv);
    // Read before anything can replace the file, so a relaunch after an update starts the new one.
    (void)platform::program_path();
    std::optional<config::AppConfig> config = build_config_on_context_thread();

    auto shell = build_shell(*config, settings, desktop);
    if (!shell) {
        const AppError& e = shell.error();
        // A RuntimeError prints its own text, any other error its cause.
        std::fprintf(stderr, "Quorvel failed to start: %s\n",
                     e.is<RuntimeError>() ? std::get<RuntimeError>(e.value()).text.c_str() : e.cause().c_str());
        return 1;
    }
    // The log sink below keeps a reference to the shell, which run's frame owns. That frame is not
    // unwound once the loop has started, because the process leaves through _Exit.
    platform::Shell& the_shell = **shell;
    auto runtime = platform::make_runtime();
    // Lives until the process ends: detached threads and tasks hold references to it.
    auto* app = new app::App{the_shell, *config, settings, *runtime, {}};

    // Levels go out one higher than their enum value, so 0 is sent as 1. A failed emit is ignored,
    // as logging it would lead back into this sink.
    log::set_webview_sink([&the_shell](log::Level level, const std::string& line) {
        Json payload;
        payload["level"] = static_cast<int>(level) + 1;
        payload["message"] = line;
        (void)the_shell.emit("log://log", payload);
    });

    // All handlers are set before the loop starts, because run takes the whole set by move.
    platform::ShellHandlers handlers;
    handlers.on_ready = [app] { return on_ready(*app); };
    handlers.on_command = [app](platform::CommandCall&& call) { return dispatch(*app, std::move(call)); };
    handlers.on_close_requested = [app](const std::string& label) { return windows::on_close_requested(*app, label); };
    handlers.on_tray_menu = [app](const std::string& id) { tray::on_tray_menu_event(*app, id); };
    handlers.on_run_event = [app](const platform::RunEvent& event) { on_run_event(*app, event); };
    handlers.on_updater_call = make_updater_handler(*app);

    const int status = the_shell.run(std::move(handlers));
    // What a full data disk refused is written now or never: nothing of this run is left to.
    if (app->state.db)
        if (const std::size_t lost = app->state.db->write_owed_rows_at_quit(); lost > 0)
            log::error(log::kAppTarget,
                       "Discul folderului de date este plin: istoricul a {} fișiere nu a putut fi scris. La următoarea "
                       "pornire ele apar anulate și lotul lor eșuat, deși copiile făcute sunt întregi și verificate.",
                       lost);
    // Comes after the owed rows, so that an error logged about them is written too.
    log::flush();
    // Nothing waits for work in flight at exit; the next start cleans up after it. The tools
    // still running go with the program.
    platform::end_child_processes();
    // _Exit does not flush the C streams, so buffered output would be lost without this.
    std::fflush(stdout);
    // Skips static destructors and exit handlers, so threads still running do not meet objects
    // that are already destroyed.
    std::_Exit(status);
}

}  // namespace tarnel::startup
