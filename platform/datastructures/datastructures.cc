/*
 * Builds a tree of labelled nodes and draws it as indented text. Each node owns its children
 * through pointers, so a reference from add_child() stays valid as more siblings are added.
 */
#include "platform/datastructures/datastructures.h"

namespace korvo::datastructures {

TreeNode& TreeNode::add_child(std::string label) {
  children_.push_back(std::make_unique<TreeNode>(std::move(label)));
  return *children_.back();
}

std::string TreeNode::str() const {
  std::string out = label_;
  render(out, "");
  return out;
}

void TreeNode::render(std::string& out, const std::string& prefix) const {
  for (std::size_t i = 0; i < children_.size(); ++i) {
    const bool last = i + 1 == children_.size();
    // A multi-line label keeps its later lines under its own branch.
    const std::string& label = children_[i]->label_;
    // Below a last child the prefix grows by blanks, otherwise by a bar that leads down to the
    // next sibling.
    const std::string cont = prefix + (last ? "    " : "|   ");
    out += "\n" + prefix + (last ? "`-- " : "|-- ");
    for (char c : label) {
      out += c;
      if (c == '\n') out += cont;
    }
    children_[i]->render(out, cont);
  }
}

}  // namespace korvo::datastructures
