/*
 * Keeps secrets in a map keyed by account, standing in for a Secret Service. Every method locks
 * the same mutex before it touches the map. store, read and remove return an error while
 * `reachable` is false; items and secret ignore that flag, so a test can still inspect what was
 * kept.
 */
#include "fakes/memory_key_store.hpp"

namespace tarnel::testing {

namespace {
const char* kUnreachable = "Secret Service indisponibil: The name org.freedesktop.secrets was not provided";
}

Result<> MemoryKeyStore::store(const std::string& account, const std::string& label, const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (!reachable) return fail_runtime(std::string("Credențialele nu pot fi salvate în Secret Service: ") + kUnreachable);
    items_[account] = Item{label, secret};
    return {};
}

Result<std::optional<std::string>> MemoryKeyStore::read(const std::string& account) {
    std::lock_guard lock(mutex_);
    if (!reachable) return fail_runtime(std::string("Credențialele nu pot fi citite din Secret Service: ") + kUnreachable);
    auto it = items_.find(account);
    // An unknown account is a success without a value, unlike the error above.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second.secret);
}

Result<> MemoryKeyStore::remove(const std::string& account) {
    std::lock_guard lock(mutex_);
    if (!reachable) return fail_runtime(std::string("Credențialele nu pot fi șterse din Secret Service: ") + kUnreachable);
    items_.erase(account);
    return {};
}

std::map<std::string, MemoryKeyStore::Item> MemoryKeyStore::items() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller holds nothing that needs the lock.
    return items_;
}

std::optional<std::string> MemoryKeyStore::secret(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second.secret;
}

}  // namespace tarnel::testing
