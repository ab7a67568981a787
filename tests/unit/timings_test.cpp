// The table of designed periods: every row can be told apart by its name, and
// the docs list every row with its value.
#include "service/timings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(Timings, NamesAreUniqueAndEveryPeriodIsDescribed) {
    std::set<std::string> names;
    for (const zel::timing& t : zel::TIMINGS) {
        EXPECT_TRUE(names.insert(t.name).second) << "two rows named " << t.name;
        EXPECT_GT(t.ms, 0) << t.name;
        EXPECT_NE(std::string(t.paces), "") << t.name;
    }
}

TEST(Timings, TheArchitectureMapListsEveryPeriodWithItsValue) {
    std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/docs/architecture.md");
    ASSERT_TRUE(in) << "docs/architecture.md";
    std::stringstream doc;
    doc << in.rdbuf();
    for (const zel::timing& t : zel::TIMINGS) {
        const std::string row = "| `" + std::string(t.name) + "` | " + std::to_string(t.ms) + " |";
        EXPECT_NE(doc.str().find(row), std::string::npos) << "no row " << row;
    }
}

} // namespace
