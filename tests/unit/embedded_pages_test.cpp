/*
 * Checks the table of embedded web files through lookups by path. One test reads each HTML page
 * and follows the asset references found in its markup back into the table. The other covers paths
 * that must miss, then compares the table's own listing with what a lookup returns.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "config/embedded_pages.hpp"

using namespace tarnel;

TEST(EmbeddedPages, EachPageAndEveryFileItLoadsIsInTheTable) {
    for (const char* path : {"/main.html", "/transfers.html", "/sd-popup.html"}) {
        const auto page = config::embedded_page(path);
        ASSERT_TRUE(page) << path;
        const std::string html(*page);
        EXPECT_TRUE(html.starts_with("<!doctype html>")) << path;
        EXPECT_NE(html.find("http-equiv=\"Content-Security-Policy\""), std::string::npos) << path;
        EXPECT_NE(html.find("<link rel=\"icon\" href=\"data:,\""), std::string::npos) << path;
        // Group 1 leaves out the dot, so `src="./assets/app.js"` is looked up as `/assets/app.js`.
        const std::regex asset(R"re((?:src|href)="\.(/assets/[^"]+)")re");
        int files = 0;
        for (std::sregex_iterator it(html.begin(), html.end(), asset), end; it != end; ++it, ++files)
            EXPECT_TRUE(config::embedded_page((*it)[1].str())) << path << " loads " << (*it)[1];
        // Without this floor, a page whose references the pattern stopped matching would pass with
        // nothing looked up.
        EXPECT_GE(files, 2) << path;
    }
}

TEST(EmbeddedPages, UnknownPathsAreNotFoundAndFoundBytesStayPut) {
    for (const char* path : {"", "/", "main.html", "/MAIN.HTML", "/assets/", "/../main.html", "/main.html/"})
        EXPECT_FALSE(config::embedded_page(path)) << path;
    const auto first = config::embedded_page("/main.html");
    const auto second = config::embedded_page("/main.html");
    ASSERT_TRUE(first && second);
    // Equal addresses show that both lookups view the same stored bytes.
    EXPECT_EQ(first->data(), second->data());
    for (const auto& file : config::embedded_files()) {
        const auto bytes = config::embedded_page(file.path);
        ASSERT_TRUE(bytes) << file.path;
        EXPECT_EQ(bytes->size(), file.size) << file.path;
        EXPECT_LT(file.brotli.size(), file.size) << file.path;
    }
}
