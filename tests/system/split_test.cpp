/*
 * Pins down how split cuts text at any character of a delimiter set, when empty tokens are kept,
 * and what it returns. Tokens are appended to the caller's vector, so the result is that vector's
 * new size and equals the token count just when it started empty.
 */
#include "system/split.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using tolm::split;
using Tokens = std::vector<std::string>;

TEST(Split, TokensAndEmptyTokenRules)
{
  struct Case { std::string text; const char* delimiters; bool skip_empty; Tokens tokens; };
  // Text after the last delimiter becomes a token only if it is not empty: two spaces with
  // skip_empty off give two empty tokens, one before each space, not three.
  const Case cases[] = {
    {"a,,b", ",", false, {"a", "", "b"}},
    {"a,,b", ",", true, {"a", "b"}},
    {"a,", ",", false, {"a"}},         // one trailing delimiter: no empty last token
    {"a,,", ",", false, {"a", ""}},
    {",a", ",", false, {"", "a"}},     // a leading delimiter gives an empty first token
    {",a", ",", true, {"a"}},
    {"a  b", " \t", true, {"a", "b"}},
    {"a  b", " \t", false, {"a", "", "b"}},
    {"10\t-20 x", " \t", true, {"10", "-20", "x"}},
    {"  ", " ", false, {"", ""}},
    {"  ", " ", true, {}},
    {"abc", ",", true, {"abc"}},
    {"abc", "", true, {"abc"}},
    {std::string("a\0b", 3), ",", true, {"a", "b"}},  // a zero byte cuts like a delimiter
    {"1,2;3", ",;", true, {"1", "2", "3"}},
  };
  for (const Case& c : cases) {
    Tokens out;
    EXPECT_EQ(split(out, c.text, c.delimiters, c.skip_empty), c.tokens.size())
        << "'" << c.text << "' skip_empty " << c.skip_empty;
    EXPECT_EQ(out, c.tokens) << "'" << c.text << "' skip_empty " << c.skip_empty;
  }
}

TEST(Split, AppendsAndCountsWhatOutHeldBefore)
{
  Tokens out = {"kept"};
  // Empty text adds no token even with skip_empty off; the 1 is the entry already held.
  EXPECT_EQ(split(out, "", ",", false), 1u);
  EXPECT_EQ(split(out, "", ",", true), 1u);
  EXPECT_EQ(out, Tokens({"kept"}));

  EXPECT_EQ(split(out, "x,y", ",", true), 3u);
  EXPECT_EQ(out, Tokens({"kept", "x", "y"}));
}

TEST(Split, DefaultSkipsEmptyAndNullDelimitersCutNothing)
{
  Tokens out;
  EXPECT_EQ(split(out, "a,,b", ","), 2u);

  Tokens whole;
  // A null delimiter pointer acts like an empty set, so the comma stays in the token.
  EXPECT_EQ(split(whole, "a,b", nullptr), 1u);
  EXPECT_EQ(whole, Tokens({"a,b"}));
}
