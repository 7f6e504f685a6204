/*
 * Finds the nodes that could show a secret by spreading out from the values of secret keys.
 * MarkSecrets queues those values, follows children and alias targets until nothing new turns up,
 * then marks the aliases that point in from elsewhere. The result is indexed by node id.
 */
#include <node/config/secrets.h>

#include <optional>
#include <string>

#include <node/config/scalar.h>

namespace node::config {
namespace {

using base::YamlTree;
using NodeId = YamlTree::NodeId;
using NodeKind = YamlTree::Kind;

bool IsSecretKeyNode(const YamlTree& tree, NodeId key, const Schema& schema) {
  if (tree.KindOf(key) == NodeKind::kAlias) key = tree.Target(key);
  if (tree.KindOf(key) != NodeKind::kScalar) return false;
  if (tree.Tag(key) == "!!binary") {
    const std::optional<std::string> text = DecodeBase64(tree.Text(key));
    // Text that doesn't decode matches no key.
    return text && schema.IsSecretKey(*text);
  }
  return schema.IsSecretKey(tree.Text(key));
}

}  // namespace

std::vector<bool> MarkSecrets(const YamlTree& tree, const Schema& schema) {
  std::vector<bool> secret(tree.Size(), false);
  std::vector<NodeId> pending;
  const auto mark = [&](NodeId id) {
    // A marked node isn't queued again, so the walk ends even if an alias refers to a collection
    // around it.
    if (secret[id]) return;
    secret[id] = true;
    pending.push_back(id);
  };
  for (const NodeId id : tree.Mappings()) {
    const std::span<const NodeId> items = tree.Children(id);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (IsSecretKeyNode(tree, items[i], schema)) mark(items[i + 1]);
    }
  }
  while (!pending.empty()) {
    const NodeId id = pending.back();
    pending.pop_back();
    if (tree.KindOf(id) == NodeKind::kAlias) mark(tree.Target(id));
    for (const NodeId child : tree.Children(id)) mark(child);
  }
  // Anchors never stand on aliases, so one pass finds every alias of a marked node.
  for (const NodeId id : tree.Aliases()) {
    if (secret[tree.Target(id)]) secret[id] = true;
  }
  return secret;
}

}  // namespace node::config
