// Decoding the YAML tree into the configuration record, driven by the schema.
#pragma once

#include <vector>

#include <node/base/error.h>
#include <node/base/yaml_tree.h>
#include <node/config/config.h>
#include <node/config/schema.h>

namespace node::config {

// Decodes the tree's document into `out` and the values of `schema` by the
// configuration's rules: keys matched by their resolved text, unmatched keys passed
// over undecoded, duplicate keys and values of the wrong shape collected as messages,
// merge keys applied after a mapping's own keys. `secret` (MarkSecrets) says which
// nodes hold a secret's text: no message shows it, and a member filled from it under a
// key that is not secret is noted for the dump to mask. Returns the error that
// stopped decoding, else the collected messages as one "yaml: unmarshal errors:"
// error (bounded: UnmarshalErrors), else success; running out of memory gives "yaml:
// cannot allocate memory". `out` may be partly filled on failure. A tree without a
// document leaves `out` untouched.
//
// On success the tree may be left empty: a TextList whose texts are most of the
// tree's takes the storage of the tree's texts rather than a copy of them.
base::Error Decode(base::YamlTree& tree, const std::vector<bool>& secret, const Schema& schema,
                   Config& out);

}  // namespace node::config
