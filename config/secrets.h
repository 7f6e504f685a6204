// Which nodes of a YAML tree hold text of a secret, worked out once from the schema.
#pragma once

#include <vector>

#include <node/base/yaml_tree.h>
#include <node/config/schema.h>

namespace node::config {

// For each node of `tree`, whether it holds text of a secret: the value of every key
// whose text (through an alias, and decoded from Base64 under "!!binary") is the key
// of a secret field anywhere in `schema`, wherever that key stands; everything inside
// such a value; the node an alias inside it refers to, and everything inside that;
// and every alias that refers to a node so marked. An unquoted secret is read by
// YAML as whatever its first character makes of it (an alias, an anchor, a tag, a
// collection), so every part of these nodes, their texts, tags and alias names
// included, is kept out of messages and the dump. A mapping of a partly built tree
// may end with a key that has no value.
std::vector<bool> MarkSecrets(const base::YamlTree& tree, const Schema& schema);

}  // namespace node::config
