#pragma once
// An in-memory key store for unit tests; `reachable = false` makes every call fail the way an
// absent Secret Service does.
#include <map>
#include <mutex>
#include <string>

#include "platform/key_store.hpp"

namespace tarnel::testing {

class MemoryKeyStore final : public platform::KeyStore {
public:
    Result<> store(const std::string& account, const std::string& label, const std::string& secret) override;
    Result<std::optional<std::string>> read(const std::string& account) override;
    Result<> remove(const std::string& account) override;

    struct Item {
        std::string label;
        std::string secret;
    };
    [[nodiscard]] std::map<std::string, Item> items() const;
    [[nodiscard]] std::optional<std::string> secret(const std::string& account) const;

    bool reachable = true;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
};

}  // namespace tarnel::testing
