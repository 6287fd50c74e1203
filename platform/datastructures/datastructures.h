// Small data structures of the framework: a labelled tree rendered as text.
// Stand-in for the host framework's data structures.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korvo::datastructures {

// A node with a label and children in the order they were added. Its text
// form is the label, then each child's subtree indented under it with
// "|-- " / "`-- " branches; lines joined by "\n", none at the end.
class TreeNode {
 public:
  explicit TreeNode(std::string label) : label_(std::move(label)) {}

  // Adds a child labelled `label` and returns it, to add under it in turn.
  TreeNode& add_child(std::string label);

  const std::string& label() const { return label_; }
  const std::vector<std::unique_ptr<TreeNode>>& children() const { return children_; }
  std::string str() const;

 private:
  void render(std::string& out, const std::string& prefix) const;
  std::string label_;
  std::vector<std::unique_ptr<TreeNode>> children_;
};

}  // namespace korvo::datastructures
