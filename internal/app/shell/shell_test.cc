#include <gtest/gtest.h>
#include "internal/app/shell/size.h"
namespace pellora::app {
TEST(Size, Placeholder) { EXPECT_EQ(WidthAndHeight(std::nullopt, std::nullopt).first, 1000); }
}
