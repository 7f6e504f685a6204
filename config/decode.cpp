#include <node/config/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <node/base/duration.h>
#include <node/base/page_advice.h>
#include <node/base/quote.h>
#include <node/config/scalar.h>
#include <node/config/schema.h>
#include <node/config/unmarshal_errors.h>

namespace node::config {
namespace {

using base::YamlTree;
using NodeId = YamlTree::NodeId;
using NodeKind = YamlTree::Kind;

constexpr NodeId kNone = static_cast<NodeId>(-1);

// A condition that ends decoding at once.
struct Stop {
  std::string message;
};

std::string Format(const char* format, auto... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

[[noreturn]] void Fail(std::string message) { throw Stop{"yaml: " + std::move(message)}; }

[[noreturn]] void FailWantMap() { Fail("map merge requires map or sequence of maps as the value"); }

// The runaway-alias guard. Decoding work is counted in units: one per node decoded
// and one per key tested for duplicates. Work on a node that was already decoded
// once can only come from alias expansion; when that share of the work exceeds
// what the document's size allows, decoding stops. The allowed share falls from
// 99% for up to 400,000 units to 10% from 4,000,000 units on.
class WorkMeter {
 public:
  void Add(std::size_t units, bool again) {
    total_ += units;
    if (again) repeated_ += units;
    if (repeated_ > 100 && total_ > 1000 &&
        static_cast<double>(repeated_) / static_cast<double>(total_) > AllowedShare()) {
      Fail("document contains excessive aliasing");
    }
  }

 private:
  double AllowedShare() const {
    constexpr double low = 400000, high = 4000000;
    const double total = static_cast<double>(total_);
    if (total <= low) return 0.99;
    if (total >= high) return 0.10;
    return 0.99 - 0.89 * ((total - low) / (high - low));
  }

  std::size_t total_ = 0;
  std::size_t repeated_ = 0;
};

}  // namespace

namespace detail {

// How the decoder fills a TextList: the characters and where the texts end, counted
// from `begin` in them.
struct TextListAccess {
  static void Set(TextList& list, std::string chars, std::size_t begin,
                  std::vector<std::size_t> ends) {
    list.chars_ = std::move(chars);
    list.begin_ = begin;
    list.ends_ = std::move(ends);
  }
  // `list`, set with no characters, takes `block`, of which it holds the texts from
  // its begin_ on; the rest of the block is cleared, so that it keeps no other text of
  // the file.
  static void TakeStorage(TextList& list, std::string block) {
    const std::size_t end = list.begin_ + list.chars();
    std::memset(block.data(), 0, list.begin_);
    std::memset(block.data() + end, 0, block.size() - end);
    block.resize(end);
    list.chars_ = std::move(block);
  }
};

}  // namespace detail

using detail::TextListAccess;

// Walks the tree by the schema into a record. A friend of Config: it notes the
// members that hold a secret's text under a key that is not secret.
class Decoder {
 public:
  Decoder(const YamlTree& tree, const std::vector<bool>& secret, const Schema& schema, Config& out)
      : tree_(tree), secret_(secret), schema_(schema), out_(out), marks_(tree.Size(), 0) {}

  void Run() {
    SectionValue(tree_.Root(), schema_.Root(), &out_);
    std::sort(out_.masked_.begin(), out_.masked_.end());
    std::sort(out_.masked_texts_.begin(), out_.masked_texts_.end());
  }
  const UnmarshalErrors& messages() const { return messages_; }
  // The list that is to take the tree's storage, if any.
  TextList* adopting() const { return adopting_; }

 private:
  // kActive: a collection whose contents are being decoded; an alias to it met
  // meanwhile lies inside the very node it refers to.
  enum Mark : std::uint8_t { kDecoded = 1, kExpanding = 2, kActive = 8 };

  // The alias's name is left out when it stands in a secret value: an unquoted
  // secret that begins with '*' is read as an alias.
  [[noreturn]] void FailContainsItself(NodeId alias) {
    if (IsSecret(alias)) Fail("anchor value contains itself");
    const std::string_view name = tree_.Text(alias);
    Fail(Format("anchor '%.*s' value contains itself", int(name.size()), name.data()));
  }

