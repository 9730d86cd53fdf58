#pragma once
// The custom URI scheme the desktop windows load their pages from: the pages embedded in the
// binary and the page bridge script, nothing from disk or the network. It is also the only
// origin whose pages may call the native side.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "config/app_config.hpp"

namespace tarnel::platform::gtk {

inline constexpr std::string_view kPageOrigin = "tarnel://localhost/";

// Serves `config`'s pages and, as "/tarnel-ipc.js", `bridge_script`; `config` outlives the context.
void register_page_scheme(WebKitWebContext* context, const config::AppConfig& config, std::string bridge_script);

[[nodiscard]] std::string page_uri(std::string_view url);
[[nodiscard]] bool is_page_uri(const char* uri);
// The address of data a page made itself ("data:application/json,…").
[[nodiscard]] bool is_page_data_uri(const char* uri);

}  // namespace tarnel::platform::gtk
