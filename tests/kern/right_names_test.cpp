#include "kern/right_names.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kern/rights.h"

namespace {

TEST(right_names, ids_one_to_ninety_two_have_names_of_at_most_28_characters) {
  const auto& names = rights::values::statics::names;
  ASSERT_EQ(92u, names.size());
  EXPECT_EQ(1u, names.begin()->first);
  EXPECT_EQ(92u, names.rbegin()->first);
  size_t longest = 0;
  for (const auto& entry : names) longest = std::max(longest, std::strlen(entry.second));
  EXPECT_EQ(right_name_width, longest);
  EXPECT_EQ(28u, std::strlen(names.at(76)));
  EXPECT_STREQ("android_change_antitheft_par", names.at(76));
  EXPECT_STREQ("android_change_appfilter_par", names.at(77));
}

TEST(right_names, find_name_by_id) {
  struct case_t {
    unsigned id;
    std::string name;
  };
  const case_t cases[] = {{1, "run_scanner"},    {4, "change_scanner_par"}, {47, "run_linux_scan"},
                          {53, "uninstall"},     {92, "uninstall_tervin"},  {0, "#0"},
                          {93, "#93"},           {200, "#200"}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.name, rights_t::find_name(c.id));
  }
}

TEST(scan_results, is_scan_error_by_product) {
  struct case_t {
    d_int32_t flags;
    d_uint32_t product;
    bool error;
  };
  const case_t cases[] = {
      {-1, 1, true},        {-1, 14, true},        {-5, 57, true},      {0x8000, 1, true},  {0x8000, 14, false},
      {0x200000, 57, true}, {0x200000, 1, false},  {0, 1, false},       {0x20, 38, true},   {0x1000, 1, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " product " + std::to_string(c.product));
    EXPECT_EQ(c.error, is_scan_error(c.flags, c.product));
  }
}

TEST(scan_results, texts) {
  struct case_t {
    const char* what;
    const char* got;
    const char* expected;
  };
  const case_t cases[] = {
      {"action 0x208 kind 1", action_text(0x208, 1), "cured"},
      {"action 0x208 kind 2", action_text(0x208, 2), "eradicated"},
      {"action -1", action_text(-1, 1), "processing error"},
      {"action 0x200", action_text(0x200, 1), "deleted"},
      {"action 0x400|0x800", action_text(0xC00, 1), "renamed"},
      {"action sign bit", action_text(static_cast<d_int32_t>(0x80000010), 1), "engine crashed"},
      {"action 0x10", action_text(0x10, 1), "incurable"},
      {"action 0x40000", action_text(0x40000, 1), "archive unpack error"},
      {"action none", action_text(0x1, 1), "reported"},
      {"infection 3", infection_text(3), "infected by modification of"},
      {"infection 9", infection_text(9), "is hacktool"},
      {"infection 5", infection_text(5), "is adware"},
      {"infection 4", infection_text(4), "probably infected by"},
      {"infection 1", infection_text(1), "infected by"},
      {"infection 0", infection_text(0), "unknown infection type"},
      {"result kind 3 flags 0", scan_result_text(3, 0), "behaviour blocker"},
      {"result kind 3 flags 2", scan_result_text(3, 2), "virus activity"},
      {"result 0x1001", scan_result_text(3, 0x1001), "infected archive"},
      {"result -1", scan_result_text(1, -1), "processing error"},
      {"result kind 1 flags 1", scan_result_text(1, 1), "infected by"},
      {"object 0", object_type_text(0), "base"},
      {"object 5", object_type_text(5), "malware"},
      {"object 6", object_type_text(6), "riskware"},
      {"object -1", object_type_text(-1), "unknown"},
      {"object 7", object_type_text(7), "invalid"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(c.expected, c.got);
  }
}

TEST(scan_results, is_infection) {
  EXPECT_FALSE(is_infection(1, -1));
  EXPECT_TRUE(is_infection(3, 0x1000));
  EXPECT_TRUE(is_infection(1, 0x1));
  EXPECT_FALSE(is_infection(1, 0x2));
  EXPECT_FALSE(is_infection(3, 0x1));
}

TEST(scan_results, product_code_sets_and_small_predicates) {
  struct case_t {
    d_uint32_t code;
    bool extended;
    bool second;
  };
  const case_t cases[] = {
      {14, true, true},   {37, true, false},  {38, true, true},  {54, false, true}, {57, true, true},
      {58, true, true},   {0, false, false},  {1, false, false}, {53, false, false}, {59, false, false},
      {0x10000 + 14, false, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.extended, uses_extended_error_bits(c.code));
    EXPECT_EQ(c.second, in_second_code_set(c.code));
  }
  EXPECT_FALSE(never_true());
  for (const d_uint32_t value : {1u, 2u, 4u, 7u, 9u, 0xFFFFFFFFu}) EXPECT_TRUE(has_low_three_bits(value)) << value;
  for (const d_uint32_t value : {0u, 8u, 0x10u, 0xFFFFFFF8u}) EXPECT_FALSE(has_low_three_bits(value)) << value;
}

TEST(support_module, banner_and_identifiers) {
  EXPECT_EQ("Quelt Support Module  Build 9.00.0.201310220 (Linux/x86)", module_banner());
  EXPECT_STREQ("10-qltbases", id_qltbases);
  EXPECT_STREQ("80-qltnews", id_qltnews);
  EXPECT_EQ(9u, ctShellBuild.major);
  EXPECT_EQ(2013u, ctShellBuild.year);
  EXPECT_EQ(0, ctShellBuild.flags[0]);
}

}  // namespace