  // Counts the decoding of `node`; returns whether it was decoded before.
  bool Visit(NodeId node) {
    const bool again = (marks_[node] & kDecoded) != 0;
    marks_[node] |= kDecoded;
    meter_.Add(1, again);
    return again;
  }

  // The tag shown for a node: a collection's kind whatever its tag; a scalar's
  // explicit tag, else the kind YAML gives it.
  // In a secret, a tag the decoder does not know is shown as the text it is read
  // as: an unquoted secret that begins with '!' is read as a tag.
  std::string_view ShownTag(NodeId node, bool secret) const {
    switch (tree_.KindOf(node)) {
      case NodeKind::kMapping:
        return "!!map";
      case NodeKind::kSequence:
        return "!!seq";
      default:
        break;
    }
    const std::string_view tag = tree_.Tag(node);
    if (secret && !tag.empty() && !IsKnownTag(tag)) return "!!str";
    if (!tag.empty() && tag != "!") return tag;
    if (tree_.StyleOf(node) != YamlTree::Style::kPlain) return "!!str";
    if (tree_.Text(node) == "<<") return "!!merge";
    return ImplicitTag(tree_.Text(node));
  }

  static bool IsKnownTag(std::string_view tag) {
    for (const std::string_view known : {"!!str", "!!int", "!!float", "!!bool", "!!null",
                                         "!!timestamp", "!!binary", "!!merge", "!!seq", "!!map"}) {
      if (tag == known) return true;
    }
    return false;
  }

  std::string_view ExplicitTag(NodeId node) const {
    const std::string_view tag = tree_.Tag(node);
    return tag == "!" ? std::string_view() : tag;
  }

  bool IsMergeKey(NodeId key) const {
    if (tree_.KindOf(key) != NodeKind::kScalar || tree_.Text(key) != "<<") return false;
    const std::string_view tag = ExplicitTag(key);
    return tag == "!!merge" || (tag.empty() && tree_.StyleOf(key) == YamlTree::Style::kPlain);
  }

  enum class Scalar { kNull, kText, kBinary };

  // How a scalar decodes; stops on an explicit standard tag its text does not fit.
  // `secret`: the text must not appear in the message.
  Scalar Resolve(NodeId node, bool secret) {
    const std::string_view tag = ExplicitTag(node);
    const std::string_view text = tree_.Text(node);
    if (tag == "!!str") return Scalar::kText;
    if (tag.empty()) {
      if (tree_.StyleOf(node) != YamlTree::Style::kPlain) return Scalar::kText;
      return IsNullText(text) ? Scalar::kNull : Scalar::kText;
    }
    if (tag == "!!binary") return Scalar::kBinary;
    if (tag != "!!bool" && tag != "!!int" && tag != "!!float" && tag != "!!null" &&
        tag != "!!timestamp") {
      return Scalar::kText;
    }
    const std::string_view kind = ImplicitTag(text);
    if (kind == tag) return tag == "!!null" ? Scalar::kNull : Scalar::kText;
    if (tag == "!!float" && kind == "!!int") return Scalar::kText;
    if (secret || IsSecret(node)) {
      Fail(Format("cannot decode %.*s as a %.*s", int(kind.size()), kind.data(), int(tag.size()),
                  tag.data()));
    }
    Fail(Format("cannot decode %.*s `%.*s` as a %.*s", int(kind.size()), kind.data(),
                int(text.size()), text.data(), int(tag.size()), tag.data()));
  }

  std::string Binary(NodeId node) {
    std::optional<std::string> bytes = DecodeBase64(tree_.Text(node));
    if (!bytes) Fail("!!binary value contains invalid base64 data");
    return std::move(*bytes);
  }

  void TypeError(NodeId node, std::string_view type_name, bool secret = false) {
    secret = secret || IsSecret(node);
    const std::string_view tag = ShownTag(node, secret);
    std::string value;
    if (tree_.KindOf(node) == NodeKind::kScalar && !secret) {
      std::string_view text = tree_.Text(node);
      value = " `";
      if (text.size() > 10) {
        value += text.substr(0, 7);
        value += "...";
      } else {
        value += text;
      }
      value += '`';
    }
    messages_.Add([&] {
      return Format("line %u: cannot unmarshal %.*s%s into %.*s", tree_.Line(node), int(tag.size()),
                    tag.data(), value.c_str(), int(type_name.size()), type_name.data());
    });
  }

