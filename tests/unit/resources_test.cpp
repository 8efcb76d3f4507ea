#include "util/resources.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"

namespace lumaret {
namespace {

TEST(Resources, SidebarPageIsEmbeddedByteForByte) {
    auto source =
        testing::read_file(std::filesystem::path(LUMARET_SOURCE_DIR) / "src/sidebar/sidebar.html");
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(resources::sidebar_html(), source);
}

}  // namespace
}  // namespace lumaret
