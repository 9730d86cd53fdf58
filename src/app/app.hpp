#pragma once
// The application handle that every command, the tray, the window manager and the watchers
// receive: the shell, the configuration, the task runtime and the shared state of the setup hook.
#include <memory>

#include "config/app_config.hpp"
#include "platform/runtime.hpp"
#include "platform/settings.hpp"
#include "platform/shell.hpp"

namespace tarnel::db { class Database; }
namespace tarnel::transfer { class TransferManager; }
namespace tarnel::cloud { class CloudManager; }

namespace tarnel::app {

// The shared state registered by the setup hook, each once; empty until then.
struct AppState {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<transfer::TransferManager> manager;
    std::shared_ptr<cloud::CloudManager> cloud_manager;
    std::shared_ptr<void> volume_watcher;   // held only to keep the watch alive
    std::shared_ptr<void> instance_lock;
};

struct App {
    platform::Shell& shell;
    const config::AppConfig& config;
    const platform::Settings& settings;
    platform::Runtime& runtime;
    AppState state;
};

}  // namespace tarnel::app