  bool SameKey(NodeId a, NodeId b) const {
    return tree_.KindOf(a) == tree_.KindOf(b) && tree_.Text(a) == tree_.Text(b);
  }

  void DuplicateMessage(NodeId earlier, NodeId later, bool hidden) {
    messages_.Add([&] {
      if (hidden) {
        return Format("line %u: mapping key already defined at line %u", tree_.Line(later),
                      tree_.Line(earlier));
      }
      return Format("line %u: mapping key %s already defined at line %u", tree_.Line(later),
                    base::Quote(tree_.Text(later)).c_str(), tree_.Line(earlier));
    });
  }

  // For each key of a mapping's items: the next equal key after it, and how many
  // equal keys follow it. Sorted stably by kind and text, equal keys are neighbours
  // in file order.
  struct EqualKeys {
    static constexpr std::uint32_t kLast = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> next, later;
  };
  EqualKeys LinkEqualKeys(std::span<const NodeId> items) const {
    const std::size_t keys = items.size() / 2;
    std::vector<std::uint32_t> order(keys);
    for (std::size_t i = 0; i < keys; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const NodeId x = items[2 * a], y = items[2 * b];
      if (tree_.KindOf(x) != tree_.KindOf(y)) return tree_.KindOf(x) < tree_.KindOf(y);
      return tree_.Text(x) < tree_.Text(y);
    });
    EqualKeys equal{std::vector<std::uint32_t>(keys, EqualKeys::kLast),
                    std::vector<std::uint32_t>(keys, 0)};
    for (std::size_t g = 0; g < keys;) {
      std::size_t end = g + 1;
      while (end < keys && SameKey(items[2 * order[g]], items[2 * order[end]])) ++end;
      for (std::size_t r = g; r + 1 < end; ++r) {
        equal.next[order[r]] = order[r + 1];
        equal.later[order[r]] = static_cast<std::uint32_t>(end - r - 1);
      }
      g = end;
    }
    return equal;
  }

  // Adds a message for each pair of equal keys of `mapping`, ordered by the earlier
  // key, then the later; returns whether there was one. In a secret mapping (`hidden`,
  // or a value of a secret key) the messages leave the key out. Past the messages'
  // bound the pairs are counted, not visited.
  bool Duplicates(NodeId mapping, bool again, bool hidden = false) {
    const std::span<const NodeId> items = tree_.Children(mapping);
    const std::size_t keys = items.size() / 2;
    meter_.Add(keys, again);
    bool found = false;
    const auto report = [&](std::size_t i, std::size_t j) {
      if (!found) hidden = hidden || IsSecret(mapping);
      found = true;
      DuplicateMessage(items[2 * i], items[2 * j],
                       hidden || IsSecret(items[2 * i]) || IsSecret(items[2 * j]));
    };
    if (keys <= 16) {
      for (std::size_t i = 0; i < keys; ++i) {
        for (std::size_t j = i + 1; j < keys; ++j) {
          if (SameKey(items[2 * i], items[2 * j])) report(i, j);
        }
      }
      return found;
    }
    const EqualKeys equal = LinkEqualKeys(items);
    for (std::size_t i = 0; i < keys; ++i) {
      std::size_t left = equal.later[i];
      for (std::uint32_t j = equal.next[i]; left != 0 && !messages_.full(); j = equal.next[j]) {
        report(i, j);
        --left;
      }
      if (left != 0) found = true;
      messages_.Skip(left);
    }
    return found;
  }

  // Decodes the node an alias refers to by `decode`, stopping when the alias is met
  // again while its own node is being decoded.
  template <class F>
  auto Expand(NodeId alias, F decode) {
    if ((marks_[alias] & kExpanding) || (marks_[tree_.Target(alias)] & kActive)) {
      FailContainsItself(alias);
    }
    marks_[alias] |= kExpanding;
    auto result = decode(tree_.Target(alias));
    marks_[alias] &= static_cast<std::uint8_t>(~kExpanding);
    return result;
  }

