/*
 * Keeps credentials in the desktop's Secret Service through libsecret's blocking calls. Every
 * entry is found by the fixed service identifier plus the account, so store, read and remove must
 * pass the same attribute pairs. Failures become an error result through store_failure, which also
 * takes over the GError.
 */
#include <libsecret/secret.h>

#include "platform/key_store.hpp"
#include "platform/paths.hpp"

namespace tarnel::platform {

namespace {

const SecretSchema* schema() {
    // Lookups match the schema name too, so changing it or an attribute name would hide the
    // entries already stored. The null name ends the attribute list.
    static const SecretSchema value = {
        "com.quorvel.tarnel.Credentials",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &value;
}

// The store's own message, under a Romanian context that names what failed.
std::unexpected<AppError> store_failure(std::string_view context, GError* error) {
    // The message is copied before the error is freed. A call can fail without setting an error,
    // and the fixed text then stands in.
    std::string cause = error && error->message ? error->message : "Secret Service indisponibil";
    if (error) g_error_free(error);
    return fail_runtime(std::string(context) + cause);
}

class SecretServiceKeyStore final : public KeyStore {
public:
    Result<> store(const std::string& account, const std::string& label, const std::string& secret) override {
        // The store takes C strings: a NUL would keep the text up to it and lose the rest.
        for (const std::string* text : {&account, &label, &secret})
            if (text->find('\0') != std::string::npos)
                return fail_runtime("Credențialele nu pot fi salvate în Secret Service: conțin un caracter NUL");
        GError* error = nullptr;
        // The label is not among the attributes, so storing again for the same account updates its
        // entry even under a new label. The last nullptr ends the attribute pairs.
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &error, "service", kIdentifier,
                                                       "account", account.c_str(), nullptr);
        if (!ok || error) return store_failure("Credențialele nu pot fi salvate în Secret Service: ", error);
        return {};
    }

    Result<std::optional<std::string>> read(const std::string& account) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kIdentifier, "account",
                                                    account.c_str(), nullptr);
        if (error) {
            if (secret) secret_password_free(secret);
            return store_failure("Credențialele nu pot fi citite din Secret Service: ", error);
        }
        // Null without an error means that no entry matches: the result is a success holding an
        // empty optional, which callers must tell apart from a failure.
        if (!secret) return std::optional<std::string>{};
        std::string value(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
    }

    Result<> remove(const std::string& account) override {
        GError* error = nullptr;
        // The returned flag only tells whether something was removed, so it is left out: removing
        // an absent account succeeds.
        secret_password_clear_sync(schema(), nullptr, &error, "service", kIdentifier, "account", account.c_str(),
                                   nullptr);
        if (error) return store_failure("Credențialele nu pot fi șterse din Secret Service: ", error);
        return {};
    }
};

}  // namespace

std::shared_ptr<KeyStore> secret_service_key_store() {
    static auto store = std::make_shared<SecretServiceKeyStore>();
    return store;
}

}  // namespace tarnel::platform
