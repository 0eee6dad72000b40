#include "platform/web/html_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Entries set in any order read back in the list's order; those never set,
// and empty ones, are empty; a text ends at a NUL byte.
TEST(HtmlControls, TextListKeepsTheListsOrder) {
  web::TTextList list;
  list.assign(5);
  list.set(3, "delta");
  list.set(0, "alpha");
  list.set(4, "");
  list.set(1, std::string("be\0ta", 5));
  EXPECT_EQ(list.strings(), (std::vector<std::string>{"alpha", "be", "", "delta", ""}));
  list.set(3, "gamma");
  EXPECT_EQ(list[3], "gamma");
  list.push_back("omega");
  EXPECT_EQ(list.size(), 6u);
  EXPECT_EQ(list[5], "omega");
  EXPECT_TRUE(list == web::TTextList(list.strings()));
  EXPECT_FALSE(list == (web::TTextList{"alpha"}));
}

// The select made from a text list is the one made from the same strings.
TEST(HtmlControls, SelectFromATextListMatchesTheStrings) {
  const std::vector<std::string> names{"Sky", "S&L", "", "<b>"};
  std::string fromStrings = "head ", fromList = "head ";
  web::AppendMultiSelectHtml(fromStrings, "Keywords", 14, names, 100);
  web::AppendMultiSelectHtml(fromList, "Keywords", 14, web::TTextList(names), 100);
  EXPECT_EQ(fromList, fromStrings);
  EXPECT_EQ(fromList,
            "head <SELECT NAME=\"Keywords\" MULTIPLE SIZE=\"14\">\r\n<OPTION>Sky</OPTION>\r\n"
            "<OPTION>S&amp;L</OPTION>\r\n<OPTION></OPTION>\r\n<OPTION>&lt;b&gt;</OPTION>\r\n</SELECT>\r\n");
}

}  // namespace
