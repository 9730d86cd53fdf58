#pragma once
// The user's browser, through xdg-open found in PATH: the address travels as the one argument
// of an argument vector, and the call returns once the opener has started.
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace tarnel::platform {

// Fails only when the opener cannot be started, with the system's text.
[[nodiscard]] Result<> open_in_browser(const std::string& url);

// A small page that sends the browser on to an address that must stay private. Every local user
// can read a process's command line, so such an address is never given to the opener: the page
// is written 0600 into a 0700 folder of the user's, only its absolute path is given to the
// opener, and the page is removed with this object.
class ForwardingPage {
public:
    [[nodiscard]] static Result<ForwardingPage> write(const std::filesystem::path& folder, const std::string& address);
    ForwardingPage(ForwardingPage&& other) noexcept;
    ForwardingPage& operator=(ForwardingPage&&) = delete;
    ForwardingPage(const ForwardingPage&) = delete;
    ForwardingPage& operator=(const ForwardingPage&) = delete;
    ~ForwardingPage();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit ForwardingPage(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace tarnel::platform
