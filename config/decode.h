// Decoding the YAML tree into the configuration record, driven by the schema.
#pragma once

#include <node/base/error.h>
#include <node/base/yaml_tree.h>
#include <node/config/config.h>

namespace node::config {

// Decodes the tree's document into `out` by the configuration's rules: keys matched
// by their resolved text, unmatched keys passed over undecoded, duplicate keys and
// values of the wrong shape collected as messages, merge keys applied after a
// mapping's own keys. Returns the error that stopped decoding, else the collected
// messages as one "yaml: unmarshal errors:" error (bounded: UnmarshalErrors), else
// success; running out of memory gives "yaml: cannot allocate memory". `out` may be
// partly filled on failure. A tree without a document leaves `out` untouched.
base::Error Decode(const base::YamlTree& tree, Config& out);

// Whether `key` is the key of a secret field in some section: its text (through an
// alias, and decoded from Base64 under "!!binary") names one. Decoding keeps the
// text of such a key's value, and of all it holds, out of every message.
bool IsSecretKeyNode(const base::YamlTree& tree, base::YamlTree::NodeId key);

}  // namespace node::config
