// The YAML tree: the first document of a text, built from libyaml's events.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <node/base/error.h>

namespace node::base {

// The first document of a YAML text as a tree of scalars, sequences, mappings and
// aliases, built from libyaml's event parser.
//
// Nodes are numbered in document order (the root is 0) and stored compactly: texts
// live in one arena, children in one array. Every node keeps its kind, its explicit
// tag, its text, its scalar style and its 1-based line. An alias keeps its anchor's
// name as its text and refers to the node that the anchor named at that point of
// the document; an anchor is registered when its node starts, so an alias inside a
// collection may refer to the collection itself, and an anchor defined again
// replaces the earlier node for the aliases after it.
//
// Parsing stops after the first document's end: later documents are never read.
// Nesting is limited to 10000 levels of block collections and as many levels of
// flow collections; neither parsing nor the tree's own operations recurse.
class YamlTree {
 public:
  using NodeId = std::uint32_t;
  static constexpr std::uint32_t kMaxDepth = 10000;
  // The error text of a parse, or of a decoding of the tree above, that ran out of
  // memory.
  static constexpr char kNoMemory[] = "yaml: cannot allocate memory";

  enum class Kind : std::uint8_t { kScalar, kSequence, kMapping, kAlias };
  enum class Style : std::uint8_t {
    kPlain,
    kSingleQuoted,
    kDoubleQuoted,
    kLiteral,
    kFolded,
    kFlow,
    kBlock
  };

  // Parses `text` (UTF-8 with or without a byte-order mark, or UTF-16 with one).
  // On a syntax error, an encoding error or too deep a nesting the text is
  // "yaml: " + "line N: " (only when N is not 0) + the problem, and the tree is
  // empty. An alias of an unknown anchor gives "yaml: unknown anchor '<name>'
  // referenced" with the tree as far as parsing got (see UnknownAlias), so that a
  // caller that knows more of the document can word the failure otherwise. Running
  // out of memory gives kNoMemory.
  //
  // The outcome does not depend on where in the text the first document ends: the
  // reader decodes the text only as far as parsing needs, so an encoding error after
  // the first document is never met.
  [[nodiscard]] static std::pair<YamlTree, Error> Parse(std::string_view text);
  // Parses `text` as Parse does, keeping the tree's texts in the storage of `text`
  // itself, written behind the reader as parsing goes: the document's scalars are not
  // held twice, and what is left of the text's storage is given back to the system.
  // Texts that would overtake the reader (escapes that widen, UTF-16 input) move to
  // storage of their own.
  [[nodiscard]] static std::pair<YamlTree, Error> ParseInPlace(std::string text);

  YamlTree() = default;

  // False when the text holds no document (only blank lines, comments, directives).
  bool HasDocument() const { return !nodes_.empty(); }
  // The document's root; valid only when HasDocument().
  NodeId Root() const { return 0; }
  // The number of nodes.
  std::size_t Size() const { return nodes_.size(); }

  Kind KindOf(NodeId id) const { return static_cast<Kind>(nodes_[id].kind); }
  // Scalars: their quoting or block style; collections: kFlow or kBlock; aliases: kPlain.
  Style StyleOf(NodeId id) const { return static_cast<Style>(nodes_[id].style); }
  // The explicit tag, standard tags in their short form ("!!str" for both "!!str" and
  // "!<tag:yaml.org,2002:str>"), others as resolved by the parser ("!local", "!");
  // empty when the node has none. Aliases have none.
  std::string_view Tag(NodeId id) const {
    const Node& node = nodes_[id];
    return node.kind == static_cast<std::uint8_t>(Kind::kAlias) ? std::string_view()
                                                                : tags_[node.aux];
  }
  // A scalar's text, with quoting, escapes and folding resolved; an alias's anchor
  // name; empty for collections.
  std::string_view Text(NodeId id) const {
    const Node& node = nodes_[id];
    if (node.kind != static_cast<std::uint8_t>(Kind::kScalar) &&
        node.kind != static_cast<std::uint8_t>(Kind::kAlias)) {
      return {};
    }
    return std::string_view(text_.data() + node.first(), node.count);
  }
  // The 1-based line on which the node begins (its anchor or tag, if any).
  std::uint32_t Line(NodeId id) const { return nodes_[id].line; }
  // A sequence's items, or a mapping's keys and values alternating (key, value, ...);
  // empty for scalars and aliases.
  std::span<const NodeId> Children(NodeId id) const;
  // The node an alias refers to.
  NodeId Target(NodeId id) const { return nodes_[id].aux; }

  // The storage of the texts: every Text() is a part of it, and the scalars' and
  // aliases' texts follow one another in it in document order, so that the texts of
  // a sequence of scalars are one run of it.
  std::string_view Texts() const { return text_; }
  // Hands over the storage of Texts(), so that values read from the tree may keep
  // its texts without a copy; the tree is left empty, without a document.
  [[nodiscard]] std::string TakeTexts() &&;

  // Every mapping, and every alias, in document order: so that a pass over them needs
  // no pass over every node.
  std::span<const NodeId> Mappings() const { return mappings_; }
  std::span<const NodeId> Aliases() const { return aliases_; }

  // After a Parse that failed at an alias of an unknown anchor: true, and `*alias` is
  // that alias, the last node of the tree; it refers to itself. The collections still
  // open there are closed with the children they had, so that a mapping may end
  // with a key that has no value. False after any other Parse.
  bool UnknownAlias(NodeId* alias) const {
    if (!unknown_alias_) return false;
    *alias = static_cast<NodeId>(nodes_.size() - 1);
    return true;
  }

 private:
  friend class YamlTreeBuilder;

  static std::pair<YamlTree, Error> Build(std::string_view text, std::string* in_place);

  struct Node {
    // Scalars, aliases: text offset; collections: first child slot. Bits 0 to 31 here,
    // 32 to 47 in first_high: as far as an address space reaches.
    std::uint32_t first_low;
    std::uint32_t count;  // text length, or number of children
    std::uint32_t line;
    std::uint32_t aux;  // scalars, collections: tag index (0: none); aliases: target
    std::uint8_t kind;
    std::uint8_t style;
    std::uint16_t first_high;

    std::uint64_t first() const { return first_low | std::uint64_t{first_high} << 32; }
    void set_first(std::uint64_t first) {
      first_low = static_cast<std::uint32_t>(first);
      first_high = static_cast<std::uint16_t>(first >> 32);
    }
  };
  static_assert(sizeof(Node) == 20);

  std::vector<Node> nodes_;
  std::vector<NodeId> children_;
  std::string text_;
  std::vector<std::string> tags_{std::string()};
  std::vector<NodeId> mappings_;
  std::vector<NodeId> aliases_;
  bool unknown_alias_ = false;
};

}  // namespace node::base
