#pragma once
// A fresh temporary folder used as HOME for one test, removed with everything in it afterwards.
#include <filesystem>
#include <optional>
#include <string>

#include "fakes/quorvel_process.hpp"

namespace tarnel::testing {

class TempHome {
public:
    // With `set_env`, HOME points at the folder until the object ends.
    explicit TempHome(bool set_env = true);
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();

    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
    // HOME/Library/Application Support/com.quorvel.tarnel
    [[nodiscard]] std::filesystem::path data_folder() const;

private:
    TempDir dir_;
    bool set_env_;
    std::optional<std::string> old_home_;
};

}  // namespace tarnel::testing
