#pragma once
// What the Drive benchmarks share: the fake Google server, an app, a database in the work folder
// and a signed-in connection whose token the server accepts.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "drive/credentials.hpp"
#include "drive/drive_client.hpp"
#include "db/database.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/memory_key_store.hpp"
#include "fakes/test_app.hpp"

namespace tarnel::bench {

inline const std::string kInstance = "bench-gd";
inline const std::string kToken = "ya29.bench";

struct DriveBench {
    testing::FakeGoogle google;
    testing::TestApp test;
    std::shared_ptr<db::Database> database;
    std::shared_ptr<drive::DriveClient> client;
};

// Null, after saying why, when the database or the credentials cannot be set up.
inline std::unique_ptr<DriveBench> open_drive_bench(const std::filesystem::path& work) {
    auto bench = std::make_unique<DriveBench>();
    auto database = db::Database::open(work / "app_data.db");
    if (!database || !(*database)->migrate()) {
        std::fprintf(stderr, "cannot open the database\n");
        return nullptr;
    }
    bench->database = *database;
    auto keys = std::make_shared<testing::MemoryKeyStore>();
    bench->client = drive::DriveClient::create(
        bench->database, {.api_base = bench->google.base_url(), .token_url = bench->google.token_url()},
        {keys, nullptr, nullptr});
    bench->google.accept_access_token(kToken);
    if (!drive::write_stored_credentials({bench->database, keys}, kInstance,
                                                 R"({"client_id":"c","client_secret":"s","auth_code":null,)"
                                                 R"("access_token":"ya29.bench","refresh_token":null,"expires_at":null})",
                                                 "bench")) {
        std::fprintf(stderr, "cannot store the credentials\n");
        return nullptr;
    }
    return bench;
}

}  // namespace tarnel::bench
