// One real WordPress on a private MariaDB server, shared by the tests of a
// suite: starting them takes seconds, so a suite starts them once.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/mariadb.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"

namespace sitewarden::test {

class WordPressSuite : public ::testing::Test {
protected:
    // Call from SetUpTestSuite and TearDownTestSuite. Suites run one after
    // another, so the members are never shared by two at once.
    static void startWordPress() {
        dir_ = std::make_unique<TempDir>();
        auto db = MariaDB::start();
        ASSERT_TRUE(db) << db.error().text();
        db_ = std::move(*db);
        auto site = WordPressSite::create(*db_, (dir_->path() / "site").string());
        ASSERT_TRUE(site) << site.error().text();
        site_ = std::move(*site);
    }
    static void stopWordPress() {
        site_.reset();
        db_.reset();
        dir_.reset();
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<MariaDB> db_;
    static inline std::unique_ptr<WordPressSite> site_;
};

}  // namespace sitewarden::test
