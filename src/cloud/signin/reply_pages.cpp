/*
 * Builds the HTML a browser shows at the end of a sign-in and wraps it in a complete HTTP reply.
 * Both page builders go through one template, which sets a title, icon, heading and paragraphs
 * inside a shared style. The page has to be finished before callback_reply gets it, because the
 * length header is taken from its text. The code only builds strings: it keeps no state and does
 * no I/O.
 */
#include "cloud/signin/reply_pages.hpp"

#include <fmt/format.h>

#include "util/http_client.hpp"
#include "util/text.hpp"

namespace tarnel::cloud::signin {

namespace {

constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;"
    "background:#0b0f17;color:#f8fafc}"
    ".card{max-width:440px;background:#131b2e;padding:2.5rem;border-radius:1.25rem;border:1px solid #1e293b;"
    "box-shadow:0 20px 50px rgba(0,0,0,.45);text-align:center}"
    ".icon{font-size:3rem;margin-bottom:1rem}"
    "h1{color:#38bdf8;font-size:1.4rem;font-weight:600;margin:0 0 1rem}"
    "p{color:#94a3b8;font-size:.95rem;line-height:1.6;margin:0 0 .75rem}"
    ".badge{display:inline-block;margin-top:1rem;padding:.3rem .9rem;border-radius:999px;"
    "background:rgba(56,189,248,.12);border:1px solid rgba(56,189,248,.35);color:#38bdf8;font-size:.8rem}";

// `paragraphs` is trusted markup: only the fixed texts of this file go into it.
std::string page(std::string_view title, std::string_view icon, std::string_view heading,
                 std::string_view paragraphs) {
    // The style goes in as an argument because its single braces would be read as replacement
    // fields inside the format string. None of the arguments is escaped here.
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"ro\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n<div class=\"card\">\n"
        "<div class=\"icon\">{}</div>\n<h1>{}</h1>\n{}<span class=\"badge\">Quorvel</span>\n</div>\n</body>\n</html>\n",
        title, kStyle, icon, heading, paragraphs);
}

}  // namespace

std::string oauth_success_page(const std::optional<std::string>& account_email) {
    // The e-mail comes from outside, so it is escaped before it joins the markup: "a<b" is written
    // as "a&lt;b". Without an e-mail the paragraph is an empty string and the page simply lacks
    // it.
    const std::string account =
        account_email ? "<p>Cont conectat: <strong>" + util::html_escape(*account_email) + "</strong></p>\n" : "";
    return page("Autentificare Reușită", "✨", "Autentificare Google Reușită!",
                "<p>Contul tău Google Drive a fost autorizat și conectat la <strong>Quorvel</strong>.</p>\n" + account +
                    "<p>Poți închide această filă din browser și să revii în aplicație.</p>\n");
}

std::string oauth_error_page(std::string_view heading, std::string_view message) {
    return page("Autentificare Eșuată", "⚠️", heading, fmt::format("<p>{}</p>\n", message));
}

std::string callback_reply(int status, std::string_view page_text) {
    // Content-Length has to count bytes, not letters: "ș" adds 2 in UTF-8, and size() counts it
    // so. The empty line after the headers marks where the page begins.
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, util::status_reason(static_cast<std::uint16_t>(status)), page_text.size(), page_text);
}

}  // namespace tarnel::cloud::signin