  // Whether a scalar bound for a collection is null; any other scalar is a type
  // error there, once its tag has been checked (and its Base64, if any).
  bool IsNull(NodeId node) {
    const Scalar kind = Resolve(node, false);
    if (kind == Scalar::kBinary) Binary(node);
    return kind == Scalar::kNull;
  }

  // Decodes by `decode(node, again)` the node that `node` is or, through its aliases,
  // stands for, counting each node on the way (`again`: it was decoded before).
  template <class F>
  std::invoke_result_t<F&, NodeId, bool> ThroughAliases(NodeId node, F&& decode) {
    const bool again = Visit(node);
    if (tree_.KindOf(node) == NodeKind::kAlias) {
      return Expand(node, [&](NodeId target) { return ThroughAliases(target, decode); });
    }
    return decode(node, again);
  }

  // Marks `member` as holding a secret's text when `node` does and `secret` (the
  // field's) is not set: the dump masks it.
  void NoteSecretText(NodeId node, bool secret, const void* member) {
    if (!secret && secret_[node]) out_.masked_.push_back(member);
  }

  // A value that is not a scalar into a scalar member of type `type_name`: a type
  // error (a mapping's duplicate keys first). A mapping written as a key is a type
  // error and nothing more: its own keys are not tested (`key`).
  void NotAScalar(NodeId node, bool again, std::string_view type_name, bool secret,
                  bool key = false) {
    if (tree_.KindOf(node) == NodeKind::kMapping) {
      if (key || !Duplicates(node, again, secret)) TypeError(node, type_name);
      return;
    }
    TypeError(node, type_name);
  }

  // Into a text; returns whether `out` was set, and the scalar it came from in
  // `*from`.
  bool String(NodeId node, std::string* out, bool secret, bool key = false,
              NodeId* from = nullptr) {
    return ThroughAliases(node, [&](NodeId scalar, bool again) {
      if (tree_.KindOf(scalar) != NodeKind::kScalar) {
        NotAScalar(scalar, again, TypeName(Kind::kText), secret, key);
        return false;
      }
      if (from != nullptr) *from = scalar;
      switch (Resolve(scalar, secret)) {
        case Scalar::kNull:
          return false;
        case Scalar::kBinary:
          *out = Binary(scalar);
          return true;
        case Scalar::kText:
          out->assign(tree_.Text(scalar));
          return true;
      }
      return false;
    });
  }

  // Into an integer, boolean, floating-point or duration member of `field`.
  void Number(NodeId node, const KeyRule& field, void* member) {
    const std::string_view type_name = TypeName(field.kind);
    ThroughAliases(node, [&](NodeId scalar, bool again) {
      if (tree_.KindOf(scalar) != NodeKind::kScalar) {
        NotAScalar(scalar, again, type_name, field.secret);
        return false;
      }
      const Scalar resolved = Resolve(scalar, field.secret);
      if (resolved == Scalar::kNull) return false;
      if (resolved == Scalar::kBinary) {
        Binary(scalar);
        TypeError(scalar, type_name, field.secret);
        return false;
      }
      const std::string_view tag = ShownTag(scalar, field.secret);
      const std::string_view text = tree_.Text(scalar);
      bool set = false;
      switch (field.kind) {
        case Kind::kInt:
          if (const auto value = tag == "!!int" ? IntValue(text) : std::nullopt) {
            *static_cast<std::int64_t*>(member) = *value;
            set = true;
          }
          break;
        case Kind::kUint:
          if (const auto value = tag == "!!int" ? UintValue(text) : std::nullopt) {
            *static_cast<std::uint64_t*>(member) = *value;
            set = true;
          }
          break;
        case Kind::kBool:
          if (const auto value = tag == "!!bool" ? BoolValue(text) : std::nullopt) {
            *static_cast<bool*>(member) = *value;
            set = true;
          }
          break;
        case Kind::kFloat:
          if (const auto value =
                  tag == "!!float" || tag == "!!int" ? FloatValue(text) : std::nullopt) {
            *static_cast<double*>(member) = *value;
            set = true;
          }
          break;
        case Kind::kDuration:
          if (const auto value =
                  tag == "!!str" || tag == "!!int" ? base::ParseDuration(text) : std::nullopt) {
            *static_cast<std::chrono::nanoseconds*>(member) = *value;
            set = true;
          }
          break;
        default:
          break;
      }
      if (!set) {
        TypeError(scalar, type_name, field.secret);
        return false;
      }
      NoteSecretText(scalar, field.secret, member);
      return true;
    });
  }

