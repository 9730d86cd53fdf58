#pragma once
// A host that serves thumbnail images on 127.0.0.1, over https with a certificate of its own
// (made for "localhost" and 127.0.0.1 when the host starts) or over plain http. It records the
// Authorization header of every request, so a test sees where a token went.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/quorvel_process.hpp"

namespace httplib { class Server; }

namespace tarnel::testing {

class FakeImageHost {
public:
    enum class Scheme { Https, Http };
    explicit FakeImageHost(Scheme scheme = Scheme::Https);
    FakeImageHost(const FakeImageHost&) = delete;
    FakeImageHost& operator=(const FakeImageHost&) = delete;
    ~FakeImageHost();

    struct Image {
        int status = 200;
        std::optional<std::string> content_type;   // none: no Content-Type header at all
        std::string body;
        std::optional<std::string> location;       // a redirect's target
        bool drop_body = false;                    // the head promises a body that never comes
    };
    void serve(const std::string& path, Image image);

    // "https://HOST:PORT" + path; `host` is "127.0.0.1" or "localhost".
    [[nodiscard]] std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    [[nodiscard]] int port() const { return port_; }
    // The certificate a client must trust to reach the https host.
    [[nodiscard]] std::filesystem::path certificate() const { return dir_.path() / "cert.pem"; }

    struct Seen {
        std::string path;
        std::string authorization;
    };
    [[nodiscard]] std::vector<Seen> requests() const;

private:
    TempDir dir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    Scheme scheme_;
    mutable std::mutex mutex_;
    std::map<std::string, Image> images_;
    std::vector<Seen> seen_;
};

}  // namespace tarnel::testing
