#include "fakes/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tarnel::testing {

TempHome::TempHome(bool set_env) : set_env_(set_env) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (set_env_) {
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", path_.c_str(), 1);
    }
}

TempHome::~TempHome() {
    if (set_env_) {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempHome::data_folder() const {
    return path_ / "Library" / "Application Support" / "com.quorvel.tarnel";
}

}  // namespace tarnel::testing