  // Into a list of texts: `begin()` when the list's value is a sequence, then
  // `add(text, from_tree, secret_text)` for each of its texts in order (`from_tree`:
  // `text` is the tree's own, else a temporary), then `end()`; a null value gives
  // `clear()`.
  template <class Begin, class Add, class End, class Clear>
  void ListTexts(NodeId node, bool secret, Begin begin, Add add, End end, Clear clear) {
    const std::string_view type_name = TypeName(Kind::kTextList);
    ThroughAliases(node, [&](NodeId list, bool again) {
      switch (tree_.KindOf(list)) {
        case NodeKind::kScalar:
          if (IsNull(list)) {
            clear();
          } else {
            TypeError(list, type_name, secret);
          }
          return true;
        case NodeKind::kMapping:
          if (!Duplicates(list, again, secret)) TypeError(list, type_name, secret);
          return true;
        default:
          break;
      }
      const std::span<const NodeId> items = tree_.Children(list);
      begin(items.size());
      std::string text;
      marks_[list] |= kActive;
      for (const NodeId item : items) {
        if (tree_.KindOf(item) == NodeKind::kScalar && tree_.Tag(item).empty()) {
          // The common element, an untagged scalar, made straight from the tree's text
          // (as String would decode it).
          Visit(item);
          const std::string_view value = tree_.Text(item);
          if (tree_.StyleOf(item) == YamlTree::Style::kPlain && IsNullText(value)) continue;
          add(value, true, !secret && secret_[item]);
          continue;
        }
        NodeId from = item;
        if (String(item, &text, secret, false, &from)) add(text, false, !secret && secret_[from]);
      }
      marks_[list] &= static_cast<std::uint8_t>(~kActive);
      end();
      return true;
    });
  }

  // Into a TextList. A list whose texts are one run of the tree's storage, the common
  // list of plain addresses, is kept as offsets into it; when the run is most of the
  // storage, the list takes the storage itself once decoding has succeeded
  // (TakeStorage) instead of copying it.
  void List(NodeId node, TextList& out, bool secret) {
    const std::string_view block = tree_.Texts();
    std::vector<std::size_t> ends;
    std::vector<std::size_t> secret_texts;
    std::string own;  // the characters, once the texts are not one run of the tree's
    bool run = true;
    std::size_t first = 0, next = 0;  // the run in the tree's storage
    const auto begin = [&](std::size_t count) {
      ends.reserve(count);
      base::PopulateForWrite(ends.data(), count * sizeof(std::size_t));
    };
    const auto add = [&](std::string_view text, bool from_tree, bool secret_text) {
      if (secret_text) secret_texts.push_back(ends.size());
      if (run) {
        const std::size_t at = from_tree ? static_cast<std::size_t>(text.data() - block.data()) : 0;
        if (from_tree && (ends.empty() || at == next)) {
          if (ends.empty()) first = at;
          next = at + text.size();
          ends.push_back(next - first);
          return;
        }
        run = false;
        own.assign(block.substr(first, next - first));
      }
      own.append(text);
      ends.push_back(own.size());
    };
    const auto end = [&] {
      if (adopting_ == &out) adopting_ = nullptr;
      if (!run) {
        TextListAccess::Set(out, std::move(own), 0, std::move(ends));
      } else if (adopting_ == nullptr && in_sections_ == 0 && !ends.empty() &&
                 2 * (next - first) >= block.size()) {
        adopting_ = &out;
        TextListAccess::Set(out, std::string(), first, std::move(ends));
      } else {
        TextListAccess::Set(out, std::string(block.substr(first, next - first)), 0,
                            std::move(ends));
      }
      for (const std::size_t i : secret_texts) out_.masked_texts_.emplace_back(&out, i);
    };
    const auto clear = [&] {
      if (adopting_ == &out) adopting_ = nullptr;
      out.clear();
    };
    ListTexts(node, secret, begin, add, end, clear);
  }

