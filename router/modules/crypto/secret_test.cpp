#include "router/modules/crypto/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using NS_RouterCrypto::Secret;

void expectText(const Secret& s, const std::string& text) {
  EXPECT_EQ(s.size(), text.size());
  EXPECT_EQ(s.empty(), text.empty());
  ASSERT_NE(s.c_str(), nullptr);
  EXPECT_EQ(std::string(s.c_str(), s.size()), text);
  EXPECT_EQ(s.c_str()[s.size()], '\0');
}

// Every way a secret gets its value, empty and not, keeps the text and its NUL inside the
// block (the sanitizers see any write past it).
TEST(Secret, ConstructAssignClearAndCopyKeepTextAndNul) {
  for (const std::string& text : {std::string(), std::string("p"), std::string("pass\0word", 9),
                                 std::string(300, 'k')}) {
    SCOPED_TRACE(text.size());
    Secret empty;
    expectText(empty, "");
    Secret made(text.data(), text.size());
    expectText(made, text);

    Secret copy(made);
    expectText(copy, text);
    EXPECT_TRUE(copy == made);
    Secret assigned("other");
    assigned = made;
    expectText(assigned, text);
    assigned = empty;
    expectText(assigned, "");
    assigned = assigned;  // self-assignment keeps the value
    expectText(assigned, "");

    made.clear();
    expectText(made, "");
    expectText(copy, text);  // the copy owns its own block
    copy.assign(text.data(), text.size());
    expectText(copy, text);
    // A part of its own text.
    copy.assign(copy.c_str() + (text.empty() ? 0 : 1), text.empty() ? 0 : text.size() - 1);
    expectText(copy, text.empty() ? text : text.substr(1));
  }
  Secret fromNull(nullptr);
  expectText(fromNull, "");
  EXPECT_FALSE(Secret("a") == Secret("b"));
  EXPECT_FALSE(Secret("a") == Secret("ab"));
}

}  // namespace
