#pragma once
// A fresh temporary folder used as HOME for one test, removed with everything in it afterwards.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnel::testing {

class TempHome {
public:
    // Creates the folder; with `set_env`, HOME points at it until the object ends.
    explicit TempHome(bool set_env = true);
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // HOME/Library/Application Support/com.quorvel.tarnel
    [[nodiscard]] std::filesystem::path data_folder() const;

private:
    std::filesystem::path path_;
    bool set_env_;
    std::optional<std::string> old_home_;
};

}  // namespace tarnel::testing
