/*
 * Swaps HOME for the temporary folder on request and, at the end, restores the old value or unsets
 * the variable if there was none.
 */
#include "fakes/temp_home.hpp"

#include <cstdlib>

namespace tarnel::testing {

TempHome::TempHome(bool set_env) : set_env_(set_env) {
    if (!set_env_) return;
    // Copied before setenv, which may invalidate getenv's pointer.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", path().c_str(), 1);
}

TempHome::~TempHome() {
    if (!set_env_) return;
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
}

std::filesystem::path TempHome::data_folder() const {
    return path() / "Library" / "Application Support" / "com.quorvel.tarnel";
}

}  // namespace tarnel::testing
