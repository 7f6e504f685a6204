/*
 * Keeps the process-wide list of settings declarations and composes it with the node's own tables
 * for each load. A builder fills a Table through NewTable, AddKey and AddSection; Declare checks
 * it for clashes and appends a frozen copy. Schema::ForLoad then makes one value per declaration,
 * and the constructor binds the declared keys to those values. A declaration's index is its place
 * in the registry and in a Schema's values, and Value looks it up in a Config, so declarations
 * must come before the load.
 */
#include <node/config/schema.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <node/base/no_destructor.h>
#include <node/base/panic.h>
#include <node/base/quote.h>

namespace node::config {
namespace detail {
namespace {

// One declaration of settings.
struct Declaration {
  std::string key;
  // When true, `key` names the node's section that the keys are added to.
  bool extends;
  std::shared_ptr<const Table> table;
  // Makes the object one load decodes into. The shared_ptr<void> still destroys it as its real
  // type.
  std::shared_ptr<void> (*make)();
  // Stays empty for a declaration that extends a section.
  KeyRule root;  // a root section: the field its key is at the root
};

struct Registry {
  std::mutex mu;
  // Guarded by mu; only ever appended to, and never moved, so that a load's Schema
  // may point into it.
  std::deque<Declaration> declarations;
};

// A function-local static, so declarations at namespace scope can register whatever order the
// translation units initialise in.
Registry& Declarations() {
  static base::NoDestructor<Registry> registry;
  return *registry;
}

// Not owned, and null until SetLoaded runs.
std::atomic<const Config*> loaded{nullptr};

// Never returns, so callers go on to use what they have just checked, as Declare does with
// `section`.
[[noreturn]] void Misdeclared(std::string_view what, std::string_view key, std::string_view why) {
  std::string message(what);
  message += ' ';
  message += base::Quote(key);
  message += ' ';
  message += why;
  base::Panic(message);
}

// A copy of `table` whose tables below are shared, immutable, so that a table holds
// only tables completed before it and never itself.
std::shared_ptr<const Table> Freeze(const Table& table) { return std::make_shared<Table>(table); }

}  // namespace

// The pointer leads into `fields`, so adding another key to the table may invalidate it.
const KeyRule* Table::Find(std::string_view key) const {
  for (const KeyRule& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

std::shared_ptr<Table> NewTable(std::string_view type_name) {
  auto table = std::make_shared<Table>();
  table->type_name = type_name;
  return table;
}

void AddKey(Table& table, std::string_view key, Kind kind, bool secret, Member member) {
  // "<<" is YAML's merge key.
  if (key.empty() || key == "<<") Misdeclared("config key", key, "is not allowed");
  if (table.Find(key) != nullptr) {
    Misdeclared("config key", key, "declared twice in " + table.type_name);
  }
  table.fields.push_back(KeyRule{
      .key = std::string(key), .kind = kind, .secret = secret, .member = std::move(member)});
}

void AddSection(Table& table, std::string_view key, Member member, const Table& keys,
                const ListOps* ops) {
  // AddKey goes first: it refuses bad keys and appends the field that back() then completes. The
  // section itself isn't secret; its fields carry their own marks.
  AddKey(table, key, ops == nullptr ? Kind::kSection : Kind::kSectionList, false,
         std::move(member));
  KeyRule& field = table.fields.back();
  field.table = Freeze(keys);
  field.list = ops;
  // For keys named "storage.Settings" this gives "[]storage.Settings".
  if (ops != nullptr) field.list_type_name = "[]" + keys.type_name;
}

std::size_t Declare(std::string_view key, bool extends, const Table& keys,
                    std::shared_ptr<void> (*make)()) {
  const Table& record = RecordTable();
  Registry& registry = Declarations();
  // Held from the checks to the append, so two threads can't both pass with the same key.
  std::lock_guard lock(registry.mu);
  if (extends) {
    const KeyRule* section = record.Find(key);
    if (section == nullptr || section->kind != Kind::kSection) {
      Misdeclared("config section", key, "is not one of the node's sections");
    }
    // A key must be new to the section and to earlier additions to that same section; additions to
    // different sections may share a key. Repeats within `keys` were already refused by AddKey.
    for (const KeyRule& field : keys.fields) {
      bool taken = section->table->Find(field.key) != nullptr;
      for (const Declaration& earlier : registry.declarations) {
        if (earlier.extends && earlier.key == key && earlier.table->Find(field.key) != nullptr) {
          taken = true;
        }
      }
      if (taken)
        Misdeclared("config key", field.key, "declared twice in section " + std::string(key));
    }
  } else {
    // A root key never passes through AddKey, so its rule is repeated here.
    if (key.empty() || key == "<<") Misdeclared("config section", key, "is not allowed");
    if (record.Find(key) != nullptr) Misdeclared("config section", key, "is one of the node's");
    for (const Declaration& earlier : registry.declarations) {
      if (!earlier.extends && earlier.key == key) {
        Misdeclared("config section", key, "declared twice");
      }
    }
  }
  Declaration declaration{std::string(key), extends, Freeze(keys), make, {}};
  if (!extends) {
    // The declaration's value is itself the section's object, so the member function returns what
    // it is given.
    declaration.root = KeyRule{.key = std::string(key),
                               .kind = Kind::kSection,
                               .member = [](void* object) { return object; },
                               .table = declaration.table};
  }
  registry.declarations.push_back(std::move(declaration));
  return registry.declarations.size() - 1;
}

const void* Value(const Config& config, std::size_t index) {
  // A configuration loaded with two declarations holds values 0 and 1; index 2 was declared later
  // and panics.
  if (index >= config.settings_.size()) {
    Registry& registry = Declarations();
    std::string key;
    {
      std::lock_guard lock(registry.mu);
      key = registry.declarations[index].key;
    }
    Misdeclared("config settings", key, "declared after this configuration was loaded");
  }
  return config.settings_[index].get();
}

const Config& Loaded(std::string_view key) {
  // Pairs with the release store in SetLoaded: a thread that sees the pointer also sees the
  // configuration written before it.
  const Config* config = loaded.load(std::memory_order_acquire);
  if (config == nullptr) {
    Misdeclared("config settings", key, "read before the configuration was loaded");
  }
  return *config;
}

// Stores only the address, so `config` must outlive every read through Settings::Get.
void SetLoaded(const Config& config) { loaded.store(&config, std::memory_order_release); }

}  // namespace detail

namespace {

// The node's own tables, built as a consumer builds its own.
const Table& MakeRecordTable() {
  // Built once and the same object on every call. Schema::Added recognises tables by address, so a
  // fresh build would match nothing.
  static const base::NoDestructor<std::shared_ptr<const Table>> table([] {
    const Keys<config::Velomar> velomar =
        Keys<config::Velomar>("config.Velomar").Secret("swarmKey", &Velomar::SwarmKey);
    const Keys<config::GrpcServer> grpc_server =
        Keys<config::GrpcServer>("config.GrpcServer").Key("listenAddrs", &GrpcServer::ListenAddrs);
    const Keys<Config> record = Keys<Config>("config.Config")
                                    .Section("velomar", &Config::Velomar, velomar)
                                    .Section("grpcServer", &Config::GrpcServer, grpc_server);
    // Shares ownership, so the table outlives the local builder.
    return std::shared_ptr<const Table>(record.table());
  }());
  return **table;
}

// Keys are collected without their section, so a secret "token" in one table makes "token" secret
// everywhere in the load.
void CollectSecretKeys(const Table& table, std::vector<std::string>& keys) {
  for (const KeyRule& field : table.fields) {
    if (field.secret) keys.push_back(field.key);
    if (field.table) CollectSecretKeys(*field.table, keys);
  }
}

}  // namespace

const Table& RecordTable() { return MakeRecordTable(); }

std::string_view TypeName(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "string";
    case Kind::kTextList:
    case Kind::kTextVector:
      return "[]string";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kBool:
      return "bool";
    case Kind::kFloat:
      return "float64";
    case Kind::kDuration:
      return "duration";
    // Sections and lists of sections get an empty name here; theirs are in type_name and
    // list_type_name.
    default:
      return {};
  }
}

Schema Schema::ForLoad() {
  detail::Registry& registry = detail::Declarations();
  std::vector<std::shared_ptr<void>> values;
  {
    // Held while the values are made, so the default constructor of a settings struct must not
    // declare settings. It is released before the Schema constructor locks again.
    std::lock_guard lock(registry.mu);
    values.reserve(registry.declarations.size());
    for (const detail::Declaration& declaration : registry.declarations) {
      values.push_back(declaration.make());
    }
  }
  return Schema(std::move(values));
}

Schema::Schema(std::vector<std::shared_ptr<void>> values) : values_(std::move(values)) {
  const Table& record = RecordTable();
  // Slot 0 is the root and slot 1 + i the record's i-th field: three slots for "velomar" and
  // "grpcServer".
  added_.resize(1 + record.fields.size());
  CollectSecretKeys(record, secret_keys_);
  detail::Registry& registry = detail::Declarations();
  std::lock_guard lock(registry.mu);
  // Bounded by the values, not the registry, so a declaration made after ForLoad's pass stays out
  // of this load.
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const detail::Declaration& declaration = registry.declarations[i];
    CollectSecretKeys(*declaration.table, secret_keys_);
    if (!declaration.extends) {
      added_[0].push_back(Bound{&declaration.root, i});
      continue;
    }
    // "grpcServer" is field 1 and so has slot 2. Find can't return null, since Declare refused
    // unknown sections.
    const std::size_t slot =
        1 + static_cast<std::size_t>(record.Find(declaration.key) - record.fields.data());
    for (const KeyRule& field : declaration.table->fields) added_[slot].push_back(Bound{&field, i});
  }
}

const Table& Schema::Root() const { return RecordTable(); }

std::span<const Bound> Schema::Added(const Table& table) const {
  const Table& record = RecordTable();
  if (&table == &record) return added_[0];
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (record.fields[i].table.get() == &table) return added_[1 + i];
  }
  // Other tables, such as a consumer's own, can't be extended.
  return {};
}

// `i` must be below Count(table). With one own field, index 1 is the first added key, and its
// object is the declaration's value instead of `object`.
const KeyRule& Schema::At(const Table& table, std::size_t i, void* object,
                          void** field_object) const {
  if (i < table.fields.size()) {
    *field_object = object;
    return table.fields[i];
  }
  const Bound& bound = Added(table)[i - table.fields.size()];
  *field_object = values_[bound.value].get();
  return *bound.field;
}

// Numbers fields as At does, so a found index can be passed straight to it.
std::size_t Schema::Find(const Table& table, std::string_view key) const {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (table.fields[i].key == key) return i;
  }
  const std::span<const Bound> added = Added(table);
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (added[i].field->key == key) return table.fields.size() + i;
  }
  return static_cast<std::size_t>(-1);
}

bool Schema::IsSecretKey(std::string_view key) const {
  for (const std::string& secret : secret_keys_) {
    if (secret == key) return true;
  }
  return false;
}

}  // namespace node::config