  // Into a std::vector<std::string>.
  void List(NodeId node, std::vector<std::string>& out, bool secret) {
    std::vector<std::string> texts;
    std::vector<std::size_t> secret_texts;
    const auto begin = [&](std::size_t count) { texts.reserve(count); };
    // Each element is made once, holding just its own bytes.
    const auto add = [&](std::string_view text, bool, bool secret_text) {
      if (secret_text) secret_texts.push_back(texts.size());
      texts.emplace_back(text);
    };
    const auto end = [&] {
      out = std::move(texts);
      for (const std::size_t i : secret_texts) out_.masked_.push_back(&out[i]);
    };
    ListTexts(node, secret, begin, add, end, [&] { out.clear(); });
  }

  // A list item that is, or through its aliases stands for, a scalar read as null
  // (as Resolve reads it, without failing for a tag that does not fit).
  bool NullItem(NodeId item) const {
    while (tree_.KindOf(item) == NodeKind::kAlias) item = tree_.Target(item);
    if (tree_.KindOf(item) != NodeKind::kScalar) return false;
    const std::string_view tag = ExplicitTag(item);
    if (tag.empty())
      return tree_.StyleOf(item) == YamlTree::Style::kPlain && IsNullText(tree_.Text(item));
    return tag == "!!null" && IsNullText(tree_.Text(item));
  }

  // Into a list of sections.
  void Sections(NodeId node, const KeyRule& field, void* member) {
    ThroughAliases(node, [&](NodeId list, bool again) {
      switch (tree_.KindOf(list)) {
        case NodeKind::kScalar:
          if (IsNull(list)) {
            field.list->clear(member);
          } else {
            TypeError(list, field.list_type_name);
          }
          return true;
        case NodeKind::kMapping:
          if (!Duplicates(list, again)) TypeError(list, field.list_type_name);
          return true;
        default:
          break;
      }
      field.list->clear(member);
      // Every element is made before the first is decoded: the dump finds a member
      // that holds a secret's text by its address, which must not move as the list
      // grows.
      const std::span<const NodeId> items = tree_.Children(list);
      std::size_t count = 0;
      for (const NodeId item : items) count += !NullItem(item);
      for (std::size_t i = 0; i < count; ++i) field.list->append(member);
      std::size_t next = 0;
      marks_[list] |= kActive;
      ++in_sections_;
      for (const NodeId item : items) {
        NodeId target = item;
        while (tree_.KindOf(target) == NodeKind::kAlias) target = tree_.Target(target);
        if (tree_.KindOf(target) == NodeKind::kScalar && Resolve(target, false) == Scalar::kNull) {
          Visit(item);
          continue;
        }
        SectionValue(item, *field.table, field.list->at(member, next++));
      }
      --in_sections_;
      marks_[list] &= static_cast<std::uint8_t>(~kActive);
      return true;
    });
  }

  // Into the record or a section, whose object is `object`.
  void SectionValue(NodeId node, const Table& table, void* object) {
    ThroughAliases(node, [&](NodeId value, bool again) {
      switch (tree_.KindOf(value)) {
        case NodeKind::kScalar:
          if (!IsNull(value)) TypeError(value, table.type_name);
          break;
        case NodeKind::kSequence:
          TypeError(value, table.type_name);
          break;
        default:
          if (!Duplicates(value, again)) Mapping(value, table, object);
          break;
      }
      return true;
    });
  }

