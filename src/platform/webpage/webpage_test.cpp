/*
 * Checks that embedded files are found by path, with or without a leading slash, and that absent
 * or empty paths give null.
 */
#include "platform/webpage/webpage.h"

#include <gtest/gtest.h>

namespace tolvar::webpage {
namespace {

TEST(WebpageTest, ServesTheEmbeddedIndexAndItsAssets) {
  const File* index = Find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index, Find("index.html"));
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<html"), std::string_view::npos);
  EXPECT_EQ(Find("missing.html"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
  for (const auto& f : Files()) {
    EXPECT_FALSE(f.path.starts_with('/')) << f.path;
    // Comparing addresses also catches duplicate paths, as the search returns the first of equal
    // entries.
    EXPECT_EQ(Find(f.path), &f);
    if (f.path.ends_with(".js")) {
      EXPECT_EQ(f.mime, "text/javascript; charset=utf-8");  // module scripts need it
    }
  }
  if (IsPlaceholder()) {
    EXPECT_EQ(Files().size(), 1u);
  }
}

}  // namespace
}  // namespace tolvar::webpage
