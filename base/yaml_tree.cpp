#include <node/base/yaml_tree.h>

#include <sys/mman.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include <node/base/page_advice.h>
#include <node/base/utf8.h>

namespace node::base {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

// The parser reads its input in chunks of at most this many bytes. Chunks hold only
// characters the reader surely decodes, so their size changes no outcome.
constexpr std::size_t kReadChunk = 512;

// A character the reader accepts: YAML's printable set, less a few rare ones (NEL,
// the byte-order mark) that are simply left to the reader one byte at a time.
constexpr bool Clean(std::uint32_t c) {
  if (c < 0x80) return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e);
  return (c >= 0xa0 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd && c != 0xfeff) ||
         (c >= 0x10000 && c <= 0x10ffff);
}

// Whether the sixteen bytes at `p` are all printable ASCII or line feeds: the common
// case, tested sixteen at a time.
bool CleanAscii16(const unsigned char* p) {
  using Bytes = signed char __attribute__((vector_size(16)));
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  // Signed, the bytes from 0x80 up are negative: below the printable range.
  const Bytes clean = ((v > 0x1f) & (v < 0x7f)) | (v == '\n');
  std::uint64_t halves[2];
  std::memcpy(halves, &clean, sizeof halves);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// The length of the longest prefix of `p` made of whole UTF-8 characters that the
// reader decodes without an error.
std::size_t CleanUtf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 16 && CleanAscii16(p + i)) {
      i += 16;
      continue;
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (!Clean(b)) break;
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t width = DecodeUtf8(p + i, n - i, &c);
    if (width == 0 || !Clean(c)) break;
    i += width;
  }
  return i;
}

// The same for UTF-16 in either byte order, `p` starting on a code unit; surrogate
// pairs are left to the reader.
std::size_t CleanUtf16(const unsigned char* p, std::size_t n, bool little_endian) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const std::uint32_t c = little_endian ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1];
    if ((c >= 0xd800 && c <= 0xdfff) || !Clean(c)) break;
  }
  return i;
}

struct Input {
  const yaml_parser_t* parser;
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
  enum { kUtf8, kUtf16Le, kUtf16Be } encoding;
};

// The reader decodes every byte it is given at once, before the parser has looked at
// any of it, and stops at the first it can't decode. So that an encoding error is met
// only where parsing gets to it, whatever the chunk boundaries, the reader is given
// characters it surely decodes in whole chunks and anything else a byte at a time.
// Past the first document parsing stops, and what follows is never decoded.
int ReadChunk(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
  Input& in = *static_cast<Input*>(data);
  const unsigned char* next = in.data + in.pos;
  const std::size_t left = std::min(std::min(size, kReadChunk), in.size - in.pos);
  std::size_t n;
  switch (in.encoding) {
    case Input::kUtf8:
      n = CleanUtf8(next, left);
      break;
    default:
      n = in.pos % 2 == 0 ? CleanUtf16(next, left, in.encoding == Input::kUtf16Le) : 0;
      break;
  }
  if (n == 0) n = std::min<std::size_t>(1, left);
  std::memcpy(buffer, next, n);
  in.pos += n;
  *size_read = n;
  return 1;
}

// Owns one parser.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : input_{&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0,
               Encoding(text)} {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) yaml_parser_set_input(&parser_, ReadChunk, &input_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }
  // How many bytes of the text the reader has taken: it never looks at them again.
  const std::size_t& taken() const { return input_.pos; }

 private:
  static decltype(Input::encoding) Encoding(std::string_view text) {
    if (text.starts_with("\xff\xfe")) return Input::kUtf16Le;
    if (text.starts_with("\xfe\xff")) return Input::kUtf16Be;
    return Input::kUtf8;
  }

  yaml_parser_t parser_;
  Input input_;
  bool ok_;
};

// Owns one event.
class Event {
 public:
  Event() { std::memset(&event_, 0, sizeof event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event_); }
  yaml_event_t* get() { return &event_; }
  void Clear() { yaml_event_delete(&event_); }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_;
};

