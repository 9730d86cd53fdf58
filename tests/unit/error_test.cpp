/*
 * Pins the texts an AppError gives out: for display, over IPC, as a cause and for debugging.
 * Errors are built through the named factories and compared as whole strings, so a change in
 * wording, quoting or the order of numbers fails here.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

using tarnel::AppError;

TEST(AppError, DisplayTextsOfEveryVariant) {
    struct Case { AppError error; std::string text; };
    // The io case holds errno 2 in the generic category, so its text is the system's message for
    // ENOENT with the number appended.
    const Case cases[] = {
        {AppError::unknown_window("Main"), "unknown window label: `Main`"},
        {AppError::unknown_window(""), "unknown window label: ``"},
        {AppError::window_unavailable("sd-popup"), "window `sd-popup` is not available"},
        {AppError::message_too_long(2048, 1024), "message too long: 2048 bytes (max 1024)"},
        {AppError::runtime("Niciun fișier specificat"), "runtime error: Niciun fișier specificat"},
        {AppError::shell("window not found"), "shell error: window not found"},
        {AppError::io(std::error_code(2, std::generic_category())), "io error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(AppError, IpcFormCarriesTheDisplayTextUnchanged) {
    const std::string text = "a \"quoted\" `tick`\nsecond line";
    const auto json = tarnel::error_to_ipc(AppError::runtime(text));
    ASSERT_TRUE(json.is_string());
    EXPECT_EQ(json.get<std::string>(), "runtime error: " + text);
    // The quotes and the newline must be escaped in the dumped JSON; parsing it back shows that
    // nothing was lost on the way.
    EXPECT_EQ(tarnel::Json::parse(json.dump()).get<std::string>(), "runtime error: " + text);
}

TEST(AppError, OnlyShellAndIoHaveACause) {
    EXPECT_TRUE(AppError::runtime("x").cause().empty());
    EXPECT_TRUE(AppError::unknown_window("x").cause().empty());
    EXPECT_TRUE(AppError::window_unavailable("main").cause().empty());
    EXPECT_TRUE(AppError::message_too_long(1, 2).cause().empty());
    // A cause is the inner text alone, without the "shell error: " that display() puts before it.
    EXPECT_EQ(AppError::shell("boom").cause(), "boom");
    EXPECT_EQ(AppError::io(std::error_code(13, std::generic_category())).cause(), "Permission denied (os error 13)");
    EXPECT_EQ(AppError::message_too_long(1025, 1024).debug(), "MessageTooLong { len: 1025, max: 1024 }");
}
