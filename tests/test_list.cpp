// test_list.cpp - the linked list: the insert-position rules as a table,
// reads and removals by position at and past the ends, and the two clear
// calls releasing every item in list order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantrel.h"

namespace {

// A list built from one-letter texts, read back as a string such as "AXB".
class List : public ::testing::Test {
 protected:
  void SetUp() override { port_list_init(&list_); }
  void TearDown() override { port_list_clear(&list_); }
  static void *letter(char c) {
    auto *item = static_cast<char *>(port_malloc(__FILE__, __LINE__, 2));
    item[0] = c;
    item[1] = '\0';
    return item;
  }
  void fill(const char *letters) {
    for (const char *p = letters; *p != '\0'; ++p) port_list_insert(&list_, letter(*p), -1);
  }
  std::string contents() const {
    std::string s;
    for (int i = 0; i < port_list_count(&list_); ++i) s += *static_cast<const char *>(port_list_get(&list_, i));
    return s;
  }
  PORT_LIST list_{};
};

TEST_F(List, InsertPlacesTheItemByThePositionRules) {
  const struct {
    const char *before;
    int pos;
    const char *after;
  } cases[] = {
      {"", 5, "X"},       {"", -7, "X"},      {"", 0, "X"},       {"AB", 0, "XAB"},
      {"AB", 1, "AXB"},   {"AB", 2, "ABX"},   {"AB", 9, "ABX"},   {"AB", -1, "ABX"},
      {"AB", -2, "AXB"},  {"ABCD", -100, "AXBCD"}, {"ABCD", 3, "ABCXD"}, {"A", -2, "AX"},
      {"A", 1, "AX"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.before << "\" at " << c.pos);
    port_list_clear(&list_);
    fill(c.before);
    EXPECT_EQ(port_list_insert(&list_, letter('X'), c.pos), static_cast<int>(std::strlen(c.after)));
    EXPECT_EQ(contents(), c.after);
  }
}

TEST_F(List, GetAndRemoveRefuseIndexesOutsideTheList) {
  fill("ABC");
  EXPECT_EQ(port_list_get(&list_, -1), nullptr);
  EXPECT_EQ(port_list_get(&list_, 3), nullptr);
  EXPECT_EQ(port_list_remove(&list_, 3), -1);
  EXPECT_EQ(port_list_remove(&list_, -1), -1);
  EXPECT_EQ(contents(), "ABC");

  const struct {
    int index;
    const char *after;
  } removals[] = {{1, "AC"}, {1, "A"}, {0, ""}};
  for (const auto &r : removals) {
    void *item = port_list_get(&list_, r.index);
    EXPECT_EQ(port_list_remove(&list_, r.index), static_cast<int>(std::strlen(r.after)));
    port_free(item);  // the remove left the item to us
    EXPECT_EQ(contents(), r.after);
  }
  // Positions keep working after the list went empty.
  fill("DE");
  EXPECT_EQ(contents(), "DE");
}

TEST_F(List, CountAndPastEnd) {
  EXPECT_EQ(port_list_count(nullptr), -1);
  fill("AB");
  EXPECT_EQ(port_list_count(&list_), 2);
  const struct {
    int index, result;
  } cases[] = {{-1, 0}, {-1000, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}};
  for (const auto &c : cases) EXPECT_EQ(port_list_past_end(&list_, c.index), c.result) << c.index;
}

std::vector<std::string> handed;

TEST_F(List, ClearEachHandsItemsOverInOrderBeforeReleasingThem) {
  fill("ABC");
  handed.clear();
  port_list_clear_each(&list_, [](void *item) { handed.emplace_back(static_cast<const char *>(item)); });
  EXPECT_EQ(handed, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(port_list_count(&list_), 0);
  port_list_clear_each(nullptr, [](void *) { handed.emplace_back("never"); });
  port_list_clear(nullptr);
  EXPECT_EQ(handed.size(), 3u);
}

TEST_F(List, ClearReleasesEveryItem) {
  fill("ABCDE");
  port_list_clear(&list_);  // the leak checker sees the items go
  EXPECT_EQ(port_list_count(&list_), 0);
  EXPECT_EQ(port_list_get(&list_, 0), nullptr);
}

}  // namespace
