#include <node/config/config.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include <node/app/logger/log.h>
#include <node/base/duration.h>
#include <node/base/file.h>
#include <node/base/page_advice.h>
#include <node/base/yaml_tree.h>
#include <node/config/decode.h>
#include <node/config/schema.h>
#include <node/config/secrets.h>

namespace node::config {
namespace {

// Running out of memory while loading is a failure of the load like any other.
template <class F>
std::pair<std::unique_ptr<Config>, base::Error> NoMemoryAsFailedLoad(F load) {
  try {
    return load();
  } catch (const std::bad_alloc&) {
    return {nullptr, base::Error(base::YamlTree::kNoMemory)};
  }
}

// The dump: a walk over the schema of the record's load.
class DumpWriter {
 public:
  DumpWriter(const Schema& schema, const std::vector<const void*>& masked,
             const std::vector<std::pair<const TextList*, std::size_t>>& masked_texts)
      : schema_(schema), masked_(masked), masked_texts_(masked_texts) {}

  // Writes the form of a section; the first call reserves room for the whole dump,
  // which may hold a million addresses.
  void Section(const Table& table, void* object) {
    if (out_.capacity() < 64) out_.reserve(Bound(table, object));
    out_ += '{';
    const std::size_t count = schema_.Count(table);
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out_ += ' ';
      void* field_object = nullptr;
      const KeyRule& field = schema_.At(table, i, object, &field_object);
      Value(field, field.member(field_object));
    }
    out_ += '}';
  }

  std::string& text() { return out_; }

 private:
  // At least the size of a section's form.
  std::size_t Bound(const Table& table, void* object) const {
    constexpr std::size_t kScalar = 40;  // an integer, a float or a duration
    const std::size_t count = schema_.Count(table);
    std::size_t size = 2 + count;
    for (std::size_t i = 0; i < count; ++i) {
      void* field_object = nullptr;
      const KeyRule& field = schema_.At(table, i, object, &field_object);
      void* const member = field.member(field_object);
      switch (field.kind) {
        case Kind::kText:
          size += std::max(kSecretMask.size(), static_cast<const std::string*>(member)->size());
          break;
        case Kind::kTextList: {
          const auto& list = *static_cast<const TextList*>(member);
          size += 2 + list.size() * (1 + kSecretMask.size()) + list.chars();
          break;
        }
        case Kind::kTextVector: {
          const auto& list = *static_cast<const std::vector<std::string>*>(member);
          size += 2 + list.size() * (1 + kSecretMask.size());
          for (const std::string& text : list) size += text.size();
          break;
        }
        case Kind::kSection:
          size += Bound(*field.table, member);
          break;
        case Kind::kSectionList:
          size += 2;
          for (std::size_t k = 0; k < field.list->size(member); ++k) {
            size += 1 + Bound(*field.table, field.list->at(member, k));
          }
          break;
        default:
          size += kScalar;
          break;
      }
    }
    return size;
  }

  bool Masked(const void* member) const {
    return !masked_.empty() && std::binary_search(masked_.begin(), masked_.end(), member);
  }

  // A TextList: its texts separated by one space, each masked one as the mask. The
  // room is made once and written in place: a list may hold a million texts.
  void Texts(const TextList& list) {
    // This list's masked texts, by index, from `masked` on.
    auto masked = std::lower_bound(masked_texts_.begin(), masked_texts_.end(),
                                   std::pair<const TextList*, std::size_t>(&list, 0));
    const auto ours = [&](auto it) { return it != masked_texts_.end() && it->first == &list; };
    std::size_t size = 2 + list.chars() + (list.empty() ? 0 : list.size() - 1);
    for (auto it = masked; ours(it); ++it) size += kSecretMask.size();
    const std::size_t at = out_.size();
    base::PopulateForWrite(out_.data() + at, std::min(size, out_.capacity() - at));
    out_.resize(at + size);
    char* p = out_.data() + at;
    *p++ = '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) *p++ = ' ';
      std::string_view text = list[i];
      while (ours(masked) && masked->second < i) ++masked;
      if (ours(masked) && masked->second == i) text = kSecretMask;
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    }
    *p++ = ']';
    out_.resize(static_cast<std::size_t>(p - out_.data()));
  }