  void FieldValue(NodeId value, const KeyRule& field, void* object) {
    void* const member = field.member(object);
    switch (field.kind) {
      case Kind::kText: {
        NodeId from = value;
        if (String(value, static_cast<std::string*>(member), field.secret, false, &from)) {
          NoteSecretText(from, field.secret, member);
        }
        return;
      }
      case Kind::kTextList:
        List(value, *static_cast<TextList*>(member), field.secret);
        return;
      case Kind::kTextVector:
        List(value, *static_cast<std::vector<std::string>*>(member), field.secret);
        return;
      case Kind::kSection:
        SectionValue(value, *field.table, member);
        return;
      case Kind::kSectionList:
        Sections(value, field, member);
        return;
      default:
        Number(value, field, member);
        return;
    }
  }

  // The texts of a mapping's own keys, which win over merged ones.
  std::unordered_set<std::string> OwnKeys(NodeId mapping) {
    std::unordered_set<std::string> keys;
    const std::span<const NodeId> items = tree_.Children(mapping);
    for (std::size_t i = 0; i < items.size(); i += 2) {
      NodeId key = items[i];
      if (tree_.KindOf(key) == NodeKind::kAlias) key = tree_.Target(key);
      if (tree_.KindOf(key) != NodeKind::kScalar) continue;
      switch (Resolve(key, false)) {
        case Scalar::kNull:
          break;
        case Scalar::kBinary:
          keys.insert(Binary(key));
          break;
        case Scalar::kText:
          keys.emplace(tree_.Text(key));
          break;
      }
    }
    return keys;
  }

  // Decoding one mapping into a section together with the mappings it merges. The
  // frames are an explicit stack, so that the length of a merge chain is not bounded
  // by the thread's stack.
  struct MappingWalk {
    struct Frame {
      enum Type : std::uint8_t { kKeys, kMerge, kRelease } type;
      NodeId node;
      std::uint32_t next = 0;
      NodeId merge = kNone;        // kKeys: the value of the mapping's merge key
      std::vector<bool> set = {};  // kKeys: the fields this very mapping has set
      bool owns_merged = false;    // kMerge: created `merged`
    };

    const Table& table;
    void* object;
    std::vector<Frame> stack = {};
    // While merging: the keys already present, which merged keys don't override.
    std::optional<std::unordered_set<std::string>> merged = {};
    std::string name = {};  // the key being decoded
  };
  using Frame = MappingWalk::Frame;

  // A mapping into the record or a section: its own keys in order (OwnKey), then its
  // merged mappings (NextMerged), each of which may merge further ones. Its keys have
  // been tested for duplicates.
  void Mapping(NodeId mapping, const Table& table, void* object) {
    MappingWalk walk{table, object};
    PushKeys(walk, mapping);
    while (!walk.stack.empty()) {
      switch (walk.stack.back().type) {
        case Frame::kKeys:
          OwnKey(walk);
          break;
        case Frame::kMerge:
          NextMerged(walk);
          break;
        case Frame::kRelease:
          marks_[walk.stack.back().node] &= static_cast<std::uint8_t>(~kExpanding);
          walk.stack.pop_back();
          break;
      }
    }
  }

  void PushKeys(MappingWalk& walk, NodeId mapping) {
    marks_[mapping] |= kActive;
    Frame frame{Frame::kKeys, mapping};
    frame.set.assign(schema_.Count(walk.table), false);
    walk.stack.push_back(std::move(frame));
  }

  // Decodes the next key of the mapping on top of the stack; after its last key,
  // replaces it by its merge key's value, if it has one.
  void OwnKey(MappingWalk& walk) {
    Frame& frame = walk.stack.back();
    const std::span<const NodeId> items = tree_.Children(frame.node);
    if (frame.next >= items.size()) {
      EndKeys(walk);
      return;
    }
    const NodeId key = items[frame.next], value = items[frame.next + 1];
    frame.next += 2;
    if (IsMergeKey(key)) {
      frame.merge = value;
      return;
    }
    std::string& name = walk.name;
    name.clear();
    NodeId from = key;
    if (!String(key, &name, false, true, &from)) return;
    const std::size_t index = schema_.Find(walk.table, name);
    constexpr std::size_t kNoField = static_cast<std::size_t>(-1);
    // A second route to a field this very mapping has set is reported, in a merged
    // mapping too, before merged keys already present are passed over. A key that is
    // a secret's text is not named.
    if (index != kNoField && frame.set[index]) {
      const std::string& type = walk.table.type_name;
      const bool hidden = secret_[key] || secret_[from];
      messages_.Add([&] {
        if (hidden) {
          return Format("line %u: field already set in type %s", tree_.Line(key), type.c_str());
        }
        return Format("line %u: field %s already set in type %s", tree_.Line(key), name.c_str(),
                      type.c_str());
      });
      return;
    }
    if (walk.merged && !walk.merged->insert(name).second) return;
    if (index == kNoField) return;
    frame.set[index] = true;
    void* field_object = nullptr;
    const KeyRule& field = schema_.At(walk.table, index, walk.object, &field_object);
    FieldValue(value, field, field_object);
  }