// "yaml: " + "line N: " (when N is not 0) + the problem. The scanner reports marks
// whose line has not been advanced yet, so its lines are 1-based once incremented;
// the parser's stay 0-based. The construct's position counts when it lies past the
// first line, else the problem's. Reader errors carry neither.
Error SyntaxError(const yaml_parser_t& parser) {
  if (parser.error == YAML_MEMORY_ERROR) return Error(YamlTree::kNoMemory);
  const std::size_t scanner = parser.error == YAML_SCANNER_ERROR ? 1 : 0;
  std::size_t line = 0;
  if (parser.context_mark.line != 0) {
    line = parser.context_mark.line + scanner;
  } else if (parser.problem_mark.line != 0) {
    line = parser.problem_mark.line + scanner;
  }
  const char* problem = parser.problem != nullptr && parser.problem[0] != '\0'
                            ? parser.problem
                            : "unknown problem parsing YAML content";
  if (line != 0) return Errorf("yaml: line %zu: %s", line, problem);
  return Errorf("yaml: %s", problem);
}

}  // namespace

// Gives the pages of `text`'s storage past its content back to the system.
void ReleaseUnused(std::string& text) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto data = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t begin = (data + text.size() + 1 + page - 1) & ~(page - 1);
  const std::uintptr_t end = (data + text.capacity()) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

class YamlTreeBuilder {
 public:
  // `in_place`: the text being parsed, whose bytes behind `taken` (what the reader
  // has taken so far) may hold the tree's texts; null for texts of their own.
  YamlTreeBuilder(YamlTree& tree, std::size_t input_size, std::string* in_place,
                  const std::size_t& taken)
      : tree_(tree), in_place_(in_place), taken_(taken) {
    // Generous reservations cost address space only: pages are touched as used. Where
    // address space is limited they may not be had, and the tree grows as it goes.
    try {
      tree_.nodes_.reserve(input_size / 4 + 16);
      tree_.children_.reserve(input_size / 4 + 16);
      pending_.reserve(input_size / 4 + 16);
      if (in_place_ == nullptr) tree_.text_.reserve(input_size + 16);
    } catch (const std::bad_alloc&) {
      std::vector<YamlTree::Node>().swap(tree_.nodes_);
      std::vector<YamlTree::NodeId>().swap(tree_.children_);
      std::vector<YamlTree::NodeId>().swap(pending_);
      std::string().swap(tree_.text_);
    }
  }

  // Once parsing is over: texts kept in the parsed text become the tree's.
  void Finish() {
    if (in_place_ == nullptr) return;
    in_place_->resize(text_size_);
    ReleaseUnused(*in_place_);
    tree_.text_ = std::move(*in_place_);
    in_place_ = nullptr;
  }

