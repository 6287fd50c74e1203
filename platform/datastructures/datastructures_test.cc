/*
 * Checks the exact text of a lone root and of a nested tree, including a label that spans two
 * lines.
 */
#include "platform/datastructures/datastructures.h"

#include <gtest/gtest.h>

namespace korvo::datastructures {
namespace {

TEST(TreeNode, RendersNestedChildrenWithBranches) {
  EXPECT_EQ(TreeNode("3: setup").str(), "3: setup");
  TreeNode root("1: clean");
  TreeNode& a = root.add_child("a: PASSED");
  a.add_child("a1: PASSED");
  // The second label line gets no branch: "|   " because `a` has a later sibling, then four spaces
  // because this is the last child.
  a.add_child("a2: FAILED\nwhy");
  root.add_child("b: ERRORED");
  EXPECT_EQ(root.str(),
            "1: clean\n"
            "|-- a: PASSED\n"
            "|   |-- a1: PASSED\n"
            "|   `-- a2: FAILED\n"
            "|       why\n"
            "`-- b: ERRORED");
}

}  // namespace
}  // namespace korvo::datastructures