  void EndKeys(MappingWalk& walk) {
    const NodeId merge = walk.stack.back().merge, node = walk.stack.back().node;
    marks_[node] &= static_cast<std::uint8_t>(~kActive);
    walk.stack.pop_back();
    if (merge == kNone) return;
    Frame next{Frame::kMerge, merge};
    if (!walk.merged) {
      walk.merged.emplace(OwnKeys(node));
      next.owns_merged = true;
    }
    walk.stack.push_back(std::move(next));
  }

  // Enters the next mapping a merge key's value names: the value itself, or the next
  // item of a list of them.
  void NextMerged(MappingWalk& walk) {
    Frame& frame = walk.stack.back();
    const NodeId value = frame.node;
    const NodeKind kind = tree_.KindOf(value);
    if (kind == NodeKind::kSequence) {
      const std::span<const NodeId> items = tree_.Children(value);
      if (frame.next < items.size()) {
        EnterMerged(walk, items[frame.next++]);
        return;
      }
    } else if (frame.next == 0) {
      frame.next = 1;
      if (kind != NodeKind::kMapping && kind != NodeKind::kAlias) FailWantMap();
      EnterMerged(walk, value);
      return;
    }
    if (frame.owns_merged) walk.merged.reset();
    walk.stack.pop_back();
  }

  // Starts decoding the merged mapping `node` (a mapping or an alias of one).
  void EnterMerged(MappingWalk& walk, NodeId node) {
    if (tree_.KindOf(node) == NodeKind::kAlias) {
      if (tree_.KindOf(tree_.Target(node)) != NodeKind::kMapping) FailWantMap();
      Visit(node);
      if ((marks_[node] & kExpanding) || (marks_[tree_.Target(node)] & kActive)) {
        FailContainsItself(node);
      }
      marks_[node] |= kExpanding;
      walk.stack.push_back(Frame{Frame::kRelease, node});
      node = tree_.Target(node);
    } else if (tree_.KindOf(node) != NodeKind::kMapping) {
      FailWantMap();
    }
    const bool again = Visit(node);
    if (!Duplicates(node, again)) PushKeys(walk, node);
  }

  bool IsSecret(NodeId node) const { return secret_[node]; }

  const YamlTree& tree_;
  const std::vector<bool>& secret_;
  const Schema& schema_;
  Config& out_;
  // The TextList that is to take the tree's storage once decoding has succeeded.
  // Never one inside a list of sections, which a clear of the list could destroy.
  TextList* adopting_ = nullptr;
  std::size_t in_sections_ = 0;  // how many lists of sections are being decoded
  std::vector<std::uint8_t> marks_;
  WorkMeter meter_;
  UnmarshalErrors messages_;
};

base::Error Decode(YamlTree& tree, const std::vector<bool>& secret, const Schema& schema,
                   Config& out) {
  if (!tree.HasDocument()) return base::Error();
  Decoder decoder(tree, secret, schema, out);
  try {
    decoder.Run();
  } catch (Stop& stop) {
    return base::Error(std::move(stop.message));
  } catch (const std::bad_alloc&) {
    return base::Error(base::YamlTree::kNoMemory);
  }
  if (!decoder.messages().empty()) return base::Error(decoder.messages().Text());
  if (TextList* list = decoder.adopting()) {
    TextListAccess::TakeStorage(*list, std::move(tree).TakeTexts());
  }
  return base::Error();
}

}  // namespace node::config
