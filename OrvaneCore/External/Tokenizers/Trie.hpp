#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvane {

template <typename Element>
class TrieNode {
 public:
  bool isLeaf = false;
  std::map<Element, std::unique_ptr<TrieNode>> children;

  const TrieNode* child(const Element& element) const {
    const auto found = children.find(element);
    return found == children.end() ? nullptr : found->second.get();
  }
};

// Yields, shortest first, every stored sequence that is a prefix of `text`,
// as the leading part of `text` that it is. The iterator views `text`
// without copying it (a search from every position of a long text stays
// linear), so the text must outlive it.
template <typename Element>
class LeavesWithCommonPrefixIterator {
 public:
  LeavesWithCommonPrefixIterator(const TrieNode<Element>* node, std::span<const Element> text)
      : node_(node), text_(text) {}

  std::optional<std::span<const Element>> next() {
    while (node_ && prefixLength_ < text_.size()) {
      node_ = node_->child(text_[prefixLength_++]);
      if (node_ && node_->isLeaf) return text_.first(prefixLength_);
    }
    node_ = nullptr;
    return std::nullopt;
  }

 private:
  const TrieNode<Element>* node_;
  std::span<const Element> text_;
  size_t prefixLength_ = 0;  // the prefix gathered so far
};

// A prefix tree over sequences of elements.
template <typename Element>
class Trie {
 public:
  Trie() : root(std::make_unique<TrieNode<Element>>()) {}

  void insert(const std::vector<Element>& sequence) {
    TrieNode<Element>* node = root.get();
    for (const Element& element : sequence) {
      std::unique_ptr<TrieNode<Element>>& child = node->children[element];
      if (!child) child = std::make_unique<TrieNode<Element>>();
      node = child.get();
    }
    node->isLeaf = true;
  }

  void append(const std::vector<std::vector<Element>>& sequences) {
    for (const auto& sequence : sequences) insert(sequence);
  }

  LeavesWithCommonPrefixIterator<Element> commonPrefixSearchIterator(
      std::span<const Element> text) const {
    return LeavesWithCommonPrefixIterator<Element>(root.get(), text);
  }

  std::vector<std::vector<Element>> commonPrefixSearch(const std::vector<Element>& text) const {
    std::vector<std::vector<Element>> found;
    auto iterator = commonPrefixSearchIterator(text);
    while (const auto leaf = iterator.next()) found.emplace_back(leaf->begin(), leaf->end());
    return found;
  }

  std::unique_ptr<TrieNode<Element>> root;
};

}  // namespace orvane
