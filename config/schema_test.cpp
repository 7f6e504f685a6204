#include <node/config/schema.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace node::config {
namespace {

// Walks the node's tables: every row reaches a member of its own, and only the swarm
// key is secret.
void CheckTable(const Table& table, void* object, std::set<const void*>& members) {
  for (const KeyRule& field : table.fields) {
    void* member = field.member(object);
    EXPECT_EQ(field.secret, field.key == "swarmKey") << field.key;
    if (field.kind == Kind::kSection) {
      CheckTable(*field.table, member, members);
    } else {
      EXPECT_TRUE(members.insert(member).second) << table.type_name << ": " << field.key;
    }
  }
}

TEST(SchemaTest, EveryRowReachesItsOwnMember) {
  Config record;
  std::set<const void*> members;
  CheckTable(RecordTable(), &record, members);
  EXPECT_TRUE(members.contains(&record.Velomar.SwarmKey));
  EXPECT_TRUE(members.contains(&record.GrpcServer.ListenAddrs));
  EXPECT_EQ(RecordTable().Find("grpcserver"), nullptr);
  const Schema schema({});
  EXPECT_TRUE(schema.IsSecretKey("swarmKey"));
  EXPECT_FALSE(schema.IsSecretKey("listenAddrs"));
}

}  // namespace
}  // namespace node::config
