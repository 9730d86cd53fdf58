/*
 * Runs an httplib server on a thread of its own and answers GET requests from a table of prepared
 * images keyed by path. The constructor binds a port, starts the thread and waits until the server
 * runs, so a client may connect as soon as it returns. A test fills the table through serve() and
 * reads the log through requests() while the handler uses both on the server's side, so one mutex
 * guards the two. For https, a fresh key and certificate are first written to the temporary
 * folder, because the server loads them from files.
 */
#include "fakes/fake_image_host.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarnel::testing {

namespace {

// The certificate is both issuer and subject in the context because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here whether or not it was added.
bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A self-signed P-256 certificate for localhost and 127.0.0.1, valid for a day.
bool write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The start lies 60 seconds back, so a clock slightly behind does not find the certificate
        // not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        // "hash" derives the identifier from the public key, so the key must be set by now.
        // Signing comes last because the signature covers all the fields before it; X509_sign
        // returns the signature's length, hence the test for more than 0.
        ok = add_extension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert, NID_subject_key_identifier, "hash") &&
             add_extension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
             X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* c = std::fopen(cert_path.c_str(), "w");
        FILE* k = std::fopen(key_path.c_str(), "w");
        ok = c && k && PEM_write_X509(c, cert) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) std::fclose(c);
        if (k) std::fclose(k);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

FakeImageHost::FakeImageHost(Scheme scheme) : scheme_(scheme) {
    if (scheme == Scheme::Https) {
        const auto key = dir_.path() / "key.pem";
        if (!write_self_signed(certificate(), key)) std::abort();
        server_ = std::make_unique<httplib::SSLServer>(certificate().c_str(), key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Image image;
        {
            std::lock_guard lock(mutex_);
            // Logged before the lookup, so a request that ends in 404 is seen too. A request
            // without the header is logged with an empty string.
            seen_.push_back(Seen{req.path, req.get_header_value("Authorization")});
            auto it = images_.find(req.path);
            if (it == images_.end()) {
                res.status = 404;
                return;
            }
            // Copied under the lock, so the response is built without holding it and serve() may
            // replace the entry meanwhile.
            image = it->second;
        }
        res.status = image.status;
        if (image.location) res.set_header("Location", *image.location);
        if (image.drop_body) {
            // The head announces 4096 bytes, then the provider returns false on its first call,
            // which ends the response before any of them is sent.
            res.set_content_provider(4096, image.content_type.value_or("image/png"),
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        // The marker header tells the post-routing handler to strip the type; that handler removes
        // the marker as well, so the client sees neither.
        if (image.content_type) res.set_header("Content-Type", *image.content_type);
        else res.set_header("X-Without-Content-Type", "1");
        res.body = std::move(image.body);
    });
    // The server adds a Content-Type of its own to every body; this runs after that.
    server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.has_header("X-Without-Content-Type")) return;
        res.headers.erase("Content-Type");
        res.headers.erase("X-Without-Content-Type");
    });
    // The system picks a free port. Binding before the thread starts means port_ is set before
    // anything can read it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind() return, so the join can finish. Both must happen before the
// members go, since the handler uses the mutex, the table and the log.
FakeImageHost::~FakeImageHost() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeImageHost::serve(const std::string& path, Image image) {
    std::lock_guard lock(mutex_);
    images_[path] = std::move(image);
}

std::string FakeImageHost::url(const std::string& path, const std::string& host) const {
    return fmt::format("{}://{}:{}{}", scheme_ == Scheme::Https ? "https" : "http", host, port_, path);
}

std::vector<FakeImageHost::Seen> FakeImageHost::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace tarnel::testing
