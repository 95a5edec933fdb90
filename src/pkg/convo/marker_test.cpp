#include "pkg/convo/marker.h"

#include <gtest/gtest.h>

namespace tolvar::convo {
namespace {

TEST(MarkerTest, ClosesAnOpenFenceBeforeTheMarker) {
  const std::string m = "[Response interrupted by user]";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain text", "Hello world", "Hello world\n\n" + m},
      {"closed fence", "```py\nx = 1\n```\nDone.", "```py\nx = 1\n```\nDone.\n\n" + m},
      {"open fence", "Here:\n```py\nx = 1", "Here:\n```py\nx = 1\n```\n\n" + m},
      {"open fence ending in a line feed", "```\nx\n", "```\nx\n```\n\n" + m},
      {"longer tilde fence; shorter and other fences inside", "~~~~\n```\n~~~\nx",
       "~~~~\n```\n~~~\nx\n~~~~\n\n" + m},
      {"indented fence", "   ```\ncode", "   ```\ncode\n```\n\n" + m},
      {"four spaces is code, not a fence", "    ```\ntext", "    ```\ntext\n\n" + m},
      {"inline backticks are no fence", "use ``` in prose", "use ``` in prose\n\n" + m},
      {"closing line with words is no close", "```\na\n``` not\nb", "```\na\n``` not\nb\n```\n\n" + m},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppendMarker(c.text, m), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tolvar::convo
