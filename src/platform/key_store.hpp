#pragma once
// The operating system's store for secrets. Credentials live only here: nothing falls back to
// a file or the database when the store cannot be reached.
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace tarnel::platform {

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // Creates the item or replaces its secret; `label` is what a keyring viewer shows.
    [[nodiscard]] virtual Result<> store(const std::string& account, const std::string& label,
                                         const std::string& secret) = 0;
    [[nodiscard]] virtual Result<std::optional<std::string>> read(const std::string& account) = 0;
    // A missing item is no failure.
    [[nodiscard]] virtual Result<> remove(const std::string& account) = 0;
};

// The Secret Service of the session bus (gnome-keyring, KWallet), items of the application's
// own schema under the service name "com.quorvel.tarnel".
[[nodiscard]] std::shared_ptr<KeyStore> secret_service_key_store();

}  // namespace tarnel::platform
