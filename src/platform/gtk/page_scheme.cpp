/*
 * Answers a web view's requests for the custom scheme out of memory. Registration hands WebKit a
 * heap record with the configuration and the bridge script; each request then passes the origin
 * check, the choice of bytes and the response headers. It ends in a finished response or a
 * finished error. The URI checks at the end share one origin prefix with the builder of page
 * addresses, so an address built here also passes here.
 */
#include "platform/gtk/page_scheme.hpp"

#include <fmt/format.h>

#include "platform/shell_common.hpp"

namespace tarnel::platform::gtk {

namespace {

constexpr const char* kScheme = "tarnel";

// `config` is borrowed and the script is owned. Responses stream straight from the script's
// buffer, so it must stay unchanged once the scheme is registered.
struct SchemeData {
    const config::AppConfig* config;
    std::string bridge_script;
};

void answer_not_found(WebKitURISchemeRequest* request, std::string_view what) {
    // The text goes through "%s" so that a percent sign in a requested path is not taken for a
    // format directive.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                                fmt::format("no page {}", what).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* data = static_cast<const SchemeData*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_page_uri(uri)) return answer_not_found(request, uri ? uri : "");
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path ? raw_path : "";

    std::string_view bytes;
    if (path == "/tarnel-ipc.js") {
        bytes = data->bridge_script;
    } else if (auto page = data->config->page(path)) {
        bytes = *page;
    } else {
        return answer_not_found(request, path);
    }
    // Both byte ranges live as long as the process: the stream needs no copy.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The headers replace the response's content type, so it goes among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page_content_type(path));
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Security-Policy", kPageContentSecurityPolicy);
    // Module scripts and their style sheet load in CORS mode, and a page of a custom scheme has an
    // opaque origin: without this every asset is refused. The files hold nothing secret.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    // The response takes over the headers here, which is why they are not released below as the
    // response and the stream are.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const config::AppConfig& config, std::string bridge_script) {
    auto* data = new SchemeData{&config, std::move(bridge_script)};
    webkit_web_context_register_uri_scheme(context, kScheme, serve, data,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

std::string page_uri(std::string_view url) { return std::string(kPageOrigin) + std::string(url); }

bool is_page_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kPageOrigin); }

bool is_page_data_uri(const char* uri) { return uri && std::string_view(uri).starts_with("data:"); }

}  // namespace tarnel::platform::gtk