  void Value(const KeyRule& field, void* member) {
    // A section shares its address with its first member, so only a value's own
    // address is looked up among the masked ones.
    const bool section = field.kind == Kind::kSection || field.kind == Kind::kSectionList;
    if (field.secret || (!section && Masked(member))) {
      out_ += kSecretMask;
      return;
    }
    switch (field.kind) {
      case Kind::kText:
        out_ += *static_cast<const std::string*>(member);
        return;
      case Kind::kTextList:
        Texts(*static_cast<const TextList*>(member));
        return;
      case Kind::kTextVector: {
        const auto& list = *static_cast<const std::vector<std::string>*>(member);
        const bool any_masked = !masked_.empty();
        out_ += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i != 0) out_ += ' ';
          out_ += any_masked && Masked(&list[i]) ? kSecretMask : std::string_view(list[i]);
        }
        out_ += ']';
        return;
      }
      case Kind::kInt:
        out_ += std::to_string(*static_cast<const std::int64_t*>(member));
        return;
      case Kind::kUint:
        out_ += std::to_string(*static_cast<const std::uint64_t*>(member));
        return;
      case Kind::kBool:
        out_ += *static_cast<const bool*>(member) ? "true" : "false";
        return;
      case Kind::kFloat: {
        char buffer[32];
        const auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, *static_cast<const double*>(member));
        out_.append(buffer, ec == std::errc() ? end : buffer);
        return;
      }
      case Kind::kDuration:
        out_ += base::FormatDuration(*static_cast<const std::chrono::nanoseconds*>(member));
        return;
      case Kind::kSection:
        Section(*field.table, member);
        return;
      case Kind::kSectionList: {
        out_ += '[';
        const std::size_t size = field.list->size(member);
        for (std::size_t i = 0; i < size; ++i) {
          if (i != 0) out_ += ' ';
          Section(*field.table, field.list->at(member, i));
        }
        out_ += ']';
        return;
      }
    }
  }

  const Schema& schema_;
  const std::vector<const void*>& masked_;
  const std::vector<std::pair<const TextList*, std::size_t>>& masked_texts_;
  std::string out_;
};

}  // namespace

// Parses, marks the secrets and decodes `text`. The tree keeps its texts in the text's
// own storage, so that the file's content is not held beside the tree and the record.
std::pair<std::unique_ptr<Config>, base::Error> LoadText(std::string text) {
  if (text.empty()) text.push_back('\n');
  Schema schema = Schema::ForLoad();
  auto [tree, err] = base::YamlTree::ParseInPlace(std::move(text));
  if (err) {
    // An unquoted secret that begins with '*' is read as an alias: one of an unknown
    // anchor is not named where it stands in a secret.
    base::YamlTree::NodeId alias;
    if (tree.UnknownAlias(&alias) && MarkSecrets(tree, schema)[alias]) {
      return {nullptr, base::Error("yaml: unknown anchor referenced")};
    }
    return {nullptr, std::move(err)};
  }
  const std::vector<bool> secret = MarkSecrets(tree, schema);
  auto config = std::make_unique<Config>();
  if (base::Error decoded = Decode(tree, secret, schema, *config)) {
    return {nullptr, std::move(decoded)};
  }
  config->settings_ = std::move(schema.values());
  return {std::move(config), base::Error()};
}

base::Error Config::Init(base::Context, app::App&) {
  logger::NewNamed("config").Info(Dump());
  return base::Error();
}

std::string Config::Name() const { return "config"; }

std::string Config::Dump() const {
  const Schema schema(settings_);
  DumpWriter writer(schema, masked_, masked_texts_);
  writer.Section(schema.Root(), const_cast<Config*>(this));
  return std::move(writer.text());
}

std::pair<std::unique_ptr<Config>, base::Error> NewFromFile(std::string_view path) {
  std::pair<std::string, base::Error> read = base::ReadFile(path);
  if (read.second) return {nullptr, std::move(read.second)};
  return NoMemoryAsFailedLoad([&] { return LoadText(std::move(read.first)); });
}

std::pair<std::unique_ptr<Config>, base::Error> NewFromText(std::string_view text) {
  return NoMemoryAsFailedLoad([&] { return LoadText(std::string(text)); });
}

}  // namespace node::config