  // Adds the node of `event`; returns the failure, if any.
  Error Add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        YamlTree::Style style = YamlTree::Style::kPlain;
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            style = YamlTree::Style::kSingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            style = YamlTree::Style::kDoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            style = YamlTree::Style::kLiteral;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            style = YamlTree::Style::kFolded;
            break;
          default:
            break;
        }
        const YamlTree::NodeId id = NewNode(event, YamlTree::Kind::kScalar, style, TagIndex(s.tag));
        SetText(id, reinterpret_cast<const char*>(s.value), s.length);
        Anchor(s.anchor, id);
        return Error();
      }
      case YAML_ALIAS_EVENT: {
        const char* name = reinterpret_cast<const char*>(event.data.alias.anchor);
        const auto found = anchors_.find(std::string_view(name));
        if (found == anchors_.end()) {
          const auto id = static_cast<YamlTree::NodeId>(tree_.nodes_.size());
          NewNode(event, YamlTree::Kind::kAlias, YamlTree::Style::kPlain, id);
          SetText(id, name, std::strlen(name));
          while (!open_.empty()) Close();
          tree_.unknown_alias_ = true;
          return Errorf("yaml: unknown anchor '%s' referenced", name);
        }
        const YamlTree::NodeId id =
            NewNode(event, YamlTree::Kind::kAlias, YamlTree::Style::kPlain, found->second);
        SetText(id, name, std::strlen(name));
        return Error();
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = event.type == YAML_MAPPING_START_EVENT;
        const bool flow = mapping ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                  : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        const yaml_char_t* tag =
            mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag;
        const yaml_char_t* anchor =
            mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
        const bool counted =
            flow || mapping || !Indentless(event, tag != nullptr || anchor != nullptr);
        std::uint32_t& depth = flow ? flow_depth_ : block_depth_;
        if (counted && depth >= YamlTree::kMaxDepth) {
          // Reported like the tokenizer's problems: the construct's 1-based line, none
          // on the first line.
          const std::size_t line = event.end_mark.line;
          if (line != 0) {
            return Errorf("yaml: line %zu: exceeded max depth of %u", line + 1,
                          YamlTree::kMaxDepth);
          }
          return Errorf("yaml: exceeded max depth of %u", YamlTree::kMaxDepth);
        }
        if (counted) ++depth;
        const YamlTree::NodeId id =
            NewNode(event, mapping ? YamlTree::Kind::kMapping : YamlTree::Kind::kSequence,
                    flow ? YamlTree::Style::kFlow : YamlTree::Style::kBlock, TagIndex(tag));
        Anchor(anchor, id);
        open_.push_back(Open{id, 0, 0, 0, counted, flow, mapping && !flow, false, true});
        return Error();
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        Close();
        return Error();
      default:
        return Error();
    }
  }

 private:
  struct Open {
    YamlTree::NodeId id;
    std::uint32_t count;   // its children so far
    std::size_t pending;   // where its children begin in pending_, unless `consecutive`
    std::uint32_t column;  // block mappings: the column of their keys
    bool counted;          // counts towards the nesting limit
    bool flow;
    bool block_mapping;
    bool column_known;
    // No child is a collection yet: the children are the ids that follow its own,
    // and are not listed in pending_ (the common list of scalars costs no copy).
    bool consecutive;
  };

  // Ends the innermost open collection: its children move to the tree.
  void Close() {
    const Open top = open_.back();
    open_.pop_back();
    if (top.counted) --(top.flow ? flow_depth_ : block_depth_);
    YamlTree::Node& node = tree_.nodes_[top.id];
    node.set_first(tree_.children_.size());
    node.count = top.count;
    if (top.consecutive) {
      for (std::uint32_t k = 1; k <= top.count; ++k) tree_.children_.push_back(top.id + k);
      return;
    }
    tree_.children_.insert(tree_.children_.end(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(top.pending),
                           pending_.end());
    pending_.resize(top.pending);
  }

  // A block sequence that is a block mapping's value written at the keys' own
  // indentation ("key:\n- item") opens no indentation level of its own.
  bool Indentless(const yaml_event_t& event, bool has_properties) const {
    if (!has_properties) {
      // Without properties the event spans the entry indicator itself only then.
      return event.end_mark.index == event.start_mark.index + 1;
    }
    if (open_.empty()) return false;
    const Open& parent = open_.back();
    const bool value_position = parent.count % 2 == 1;
    return parent.block_mapping && parent.column_known && value_position &&
           event.end_mark.column == parent.column + 1;
  }

  YamlTree::NodeId NewNode(const yaml_event_t& event, YamlTree::Kind kind, YamlTree::Style style,
                           std::uint32_t aux) {
    const auto id = static_cast<YamlTree::NodeId>(tree_.nodes_.size());
    if (id == populated_) Populate();
    if (kind == YamlTree::Kind::kMapping) tree_.mappings_.push_back(id);
    if (kind == YamlTree::Kind::kAlias) tree_.aliases_.push_back(id);
    tree_.nodes_.push_back(
        YamlTree::Node{0, 0, static_cast<std::uint32_t>(event.start_mark.line + 1), aux,
                       static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(style), 0});
    if (!open_.empty()) {
      Open& parent = open_.back();
      if (parent.block_mapping && parent.count == 0) {
        parent.column = static_cast<std::uint32_t>(event.start_mark.column);
        parent.column_known = true;
      }
      if (parent.consecutive &&
          (kind == YamlTree::Kind::kSequence || kind == YamlTree::Kind::kMapping)) {
        // Its nodes will come between this child and the next: the children are
        // listed from here on.
        parent.consecutive = false;
        parent.pending = pending_.size();
        for (std::uint32_t k = 1; k <= parent.count; ++k) pending_.push_back(parent.id + k);
      }
      if (!parent.consecutive) pending_.push_back(id);
      ++parent.count;
    }
    return id;
  }

  // Makes the next nodes' storage present in one call rather than a page fault every
  // 4 KiB: as many as are already in use, from 1024 to 16384 nodes (20 to 320 KiB).
  void Populate() {
    const std::size_t room = tree_.nodes_.capacity() - populated_;
    const std::size_t more = std::min(room, std::clamp<std::size_t>(populated_, 1024, 16384));
    PopulateForWrite(tree_.nodes_.data() + populated_, more * sizeof(YamlTree::Node));
    populated_ += more;
  }

  void SetText(YamlTree::NodeId id, const char* text, std::size_t length) {
    YamlTree::Node& node = tree_.nodes_[id];
    node.set_first(text_size_);
    node.count = static_cast<std::uint32_t>(length);
    if (in_place_ != nullptr) {
      if (length <= taken_ - text_size_) {
        std::memcpy(in_place_->data() + text_size_, text, length);
        text_size_ += length;
        return;
      }
      // This text would overwrite bytes the reader has yet to take: the texts move.
      tree_.text_.reserve(in_place_->size() + length);
      tree_.text_.assign(in_place_->data(), text_size_);
      in_place_ = nullptr;
    }
    tree_.text_.append(text, length);
    text_size_ += length;
  }

  void Anchor(const yaml_char_t* anchor, YamlTree::NodeId id) {
    if (anchor == nullptr) return;
    anchors_.insert_or_assign(std::string(reinterpret_cast<const char*>(anchor)), id);
  }

  std::uint32_t TagIndex(const yaml_char_t* tag) {
    if (tag == nullptr) return 0;
    std::string_view full(reinterpret_cast<const char*>(tag));
    std::string shown;
    if (full.substr(0, kLongTagPrefix.size()) == kLongTagPrefix) {
      shown = "!!";
      shown += full.substr(kLongTagPrefix.size());
    } else {
      shown = full;
    }
    const auto [it, added] =
        tag_index_.try_emplace(shown, static_cast<std::uint32_t>(tree_.tags_.size()));
    if (added) tree_.tags_.push_back(std::move(shown));
    return it->second;
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  YamlTree& tree_;
  std::string* in_place_;
  const std::size_t& taken_;
  std::size_t text_size_ = 0;
  std::size_t populated_ = 0;  // nodes whose storage Populate made present
  std::vector<Open> open_;
  std::vector<YamlTree::NodeId> pending_;
  std::unordered_map<std::string, YamlTree::NodeId, Hash, std::equal_to<>> anchors_;
  std::unordered_map<std::string, std::uint32_t> tag_index_;
  std::uint32_t flow_depth_ = 0;
  std::uint32_t block_depth_ = 0;
};

std::pair<YamlTree, Error> YamlTree::Parse(std::string_view text) {
  try {
    return Build(text, nullptr);
  } catch (const std::bad_alloc&) {
    return {YamlTree(), Error(YamlTree::kNoMemory)};
  }
}

std::pair<YamlTree, Error> YamlTree::ParseInPlace(std::string text) {
  try {
    return Build(text, &text);
  } catch (const std::bad_alloc&) {
    return {YamlTree(), Error(YamlTree::kNoMemory)};
  }
}

std::pair<YamlTree, Error> YamlTree::Build(std::string_view text, std::string* in_place) {
  YamlTree tree;
  Parser parser(text);
  // The parser's set-up fails only when its buffers can't be allocated.
  if (!parser.ok()) return {YamlTree(), Error(YamlTree::kNoMemory)};
  YamlTreeBuilder builder(tree, text.size(), in_place, parser.taken());
  bool in_document = false;
  Event event;
  for (;;) {
    if (!yaml_parser_parse(parser.get(), event.get())) {
      return {YamlTree(), SyntaxError(*parser.get())};
    }
    const yaml_event_type_t type = event->type;
    if (type == YAML_STREAM_END_EVENT || type == YAML_DOCUMENT_END_EVENT) break;
    if (type == YAML_DOCUMENT_START_EVENT) in_document = true;
    if (in_document) {
      Error err = builder.Add(*event.operator->());
      if (err) {
        if (!tree.unknown_alias_) return {YamlTree(), std::move(err)};
        builder.Finish();
        return {std::move(tree), std::move(err)};
      }
    }
    event.Clear();
  }
  builder.Finish();
  return {std::move(tree), Error()};
}

std::string YamlTree::TakeTexts() && {
  std::string texts = std::move(text_);
  *this = YamlTree();
  return texts;
}

std::span<const YamlTree::NodeId> YamlTree::Children(NodeId id) const {
  const Node& node = nodes_[id];
  const Kind kind = static_cast<Kind>(node.kind);
  if (kind != Kind::kSequence && kind != Kind::kMapping) return {};
  return std::span<const NodeId>(children_).subspan(node.first(), node.count);
}

}  // namespace node::base
