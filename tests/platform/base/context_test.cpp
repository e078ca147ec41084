/*
 * Checks a context as a chain of key and value entries, where with_value() yields a new context
 * one entry deeper and leaves the one it was called on unchanged. A lookup must match both the
 * type and the value of the key, and the newest match wins. Most checks go through text_at(),
 * which turns a lookup into a string that can be compared.
 */
#include "platform/base/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Context;

// Two empty key types, and two that hold one int: equal in layout, but
// distinct types that must never reach each other's entries.
struct EmptyKeyA {
  // With no members to compare, any two keys of this type are equal, so the type alone identifies
  // the entry.
  bool operator==(const EmptyKeyA&) const = default;
};
struct EmptyKeyB {
  bool operator==(const EmptyKeyB&) const = default;
};
struct NumberKeyA {
  int n;
  bool operator==(const NumberKeyA&) const = default;
};
struct NumberKeyB {
  int n;
  bool operator==(const NumberKeyB&) const = default;
};

// Gives a missing entry and an entry of another type different texts, so a failed check shows
// which happened. The pointer form of any_cast returns null on a type mismatch instead of
// throwing.
std::string text_at(const Context& ctx, const auto& key) {
  const std::any* v = ctx.value(key);
  if (v == nullptr) return "<none>";
  const std::string* s = std::any_cast<std::string>(v);
  return s != nullptr ? *s : "<not a string>";
}

TEST(Context, RootIsEmpty) {
  Context root;
  EXPECT_EQ(root.depth(), 0u);
  EXPECT_EQ(root.value(EmptyKeyA{}), nullptr);
  EXPECT_EQ(root.value(NumberKeyA{0}), nullptr);
}

TEST(Context, ChildLeavesParentUntouched) {
  Context root;
  Context parent = root.with_value(EmptyKeyA{}, std::string("parent"));
  Context child = parent.with_value(EmptyKeyB{}, std::string("child"));
  // Branches from the same parent as child, so it must not see child's entry, while its own
  // EmptyKeyA entry hides the parent's.
  Context sibling = parent.with_value(EmptyKeyA{}, std::string("sibling"));

  EXPECT_EQ(root.depth(), 0u);
  EXPECT_EQ(parent.depth(), 1u);
  EXPECT_EQ(child.depth(), 2u);
  EXPECT_EQ(sibling.depth(), 2u);

  EXPECT_EQ(root.value(EmptyKeyA{}), nullptr);
  EXPECT_EQ(text_at(parent, EmptyKeyA{}), "parent");
  EXPECT_EQ(text_at(parent, EmptyKeyB{}), "<none>");
  EXPECT_EQ(text_at(child, EmptyKeyA{}), "parent");
  EXPECT_EQ(text_at(child, EmptyKeyB{}), "child");
  EXPECT_EQ(text_at(sibling, EmptyKeyA{}), "sibling");
  EXPECT_EQ(text_at(sibling, EmptyKeyB{}), "<none>");
}

TEST(Context, NewestEntryFirst) {
  Context ctx = Context()
                    .with_value(NumberKeyA{1}, std::string("old"))
                    .with_value(NumberKeyA{2}, std::string("other"))
                    .with_value(NumberKeyA{1}, std::string("new"));
  EXPECT_EQ(text_at(ctx, NumberKeyA{1}), "new");
  EXPECT_EQ(text_at(ctx, NumberKeyA{2}), "other");
  // The second entry for key 1 hides the first but does not replace it, so the depth is 3 and not
  // 2.
  EXPECT_EQ(ctx.depth(), 3u);
}

TEST(Context, KeysOfDifferentTypesNeverMatch) {
  struct Case {
    std::string name;
    Context ctx;
  };
  const std::vector<Case> cases = {
      {"empty A only", Context().with_value(EmptyKeyA{}, std::string("a"))},
      {"number A only", Context().with_value(NumberKeyA{7}, std::string("a"))},
      {"int only", Context().with_value(7, std::string("a"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ctx.value(EmptyKeyB{}), nullptr);
    // The number is 7 here and in two of the cases, so only the key's type can keep them apart.
    EXPECT_EQ(c.ctx.value(NumberKeyB{7}), nullptr);
  }
  // A newer entry under a look-alike type does not shadow the older one.
  Context shadowed = Context()
                         .with_value(EmptyKeyA{}, std::string("a"))
                         .with_value(EmptyKeyB{}, std::string("b"))
                         .with_value(NumberKeyB{7}, std::string("nb"))
                         .with_value(7, std::string("int"));
  EXPECT_EQ(text_at(shadowed, EmptyKeyA{}), "a");
  EXPECT_EQ(text_at(shadowed, EmptyKeyB{}), "b");
  // No NumberKeyA was stored; the entries under NumberKeyB{7} and the plain int 7 must not answer
  // for it.
  EXPECT_EQ(text_at(shadowed, NumberKeyA{7}), "<none>");
  EXPECT_EQ(text_at(shadowed, NumberKeyB{7}), "nb");
  EXPECT_EQ(text_at(shadowed, 7), "int");
}

TEST(Context, EqualKeysOfOneTypeMatch) {
  EmptyKeyA stored;
  Context ctx = Context().with_value(stored, std::string("value"));
  EmptyKeyA another;
  EXPECT_EQ(text_at(ctx, another), "value");

  Context numbers = Context().with_value(NumberKeyA{42}, std::string("answer"));
  NumberKeyA probe{40};
  // 40 + 2 gives 42, so a separately built key must match by its value, while 41 below finds
  // nothing.
  probe.n += 2;
  EXPECT_EQ(text_at(numbers, probe), "answer");
  EXPECT_EQ(text_at(numbers, NumberKeyA{41}), "<none>");
}

TEST(Context, ValueKeepsItsType) {
  Context ctx = Context().with_value(EmptyKeyA{}, std::string("bytes"));
  const std::any* v = ctx.value(EmptyKeyA{});
  ASSERT_NE(v, nullptr);
  // The stored type must match exactly: asking for int gives null, and asking for std::string
  // gives the text.
  EXPECT_EQ(std::any_cast<int>(v), nullptr);
  ASSERT_NE(std::any_cast<std::string>(v), nullptr);
  EXPECT_EQ(*std::any_cast<std::string>(v), "bytes");
}

}  // namespace
