#pragma once
// A Drive client wired to a fake Google server, a real SQLite database in a temporary HOME,
// an in-memory key store and manual time.
#include <memory>
#include <string>

#include "db/database.hpp"
#include "drive/credentials.hpp"
#include "drive/drive_client.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/memory_key_store.hpp"
#include "fakes/temp_home.hpp"

namespace tarnel::testing {

struct DriveFixture {
    TempHome home;
    FakeGoogle google;
    std::shared_ptr<db::Database> database;
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedSleeper> sleeper = std::make_shared<ScriptedSleeper>(clock.get());
    std::shared_ptr<drive::DriveClient> client;

    DriveFixture();

    [[nodiscard]] drive::CredentialStore credentials() const { return {database, keys}; }
    // Stores a record under the instance's entry; a token given here is accepted by the server.
    void store_credentials(const std::string& instance_id, const drive::StoredGoogleCredentials& record);
    // A signed-in instance whose token stays fresh.
    void sign_in(const std::string& instance_id, const std::string& token = "ya29.fresh");
    // A signed-in instance whose token has expired (a refresh token and a code kept), with every
    // token request held by the server until hold_tokens(0 ms), and the client's token time-out
    // beyond the hold, so that only a stop can end the refresh first.
    void sign_in_with_held_refresh(const std::string& instance_id);
    [[nodiscard]] std::int64_t now_seconds() const;
};

}  // namespace tarnel::testing
