#include <node/config/decode.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <node/base/quote.h>
#include <node/config/scalar.h>
#include <node/config/schema.h>
#include <node/config/unmarshal_errors.h>

namespace node::config {
namespace {

using base::YamlTree;
using NodeId = YamlTree::NodeId;
using Kind = YamlTree::Kind;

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

class Decoder {
 public:
  Decoder(const YamlTree& tree, Config& out) : tree_(tree), out_(out), marks_(tree.Size(), 0) {}

  void Run() { SectionValue(tree_.Root(), RecordSection()); }
  const UnmarshalErrors& messages() const { return messages_; }

 private:
  // kActive: a collection whose contents are being decoded; an alias to it met
  // meanwhile lies inside the very node it refers to.
  enum Mark : std::uint8_t { kDecoded = 1, kExpanding = 2, kSecret = 4, kActive = 8 };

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
      case Kind::kMapping:
        return "!!map";
      case Kind::kSequence:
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
    if (tree_.KindOf(key) != Kind::kScalar || tree_.Text(key) != "<<") return false;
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
    if (tree_.KindOf(node) == Kind::kScalar && !secret) {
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
      DuplicateMessage(items[2 * i], items[2 * j], hidden);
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

  // Into a text; returns whether `out` was set. A mapping written as a key is a type
  // error and nothing more: its own keys are not tested (`key`).
  bool String(NodeId node, std::string* out, bool secret, bool key = false) {
    const bool again = Visit(node);
    switch (tree_.KindOf(node)) {
      case Kind::kAlias:
        return Expand(node, [&](NodeId target) { return String(target, out, secret, key); });
      case Kind::kScalar:
        switch (Resolve(node, secret)) {
          case Scalar::kNull:
            return false;
          case Scalar::kBinary:
            *out = Binary(node);
            return true;
          case Scalar::kText:
            out->assign(tree_.Text(node));
            return true;
        }
        return false;
      case Kind::kMapping:
        if (key || !Duplicates(node, again, secret)) TypeError(node, kTextTypeName);
        return false;
      case Kind::kSequence:
        TypeError(node, kTextTypeName);
        return false;
    }
    return false;
  }

  // Into a list of texts.
  void List(NodeId node, std::vector<std::string>& out) {
    const bool again = Visit(node);
    switch (tree_.KindOf(node)) {
      case Kind::kAlias:
        Expand(node, [&](NodeId target) {
          List(target, out);
          return true;
        });
        return;
      case Kind::kScalar:
        if (IsNull(node)) {
          out.clear();
          return;
        }
        TypeError(node, kTextListTypeName);
        return;
      case Kind::kMapping:
        if (!Duplicates(node, again)) TypeError(node, kTextListTypeName);
        return;
      case Kind::kSequence: {
        const std::span<const NodeId> items = tree_.Children(node);
        std::vector<std::string> texts;
        texts.reserve(items.size());
        std::string text;
        marks_[node] |= kActive;
        for (const NodeId item : items) {
          if (String(item, &text, false)) texts.push_back(std::move(text));
          text.clear();
        }
        marks_[node] &= static_cast<std::uint8_t>(~kActive);
        out = std::move(texts);
        return;
      }
    }
  }

  // Into the record or a section.
  void SectionValue(NodeId node, const Section& section) {
    const bool again = Visit(node);
    switch (tree_.KindOf(node)) {
      case Kind::kAlias:
        Expand(node, [&](NodeId target) {
          SectionValue(target, section);
          return true;
        });
        return;
      case Kind::kScalar:
        if (!IsNull(node)) TypeError(node, section.type_name);
        return;
      case Kind::kSequence:
        TypeError(node, section.type_name);
        return;
      case Kind::kMapping:
        if (!Duplicates(node, again)) Mapping(node, section);
        return;
    }
  }

  void FieldValue(NodeId value, const Field& field) {
    switch (field.kind) {
      case FieldKind::kText:
        String(value, &field.text(out_), field.secret);
        return;
      case FieldKind::kTextList:
        List(value, field.list(out_));
        return;
      case FieldKind::kSection:
        SectionValue(value, *field.section);
        return;
    }
  }

  // The texts of a mapping's own keys, which win over merged ones.
  std::unordered_set<std::string> OwnKeys(NodeId mapping) {
    std::unordered_set<std::string> keys;
    const std::span<const NodeId> items = tree_.Children(mapping);
    for (std::size_t i = 0; i < items.size(); i += 2) {
      NodeId key = items[i];
      if (tree_.KindOf(key) == Kind::kAlias) key = tree_.Target(key);
      if (tree_.KindOf(key) != Kind::kScalar) continue;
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

    const Section& section;
    std::vector<Frame> stack = {};
    // While merging: the keys already present, which merged keys don't override.
    std::optional<std::unordered_set<std::string>> merged = {};
    std::string name = {};  // the key being decoded
  };
  using Frame = MappingWalk::Frame;

  // A mapping into the record or a section: its own keys in order (OwnKey), then its
  // merged mappings (NextMerged), each of which may merge further ones. Its keys have
  // been tested for duplicates.
  void Mapping(NodeId mapping, const Section& section) {
    MappingWalk walk{section};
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
    frame.set.assign(walk.section.fields.size(), false);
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
    if (!String(key, &name, false, true)) return;
    const Field* field = walk.section.Find(name);
    // A second route to a field this very mapping has set is reported, in a merged
    // mapping too, before merged keys already present are passed over.
    if (field != nullptr && frame.set[walk.section.IndexOf(*field)]) {
      messages_.Add([&] {
        return Format("line %u: field %s already set in type %.*s", tree_.Line(key), name.c_str(),
                      int(walk.section.type_name.size()), walk.section.type_name.data());
      });
      return;
    }
    if (walk.merged && !walk.merged->insert(name).second) return;
    if (field == nullptr) return;
    frame.set[walk.section.IndexOf(*field)] = true;
    FieldValue(value, *field);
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
    const Kind kind = tree_.KindOf(value);
    if (kind == Kind::kSequence) {
      const std::span<const NodeId> items = tree_.Children(value);
      if (frame.next < items.size()) {
        EnterMerged(walk, items[frame.next++]);
        return;
      }
    } else if (frame.next == 0) {
      frame.next = 1;
      if (kind != Kind::kMapping && kind != Kind::kAlias) FailWantMap();
      EnterMerged(walk, value);
      return;
    }
    if (frame.owns_merged) walk.merged.reset();
    walk.stack.pop_back();
  }

  // Starts decoding the merged mapping `node` (a mapping or an alias of one).
  void EnterMerged(MappingWalk& walk, NodeId node) {
    if (tree_.KindOf(node) == Kind::kAlias) {
      if (tree_.KindOf(tree_.Target(node)) != Kind::kMapping) FailWantMap();
      Visit(node);
      if ((marks_[node] & kExpanding) || (marks_[tree_.Target(node)] & kActive)) {
        FailContainsItself(node);
      }
      marks_[node] |= kExpanding;
      walk.stack.push_back(Frame{Frame::kRelease, node});
      node = tree_.Target(node);
    } else if (tree_.KindOf(node) != Kind::kMapping) {
      FailWantMap();
    }
    const bool again = Visit(node);
    if (!Duplicates(node, again)) PushKeys(walk, node);
  }

  // Whether `node` is, or lies in, the value of a secret field's key anywhere in the
  // document, so that no message may show its text.
  bool IsSecret(NodeId node) {
    if (!secrets_marked_) MarkSecrets();
    return (marks_[node] & kSecret) != 0;
  }

  // Marks the value of every secret key, what it holds, and what an alias in it stands
  // for: each of them is text of the secret as written.
  void MarkSecrets() {
    secrets_marked_ = true;
    std::vector<NodeId> pending;
    const auto mark = [&](NodeId id) {
      if (marks_[id] & kSecret) return;
      marks_[id] |= kSecret;
      pending.push_back(id);
    };
    for (NodeId id = 0; id < tree_.Size(); ++id) {
      if (tree_.KindOf(id) != Kind::kMapping) continue;
      const std::span<const NodeId> items = tree_.Children(id);
      for (std::size_t i = 0; i < items.size(); i += 2) {
        if (IsSecretKeyNode(tree_, items[i])) mark(items[i + 1]);
      }
    }
    while (!pending.empty()) {
      const NodeId id = pending.back();
      pending.pop_back();
      if (tree_.KindOf(id) == Kind::kAlias) mark(tree_.Target(id));
      for (const NodeId child : tree_.Children(id)) mark(child);
    }
  }

  const YamlTree& tree_;
  Config& out_;
  std::vector<std::uint8_t> marks_;
  WorkMeter meter_;
  UnmarshalErrors messages_;
  bool secrets_marked_ = false;
};

}  // namespace

bool IsSecretKeyNode(const YamlTree& tree, NodeId key) {
  if (tree.KindOf(key) == Kind::kAlias) key = tree.Target(key);
  if (tree.KindOf(key) != Kind::kScalar) return false;
  if (tree.Tag(key) == "!!binary") {
    const std::optional<std::string> text = DecodeBase64(tree.Text(key));
    return text && IsSecretKey(*text);
  }
  return IsSecretKey(tree.Text(key));
}

base::Error Decode(const YamlTree& tree, Config& out) {
  if (!tree.HasDocument()) return base::Error();
  Decoder decoder(tree, out);
  try {
    decoder.Run();
  } catch (Stop& stop) {
    return base::Error(std::move(stop.message));
  } catch (const std::bad_alloc&) {
    return base::Error("yaml: cannot allocate memory");
  }
  if (decoder.messages().empty()) return base::Error();
  return base::Error(decoder.messages().Text());
}

}  // namespace node::config
